// What a certificate file holds once it has been read for import: its kind, the key pair of a
// PKCS#12 file as certificate and key blobs, and the other certificates in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "token/secure_buffer.h"

namespace tarnel {

enum class SourceKind : int {
    kNone = 0,
    kSingleCertificate = 3,
    kPkcs12 = 4,
    kPkcs7 = 5,
};

struct ImportSource {
    // Byte length of the file as read (compared with the token's free memory).
    std::size_t file_length = 0;
    // Skip certificates that the token already holds.
    bool check_duplicates = false;
    SourceKind source_kind = SourceKind::kNone;
    // DER of the certificate whose private key the PFX holds.
    std::vector<std::uint8_t> key_pair_certificate;
    // PUBLICKEYBLOB and PRIVATEKEYBLOB of that key pair.
    std::vector<std::uint8_t> public_key_blob;
    SecureBuffer private_key_blob;
    // Certificates without a key, in file order.
    std::vector<std::vector<std::uint8_t>> other_certificates;
    // A PKCS#12 file that carried certificates besides the key pair (usually its CA chain).
    bool pfx_has_further_certificates = false;

    // A PFX key pair whose key is not RSA (an EC key, say): it cannot be expressed as key blobs,
    // so loading fails, but the certificate and the key as DER PrivateKeyInfo are kept here for
    // a writer that stores such keys as PKCS#11 objects. key_type is OpenSSL's key type.
    std::vector<std::uint8_t> unsupported_key_certificate;
    SecureBuffer unsupported_private_key_pkcs8;
    int unsupported_key_type = 0;
};

}  // namespace tarnel
