// RSA and EC key pair generation.
#include "softtoken/key_generation.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "softtoken/key_material.h"
#include "softtoken/mechanism_table.h"
#include "softtoken/object_template.h"

namespace tarnel::softtoken {
namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

const CK_ATTRIBUTE* FindAttr(const CK_ATTRIBUTE* t, CK_ULONG n, CK_ATTRIBUTE_TYPE type) {
    for (CK_ULONG i = 0; i < n; ++i)
        if (t[i].type == type) return &t[i];
    return nullptr;
}

std::optional<CK_ULONG> UlongOf(const CK_ATTRIBUTE* a) {
    if (!a || a->ulValueLen != sizeof(CK_ULONG) || !a->pValue) return std::nullopt;
    CK_ULONG v;
    std::memcpy(&v, a->pValue, sizeof v);
    return v;
}

Bytes BytesOf(const CK_ATTRIBUTE* a) {
    auto* p = static_cast<const std::uint8_t*>(a->pValue);
    return Bytes(p, p + a->ulValueLen);
}

Bytes UlongBytes(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

struct RsaRequest {
    int bits;
    const BIGNUM* exponent;
};

// OpenSSL calls this between the candidates of its prime search: 0 stops the search.
int ContinueSearch(EVP_PKEY_CTX* ctx) {
    const auto* stop = static_cast<const std::atomic<bool>*>(EVP_PKEY_CTX_get_app_data(ctx));
    return stop->load(std::memory_order_relaxed) ? 0 : 1;
}

// A context for one RSA generation; with a stop flag, the search ends early once it is set.
std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> NewRsaContext(const RsaRequest& r,
                                                         std::atomic<bool>* stop) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), r.bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), const_cast<BIGNUM*>(r.exponent)) != 1)
        return nullptr;
    if (stop) {
        EVP_PKEY_CTX_set_app_data(ctx.get(), stop);
        EVP_PKEY_CTX_set_cb(ctx.get(), ContinueSearch);
    }
    return ctx;
}

// An RSA key pair from OpenSSL's own generation, its checks included. Nearly all the time goes
// into the search for primes, whose length varies widely from key to key. With several searches
// at once the first key found is taken and the others are stopped through the generation
// callback, so the wait is the shortest of them. Each key is made exactly as one generation
// makes it; taking one of n independent keys makes no key more than n times as likely as one
// generation does, which costs at most log2(n) bits of the key's randomness (2 bits for four
// searches, out of well over a thousand).
PkeyHandle GenerateRsa(const RsaRequest& request, unsigned searches) {
    if (searches <= 1) {
        auto ctx = NewRsaContext(request, nullptr);
        EVP_PKEY* raw = nullptr;
        if (!ctx || EVP_PKEY_generate(ctx.get(), &raw) != 1) return nullptr;
        return PkeyHandle(raw);
    }
    std::atomic<bool> found{false};
    std::mutex mu;
    PkeyHandle first;
    auto search = [&] {
        auto ctx = NewRsaContext(request, &found);
        EVP_PKEY* raw = nullptr;
        if (!ctx || EVP_PKEY_generate(ctx.get(), &raw) != 1) return;  // stopped, or failed
        PkeyHandle key(raw);
        std::lock_guard<std::mutex> lock(mu);
        if (first) return;  // a later key is freed, which clears its numbers
        first = std::move(key);
        found.store(true, std::memory_order_relaxed);
    };
    {
        // jthread joins at the end of the block, also when starting a thread fails midway.
        std::vector<std::jthread> helpers;
        try {
            for (unsigned i = 1; i < searches; ++i) helpers.emplace_back(search);
        } catch (const std::system_error&) {
            // Fewer threads than asked for: the searches already running are enough.
        }
        search();  // the calling thread searches too
    }
    return first;
}

}  // namespace

CK_RV GenerateKeyPairObjects(const CK_MECHANISM& m, const CK_ATTRIBUTE* pub, CK_ULONG pub_n,
                             const CK_ATTRIBUTE* priv, CK_ULONG priv_n,
                             const MechanismConfig& config, unsigned searches,
                             GeneratedKeyPair& out) {
    if ((pub_n > 0 && !pub) || (priv_n > 0 && !priv)) return CKR_ARGUMENTS_BAD;
    const auto list = MechanismsOf(config);
    const MechanismEntry* entry = FindMechanism(list, m.mechanism, CKF_GENERATE_KEY_PAIR);
    if (!entry) return CKR_MECHANISM_INVALID;
    if (m.pParameter || m.ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
    auto values_ok = [](const CK_ATTRIBUTE* t, CK_ULONG n) {
        for (CK_ULONG i = 0; i < n; ++i)
            if ((t[i].ulValueLen > 0 && !t[i].pValue) ||
                t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
                return false;
        return true;
    };
    if (!values_ok(pub, pub_n) || !values_ok(priv, priv_n)) return CKR_ATTRIBUTE_VALUE_INVALID;

    const bool rsa = m.mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
    const CK_KEY_TYPE key_type = rsa ? CKK_RSA : CKK_EC;
    // Class and key type, when given, must be those of the pair.
    const std::pair<const CK_ATTRIBUTE*, CK_OBJECT_CLASS> checks[] = {
        {FindAttr(pub, pub_n, CKA_CLASS), CKO_PUBLIC_KEY},
        {FindAttr(priv, priv_n, CKA_CLASS), CKO_PRIVATE_KEY},
        {FindAttr(pub, pub_n, CKA_KEY_TYPE), key_type},
        {FindAttr(priv, priv_n, CKA_KEY_TYPE), key_type}};
    for (const auto& [attr, wanted] : checks) {
        if (!attr) continue;
        auto v = UlongOf(attr);
        if (!v) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (*v != wanted) return CKR_TEMPLATE_INCONSISTENT;
    }
    // Values that generation computes may not be given.
    for (auto t : {CKA_MODULUS, CKA_EC_POINT, CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                   CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        if (FindAttr(pub, pub_n, t) || FindAttr(priv, priv_n, t)) return CKR_TEMPLATE_INCONSISTENT;

    ObjectTemplate pt, st;
    PkeyHandle key;
    if (rsa) {
        const CK_ATTRIBUTE* bits_attr = FindAttr(pub, pub_n, CKA_MODULUS_BITS);
        if (!bits_attr) return CKR_TEMPLATE_INCOMPLETE;
        auto bits = UlongOf(bits_attr);
        if (!bits) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (*bits < entry->info.ulMinKeySize || *bits > entry->info.ulMaxKeySize)
            return CKR_KEY_SIZE_RANGE;
        Bytes e = {0x01, 0x00, 0x01};
        const CK_ATTRIBUTE* e_pub = FindAttr(pub, pub_n, CKA_PUBLIC_EXPONENT);
        const CK_ATTRIBUTE* e_priv = FindAttr(priv, priv_n, CKA_PUBLIC_EXPONENT);
        if (e_pub) e = BytesOf(e_pub);
        if (e_priv && (!e_pub || BytesOf(e_priv) != e)) return CKR_TEMPLATE_INCONSISTENT;
        std::unique_ptr<BIGNUM, BnFree> bn(
            BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
        // An odd exponent of at least 3 that is well below the modulus.
        if (!bn || !BN_is_odd(bn.get()) || BN_is_one(bn.get()) ||
            BN_num_bits(bn.get()) > static_cast<int>(*bits) / 2)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        const RsaRequest request{static_cast<int>(*bits), bn.get()};
        // A request OpenSSL refuses is refused before any thread starts.
        if (!NewRsaContext(request, nullptr)) return CKR_ATTRIBUTE_VALUE_INVALID;
        key = GenerateRsa(request, std::max(searches, 1u));
    } else {
        const CK_ATTRIBUTE* params = FindAttr(pub, pub_n, CKA_EC_PARAMS);
        if (!params) return CKR_TEMPLATE_INCOMPLETE;
        const CK_ATTRIBUTE* priv_params = FindAttr(priv, priv_n, CKA_EC_PARAMS);
        if (priv_params && BytesOf(priv_params) != BytesOf(params))
            return CKR_TEMPLATE_INCONSISTENT;
        auto group = CurveOf(BytesOf(params));
        if (!group) return CKR_CURVE_NOT_SUPPORTED;
        const CK_ULONG bits = *group == "P-256" ? 256 : *group == "P-384" ? 384 : 521;
        if (bits < entry->info.ulMinKeySize || bits > entry->info.ulMaxKeySize)
            return CKR_KEY_SIZE_RANGE;
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
            EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* raw = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_group_name(ctx.get(), group->c_str()) != 1 ||
            EVP_PKEY_generate(ctx.get(), &raw) != 1)
            return CKR_FUNCTION_FAILED;
        key.reset(raw);
    }
    if (!key) return CKR_FUNCTION_FAILED;

    pt.AddFrom(pub, pub_n,
               {CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS});
    st.AddFrom(priv, priv_n, {CKA_CLASS, CKA_KEY_TYPE, CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS});
    pt.Ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    st.Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    for (ObjectTemplate* t : {&pt, &st}) {
        t->Ulong(CKA_KEY_TYPE, key_type);
        t->Default(CKA_TOKEN, false);
    }
    if (rsa) {
        Bytes n = KeyBnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
        Bytes e = KeyBnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
        for (ObjectTemplate* t : {&pt, &st}) {
            t->Value(CKA_MODULUS, n);
            t->Value(CKA_PUBLIC_EXPONENT, e);
        }
        if (!st.AddRsaPrivateComponents(key.get())) return CKR_FUNCTION_FAILED;
    } else {
        unsigned char point[160];
        std::size_t len = 0;
        if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                            &len) != 1)
            return CKR_FUNCTION_FAILED;
        const Bytes params = BytesOf(FindAttr(pub, pub_n, CKA_EC_PARAMS));
        const Bytes wrapped = WrapEcPoint(point, len);
        for (ObjectTemplate* t : {&pt, &st}) {
            t->Value(CKA_EC_PARAMS, params);
            t->Value(CKA_EC_POINT, wrapped);
        }
        const int order_bytes = (EVP_PKEY_get_bits(key.get()) + 7) / 8;
        SecureBuffer d = KeySecretBnParam(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, order_bytes);
        if (d.empty()) return CKR_FUNCTION_FAILED;
        st.Secret(CKA_VALUE, std::move(d));
        // An EC key neither encrypts nor wraps.
        pt.Default(CKA_ENCRYPT, false);
        pt.Default(CKA_WRAP, false);
        st.Default(CKA_DECRYPT, false);
        st.Default(CKA_UNWRAP, false);
    }
    SecretAttributes none;
    CK_RV rv = pt.Build(out.public_key, none);
    if (rv != CKR_OK) return rv;
    rv = st.Build(out.private_key, out.secrets);
    if (rv != CKR_OK) return rv;
    for (StoredObject* o : {&out.public_key, &out.private_key}) {
        o->attributes[CKA_LOCAL] = Bytes{CK_TRUE};
        o->attributes[CKA_KEY_GEN_MECHANISM] = UlongBytes(m.mechanism);
    }
    StoredObject& k = out.private_key;
    k.attributes[CKA_ALWAYS_SENSITIVE] = Bytes{static_cast<std::uint8_t>(k.Bool(CKA_SENSITIVE))};
    k.attributes[CKA_NEVER_EXTRACTABLE] =
        Bytes{static_cast<std::uint8_t>(!k.Bool(CKA_EXTRACTABLE))};
    return CKR_OK;
}

}  // namespace tarnel::softtoken
