// OpenSSL keys from key objects.
#include "softtoken/key_material.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "softtoken/pin_crypto.h"

namespace tarnel::softtoken {
namespace {

// Unlike a plain free, BN_clear_free wipes the number's digits before release, which matters
// because these wrappers hold key numbers.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    // The values may be key numbers: cleared before the array is released.
    void operator()(OSSL_PARAM* p) const {
        for (OSSL_PARAM* q = p; q && q->key; ++q)
            if (q->data && q->data_size) OPENSSL_cleanse(q->data, q->data_size);
        OSSL_PARAM_free(p);
    }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// One offered curve: the group name OpenSSL takes, its NID, and the DER encoding of its OID,
// compared byte for byte with CKA_EC_PARAMS values.
struct Curve {
    const char* group;
    int nid;
    Bytes oid;
};

// The only curves CurveName, CurveOf and EcParamsOf accept; any other curve yields null or empty.
const Curve kCurves[] = {
    {"P-256", NID_X9_62_prime256v1, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}},
    {"P-384", NID_secp384r1, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}},
    {"P-521", NID_secp521r1, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}},
};

// The group name of a CKA_EC_PARAMS value: a named-curve OID or a printable curve name. Null for
// curves the token does not offer.
const char* CurveName(const Bytes& p) {
    // An exact OID match is tried first; any other encoding falls through to the printable-name
    // check.
    for (const auto& c : kCurves)
        if (p == c.oid) return c.group;
    // A printable curve name (PrintableString, short form length).
    if (p.size() >= 2 && p[0] == 0x13 && p[1] == p.size() - 2) {
        // For "P-256" the value is 0x13, 0x05 then five characters: size 7, and p[1] == 7 - 2.
        std::string name(p.begin() + 2, p.end());
        // OBJ_txt2nid takes OpenSSL short or long names such as "secp384r1"; NIST names such as
        // "P-256" are resolved by EC_curve_nist2nid instead.
        int nid = OBJ_txt2nid(name.c_str());
        if (nid == NID_undef) nid = EC_curve_nist2nid(name.c_str());
        // A name that resolves to a NID outside kCurves still returns null.
        for (const auto& c : kCurves)
            if (c.nid == nid) return c.group;
    }
    return nullptr;
}

// Linear search; if a type appears twice, the first entry wins.
const SecureBuffer* FindSecret(const SecretAttributes& s, CK_ATTRIBUTE_TYPE t) {
    for (const auto& [type, value] : s)
        if (type == t) return &value;
    return nullptr;
}

// Reads the bytes as a big-endian unsigned number; null when OpenSSL cannot allocate.
Bn ToBn(const std::uint8_t* p, std::size_t n) {
    return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr));
}

// Turns the builder's values into a key of the given type and selection; null on any OpenSSL
// failure. The temporary parameter array is wiped by ParamFree.
PkeyHandle FromData(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
    if (!params) return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
        return nullptr;
    return PkeyHandle(key);
}

// A null key passes through as null. Size is the key's bits rounded up to bytes: 2048 bits give
// 256, P-521 gives 66.
std::shared_ptr<KeyMaterial> Finish(PkeyHandle key, const StoredObject& o, bool is_private) {
    if (!key) return nullptr;
    auto m = std::make_shared<KeyMaterial>();
    m->key_type = o.Ulong(CKA_KEY_TYPE);
    m->is_private = is_private;
    const int bits = EVP_PKEY_get_bits(key.get());
    if (bits <= 0) return nullptr;
    m->size = (static_cast<std::size_t>(bits) + 7) / 8;
    m->revision = o.revision;
    m->pkey = std::move(key);
    return m;
}

// The most parameters a private key takes: RSA's modulus, exponents, primes and coefficient.
constexpr std::size_t kMaxKeyParams = 8;

// One parameter of a private key, pointing at its value (big-endian for an integer).
struct Component {
    // OpenSSL parameter name, type and a borrowed pointer; StoreComponents copies the value, so
    // the source need only live until then.
    const char* name;
    unsigned data_type;
    const std::uint8_t* data;
    std::size_t size;
};

// Copies the parameters into the key's locked buffer: integers in the host's byte order, a
// string with a terminating zero (OpenSSL reads a group name as a C string).
void StoreComponents(KeyMaterial& m, const std::vector<Component>& parts) {
    // A UTF-8 string gets one extra byte for its zero, so "P-256" takes 6 bytes.
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size + (p.data_type == OSSL_PARAM_UTF8_STRING);
    m.values = SecureBuffer(total);
    m.params.clear();
    std::size_t pos = 0;
    for (const auto& p : parts) {
        std::uint8_t* to = m.values.data() + pos;
        // OpenSSL wants integers in native order, so on a little-endian host the big-endian bytes
        // 0x01 0x02 are stored as 0x02 0x01.
        if (p.data_type == OSSL_PARAM_UNSIGNED_INTEGER &&
            std::endian::native == std::endian::little)
            std::reverse_copy(p.data, p.data + p.size, to);
        else
            std::memcpy(to, p.data, p.size);
        // An offset is stored, not a pointer; OperationKey adds it to values.data() on each call.
        // The size excludes the string's zero.
        m.params.push_back({p.name, p.data_type, pos, p.size});
        pos += p.size + (p.data_type == OSSL_PARAM_UTF8_STRING);
    }
}

}  // namespace

bool UnsealSecrets(const StoredObject& o, const SecureBuffer& token_key, const std::string& serial,
                   SecretAttributes& out) {
    // Cleared first, so no secrets from an earlier call remain.
    out.clear();
    // An object with nothing sealed has no secret attributes, which counts as success.
    if (o.sealed.empty()) return true;
    SecureBuffer plain;
    // The opening context comes from the token serial and the object id.
    if (!Open(token_key, o.sealed, SealContext(serial, o.id), plain)) return false;
    SealedComponents parts(plain);
    while (parts.Next()) out.emplace_back(parts.type(), SecureBuffer(parts.data(), parts.size()));
    // False on truncated or leftover data, even though the entries read so far remain in out.
    return parts.Complete();
}

std::optional<std::string> CurveOf(const Bytes& p) {
    const char* name = CurveName(p);
    if (!name) return std::nullopt;
    return std::string(name);
}

// Inverse of CurveOf for exact group names only; empty for any other name.
Bytes EcParamsOf(const std::string& group) {
    for (const auto& c : kCurves)
        if (group == c.group) return c.oid;
    return {};
}

// A DER OCTET STRING: short-form length below 128, else the one-byte long form 0x81, which reaches
// 255. A 65-byte P-256 point gets 04 41; a 133-byte P-521 point gets 04 81 85.
Bytes WrapEcPoint(const std::uint8_t* point, std::size_t size) {
    Bytes b{0x04};
    if (size < 0x80) {
        b.push_back(static_cast<std::uint8_t>(size));
    } else {
        b.push_back(0x81);
        b.push_back(static_cast<std::uint8_t>(size));
    }
    b.insert(b.end(), point, point + size);
    return b;
}

// Accepts the wrapper only when its length covers the rest exactly and the content is an
// odd-length point starting with 04; any other value is returned unchanged as a bare point.
Bytes UnwrapEcPoint(const Bytes& v) {
    // A DER OCTET STRING around an uncompressed point (04 || X || Y), else the bare point.
    if (v.size() >= 3 && v[0] == 0x04) {
        std::size_t len = 0, head = 0;
        if (v[1] < 0x80) {
            len = v[1];
            head = 2;
        } else if (v[1] == 0x81 && v.size() >= 3) {
            len = v[2];
            head = 3;
        }
        if (head && head + len == v.size() && len > 0 && v[head] == 0x04 && len % 2 == 1)
            return Bytes(v.begin() + static_cast<long>(head), v.end());
    }
    return v;
}

// Minimal big-endian bytes; zero becomes a single 0 byte, and a failed read gives an empty result.
Bytes KeyBnParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
    Bn bn(raw);
    Bytes b(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), b.data());
    if (b.empty()) b.push_back(0);
    return b;
}

// pad_to 0 means the minimal length. Otherwise the number is left-padded with zeros, so a P-521
// secret keeps all 66 bytes; a number too long for pad_to gives an empty buffer.
SecureBuffer KeySecretBnParam(const EVP_PKEY* key, const char* name, int pad_to) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
    Bn bn(raw);
    const int n = pad_to ? pad_to : BN_num_bytes(bn.get());
    SecureBuffer b(static_cast<std::size_t>(n));
    if (BN_bn2binpad(bn.get(), b.data(), n) != n) return {};
    return b;
}

std::shared_ptr<KeyMaterial> BuildPublicKey(const StoredObject& o) {
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    // The default ~0UL matches no key type, so an object without CKA_KEY_TYPE gives null.
    const CK_KEY_TYPE kt = o.Ulong(CKA_KEY_TYPE, ~0UL);
    if (kt == CKK_RSA) {
        const Bytes* n = o.Find(CKA_MODULUS);
        const Bytes* e = o.Find(CKA_PUBLIC_EXPONENT);
        if (!n || !e || n->empty() || e->empty()) return nullptr;
        Bn bn_n = ToBn(n->data(), n->size()), bn_e = ToBn(e->data(), e->size());
        if (!bn_n || !bn_e ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
            return nullptr;
        return Finish(FromData("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY), o, false);
    }
    if (kt == CKK_EC) {
        const Bytes* params = o.Find(CKA_EC_PARAMS);
        const Bytes* point = o.Find(CKA_EC_POINT);
        if (!params || !point) return nullptr;
        auto group = CurveOf(*params);
        if (!group) return nullptr;
        // CKA_EC_POINT may be stored wrapped or bare; OpenSSL takes the bare point.
        Bytes raw = UnwrapEcPoint(*point);
        // Length 0 makes the builder take the string's own length.
        if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group->c_str(),
                                             0) ||
            !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, raw.data(),
                                              raw.size()))
            return nullptr;
        return Finish(FromData("EC", bld.get(), EVP_PKEY_PUBLIC_KEY), o, false);
    }
    return nullptr;
}

// A public key hands out a new reference to the one stored EVP_PKEY. A private key is rebuilt on
// each call from the locked buffer, so no long-lived OpenSSL object holds the secret numbers.
PkeyHandle KeyMaterial::OperationKey() const {
    if (!is_private) {
        if (!pkey || EVP_PKEY_up_ref(pkey.get()) != 1) return nullptr;
        return PkeyHandle(pkey.get());
    }
    // The parameters point into the locked buffer: OpenSSL reads the numbers straight from it.
    OSSL_PARAM list[kMaxKeyParams + 1];
    // Guards the fixed array, which holds kMaxKeyParams entries plus the end marker.
    if (params.size() > kMaxKeyParams) return nullptr;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& p = params[i];
        list[i] = {p.name, p.data_type, const_cast<std::uint8_t*>(values.data() + p.offset), p.size,
                   OSSL_PARAM_UNMODIFIED};
    }
    list[params.size()] = OSSL_PARAM_construct_end();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, key_type == CKK_RSA ? "RSA" : "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, list) != 1)
        return nullptr;
    return PkeyHandle(key);
}

std::shared_ptr<KeyMaterial> BuildPrivateKey(const StoredObject& o,
                                             const SecretAttributes& secrets) {
    // As in BuildPublicKey, a missing key type ends in null.
    const CK_KEY_TYPE kt = o.Ulong(CKA_KEY_TYPE, ~0UL);
    std::vector<Component> parts;
    const SecureBuffer* d = nullptr;
    if (kt == CKK_RSA) {
        const Bytes* n = o.Find(CKA_MODULUS);
        const Bytes* e = o.Find(CKA_PUBLIC_EXPONENT);
        d = FindSecret(secrets, CKA_PRIVATE_EXPONENT);
        if (!n || !e || !d || n->empty() || e->empty() || d->empty()) return nullptr;
        parts = {{OSSL_PKEY_PARAM_RSA_N, OSSL_PARAM_UNSIGNED_INTEGER, n->data(), n->size()},
                 {OSSL_PKEY_PARAM_RSA_E, OSSL_PARAM_UNSIGNED_INTEGER, e->data(), e->size()},
                 {OSSL_PKEY_PARAM_RSA_D, OSSL_PARAM_UNSIGNED_INTEGER, d->data(), d->size()}};
        // With the CRT components OpenSSL signs and decrypts about three times faster.
        const std::pair<const char*, CK_ATTRIBUTE_TYPE> crt[] = {
            {OSSL_PKEY_PARAM_RSA_FACTOR1, CKA_PRIME_1},
            {OSSL_PKEY_PARAM_RSA_FACTOR2, CKA_PRIME_2},
            {OSSL_PKEY_PARAM_RSA_EXPONENT1, CKA_EXPONENT_1},
            {OSSL_PKEY_PARAM_RSA_EXPONENT2, CKA_EXPONENT_2},
            {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, CKA_COEFFICIENT}};
        std::vector<Component> crt_parts;
        // All or nothing: the search stops at the first missing or empty component, and the CRT
        // set is added only when all five are present; otherwise OpenSSL gets only n, e and d.
        for (const auto& [name, type] : crt) {
            const SecureBuffer* v = FindSecret(secrets, type);
            if (!v || v->empty()) break;
            crt_parts.push_back({name, OSSL_PARAM_UNSIGNED_INTEGER, v->data(), v->size()});
        }
        if (crt_parts.size() == std::size(crt))
            parts.insert(parts.end(), crt_parts.begin(), crt_parts.end());
    } else if (kt == CKK_EC) {
        const Bytes* ec_params = o.Find(CKA_EC_PARAMS);
        const SecureBuffer* value = FindSecret(secrets, CKA_VALUE);
        if (!ec_params || !value || value->empty()) return nullptr;
        // The name points at kCurves, so it outlives the copy.
        const char* group = CurveName(*ec_params);
        if (!group) return nullptr;
        parts = {
            {OSSL_PKEY_PARAM_GROUP_NAME, OSSL_PARAM_UTF8_STRING,
             reinterpret_cast<const std::uint8_t*>(group), std::strlen(group)},
            {OSSL_PKEY_PARAM_PRIV_KEY, OSSL_PARAM_UNSIGNED_INTEGER, value->data(), value->size()}};
        // The public point as stored, so that OpenSSL need not compute it from the secret.
        if (const Bytes* point = o.Find(CKA_EC_POINT); point && !point->empty()) {
            const Bytes raw = UnwrapEcPoint(*point);
            // The offset is the wrapper's header: a 67-byte wrapped P-256 point gives a 65-byte
            // raw point at offset 2, a bare point offset 0.
            const std::size_t offset = point->size() - raw.size();
            parts.push_back({OSSL_PKEY_PARAM_PUB_KEY, OSSL_PARAM_OCTET_STRING,
                             point->data() + offset, raw.size()});
        }
    } else {
        return nullptr;
    }
    auto m = std::make_shared<KeyMaterial>();
    m->key_type = kt;
    m->is_private = true;
    m->revision = o.revision;
    // After this the components no longer point into o or secrets; the key owns its copies.
    StoreComponents(*m, parts);
    // One key made now proves that OpenSSL accepts the components, and gives the key's size.
    PkeyHandle check = m->OperationKey();
    if (!check) return nullptr;
    const int bits = EVP_PKEY_get_bits(check.get());
    if (bits <= 0) return nullptr;
    m->size = (static_cast<std::size_t>(bits) + 7) / 8;
    if (kt == CKK_RSA) {
        // A private exponent longer than the modulus is refused before padding.
        if (d->size() > m->size) return nullptr;
        // d is left-padded with zeros to the modulus length before hashing: for a 2048-bit key, a
        // 255-byte d gets one leading zero in a 256-byte buffer.
        SecureBuffer padded(m->size);
        std::memcpy(padded.data() + (m->size - d->size()), d->data(), d->size());
        m->rejection_key.resize(SHA256_DIGEST_LENGTH);
        SHA256(padded.data(), padded.size(), m->rejection_key.data());
    }
    return m;
}

}  // namespace tarnel::softtoken
