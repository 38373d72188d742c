// OpenSSL keys made from the token's key objects: the public values of an RSA or EC key object,
// and for a private key its secret components once unsealed. Also the curve and point encodings
// that CKA_EC_PARAMS and CKA_EC_POINT use.
#pragma once

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "softtoken/object_rules.h"
#include "softtoken/token_model.h"
#include "token/secure_buffer.h"

namespace tarnel::softtoken {

struct EvpPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyHandle = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// A key ready for operations, kept per login in the slot's key cache. A public key keeps its
// OpenSSL key. A private key keeps its unsealed components only, in locked memory that is wiped
// when the cache entry goes (logout, token change, C_Finalize): each operation makes its own
// OpenSSL key from them (OperationKey) and frees it when it ends. EVP_PKEY_free clears the private
// numbers, so OpenSSL's ordinary heap holds them only while an operation uses the key.
struct KeyMaterial {
    PkeyHandle pkey;  // public keys only
    CK_KEY_TYPE key_type = CKK_RSA;
    bool is_private = false;
    std::size_t size = 0;  // bytes of the RSA modulus, or of the EC group order
    std::uint64_t revision = 0;
    std::string serial;
    std::uint64_t init_epoch = 0;
    // RSA private keys: SHA-256 of the private exponent, which keys the synthetic answers of
    // PKCS#1 v1.5 decryption (implicit rejection).
    SecureBuffer rejection_key;

    // Private keys: the OpenSSL parameters of the key pair, each a range of values. Integers are
    // stored in the host's byte order, the form OSSL_PARAM reads without conversion.
    struct Param {
        const char* name;
        unsigned data_type;  // OSSL_PARAM_UNSIGNED_INTEGER, _UTF8_STRING or _OCTET_STRING
        std::size_t offset;
        std::size_t size;
    };
    std::vector<Param> params;
    SecureBuffer values;

    // An OpenSSL key for one operation: another reference to the kept public key, or a new key
    // made from the locked components of a private key. Null when OpenSSL refuses it.
    PkeyHandle OperationKey() const;
};

// Opens the sealed secret components of a key object with the token key.
bool UnsealSecrets(const StoredObject& o, const SecureBuffer& token_key, const std::string& serial,
                   SecretAttributes& out);

// Null when the object's values do not form a key OpenSSL accepts.
std::shared_ptr<KeyMaterial> BuildPublicKey(const StoredObject& o);
std::shared_ptr<KeyMaterial> BuildPrivateKey(const StoredObject& o,
                                             const SecretAttributes& secrets);

// The OpenSSL group name ("P-256", ...) of a CKA_EC_PARAMS value: a named-curve OID or a
// printable curve name. None for curves the token does not offer.
std::optional<std::string> CurveOf(const Bytes& ec_params);
// CKA_EC_PARAMS (the DER OID) of a group name.
Bytes EcParamsOf(const std::string& group);
// CKA_EC_POINT: the uncompressed point wrapped in a DER OCTET STRING.
Bytes WrapEcPoint(const std::uint8_t* point, std::size_t size);
// The bare point of a CKA_EC_POINT value, wrapped or not.
Bytes UnwrapEcPoint(const Bytes& value);

// Big-endian bytes of a BIGNUM parameter of a key (none when the key lacks it).
Bytes KeyBnParam(const EVP_PKEY* key, const char* name);
SecureBuffer KeySecretBnParam(const EVP_PKEY* key, const char* name, int pad_to = 0);

}  // namespace tarnel::softtoken
