// One cryptographic operation of a session: a digest, a signature, a verification, an
// encryption or a decryption with one mechanism and one key, single-part or in parts. OpenSSL
// does the mathematics; this class checks mechanisms, parameters and lengths the way PKCS#11
// asks, and keeps the two-call length rule (a null output buffer or a short one returns the
// length and leaves the operation as it was).
#pragma once

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>

#include "softtoken/key_material.h"
#include "token/secure_buffer.h"

namespace tarnel::softtoken {

enum class OperationKind : int { kDigest = 0, kSign, kVerify, kEncrypt, kDecrypt };

class CryptoOperation {
public:
    // Checks the mechanism and its parameters against the key (null for a digest):
    // CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID or CKR_KEY_TYPE_INCONSISTENT.
    static CK_RV Create(OperationKind kind, const CK_MECHANISM& mechanism,
                        std::shared_ptr<const KeyMaterial> key,
                        std::shared_ptr<CryptoOperation>& out);
    ~CryptoOperation();
    CryptoOperation(const CryptoOperation&) = delete;
    CryptoOperation& operator=(const CryptoOperation&) = delete;

    // Digest, sign, encrypt or decrypt all data at once.
    CK_RV Single(const std::uint8_t* in, std::size_t size, std::uint8_t* out, CK_ULONG_PTR out_len);
    // Digest, sign or verify in parts.
    CK_RV Update(const std::uint8_t* in, std::size_t size);
    CK_RV Final(std::uint8_t* out, CK_ULONG_PTR out_len);
    CK_RV Verify(const std::uint8_t* data, std::size_t size, const std::uint8_t* signature,
                 std::size_t signature_size);
    CK_RV VerifyFinal(const std::uint8_t* signature, std::size_t signature_size);

    bool busy = false;  // lent to a thread for a step; guarded by the module's lock

private:
    enum class Family { kDigest, kRsaPkcs, kRsaX509, kRsaPss, kRsaOaep, kEcdsa };
    CryptoOperation() = default;

    std::size_t OutputSize() const;
    std::size_t MaxInput() const;  // raw (unhashed) input limit, 0 for none
    CK_RV Absorb(const std::uint8_t* in, std::size_t size);
    // The bytes a signature or encryption works on, held by the operation.
    struct MessageView {
        const std::uint8_t* bytes = nullptr;
        std::size_t length = 0;
        const std::uint8_t* data() const { return bytes; }
        std::size_t size() const { return length; }
    };
    // The hash of the data so far (hashing mechanisms) or the data itself.
    CK_RV Message(MessageView& out);
    // Raw RSA works on a whole block: shorter input is padded with zeros on the left, in block.
    MessageView PadToBlock(MessageView message, SecureBuffer& block) const;
    // Encryption and decryption input may be secret; what is signed or verified is not.
    bool SecretInput() const;
    CK_RV Compute(std::uint8_t* out, CK_ULONG_PTR out_len);
    CK_RV CheckSignature(const std::uint8_t* signature, std::size_t size);
    // A context on the operation's key; null when the key cannot be made.
    EVP_PKEY_CTX* NewKeyContext() const;
    bool SetRsaPadding(EVP_PKEY_CTX* ctx, bool for_signature) const;
    CK_RV DecryptPkcs1(const std::uint8_t* in, std::size_t size, SecureBuffer& out) const;

    OperationKind kind_ = OperationKind::kDigest;
    Family family_ = Family::kDigest;
    std::shared_ptr<const KeyMaterial> key_;
    // The OpenSSL key of this operation, made at its first computation and freed with the
    // operation (for a private key, from the locked components kept in key_).
    mutable PkeyHandle pkey_;
    const EVP_MD* md_ = nullptr;      // the hash of a hashing mechanism or of PSS/OAEP
    const EVP_MD* mgf_md_ = nullptr;  // MGF1 hash of PSS and OAEP
    std::size_t salt_length_ = 0;     // PSS
    Bytes label_;                     // OAEP source data
    bool hashes_data_ = false;        // digest and SHA*-with mechanisms
    EVP_MD_CTX* md_ctx_ = nullptr;    // running hash when hashes_data_
    SecureBuffer data_;               // collected input of encryption and decryption
    Bytes public_data_;               // collected input of unhashed signatures and verifications
    std::uint8_t digest_[EVP_MAX_MD_SIZE] = {};  // the final hash of a hashing mechanism
    bool in_parts_ = false;                      // an Update ran
    bool have_result_ = false;                   // a decryption kept for the second call
    SecureBuffer result_;
};

}  // namespace tarnel::softtoken
