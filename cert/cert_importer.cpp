// Loading a certificate file into the import source through the record stream.
#include "cert/cert_importer.h"

#include <openssl/evp.h>

#include "cert/cert_file_reader.h"
#include "cert/pfx_decoder.h"

namespace tarnel {

namespace {

// Maps reader results to load results: CKR_DATA_INVALID gives 4, a wrong or invalid PIN gives 1,
// and every other code gives 10, including CKR_ARGUMENTS_BAD, CKR_FUNCTION_FAILED and
// CKR_GENERAL_ERROR.
int MapReaderResult(CK_RV rv) {
    switch (rv) {
        case CKR_DATA_INVALID:
            return CertImporter::kLoadNotRecognized;
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
            return CertImporter::kLoadDecodingFailed;
        default:
            return CertImporter::kLoadFailed;
    }
}

// Reads from the last byte down, so p[n-1] is the most significant byte. For example, 30 00 00 00
// with n = 4 gives 48, kFileKindCertificate. The caller limits n to 1..4, so the value fits in 32
// bits.
std::uint32_t LittleEndian(const std::uint8_t* p, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Decodes the PFX a second time. The first entry with a key must carry, byte for byte, the
// certificate the reader reported for its unsupported key. Every other certificate, including
// those of later key entries, joins the other certificates. Returns false without a password, or
// when no entry has a key.
bool CertImporter::LoadEcKeyPair(const std::uint8_t* data, std::size_t length, const char* password,
                                 std::size_t password_length) {
    std::vector<PfxEntry> entries;
    if (!password || DecodePfx(data, length, password, password_length, &entries) != CKR_OK)
        return false;
    bool have_pair = false;
    for (const PfxEntry& entry : entries) {
        unsigned char* der = nullptr;
        // With a null output pointer, i2d_X509 allocates the DER buffer itself, so it is copied
        // and then freed with OPENSSL_free.
        const int n = i2d_X509(entry.certificate.get(), &der);
        if (n <= 0) return false;
        std::vector<std::uint8_t> bytes(der, der + n);
        OPENSSL_free(der);
        if (entry.key && !have_pair) {
            if (bytes != source_.unsupported_key_certificate) return false;
            have_pair = true;
            continue;
        }
        source_.other_certificates.push_back(std::move(bytes));
        source_.pfx_has_further_certificates = true;
    }
    if (!have_pair) return false;
    source_.key_pair_certificate = source_.unsupported_key_certificate;
    return true;
}

int CertImporter::LoadCertificateFile(const std::uint8_t* data, std::size_t length,
                                      bool check_duplicates, const char* password,
                                      std::size_t password_length) {
    // Reset first so nothing from an earlier load survives in the source.
    source_ = ImportSource();
    if (!data || length == 0) return kLoadFailed;
    source_.file_length = length;
    source_.check_duplicates = check_duplicates;

    // One parse serves both calls of the two-call rule (a PFX is decrypted only once).
    CertFileReader reader;
    CK_RV rv = reader.Parse(data, length, password, password_length);
    if (rv != CKR_OK) {
        // Set only when Parse failed because of a non-RSA key. Its fields stay in the source even
        // if the load then fails. That happens for a non-EC key or when LoadEcKeyPair fails, and
        // rv is then mapped, CKR_FUNCTION_FAILED giving 10.
        if (const UnsupportedKeyPair* pair = reader.unsupported_key_pair()) {
            source_.source_kind = SourceKind::kPkcs12;
            source_.unsupported_key_certificate = pair->certificate;
            source_.unsupported_private_key_pkcs8 = pair->private_key_pkcs8;
            source_.unsupported_key_type = pair->key_type;
            // An EC key pair is written as PKCS#11 objects: the file is read again for its
            // other certificates (the reader stops at the key it cannot express as blobs).
            if (pair->key_type == EVP_PKEY_EC &&
                LoadEcKeyPair(data, length, password, password_length)) {
                return kLoadOk;
            }
        }
        return MapReaderResult(rv);
    }
    // The first call with a null buffer yields the size. The copy goes into a SecureBuffer because
    // the stream can hold a PRIVATEKEYBLOB.
    std::size_t size = 0;
    rv = reader.GetStream(nullptr, &size);
    if (rv != CKR_OK) return MapReaderResult(rv);
    SecureBuffer stream(size);
    rv = reader.GetStream(stream.data(), &size);
    if (rv != CKR_OK) return MapReaderResult(rv);

    // Walks the records; a record that runs past the end is as bad as an unknown tag.
    const std::uint8_t* p = stream.data();
    std::size_t pos = 0;
    auto next = [&](std::uint8_t* tag, const std::uint8_t** value, std::size_t* n) {
        // Checks the header before subtracting it, so size - pos - 3 cannot wrap. Example: at pos
        // 10 of a 15-byte stream, a declared length of 3 leaves 2 bytes, and the record is
        // refused.
        if (size - pos < kRecordHeaderSize) return false;
        *tag = p[pos];
        *n = static_cast<std::size_t>(p[pos + 1]) << 8 | p[pos + 2];
        if (size - pos - kRecordHeaderSize < *n) return false;
        *value = p + pos + kRecordHeaderSize;
        pos += kRecordHeaderSize + *n;
        return true;
    };

    std::uint8_t tag = 0;
    const std::uint8_t* value = nullptr;
    std::size_t n = 0;
    // The file-kind record must come first and have 1 to 4 value bytes so that LittleEndian fits a
    // uint32.
    if (!next(&tag, &value, &n) || tag != kRecordFileKind || n == 0 || n > 4) {
        source_ = ImportSource();
        return kLoadNotRecognized;
    }
    switch (LittleEndian(value, n)) {
        case kFileKindPkcs12:
            source_.source_kind = SourceKind::kPkcs12;
            break;
        case kFileKindPkcs7:
            source_.source_kind = SourceKind::kPkcs7;
            break;
        case kFileKindCertificate:
            source_.source_kind = SourceKind::kSingleCertificate;
            break;
        default:
            source_ = ImportSource();
            return kLoadNotRecognized;
    }

    // Records of a second key pair: its certificate is kept as a further certificate, its
    // blobs are skipped (appending them to the first pair's would corrupt both).
    bool have_pair = false;
    // Once a second 0xA0 record is seen, this stays set, so every later key blob is skipped.
    bool in_extra_pair = false;
    while (pos < size) {
        if (!next(&tag, &value, &n)) {
            source_ = ImportSource();
            return kLoadNotRecognized;
        }
        auto bytes = [&] { return std::vector<std::uint8_t>(value, value + n); };
        switch (tag) {
            case kRecordKeyPairCertificate:
                if (have_pair) {
                    in_extra_pair = true;
                    source_.other_certificates.push_back(bytes());
                    if (source_.source_kind == SourceKind::kPkcs12)
                        source_.pfx_has_further_certificates = true;
                } else {
                    source_.key_pair_certificate = bytes();
                    have_pair = true;
                }
                break;
            // A repeated blob for the first pair overwrites the earlier one.
            case kRecordPublicKeyBlob:
                if (!in_extra_pair) source_.public_key_blob = bytes();
                break;
            case kRecordPrivateKeyBlob:
                if (!in_extra_pair) source_.private_key_blob = SecureBuffer(value, n);
                break;
            case kRecordCertificate:
                source_.other_certificates.push_back(bytes());
                // The further-certificates flag is raised only for PKCS#12, never for PKCS#7 or
                // single-certificate files.
                if (source_.source_kind == SourceKind::kPkcs12)
                    source_.pfx_has_further_certificates = true;
                break;
            default:
                source_ = ImportSource();
                return kLoadNotRecognized;
        }
    }
    // A stream with no 0xA0 record also succeeds: every certificate is then in other_certificates.
    return kLoadOk;
}

}  // namespace tarnel
