// Certificate file reader: recognition by content and the record stream of each file kind.
#include "cert/cert_file_reader.h"

#include <openssl/err.h>

#include <climits>
#include <cstring>

#include "cert/key_blob.h"
#include "cert/openssl_ptr.h"
#include "cert/pem_decoder.h"
#include "cert/pfx_decoder.h"

namespace tarnel {

namespace {

// DER encoding of a certificate; empty when it cannot be encoded.
std::vector<std::uint8_t> CertificateDer(X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n <= 0 || !der) return {};
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// The DER of the certificate at the start of data, without any bytes that follow it; empty when
// no certificate decodes there.
std::vector<std::uint8_t> CertificatePrefix(const std::uint8_t* data, std::size_t length) {
    if (length > static_cast<std::size_t>(LONG_MAX)) return {};
    const unsigned char* p = data;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
    if (!cert) return {};
    return std::vector<std::uint8_t>(data, p);
}

// Base64 text, armoured or not, decoded into der; false when nothing decodes.
bool DecodeText(std::string_view text, std::vector<std::uint8_t>* der) {
    der->resize(text.size() / 4 * 3 + text.size() % 4 * 3 / 4 + 1);
    const long n = DecodePemOrBase64(text.data(), text.size(), der->data(), der->size());
    if (n <= 0) return false;
    der->resize(static_cast<std::size_t>(n));
    return true;
}

// Appends the certificates of a PKCS#7 message; a certificate that cannot be encoded is skipped.
// CKR_GENERAL_ERROR when the message does not decode or carries no certificate list.
CK_RV Pkcs7Certificates(const std::uint8_t* data, std::size_t length,
                        std::vector<std::vector<std::uint8_t>>* out) {
    if (length > static_cast<std::size_t>(LONG_MAX)) return CKR_GENERAL_ERROR;
    const unsigned char* p = data;
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(length)));
    if (!p7 || !p7->d.ptr) return CKR_GENERAL_ERROR;
    STACK_OF(X509)* certs = nullptr;
    if (PKCS7_type_is_signed(p7.get())) {
        certs = p7->d.sign->cert;
    } else if (PKCS7_type_is_signedAndEnveloped(p7.get())) {
        certs = p7->d.signed_and_enveloped->cert;
    } else {
        // Other content types carry no certificate list.
        return CKR_GENERAL_ERROR;
    }
    for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
        std::vector<std::uint8_t> der = CertificateDer(sk_X509_value(certs, i));
        if (!der.empty()) out->push_back(std::move(der));
    }
    return CKR_OK;
}

bool PrivateKeyInfo(EVP_PKEY* key, SecureBuffer* out) {
    Pkcs8Ptr p8(EVP_PKEY2PKCS8(key));
    if (!p8) return false;
    unsigned char* der = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    if (n <= 0 || !der) return false;
    out->append(der, static_cast<std::size_t>(n));
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

bool CertFileReader::AppendRecord(std::uint8_t tag, const std::uint8_t* value, std::size_t length) {
    // A value that the 2-byte length cannot describe would corrupt the stream.
    if (length > kMaxRecordValue) return false;
    const std::uint8_t header[kRecordHeaderSize] = {tag, static_cast<std::uint8_t>(length >> 8),
                                                    static_cast<std::uint8_t>(length)};
    stream_.append(header, sizeof header);
    if (length) stream_.append(value, length);
    return true;
}

CK_RV CertFileReader::Parse(const std::uint8_t* data, std::size_t length, const char* password,
                            std::size_t password_length) {
    stream_.Wipe();
    ready_ = false;
    has_unsupported_ = false;
    unsupported_ = UnsupportedKeyPair();
    if (!data || length == 0) return CKR_ARGUMENTS_BAD;
    if (length > kMaxCertificateFileSize) return CKR_DATA_INVALID;

    const std::string_view text(reinterpret_cast<const char*>(data), length);
    CK_RV rv = CKR_OK;
    if (data[0] == 0x30 || data[0] == 0x31) {
        rv = ParseDer(data, length, password, password_length);
        // Text whose first character is "0" or "1" (a comment line before the armour, say) also
        // starts with these bytes: when it does not read as DER but holds armour, it is text.
        if (rv != CKR_OK && rv != CKR_PIN_INCORRECT && !has_unsupported_ &&
            !FindPemBlocks(text).empty()) {
            stream_.Wipe();
            rv = ParseText(text, password, password_length);
        }
    } else {
        rv = ParseText(text, password, password_length);
    }
    ERR_clear_error();
    if (rv == CKR_OK) {
        ready_ = true;
    } else {
        stream_.Wipe();
    }
    return rv;
}

CK_RV CertFileReader::ParseText(std::string_view text, const char* password,
                                std::size_t password_length) {
    const std::vector<PemBlock> blocks = FindPemBlocks(text);
    if (blocks.size() <= 1) {
        std::vector<std::uint8_t> der;
        if (!DecodeText(blocks.empty() ? text : blocks.front().text, &der)) return CKR_DATA_INVALID;
        return ParseDer(der.data(), der.size(), password, password_length);
    }

    // A bundle: certificates (and the certificates of PKCS#7 blocks) in file order. Blocks of
    // other kinds (keys, CRLs, parameters) carry nothing to import; a certificate block that does
    // not decode makes the whole file unreadable rather than silently shorter.
    std::vector<std::vector<std::uint8_t>> certificates;
    bool collection = false;
    for (const PemBlock& block : blocks) {
        const bool certificate = block.label == "CERTIFICATE" ||
                                 block.label == "X509 CERTIFICATE" ||
                                 block.label == "TRUSTED CERTIFICATE";
        const bool pkcs7 =
            block.label == "PKCS7" || block.label == "PKCS #7 SIGNED DATA" || block.label == "CMS";
        if (!certificate && !pkcs7) continue;
        std::vector<std::uint8_t> der;
        if (!DecodeText(block.text, &der)) return CKR_DATA_INVALID;
        if (pkcs7) {
            collection = true;
            const CK_RV rv = Pkcs7Certificates(der.data(), der.size(), &certificates);
            if (rv != CKR_OK) return rv;
            continue;
        }
        std::vector<std::uint8_t> one = CertificatePrefix(der.data(), der.size());
        if (one.empty()) return CKR_DATA_INVALID;
        certificates.push_back(std::move(one));
    }
    if (certificates.empty()) return CKR_DATA_INVALID;
    const std::uint32_t kind =
        certificates.size() == 1 && !collection ? kFileKindCertificate : kFileKindPkcs7;
    AppendFileKind(kind);
    for (const auto& der : certificates) {
        if (!AppendRecord(kRecordCertificate, der.data(), der.size())) return CKR_DATA_INVALID;
    }
    return CKR_OK;
}

CK_RV CertFileReader::ParseDer(const std::uint8_t* der, std::size_t der_length,
                               const char* password, std::size_t password_length) {
    // The first inner tag tells the kinds apart: the version INTEGER of a PFX, the content type
    // OID of a ContentInfo, or the to-be-signed SEQUENCE of a certificate.
    if (der_length < 2 || (der[0] != 0x30 && der[0] != 0x31)) return CKR_DATA_INVALID;
    const std::size_t inner = der[1] < 0x81 ? 2 : (der[1] & 0x0F) + 2;
    if (inner >= der_length) return CKR_DATA_INVALID;
    switch (der[inner]) {
        case 0x02:
            AppendFileKind(kFileKindPkcs12);
            return ParsePkcs12(der, der_length, password, password_length);
        case 0x06:
            AppendFileKind(kFileKindPkcs7);
            return ParsePkcs7(der, der_length);
        case 0x30:
            AppendFileKind(kFileKindCertificate);
            return ParseSingleCertificate(der, der_length);
        default:
            return CKR_DATA_INVALID;
    }
}

void CertFileReader::AppendFileKind(std::uint32_t kind) {
    const std::uint8_t value[4] = {static_cast<std::uint8_t>(kind), 0, 0, 0};
    AppendRecord(kRecordFileKind, value, sizeof value);
}

CK_RV CertFileReader::ParseSingleCertificate(const std::uint8_t* data, std::size_t length) {
    // The certificate must decode; the record holds its own encoding, without any bytes that
    // follow it in the file (a trailing line break, say).
    const std::vector<std::uint8_t> der = CertificatePrefix(data, length);
    if (der.empty()) return CKR_DATA_INVALID;
    return AppendRecord(kRecordCertificate, der.data(), der.size()) ? CKR_OK : CKR_DATA_INVALID;
}

CK_RV CertFileReader::ParsePkcs7(const std::uint8_t* data, std::size_t length) {
    std::vector<std::vector<std::uint8_t>> certificates;
    const CK_RV rv = Pkcs7Certificates(data, length, &certificates);
    if (rv != CKR_OK) return rv;
    // A message without certificates (CRLs only, say) holds nothing to import.
    if (certificates.empty()) return CKR_DATA_INVALID;
    for (const auto& der : certificates) {
        if (!AppendRecord(kRecordCertificate, der.data(), der.size())) return CKR_DATA_INVALID;
    }
    return CKR_OK;
}

CK_RV CertFileReader::ParsePkcs12(const std::uint8_t* data, std::size_t length,
                                  const char* password, std::size_t password_length) {
    if (!data || !password) return CKR_ARGUMENTS_BAD;
    std::vector<PfxEntry> entries;
    CK_RV rv = DecodePfx(data, length, password, password_length, &entries);
    if (rv != CKR_OK) return rv;
    // Keys without a certificate cannot be imported: the file holds nothing to import.
    if (entries.empty()) return CKR_DATA_INVALID;
    for (PfxEntry& entry : entries) {
        const std::vector<std::uint8_t> der = CertificateDer(entry.certificate.get());
        if (der.empty()) return CKR_DATA_INVALID;
        if (!entry.key) {
            if (!AppendRecord(kRecordCertificate, der.data(), der.size())) return CKR_DATA_INVALID;
            continue;
        }
        if (EVP_PKEY_get_base_id(entry.key.get()) != EVP_PKEY_RSA) {
            // Kept aside for a writer that stores such keys as PKCS#11 objects.
            unsupported_.certificate = der;
            unsupported_.key_type = EVP_PKEY_get_base_id(entry.key.get());
            has_unsupported_ = PrivateKeyInfo(entry.key.get(), &unsupported_.private_key_pkcs8);
            return CKR_FUNCTION_FAILED;
        }
        std::vector<std::uint8_t> public_blob;
        SecureBuffer private_blob;
        if (!ExportRsaPublicKeyBlob(entry.key.get(), &public_blob) ||
            !ExportRsaPrivateKeyBlob(entry.key.get(), &private_blob)) {
            return CKR_FUNCTION_FAILED;
        }
        if (!AppendRecord(kRecordKeyPairCertificate, der.data(), der.size()) ||
            !AppendRecord(kRecordPublicKeyBlob, public_blob.data(), public_blob.size()) ||
            !AppendRecord(kRecordPrivateKeyBlob, private_blob.data(), private_blob.size())) {
            return CKR_DATA_INVALID;
        }
    }
    return CKR_OK;
}

CK_RV CertFileReader::GetStream(std::uint8_t* buffer, std::size_t* length) const {
    if (!length) return CKR_ARGUMENTS_BAD;
    if (!ready_) return CKR_OPERATION_NOT_INITIALIZED;
    if (!buffer) {
        *length = stream_.size();
        return CKR_OK;
    }
    if (*length < stream_.size()) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, stream_.data(), stream_.size());
    *length = stream_.size();
    return CKR_OK;
}

CK_RV ReadCertificateStream(const std::uint8_t* data, std::size_t length, const char* password,
                            std::size_t password_length, std::uint8_t* buffer,
                            std::size_t* stream_length) {
    if (!data || length == 0 || !stream_length) return CKR_ARGUMENTS_BAD;
    CertFileReader reader;
    const CK_RV rv = reader.Parse(data, length, password, password_length);
    if (rv != CKR_OK) return rv;
    return reader.GetStream(buffer, stream_length);
}

}  // namespace tarnel
