// Creation templates of the token's own objects.
#include "softtoken/object_template.h"

#include <openssl/core_names.h>

#include <cstring>

#include "softtoken/key_material.h"

namespace tarnel::softtoken {

// Collects attribute values and secret components in call order, and Build lays them out as one
// CK_ATTRIBUTE array, plain values first and secrets after, for BuildObject, so objects the token
// makes itself pass the same rules as a caller's template. Default only sees values added before
// it, so template copies and explicit values should come first.
ObjectTemplate& ObjectTemplate::AddFrom(const CK_ATTRIBUTE* t, CK_ULONG n,
                                        std::initializer_list<CK_ATTRIBUTE_TYPE> skip) {
    for (CK_ULONG i = 0; i < n; ++i) {
        bool skipped = false;
        for (auto s : skip) skipped |= t[i].type == s;
        if (skipped) continue;
        auto* p = static_cast<const std::uint8_t*>(t[i].pValue);
        values_.emplace_back(t[i].type, Bytes(p, p + t[i].ulValueLen));
    }
    return *this;
}

// No duplicate check; BuildObject keeps the later of two plain values of one type.
ObjectTemplate& ObjectTemplate::Value(CK_ATTRIBUTE_TYPE type, Bytes value) {
    values_.emplace_back(type, std::move(value));
    return *this;
}

// Native layout of exactly sizeof(CK_ULONG) bytes, the length BuildObject accepts for ulong
// attributes.
ObjectTemplate& ObjectTemplate::Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return Value(type, std::move(b));
}

ObjectTemplate& ObjectTemplate::Bool(CK_ATTRIBUTE_TYPE type, bool v) {
    return Value(type, Bytes{static_cast<std::uint8_t>(v ? CK_TRUE : CK_FALSE)});
}

// Searches only plain values, not secrets.
ObjectTemplate& ObjectTemplate::Default(CK_ATTRIBUTE_TYPE type, bool v) {
    for (const auto& [t, value] : values_)
        if (t == type) return *this;
    return Bool(type, v);
}

ObjectTemplate& ObjectTemplate::Secret(CK_ATTRIBUTE_TYPE type, SecureBuffer value) {
    secrets_.emplace_back(type, std::move(value));
    return *this;
}

// Stops at the first empty parameter; components added before it stay in secrets_.
bool ObjectTemplate::AddRsaPrivateComponents(const EVP_PKEY* key) {
    const std::pair<CK_ATTRIBUTE_TYPE, const char*> components[] = {
        {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
        {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
        {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
        {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
    for (const auto& [type, name] : components) {
        SecureBuffer v = KeySecretBnParam(key, name);
        if (v.empty()) return false;
        Secret(type, std::move(v));
    }
    return true;
}

// The array points into this object's buffers, which stay alive while BuildObject reads and copies
// them; the const_cast only fits CK_ATTRIBUTE's non-const pValue.
CK_RV ObjectTemplate::Build(StoredObject& out, SecretAttributes& secrets) const {
    std::vector<CK_ATTRIBUTE> attrs;
    for (const auto& [t, v] : values_)
        attrs.push_back({t, const_cast<std::uint8_t*>(v.data()), v.size()});
    for (const auto& [t, v] : secrets_)
        attrs.push_back({t, const_cast<std::uint8_t*>(v.data()), v.size()});
    return BuildObject(attrs.data(), attrs.size(), out, secrets);
}

}  // namespace tarnel::softtoken
