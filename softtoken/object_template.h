// A creation template of owned values, built up attribute by attribute and turned into a token
// object by the shared attribute rules (BuildObject). Used where the token itself makes objects:
// key generation and the provider entry points.
#pragma once

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "softtoken/object_rules.h"
#include "softtoken/token_model.h"
#include "token/secure_buffer.h"

namespace tarnel::softtoken {

class ObjectTemplate {
public:
    // The caller's attributes, less the types the token decides itself.
    ObjectTemplate& AddFrom(const CK_ATTRIBUTE* t, CK_ULONG n,
                            std::initializer_list<CK_ATTRIBUTE_TYPE> skip);
    ObjectTemplate& Value(CK_ATTRIBUTE_TYPE type, Bytes value);
    ObjectTemplate& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v);
    ObjectTemplate& Bool(CK_ATTRIBUTE_TYPE type, bool v);
    // Sets a flag unless the template already holds that type.
    ObjectTemplate& Default(CK_ATTRIBUTE_TYPE type, bool v);
    ObjectTemplate& Secret(CK_ATTRIBUTE_TYPE type, SecureBuffer value);
    // The private components of an RSA key as secret values; false when the key lacks one.
    bool AddRsaPrivateComponents(const EVP_PKEY* key);

    CK_RV Build(StoredObject& out, SecretAttributes& secrets) const;

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> values_;
    SecretAttributes secrets_;
};

}  // namespace tarnel::softtoken
