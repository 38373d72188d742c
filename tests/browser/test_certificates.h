// Certificates and RSA keys made with OpenSSL for the browser tests and benchmark.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarnel::testing {

struct TestCertificate {
    std::vector<CK_BYTE> der;
    std::vector<CK_BYTE> subject;    // DER of the subject name
    std::vector<CK_BYTE> issuer;     // DER of the issuer name
    std::vector<CK_BYTE> serial;     // DER of the serial number INTEGER
    std::vector<CK_BYTE> modulus;    // of the certificate's RSA key
    std::vector<CK_BYTE> exponent;   // public exponent
    std::vector<CK_BYTE> ec_point;   // of an EC key: the uncompressed X9.62 point (04, X, Y)
    std::vector<CK_BYTE> ec_params;  // of an EC key: the curve's OID as DER (CKA_EC_PARAMS)
};

// Key indices from here on pick P-256 keys instead of RSA keys.
inline constexpr int kFirstEcKey = 100;
// Key indices from here on pick P-256 keys whose X coordinate begins with 0x3F, so that the bare
// point 04 3F ... also reads as a DER OCTET STRING of 63 bytes.
inline constexpr int kFirstEcKeyWithX3F = 200;

// Subject entries are (short name, value) pairs in order, e.g. {"CN", "Alice"}. The issuer is
// "CN=Test CA". The key is one of a few 1024-bit RSA keys made once per process (key_index
// picks it); not_after is in seconds since the epoch.
TestCertificate MakeTestCertificate(const std::vector<std::pair<std::string, std::string>>& subject,
                                    std::int64_t not_after, int key_index = 0, long serial = 1);

}  // namespace tarnel::testing
