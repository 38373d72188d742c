// Cryptographic operations with OpenSSL 3.
#include "softtoken/crypto_operation.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <cstring>

namespace tarnel::softtoken {
namespace {

// Deleter that lets PkeyCtx free an EVP_PKEY_CTX with EVP_PKEY_CTX_free when the unique_ptr leaves
// scope, so each early return in the computations below still releases its context.
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Maps a plain digest mechanism or a SHA*-with signature mechanism to its OpenSSL hash.
// CKM_RSA_PKCS_PSS, CKM_ECDSA and every other value give null, which Create uses both to reject
// unknown hash parameters and to tell raw mechanisms from hashing ones.
const EVP_MD* HashOf(CK_MECHANISM_TYPE t) {
    switch (t) {
        case CKM_SHA_1:
        case CKM_SHA1_RSA_PKCS:
        case CKM_SHA1_RSA_PKCS_PSS:
        case CKM_ECDSA_SHA1:
            return EVP_sha1();
        case CKM_SHA224:
        case CKM_SHA224_RSA_PKCS:
        case CKM_SHA224_RSA_PKCS_PSS:
        case CKM_ECDSA_SHA224:
            return EVP_sha224();
        case CKM_SHA256:
        case CKM_SHA256_RSA_PKCS:
        case CKM_SHA256_RSA_PKCS_PSS:
        case CKM_ECDSA_SHA256:
            return EVP_sha256();
        case CKM_SHA384:
        case CKM_SHA384_RSA_PKCS:
        case CKM_SHA384_RSA_PKCS_PSS:
        case CKM_ECDSA_SHA384:
            return EVP_sha384();
        case CKM_SHA512:
        case CKM_SHA512_RSA_PKCS:
        case CKM_SHA512_RSA_PKCS_PSS:
        case CKM_ECDSA_SHA512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

// Maps a PKCS#11 MGF1 generator to the hash OpenSSL uses inside MGF1 for PSS and OAEP; any other
// generator gives null, which Create turns into CKR_MECHANISM_PARAM_INVALID.
const EVP_MD* MgfHashOf(CK_RSA_PKCS_MGF_TYPE mgf) {
    switch (mgf) {
        case CKG_MGF1_SHA1:
            return EVP_sha1();
        case CKG_MGF1_SHA224:
            return EVP_sha224();
        case CKG_MGF1_SHA256:
            return EVP_sha256();
        case CKG_MGF1_SHA384:
            return EVP_sha384();
        case CKG_MGF1_SHA512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

// Which mechanism of which family, and whether it hashes the data itself.
struct MechanismKind {
    CK_MECHANISM_TYPE type;
    int family;  // CryptoOperation::Family as int
    bool hashes;
    CK_KEY_TYPE key_type;
};

// Digest length in bytes, for example 32 for SHA-256 and 64 for SHA-512; md must not be null.
std::size_t MdSize(const EVP_MD* md) {
    return static_cast<std::size_t>(EVP_MD_get_size(md));
}

// Constant-time helpers: all-ones masks for true, zero for false.
unsigned MaskIsZero(unsigned a) {
    // The top bit of ~a & (a - 1) is set only for a == 0. For a = 0 both sides are all ones; for a
    // = 1 it is ~1 & 0 = 0; for a = 0x80000000 it is 0x7FFFFFFF & 0x7FFFFFFF, top bit clear.
    // Shifting that bit down and negating it gives the mask without a branch.
    return 0u - (((~a & (a - 1)) >> (sizeof(unsigned) * 8 - 1)) & 1u);
}
// Equal values xor to zero, so equality reduces to the zero test.
unsigned MaskEq(unsigned a, unsigned b) {
    return MaskIsZero(a ^ b);
}
// Branch-free unsigned less-than taken from the top bit of the expression: a = 3, b = 5 gives all
// ones, and a = 5, b = 3 gives zero.
unsigned MaskLt(unsigned a, unsigned b) {
    return 0u - ((a ^ ((a ^ b) | ((a - b) ^ b))) >> (sizeof(unsigned) * 8 - 1));
}
// Complement of MaskLt, so all ones exactly when a >= b.
unsigned MaskGe(unsigned a, unsigned b) {
    return ~MaskLt(a, b);
}
// Takes the bits of a where the mask is one and those of b where it is zero. With the all-ones or
// zero masks above, it picks one whole value.
unsigned Select(unsigned mask, unsigned a, unsigned b) {
    return (mask & a) | (~mask & b);
}

// HMAC-SHA256 based expansion: blocks of HMAC(key, counter || label || bit length).
bool Prf(const SecureBuffer& key, const char* label, std::size_t size, std::uint8_t* out) {
    // The output length in bits goes into every block as two big-endian bytes and is cut to 16
    // bits; size 256 gives 2048.
    const std::uint16_t bits = static_cast<std::uint16_t>(size * 8);
    // Each HMAC-SHA256 block yields 32 bytes, with the counter first as two big-endian bytes. Size
    // 256 takes blocks 0 to 7, and the min below keeps only the head of a last partial block, so
    // out gets exactly size bytes.
    for (std::size_t pos = 0, counter = 0; pos < size; pos += 32, ++counter) {
        std::uint8_t block[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        Bytes input = {static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        input.insert(input.end(), label, label + std::strlen(label));
        input.push_back(static_cast<std::uint8_t>(bits >> 8));
        input.push_back(static_cast<std::uint8_t>(bits));
        const bool ok = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), input.data(),
                             input.size(), block, &n) != nullptr;
        // On an HMAC failure, out may already hold some blocks; the caller then abandons the whole
        // computation.
        if (!ok) return false;
        std::memcpy(out + pos, block, std::min<std::size_t>(32, size - pos));
        // The block holds derived secret bytes, so it is wiped on every round.
        OPENSSL_cleanse(block, sizeof block);
    }
    return true;
}

}  // namespace

// md_ctx_ is null for non-hashing mechanisms, and EVP_MD_CTX_free accepts null.
CryptoOperation::~CryptoOperation() {
    EVP_MD_CTX_free(md_ctx_);
    // C_DigestKey hashes a secret key: its digest goes with the operation.
    OPENSSL_cleanse(digest_, sizeof digest_);
}

// Builds the operation step by step and hands it to out only at the end. On any error out is left
// untouched, and the half-built operation is destroyed with its hash context.
CK_RV CryptoOperation::Create(OperationKind kind, const CK_MECHANISM& m,
                              std::shared_ptr<const KeyMaterial> key,
                              std::shared_ptr<CryptoOperation>& out) {
    std::shared_ptr<CryptoOperation> op(new CryptoOperation());
    op->kind_ = kind;
    op->key_ = std::move(key);
    const bool signing = kind == OperationKind::kSign || kind == OperationKind::kVerify;
    const bool crypting = kind == OperationKind::kEncrypt || kind == OperationKind::kDecrypt;
    // RSA is the default key type; only the ECDSA cases change it to CKK_EC.
    CK_KEY_TYPE needs = CKK_RSA;
    switch (m.mechanism) {
        case CKM_SHA_1:
        case CKM_SHA224:
        case CKM_SHA256:
        case CKM_SHA384:
        case CKM_SHA512:
            // Plain digests take no parameters and work only for a digest operation; no key is
            // needed.
            if (kind != OperationKind::kDigest) return CKR_MECHANISM_INVALID;
            if (m.pParameter || m.ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
            op->family_ = Family::kDigest;
            op->md_ = HashOf(m.mechanism);
            op->hashes_data_ = true;
            break;
        // Raw RSA mechanisms use the caller's data as it is, for signing, verification, encryption
        // or decryption.
        case CKM_RSA_PKCS:
        case CKM_RSA_X_509:
            if (!signing && !crypting) return CKR_MECHANISM_INVALID;
            if (m.pParameter || m.ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
            op->family_ = m.mechanism == CKM_RSA_PKCS ? Family::kRsaPkcs : Family::kRsaX509;
            break;
        // PKCS#1 v1.5 signatures over a hash this operation computes, so Absorb feeds the hash and
        // no input limit applies.
        case CKM_SHA1_RSA_PKCS:
        case CKM_SHA224_RSA_PKCS:
        case CKM_SHA256_RSA_PKCS:
        case CKM_SHA384_RSA_PKCS:
        case CKM_SHA512_RSA_PKCS:
            if (!signing) return CKR_MECHANISM_INVALID;
            if (m.pParameter || m.ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
            op->family_ = Family::kRsaPkcs;
            op->md_ = HashOf(m.mechanism);
            op->hashes_data_ = true;
            break;
        case CKM_RSA_PKCS_PSS:
        case CKM_SHA1_RSA_PKCS_PSS:
        case CKM_SHA224_RSA_PKCS_PSS:
        case CKM_SHA256_RSA_PKCS_PSS:
        case CKM_SHA384_RSA_PKCS_PSS:
        case CKM_SHA512_RSA_PKCS_PSS: {
            if (!signing) return CKR_MECHANISM_INVALID;
            // PSS needs its parameter structure at exactly its size; it is copied out so later
            // steps do not read the caller's memory.
            if (!m.pParameter || m.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
                return CKR_MECHANISM_PARAM_INVALID;
            CK_RSA_PKCS_PSS_PARAMS p;
            std::memcpy(&p, m.pParameter, sizeof p);
            // own is null for plain CKM_RSA_PKCS_PSS, where the parameters alone choose the hash.
            const EVP_MD* own = HashOf(m.mechanism);
            op->md_ = HashOf(p.hashAlg);
            op->mgf_md_ = MgfHashOf(p.mgf);
            // The parameters name the hash of the data; a SHA*-with mechanism fixes it.
            if (!op->md_ || !op->mgf_md_ || p.hashAlg > CKM_SHA512 ||
                (m.mechanism != CKM_RSA_PKCS_PSS && own != op->md_))
                return CKR_MECHANISM_PARAM_INVALID;
            op->family_ = Family::kRsaPss;
            // With plain CKM_RSA_PKCS_PSS the caller supplies the digest. No hash context is made,
            // and the input must later be exactly the hash length.
            op->hashes_data_ = m.mechanism != CKM_RSA_PKCS_PSS;
            op->salt_length_ = p.sLen;
            break;
        }
        case CKM_RSA_PKCS_OAEP: {
            // OAEP only encrypts or decrypts.
            if (!crypting) return CKR_MECHANISM_INVALID;
            if (!m.pParameter || m.ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
                return CKR_MECHANISM_PARAM_INVALID;
            CK_RSA_PKCS_OAEP_PARAMS p;
            std::memcpy(&p, m.pParameter, sizeof p);
            op->md_ = HashOf(p.hashAlg);
            op->mgf_md_ = MgfHashOf(p.mgf);
            if (!op->md_ || !op->mgf_md_ || p.hashAlg > CKM_SHA512)
                return CKR_MECHANISM_PARAM_INVALID;
            // The source must be CKZ_DATA_SPECIFIED, or zero with no source data; any other value
            // is refused.
            if (p.source != CKZ_DATA_SPECIFIED && !(p.source == 0 && p.ulSourceDataLen == 0))
                return CKR_MECHANISM_PARAM_INVALID;
            // A label of up to 0x10000 bytes is copied into label_. With no source data label_
            // stays empty, and SetRsaPadding then sets no label.
            if (p.ulSourceDataLen > 0) {
                if (!p.pSourceData || p.ulSourceDataLen > 0x10000)
                    return CKR_MECHANISM_PARAM_INVALID;
                auto* s = static_cast<const std::uint8_t*>(p.pSourceData);
                op->label_.assign(s, s + p.ulSourceDataLen);
            }
            op->family_ = Family::kRsaOaep;
            break;
        }
        case CKM_ECDSA:
        case CKM_ECDSA_SHA1:
        case CKM_ECDSA_SHA224:
        case CKM_ECDSA_SHA256:
        case CKM_ECDSA_SHA384:
        case CKM_ECDSA_SHA512:
            // CKM_ECDSA signs caller-supplied data directly, with md_ null and hashes_data_ false;
            // the SHA*-with variants hash inside the operation.
            if (!signing) return CKR_MECHANISM_INVALID;
            if (m.pParameter || m.ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
            op->family_ = Family::kEcdsa;
            op->md_ = HashOf(m.mechanism);
            op->hashes_data_ = op->md_ != nullptr;
            needs = CKK_EC;
            break;
        default:
            return CKR_MECHANISM_INVALID;
    }
    // Every keyed family needs a key of the type chosen above. key_->size is the unit all output
    // sizes here are measured in.
    if (op->family_ != Family::kDigest) {
        if (!op->key_ || op->key_->key_type != needs) return CKR_KEY_TYPE_INCONSISTENT;
        const std::size_t k = op->key_->size;
        if (op->family_ == Family::kRsaPss) {
            const std::size_t h = MdSize(op->md_);
            // PSS needs k >= h + 2 and a salt of at most k - h - 2 bytes. With a 256-byte modulus
            // and SHA-256 (h = 32), the salt may be 0 to 222 bytes.
            if (k < h + 2 || op->salt_length_ > k - h - 2) return CKR_MECHANISM_PARAM_INVALID;
        }
        // OAEP needs room for two hashes and two bytes: SHA-512 needs at least 130 bytes, SHA-256
        // at least 66.
        if (op->family_ == Family::kRsaOaep && k < 2 * MdSize(op->md_) + 2)
            return CKR_KEY_SIZE_RANGE;
        // At least 12 bytes, so that MaxInput's k - 11 for PKCS#1 v1.5 encryption stays at least 1
        // and never wraps.
        if (op->family_ == Family::kRsaPkcs && k < 12) return CKR_KEY_SIZE_RANGE;
    }
    // The hash context starts here so Absorb can feed it from the first call; a failure is
    // reported as CKR_HOST_MEMORY.
    if (op->hashes_data_) {
        op->md_ctx_ = EVP_MD_CTX_new();
        if (!op->md_ctx_ || EVP_DigestInit_ex(op->md_ctx_, op->md_, nullptr) != 1)
            return CKR_HOST_MEMORY;
    }
    out = std::move(op);
    return CKR_OK;
}

// Exact size of a digest or signature. It is the hash length for a digest, r and s of key_->size
// bytes each for ECDSA (64 for a size of 32), or one modulus for RSA, which is also the upper
// bound for encryption.
std::size_t CryptoOperation::OutputSize() const {
    if (family_ == Family::kDigest) return MdSize(md_);
    if (family_ == Family::kEcdsa) return 2 * key_->size;
    return key_->size;
}

// Limit on unhashed input in bytes, compared in Absorb against what is already buffered. For
// hashing mechanisms it is 0, but Absorb never consults it then.
std::size_t CryptoOperation::MaxInput() const {
    const std::size_t k = key_ ? key_->size : 0;
    if (hashes_data_) return 0;
    switch (family_) {
        case Family::kRsaPkcs:
            // Decryption takes one whole ciphertext block of k bytes. PKCS#1 v1.5 encryption
            // leaves 11 bytes for padding, so a 256-byte modulus takes at most 245.
            return kind_ == OperationKind::kDecrypt ? k : k - 11;
        case Family::kRsaX509:
            return k;
        case Family::kRsaOaep:
            // OAEP encryption with a 256-byte modulus and SHA-256 allows 256 - 64 - 2 = 190 bytes.
            return kind_ == OperationKind::kDecrypt ? k : k - 2 * MdSize(md_) - 2;
        case Family::kRsaPss:
            // Raw PSS signs a finished digest, so its input is capped at the hash length; Compute
            // and CheckSignature also require exactly that length.
            return MdSize(md_);
        case Family::kEcdsa:
            return 1024;  // a digest of any hash, truncated to the group order by ECDSA
        case Family::kDigest:
            return 0;
    }
    return 0;
}

// Hashing mechanisms stream into the running hash, and all others buffer their input. A null input
// pointer is accepted only with size 0.
CK_RV CryptoOperation::Absorb(const std::uint8_t* in, std::size_t size) {
    if (size > 0 && !in) return CKR_ARGUMENTS_BAD;
    if (hashes_data_) {
        if (size > 0 && EVP_DigestUpdate(md_ctx_, in, size) != 1) return CKR_FUNCTION_FAILED;
        return CKR_OK;
    }
    // Room left is MaxInput minus what is held, and the min keeps the subtraction from wrapping.
    // MaxInput 190 with 100 bytes held leaves 90.
    const std::size_t held = SecretInput() ? data_.size() : public_data_.size();
    if (size > MaxInput() - std::min(MaxInput(), held)) return CKR_DATA_LEN_RANGE;
    // Encryption and decryption data go to the SecureBuffer data_; signed or verified data goes to
    // the plain Bytes public_data_.
    if (SecretInput()) {
        data_.append(in, size);
    } else if (size > 0) {
        public_data_.insert(public_data_.end(), in, in + size);
    }
    return CKR_OK;
}

bool CryptoOperation::SecretInput() const {
    return kind_ == OperationKind::kEncrypt || kind_ == OperationKind::kDecrypt;
}

// Non-hashing mechanisms get a view of the buffered bytes, valid until that buffer changes.
CK_RV CryptoOperation::Message(MessageView& out) {
    if (!hashes_data_) {
        out = SecretInput() ? MessageView{data_.data(), data_.size()}
                            : MessageView{public_data_.data(), public_data_.size()};
        return CKR_OK;
    }
    unsigned int n = 0;
    // EVP_DigestFinal_ex ends the hash, so this branch can run once per operation; n is the hash
    // length, such as 32 for SHA-256. Compute and CheckSignature therefore finish every length
    // check before calling Message, so a length query does not consume the hash.
    if (EVP_DigestFinal_ex(md_ctx_, digest_, &n) != 1) return CKR_FUNCTION_FAILED;
    out = MessageView{digest_, n};
    return CKR_OK;
}

CryptoOperation::MessageView CryptoOperation::PadToBlock(MessageView message,
                                                         SecureBuffer& block) const {
    // The message must not exceed k bytes, which Absorb's limit of k for raw RSA ensures. The
    // returned view points into block, so block must outlive it; a 3-byte message with k = 256
    // lands in bytes 253 to 255.
    const std::size_t k = key_->size;
    block = SecureBuffer(k);
    std::memcpy(block.data() + (k - message.size()), message.data(), message.size());
    return MessageView{block.data(), block.size()};
}

// The OpenSSL key is made once, on first use, and kept in pkey_ for later calls; pkey_ is mutable
// so this const method can fill it. Each call still returns a new context that the caller must
// free, for example through PkeyCtx.
EVP_PKEY_CTX* CryptoOperation::NewKeyContext() const {
    if (!pkey_) pkey_ = key_->OperationKey();
    if (!pkey_) return nullptr;
    return EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr);
}

// Sets padding and hash parameters on a context; every caller runs it after the matching init
// call.
bool CryptoOperation::SetRsaPadding(EVP_PKEY_CTX* ctx, bool for_signature) const {
    switch (family_) {
        case Family::kRsaPkcs:
            if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) return false;
            // For a SHA*-with signature, the signature hash makes OpenSSL wrap the digest in a
            // DigestInfo before padding. Raw CKM_RSA_PKCS has no md_ and signs the caller's bytes
            // as they are, and encryption never sets a hash here.
            return !for_signature || !md_ || EVP_PKEY_CTX_set_signature_md(ctx, md_) == 1;
        case Family::kRsaX509:
            // No padding, so the input must be a whole block, which PadToBlock provides.
            return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1;
        case Family::kRsaPss:
            return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_signature_md(ctx, md_) == 1 &&
                   EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgf_md_) == 1 &&
                   EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(salt_length_)) == 1;
        case Family::kRsaOaep: {
            if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
                EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md_) != 1 ||
                EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgf_md_) != 1)
                return false;
            if (label_.empty()) return true;
            // EVP_PKEY_CTX_set0_rsa_oaep_label takes ownership of the buffer only on success. A
            // copy is therefore passed and is freed here only when the call fails.
            auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label_.data(), label_.size()));
            if (!copy) return false;
            if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label_.size())) != 1) {
                OPENSSL_free(copy);
                return false;
            }
            return true;
        }
        case Family::kEcdsa:
            // Raw CKM_ECDSA has no md_ and sets nothing.
            return !md_ || EVP_PKEY_CTX_set_signature_md(ctx, md_) == 1;
        case Family::kDigest:
            // A digest has no key, so any request for padding on that family fails.
            return false;
    }
    return false;
}

// PKCS#1 v1.5 decryption without a padding oracle: a ciphertext whose padding is wrong decrypts
// to a synthetic message derived from the key and the ciphertext, of a pseudo-random length,
// chosen without branches on the padding's validity. The caller cannot tell it from a real one.
CK_RV CryptoOperation::DecryptPkcs1(const std::uint8_t* in, std::size_t size,
                                    SecureBuffer& out) const {
    // The raw RSA step must yield exactly k bytes; any other output length counts as invalid
    // ciphertext.
    const std::size_t k = key_->size;
    PkeyCtx ctx(NewKeyContext());
    SecureBuffer em(k);
    std::size_t em_len = k;
    // Decryption runs with no padding, so the padding is checked below, branch-free, rather than
    // by OpenSSL.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
        return CKR_FUNCTION_FAILED;
    if (EVP_PKEY_decrypt(ctx.get(), em.data(), &em_len, in, size) != 1 || em_len != k)
        return CKR_ENCRYPTED_DATA_INVALID;  // not below the modulus: public knowledge

    // Key derivation key: HMAC-SHA256 under the hash of the private exponent, over the
    // ciphertext.
    SecureBuffer kdk(32);
    unsigned int kdk_len = 0;
    // The derivation key depends on the ciphertext, so the same bad ciphertext always yields the
    // same synthetic message and length.
    if (!HMAC(EVP_sha256(), key_->rejection_key.data(),
              static_cast<int>(key_->rejection_key.size()), in, size, kdk.data(), &kdk_len) ||
        kdk_len != 32)
        return CKR_FUNCTION_FAILED;
    // The longest message PKCS#1 v1.5 padding allows: 245 bytes for a 256-byte modulus.
    const std::size_t max_msg = k - 11;
    SecureBuffer synthetic(k);
    std::uint8_t lengths[256];
    // The k synthetic message bytes and 256 bytes of length candidates come from one key under
    // different labels, so they differ from each other.
    if (!Prf(kdk, "message", k, synthetic.data()) || !Prf(kdk, "length", sizeof lengths, lengths))
        return CKR_FUNCTION_FAILED;
    // Spreads the highest set bit of max_msg into every lower bit. 245 (0xF5) becomes 0xFF, so
    // each candidate lies in 0 to 255 and 246 of those 256 values are usable.
    unsigned mask = static_cast<unsigned>(max_msg);
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    unsigned synthetic_len = 0;
    // The loop reads 128 two-byte candidates and examines every one; the last that is at most
    // max_msg wins, with no branch on the values. If none qualifies, synthetic_len stays 0, an
    // empty synthetic message.
    for (std::size_t i = 0; i < sizeof lengths; i += 2) {
        unsigned candidate = ((static_cast<unsigned>(lengths[i]) << 8) | lengths[i + 1]) & mask;
        synthetic_len =
            Select(MaskLt(candidate, static_cast<unsigned>(max_msg) + 1), candidate, synthetic_len);
    }
    OPENSSL_cleanse(lengths, sizeof lengths);

    // 00 02 PS(at least 8 non-zero bytes) 00 M, inspected without branches.
    unsigned good = MaskIsZero(em.data()[0]) & MaskEq(em.data()[1], 2);
    // Finds the first zero byte after the header while still visiting every byte. found becomes
    // all ones at the first zero, after which Select keeps zero_index fixed.
    unsigned found = 0, zero_index = 0;
    for (std::size_t i = 2; i < k; ++i) {
        unsigned is_zero = MaskIsZero(em.data()[i]);
        zero_index = Select(~found & is_zero, static_cast<unsigned>(i), zero_index);
        found |= is_zero;
    }
    // The padding string runs from index 2 to zero_index - 1 and must be at least 8 bytes, hence
    // zero_index >= 10. With no zero byte, found is 0 and good is cleared.
    good &= found & MaskGe(zero_index, 10);
    // With k = 256 and the separator at index 10, the message is 245 bytes; a separator at the
    // last index gives an empty message. When good is zero this value is discarded.
    const unsigned real_len = static_cast<unsigned>(k) - zero_index - 1;
    const unsigned len = Select(good, real_len, synthetic_len);
    // Every byte is chosen between the decrypted block and the synthetic one, so valid and invalid
    // padding take the same work.
    SecureBuffer mixed(k);
    for (std::size_t i = 0; i < k; ++i)
        mixed.data()[i] =
            static_cast<std::uint8_t>(Select(good, em.data()[i], synthetic.data()[i]));
    // The message is the last len bytes: the real message after the separator, or the tail of the
    // synthetic bytes.
    out = SecureBuffer(mixed.data() + (k - len), len);
    return CKR_OK;
}

// Decryption computes once, keeps the plaintext in result_ and serves later calls from it. Other
// kinds answer length queries from OutputSize before touching the message.
CK_RV CryptoOperation::Compute(std::uint8_t* out, CK_ULONG_PTR out_len) {
    if (!out_len) return CKR_ARGUMENTS_BAD;
    const std::size_t k = key_ ? key_->size : 0;
    if (kind_ == OperationKind::kDecrypt) {
        if (!have_result_) {
            // The modulus size k bounds any plaintext, so it answers the query without decrypting.
            if (!out) {  // an upper bound, before any work
                *out_len = k;
                return CKR_OK;
            }
            // data_ must hold exactly one ciphertext block.
            if (data_.size() != k) return CKR_ENCRYPTED_DATA_LEN_RANGE;
            // PKCS#1 v1.5 goes through the branch-free path, so bad padding returns CKR_OK with a
            // synthetic plaintext rather than an error.
            if (family_ == Family::kRsaPkcs) {
                CK_RV rv = DecryptPkcs1(data_.data(), data_.size(), result_);
                if (rv != CKR_OK) return rv;
            } else {
                PkeyCtx ctx(NewKeyContext());
                std::size_t n = k;
                result_.resize(k);
                if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
                    !SetRsaPadding(ctx.get(), false))
                    return CKR_FUNCTION_FAILED;
                if (EVP_PKEY_decrypt(ctx.get(), result_.data(), &n, data_.data(), data_.size()) !=
                    1)
                    return CKR_ENCRYPTED_DATA_INVALID;
                // OAEP and raw decryption report the real plaintext length in n.
                result_.resize(n);
            }
            // From here on the plaintext is kept, so a short buffer can be retried without
            // decrypting again.
            have_result_ = true;
        }
        // On a short buffer the needed length is reported and result_ stays for the next call.
        if (*out_len < result_.size()) {
            *out_len = result_.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        if (!result_.empty()) std::memcpy(out, result_.data(), result_.size());
        *out_len = result_.size();
        return CKR_OK;
    }

    // For signatures and encryption the size checks come first, because Message ends the running
    // hash.
    const std::size_t size = OutputSize();
    if (!out) {
        *out_len = size;
        return CKR_OK;
    }
    if (*out_len < size) {
        *out_len = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    MessageView message;
    CK_RV rv = Message(message);
    if (rv != CKR_OK) return rv;
    if (family_ == Family::kDigest) {
        std::memcpy(out, message.data(), message.size());
        *out_len = message.size();
        return CKR_OK;
    }
    // Raw PSS input must be exactly one digest, such as 32 bytes for SHA-256, since OpenSSL signs
    // it as a finished hash.
    if (family_ == Family::kRsaPss && message.size() != MdSize(md_)) return CKR_DATA_LEN_RANGE;
    SecureBuffer block;
    // block holds the padded copy and must live as long as message.
    if (family_ == Family::kRsaX509) message = PadToBlock(message, block);
    PkeyCtx ctx(NewKeyContext());
    if (!ctx) return CKR_HOST_MEMORY;
    // n starts as the buffer size already checked and comes back as the number of bytes written.
    std::size_t n = size;
    if (kind_ == OperationKind::kEncrypt) {
        if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || !SetRsaPadding(ctx.get(), false))
            return CKR_FUNCTION_FAILED;
        // An encryption failure is reported as CKR_DATA_INVALID.
        if (EVP_PKEY_encrypt(ctx.get(), out, &n, message.data(), message.size()) != 1)
            return CKR_DATA_INVALID;
        *out_len = n;
        return CKR_OK;
    }
    // Signature.
    if (EVP_PKEY_sign_init(ctx.get()) != 1) return CKR_FUNCTION_FAILED;
    // Raw CKM_ECDSA sets no parameters; all RSA families and ECDSA with a hash go through
    // SetRsaPadding.
    if ((family_ != Family::kEcdsa || md_) && !SetRsaPadding(ctx.get(), true))
        return CKR_FUNCTION_FAILED;
    if (family_ != Family::kEcdsa) {
        // A sign failure is reported as CKR_DATA_INVALID for raw RSA and as CKR_FUNCTION_FAILED
        // for the other families.
        if (EVP_PKEY_sign(ctx.get(), out, &n, message.data(), message.size()) != 1)
            return family_ == Family::kRsaX509 ? CKR_DATA_INVALID : CKR_FUNCTION_FAILED;
        *out_len = n;
        return CKR_OK;
    }
    // ECDSA: OpenSSL gives DER; PKCS#11 wants r and s, each as long as the group order.
    std::size_t der_len = 0;
    // The first call, with a null buffer, gives an upper bound for the DER length. The second
    // writes the signature and sets der_len to its real length, which d2i then parses.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &der_len, message.data(), message.size()) != 1)
        return CKR_FUNCTION_FAILED;
    Bytes der(der_len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &der_len, message.data(), message.size()) != 1)
        return CKR_FUNCTION_FAILED;
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
    if (!sig) return CKR_FUNCTION_FAILED;
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    const int half = static_cast<int>(key_->size);
    // BN_bn2binpad left-pads each number with zeros to half bytes and fails if it needs more. r
    // and s thus sit at fixed offsets: with half = 32, r fills 0 to 31 and s fills 32 to 63.
    bool ok = BN_bn2binpad(r, out, half) == half && BN_bn2binpad(s, out + half, half) == half;
    // sig is freed before ok is tested, so neither path leaks it.
    ECDSA_SIG_free(sig);
    if (!ok) return CKR_FUNCTION_FAILED;
    *out_len = size;
    return CKR_OK;
}

// The length is checked before Message, so a wrong-length signature is refused without ending the
// hash.
CK_RV CryptoOperation::CheckSignature(const std::uint8_t* signature, std::size_t size) {
    if (size > 0 && !signature) return CKR_ARGUMENTS_BAD;
    if (size != OutputSize()) return CKR_SIGNATURE_LEN_RANGE;
    MessageView message;
    CK_RV rv = Message(message);
    if (rv != CKR_OK) return rv;
    // The same exact-length rule for raw PSS as in Compute.
    if (family_ == Family::kRsaPss && message.size() != MdSize(md_)) return CKR_DATA_LEN_RANGE;
    const std::size_t k = key_->size;
    SecureBuffer block;
    if (family_ == Family::kRsaX509) message = PadToBlock(message, block);
    PkeyCtx ctx(NewKeyContext());
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return CKR_FUNCTION_FAILED;
    if ((family_ != Family::kEcdsa || md_) && !SetRsaPadding(ctx.get(), true))
        return CKR_FUNCTION_FAILED;
    Bytes der;
    const std::uint8_t* sig = signature;
    std::size_t sig_len = size;
    // PKCS#11 gives an ECDSA signature as r and s side by side, k bytes each, while OpenSSL
    // verifies DER. The halves are read as big-endian numbers and re-encoded.
    if (family_ == Family::kEcdsa) {
        ECDSA_SIG* s = ECDSA_SIG_new();
        BIGNUM* r_bn = BN_bin2bn(signature, static_cast<int>(k), nullptr);
        BIGNUM* s_bn = BN_bin2bn(signature + k, static_cast<int>(k), nullptr);
        // ECDSA_SIG_set0 takes ownership of r_bn and s_bn only on success, so on any failure all
        // three are freed here.
        if (!s || !r_bn || !s_bn || ECDSA_SIG_set0(s, r_bn, s_bn) != 1) {
            BN_free(r_bn);
            BN_free(s_bn);
            ECDSA_SIG_free(s);
            return CKR_HOST_MEMORY;
        }
        unsigned char* enc = nullptr;
        // i2d_ECDSA_SIG allocates enc when handed a pointer to null, hence OPENSSL_free after
        // copying into der.
        int len = i2d_ECDSA_SIG(s, &enc);
        ECDSA_SIG_free(s);
        if (len <= 0) return CKR_FUNCTION_FAILED;
        der.assign(enc, enc + len);
        OPENSSL_free(enc);
        sig = der.data();
        sig_len = der.size();
    }
    // Any result other than 1, mismatch or error alike, becomes CKR_SIGNATURE_INVALID.
    int ok = EVP_PKEY_verify(ctx.get(), sig, sig_len, message.data(), message.size());
    return ok == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV CryptoOperation::Single(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                              CK_ULONG_PTR out_len) {
    // After an Update the operation is multi-part, so a single-part call is refused.
    if (in_parts_) return CKR_OPERATION_ACTIVE;
    if (size > 0 && !in) return CKR_ARGUMENTS_BAD;
    if (!out_len) return CKR_ARGUMENTS_BAD;
    // Decryption input must be exactly one modulus block, such as 256 bytes for a 2048-bit key.
    if (kind_ == OperationKind::kDecrypt && size != key_->size) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // A length query or a short buffer must not consume the data: work on a copy of the state.
    if (!have_result_) {
        // Buffered mechanisms restart from empty on every call, so a length query followed by the
        // real call does not count the data twice.
        if (!hashes_data_) {
            data_.Wipe();
            public_data_.clear();
            CK_RV rv = Absorb(in, size);
            if (rv != CKR_OK) return rv;
        } else if (out && *out_len >= OutputSize()) {
            CK_RV rv = Absorb(in, size);
            if (rv != CKR_OK) return rv;
        }
    }
    // Length queries and short buffers for hashing mechanisms are answered here, since the data
    // was not absorbed on such calls. A null buffer gets CKR_OK and a short one
    // CKR_BUFFER_TOO_SMALL.
    if (hashes_data_ && (!out || *out_len < OutputSize())) {
        *out_len = OutputSize();
        return out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    return Compute(out, out_len);
}

CK_RV CryptoOperation::Update(const std::uint8_t* in, std::size_t size) {
    if (kind_ == OperationKind::kEncrypt || kind_ == OperationKind::kDecrypt)
        return CKR_FUNCTION_NOT_SUPPORTED;  // RSA encryption is single-part
    // in_parts_ is set before Absorb, so even a failing Update makes the operation multi-part and
    // blocks Single and Verify.
    in_parts_ = true;
    return Absorb(in, size);
}

CK_RV CryptoOperation::Final(std::uint8_t* out, CK_ULONG_PTR out_len) {
    if (kind_ == OperationKind::kEncrypt || kind_ == OperationKind::kDecrypt)
        return CKR_FUNCTION_NOT_SUPPORTED;
    // Compute checks lengths before Message, so a length query on Final leaves the hash for the
    // next Final.
    return Compute(out, out_len);
}

CK_RV CryptoOperation::Verify(const std::uint8_t* data, std::size_t size,
                              const std::uint8_t* signature, std::size_t signature_size) {
    if (in_parts_) return CKR_OPERATION_ACTIVE;
    // As in Single, buffered data starts from empty before the data is absorbed and the signature
    // checked.
    data_.Wipe();
    public_data_.clear();
    CK_RV rv = Absorb(data, size);
    if (rv != CKR_OK) return rv;
    return CheckSignature(signature, signature_size);
}

CK_RV CryptoOperation::VerifyFinal(const std::uint8_t* signature, std::size_t signature_size) {
    // Checks the signature against everything the Update calls absorbed.
    return CheckSignature(signature, signature_size);
}

}  // namespace tarnel::softtoken
