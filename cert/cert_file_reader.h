// Reads a certificate file (PKCS#12, PKCS#7 or a single X.509 certificate, each as DER or as
// Base64 text with or without PEM armour) into a flat record stream. The file is recognised by
// its content, never by its name. Text with several armoured blocks (a CA bundle) is read as a
// certificate collection: its certificates in file order, as from a PKCS#7 file.
//
// Record stream: records of tag (1 byte), value length (2 bytes, big-endian), value.
//   0xA5  file kind, 4 bytes little-endian: 2 PKCS#12, 6 PKCS#7, 48 single certificate (first)
//   0xA0  DER certificate whose private key the PFX holds; followed by its 0xA2 and 0xA3
//   0xA1  DER certificate without a private key
//   0xA2  public key of the preceding 0xA0 certificate as a PUBLICKEYBLOB
//   0xA3  private key of the preceding 0xA0 certificate as a PRIVATEKEYBLOB
// Results are PKCS#11 return values.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "token/secure_buffer.h"

namespace tarnel {

inline constexpr std::uint8_t kRecordFileKind = 0xA5;
inline constexpr std::uint8_t kRecordKeyPairCertificate = 0xA0;
inline constexpr std::uint8_t kRecordCertificate = 0xA1;
inline constexpr std::uint8_t kRecordPublicKeyBlob = 0xA2;
inline constexpr std::uint8_t kRecordPrivateKeyBlob = 0xA3;

inline constexpr std::uint32_t kFileKindPkcs12 = 2;
inline constexpr std::uint32_t kFileKindPkcs7 = 6;
inline constexpr std::uint32_t kFileKindCertificate = 48;

inline constexpr std::size_t kRecordHeaderSize = 3;
inline constexpr std::size_t kMaxRecordValue = 0xFFFF;

// Certificate files are small; anything larger is refused as unsupported before any decoding.
inline constexpr std::size_t kMaxCertificateFileSize = 16 * 1024 * 1024;

// A PFX key pair whose key is not RSA cannot be written as key blobs; the reader keeps it in
// this form so that it can be stored as PKCS#11 objects instead.
struct UnsupportedKeyPair {
    std::vector<std::uint8_t> certificate;  // DER
    SecureBuffer private_key_pkcs8;         // DER PrivateKeyInfo
    int key_type = 0;                       // OpenSSL key type (EVP_PKEY_EC, ...)
};

class CertFileReader {
public:
    // Builds the record stream. password is 8-bit text (the system code page) and may be null
    // for files that are not PKCS#12. Returns CKR_OK; CKR_ARGUMENTS_BAD for missing input (and
    // for a PFX without a password); CKR_DATA_INVALID for an unrecognised, undecodable or too
    // large file, and for a file that holds no certificate (a PFX of keys only, a PKCS#7 of CRLs
    // only); CKR_PIN_INCORRECT for a wrong PFX password; CKR_FUNCTION_FAILED when a PFX key
    // cannot be exported as key blobs; CKR_GENERAL_ERROR when a PKCS#7 message does not decode.
    CK_RV Parse(const std::uint8_t* data, std::size_t length, const char* password,
                std::size_t password_length);

    // Copies the stream (two-call rule). CKR_OPERATION_NOT_INITIALIZED before a successful
    // Parse; CKR_BUFFER_TOO_SMALL when *length is short (then *length is left as it was).
    CK_RV GetStream(std::uint8_t* buffer, std::size_t* length) const;

    // The key pair that made Parse fail with CKR_FUNCTION_FAILED because its key is not RSA;
    // null otherwise.
    const UnsupportedKeyPair* unsupported_key_pair() const {
        return has_unsupported_ ? &unsupported_ : nullptr;
    }

private:
    CK_RV ParseDer(const std::uint8_t* data, std::size_t length, const char* password,
                   std::size_t password_length);
    CK_RV ParseText(std::string_view text, const char* password, std::size_t password_length);
    CK_RV ParseSingleCertificate(const std::uint8_t* data, std::size_t length);
    CK_RV ParsePkcs7(const std::uint8_t* data, std::size_t length);
    CK_RV ParsePkcs12(const std::uint8_t* data, std::size_t length, const char* password,
                      std::size_t password_length);
    void AppendFileKind(std::uint32_t kind);
    bool AppendRecord(std::uint8_t tag, const std::uint8_t* value, std::size_t length);

    SecureBuffer stream_;  // holds private key blobs
    bool ready_ = false;
    bool has_unsupported_ = false;
    UnsupportedKeyPair unsupported_;
};

// Parses with a fresh reader and copies its stream (two-call rule). CKR_ARGUMENTS_BAD for empty
// input or a null length; otherwise the results of Parse and GetStream.
CK_RV ReadCertificateStream(const std::uint8_t* data, std::size_t length, const char* password,
                            std::size_t password_length, std::uint8_t* buffer,
                            std::size_t* stream_length);

}  // namespace tarnel
