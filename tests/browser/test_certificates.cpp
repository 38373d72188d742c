// Test certificates signed by their own RSA key.
#include "tests/browser/test_certificates.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tarnel::testing {

namespace {

// Deleters that let unique_ptr release OpenSSL objects with their matching free functions.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};

std::vector<CK_BYTE> EcPoint(EVP_PKEY* key) {
    // 133 bytes holds an uncompressed point up to P-521 (1 + 2 × 66). A P-256 point takes 65
    // bytes, and the vector is shrunk to the length written. A failed read gives an empty vector.
    std::vector<CK_BYTE> point(133);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                        &length) != 1)
        return {};
    point.resize(length);
    return point;
}

// Keys are cached per index for the life of the process behind a mutex. Equal indices share one
// key, and the map keeps ownership of the returned pointer.
EVP_PKEY* Key(int index) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<EVP_PKEY, PkeyFree>> keys;
    std::lock_guard lock(mutex);
    auto& key = keys[index];
    // Keys are regenerated until the point's second byte, the first byte of X, is 0x3F. A cached
    // qualifying key skips the loop. 100000 misses leave key null and throw below.
    if (index >= kFirstEcKeyWithX3F) {
        // About one P-256 key in 256 qualifies.
        for (int tries = 0; !key && tries < 100'000; ++tries) {
            key.reset(EVP_EC_gen("P-256"));
            const std::vector<CK_BYTE> point = key ? EcPoint(key.get()) : std::vector<CK_BYTE>{};
            if (point.size() < 2 || point[1] != 0x3F) key.reset();
        }
    } else if (!key) {
        // Each index below kFirstEcKey gets its own 1024-bit RSA key, and each index from it on
        // gets a P-256 key.
        key.reset(index >= kFirstEcKey ? EVP_EC_gen("P-256") : EVP_RSA_gen(1024));
    }
    if (!key) throw std::runtime_error("key generation failed");
    return key.get();
}

template <typename T, typename F>
std::vector<CK_BYTE> Der(const T* object, F encode) {
    // Two-pass encoding: the call with a null buffer returns the length, and the second call
    // writes into out and advances p. A non-positive length gives an empty vector.
    const int n = encode(object, nullptr);
    if (n <= 0) return {};
    std::vector<CK_BYTE> out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    encode(object, &p);
    return out;
}

// Returns big-endian bytes without leading zeros: a 1024-bit modulus gives 128 bytes, and the
// exponent 65537 gives 01 00 01. An unreadable parameter gives an empty vector.
std::vector<CK_BYTE> BigNumBytes(EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
    std::unique_ptr<BIGNUM, BnFree> bn(raw);
    std::vector<CK_BYTE> out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

}  // namespace

TestCertificate MakeTestCertificate(const std::vector<std::pair<std::string, std::string>>& subject,
                                    std::int64_t not_after, int key_index, long serial) {
    EVP_PKEY* key = Key(key_index);
    std::unique_ptr<X509, X509Free> cert(X509_new());
    // The version is zero-based, so 2 makes an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Not-before lies a year back, so even certificates that expire within days are already valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L * 365);
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after));
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0);
    X509_NAME* issuer = X509_get_issuer_name(cert.get());
    // The issuer is always CN=Test CA, although the certificate is signed with its own subject
    // key.
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
    X509_set_pubkey(cert.get(), key);
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0)
        throw std::runtime_error("certificate signing failed");

    TestCertificate out;
    out.der = Der(cert.get(), [](const X509* c, unsigned char** p) { return i2d_X509(c, p); });
    out.subject = Der(X509_get_subject_name(cert.get()),
                      [](const X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); });
    out.issuer = Der(X509_get_issuer_name(cert.get()),
                     [](const X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); });
    out.serial =
        Der(X509_get0_serialNumber(cert.get()),
            [](const ASN1_INTEGER* i, unsigned char** p) { return i2d_ASN1_INTEGER(i, p); });
    // RSA indices fill modulus and exponent. EC indices fill ec_point and ec_params and leave the
    // RSA fields empty.
    if (key_index < kFirstEcKey) {
        out.modulus = BigNumBytes(key, OSSL_PKEY_PARAM_RSA_N);
        out.exponent = BigNumBytes(key, OSSL_PKEY_PARAM_RSA_E);
    } else {
        out.ec_point = EcPoint(key);
        // OID 1.2.840.10045.3.1.7 (P-256).
        out.ec_params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    }
    return out;
}

}  // namespace tarnel::testing
