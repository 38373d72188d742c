// Reading the committed certificate fixtures, and small helpers shared by the certificate tests.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cert/openssl_ptr.h"

namespace tarnel::test {

// Reads the named fixture from the compile-time fixture directory as raw bytes. If the file is
// missing or unreadable, the stream fails and the result is an empty vector.
inline std::vector<std::uint8_t> ReadFixture(const std::string& name) {
    std::ifstream in(std::string(TARNEL_CERT_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the characters of the text one by one into bytes, with no terminator, for comparisons
// against byte buffers.
inline std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

inline EvpPkeyPtr ReadPrivateKey(const std::string& fixture) {
    const auto pem = ReadFixture(fixture);
    // The memory BIO reads straight from `pem`, which stays alive until the key has been parsed.
    OpenSslPtr<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // No password callback is passed. A key that cannot be parsed yields an empty pointer.
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// A self-signed certificate for the key, optionally with a comment extension of the given size
// (to make certificates of any length).
inline X509Ptr MakeCertificate(EVP_PKEY* key, const char* common_name,
                               std::size_t comment_size = 0) {
    // The certificate is X.509 v3 (the version field is zero-based) with serial 7, valid from now
    // for 3600 seconds.
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // Copying the subject into the issuer makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key);
    if (comment_size) {
        // A comment_size of 10, for example, adds "xxxxxxxxxx". Each extra byte lengthens the DER
        // encoding.
        const std::string comment(comment_size, 'x');
        X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
        // X509_add_ext stores its own copy, so the local extension is freed right after.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // A signing failure returns an empty pointer rather than an unsigned certificate.
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

inline std::vector<std::uint8_t> Der(X509* cert) {
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself. That buffer is copied out
    // and then freed with OPENSSL_free.
    const int n = i2d_X509(cert, &der);
    // An encoding failure gives an empty vector.
    if (n <= 0) return {};
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

}  // namespace tarnel::test
