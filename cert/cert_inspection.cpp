// Reading parts of a DER certificate: RSA modulus, EC point, serial number element, display name.
#include "cert/cert_inspection.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>

#include "cert/openssl_ptr.h"

namespace tarnel {

namespace {

// Reads a definite DER length at p[0..avail). Sets the number of length octets and the value.
// Long forms of one to four octets are accepted; anything else (indefinite, longer, truncated)
// is refused.
bool ReadLength(const std::uint8_t* p, std::size_t avail, std::size_t* octets, std::size_t* value) {
    if (avail == 0) return false;
    if (p[0] < 0x80) {
        *octets = 1;
        *value = p[0];
        return true;
    }
    // Long form: for 0x82 0x01 0x00, n = 2, so octets = 3 and value = 256.
    std::size_t n = p[0] & 0x7F;
    if (n == 0 || n > 4 || avail < 1 + n) return false;
    std::size_t v = 0;
    for (std::size_t i = 1; i <= n; ++i) v = (v << 8) | p[i];
    *octets = 1 + n;
    *value = v;
    return true;
}

// The subject public key bits of a decoded certificate.
const ASN1_BIT_STRING* PublicKeyBits(X509* cert) {
    return X509_get0_pubkey_bitstr(cert);
}

// OBJ_obj2txt with no_name = 1 yields the dotted numeric OID. A result that fills the buffer may
// be truncated and is refused.
bool HasEcAlgorithm(X509* cert) {
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
    ASN1_OBJECT* alg = nullptr;
    if (!pub || !X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub) || !alg) return false;
    char oid[128] = {};
    int n = OBJ_obj2txt(oid, sizeof oid, alg, 1);
    return n > 0 && static_cast<std::size_t>(n) < sizeof oid &&
           std::strcmp(oid, kEcPublicKeyOid) == 0;
}

// ASN1_STRING_to_UTF8 converts any string type to UTF-8. A negative length (failure) gives an
// empty string.
QString EntryText(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return {};
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), n);
    OPENSSL_free(utf8);
    return text;
}

// Returns the first rfc822Name among the general names. A null stack gives an empty string.
QString FirstEmailOf(const GENERAL_NAMES* names) {
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_EMAIL) return EntryText(gn->d.rfc822Name);
    }
    return {};
}

// Order of preference: CN, OU, O, the emailAddress attribute, the first email in the subject or
// issuer alternative name, and then the first name entry of any type. Only the first occurrence of
// each attribute is used. When none of these exists, the result is empty.
QString SimpleDisplayName(X509* cert, bool issuer) {
    const X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    if (!name) return {};
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                    NID_pkcs9_emailAddress}) {
        int index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index >= 0) {
            return EntryText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
        }
    }
    // The decoded extension is owned by GeneralNamesPtr. A missing extension gives null, which
    // FirstEmailOf treats as no email.
    GeneralNamesPtr alt(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
        cert, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr)));
    QString email = FirstEmailOf(alt.get());
    if (!email.isEmpty()) return email;
    if (X509_NAME_entry_count(name) > 0) {
        return EntryText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)));
    }
    return {};
}

// Basic Constraints present with cA false, and the signature verifies with the certificate's own
// public key.
bool IsSelfSignedEndEntity(X509* cert) {
    int critical = 0;
    BasicConstraintsPtr bc(static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(cert, NID_basic_constraints, &critical, nullptr)));
    // A certificate without Basic Constraints counts as not self-signed here.
    if (!bc || bc->ca) return false;
    EVP_PKEY* key = X509_get0_pubkey(cert);
    return key && X509_verify(cert, key) == 1;
}

// Subject CN "Signer" and issuer O "Example Root" give "Signer's Example Root ID". An empty part
// still leaves the fixed text around it.
QString DisplayNameOf(X509* cert) {
    return SimpleDisplayName(cert, false) + QStringLiteral("'s ") + SimpleDisplayName(cert, true) +
           QStringLiteral(" ID");
}

// The self_signed flag is only ever set to true, so the caller must initialise it. Decoding and
// verifying can queue OpenSSL errors, which are cleared before returning.
QString DisplayNameFromDer(const std::uint8_t* der, std::size_t length, bool* self_signed) {
    X509Ptr cert = DecodeCertificate(der, length);
    if (!cert) {
        ERR_clear_error();
        return {};
    }
    if (self_signed && IsSelfSignedEndEntity(cert.get())) *self_signed = true;
    ERR_clear_error();
    return DisplayNameOf(cert.get());
}

}  // namespace

// Parses RSAPublicKey by hand from the subject key bits without checking the key algorithm. With a
// null buffer, only the modulus length is returned.
CK_RV GetRsaModulus(const std::uint8_t* der, std::size_t der_length, std::uint8_t* buffer,
                    std::size_t* length) {
    if (!der || der_length == 0 || !length) return CKR_ARGUMENTS_BAD;
    X509Ptr cert = DecodeCertificate(der, der_length);
    if (!cert) {
        ERR_clear_error();
        return CKR_GENERAL_ERROR;
    }
    const ASN1_BIT_STRING* bits = PublicKeyBits(cert.get());
    if (!bits || bits->length <= 0) return CKR_GENERAL_ERROR;
    const std::uint8_t* p = bits->data;
    const std::size_t n = static_cast<std::size_t>(bits->length);

    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
    if (p[0] != 0x30 || n < 2) return CKR_GENERAL_ERROR;
    std::size_t pos = 1;
    // The outer SEQUENCE length is skipped without being read. Example: 30 82 01 0A 02 82 01 01 00
    // places the INTEGER at pos 4 with length 257. Stripping the zero octet leaves 256 modulus
    // bytes.
    if (p[pos] >= 0x81 && p[pos] <= 0x84) {
        pos += 1 + (p[pos] & 0x7F);
    } else if (p[pos] < 0x80) {
        pos += 1;
    } else {
        return CKR_GENERAL_ERROR;
    }
    // A long-form skip can move pos past the bits, which this check catches.
    if (pos >= n || p[pos] != 0x02) return CKR_GENERAL_ERROR;
    ++pos;
    std::size_t octets = 0, int_len = 0;
    if (!ReadLength(p + pos, n - pos, &octets, &int_len)) return CKR_GENERAL_ERROR;
    pos += octets;
    if (int_len == 0 || int_len > n - pos) return CKR_GENERAL_ERROR;
    const std::uint8_t* modulus = p + pos;
    // The leading zero sign octet is dropped unless the INTEGER is that single octet.
    if (modulus[0] == 0 && int_len > 1) {
        ++modulus;
        --int_len;
    }
    if (!buffer) {
        *length = int_len;
        return CKR_OK;
    }
    // A short buffer gets the needed length back together with CKR_BUFFER_TOO_SMALL.
    if (*length < int_len) {
        *length = int_len;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, modulus, int_len);
    *length = int_len;
    return CKR_OK;
}

bool IsEcCertificate(const std::uint8_t* der, std::size_t der_length) {
    X509Ptr cert = DecodeCertificate(der, der_length);
    if (!cert) {
        ERR_clear_error();
        return false;
    }
    return HasEcAlgorithm(cert.get());
}

CK_RV GetEcPublicPoint(const std::uint8_t* der, std::size_t der_length, std::uint8_t* buffer,
                       std::size_t* length) {
    if (!der || der_length == 0 || !length) return CKR_ARGUMENTS_BAD;
    X509Ptr cert = DecodeCertificate(der, der_length);
    if (!cert) {
        ERR_clear_error();
        return CKR_GENERAL_ERROR;
    }
    if (!HasEcAlgorithm(cert.get())) return CKR_GENERAL_ERROR;
    const ASN1_BIT_STRING* bits = PublicKeyBits(cert.get());
    if (!bits || bits->length < 1) return CKR_GENERAL_ERROR;
    // The first byte of the key bits is left out, so 65 bytes of key bits give a 64-byte point.
    const std::size_t point_len = static_cast<std::size_t>(bits->length) - 1;
    if (!buffer) {
        *length = point_len;
        return CKR_OK;
    }
    if (*length < point_len) {
        *length = point_len;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (point_len) std::memcpy(buffer, bits->data + 1, point_len);
    *length = point_len;
    return CKR_OK;
}

// Copies the whole serial-number INTEGER element: tag, length octets and value. Returns -1 for a
// null pointer, -2 for a bad outer SEQUENCE, -3 for a malformed TBSCertificate or serial, 0 when
// capacity is short, and otherwise the element size.
int GetSerialNumberElement(const std::uint8_t* der, std::size_t der_length, std::uint8_t* buffer,
                           std::size_t capacity) {
    if (!der || !buffer) return -1;
    if (der_length < 2 || der[0] != 0x30) return -2;
    std::size_t octets = 0, value = 0;
    if (!ReadLength(der + 1, der_length - 1, &octets, &value)) return -2;
    std::size_t pos = 1 + octets;

    // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber INTEGER, ... }
    if (pos >= der_length || der[pos] != 0x30) return -3;
    ++pos;
    if (!ReadLength(der + pos, der_length - pos, &octets, &value)) return -3;
    pos += octets;
    // Only a short-form version tag is skipped. For example, A0 03 02 01 02 advances pos by 5.
    if (pos + 1 < der_length && der[pos] == 0xA0 && der[pos + 1] < 0x80) {
        pos += 2 + der[pos + 1];
    }
    if (pos >= der_length || der[pos] != 0x02) return -3;
    const std::size_t start = pos;
    ++pos;
    if (!ReadLength(der + pos, der_length - pos, &octets, &value)) return -3;
    pos += octets;
    if (value > der_length - pos) return -3;
    // Example: 02 10 followed by 16 value bytes gives 18.
    const std::size_t element = pos - start + value;
    if (element > capacity) return 0;
    std::memcpy(buffer, der + start, element);
    return static_cast<int>(element);
}

// Writes UTF-16 with a terminator. needed counts code units plus one. A null or short buffer gets
// needed back and false. The self-signed flag is set even then.
bool GetCertificateDisplayName(const std::uint8_t* der, std::size_t der_length, char16_t* buffer,
                               std::size_t* length, bool* self_signed_end_entity) {
    if (!der || der_length == 0 || !length) return false;
    X509Ptr cert = DecodeCertificate(der, der_length);
    if (!cert) {
        ERR_clear_error();
        return false;
    }
    if (self_signed_end_entity && IsSelfSignedEndEntity(cert.get())) {
        *self_signed_end_entity = true;
    }
    ERR_clear_error();
    const QString name = DisplayNameOf(cert.get());
    const std::size_t needed = static_cast<std::size_t>(name.size()) + 1;
    if (!buffer || *length < needed) {
        *length = needed;
        return false;
    }
    std::memcpy(buffer, name.utf16(), (needed - 1) * sizeof(char16_t));
    buffer[needed - 1] = u'\0';
    *length = needed;
    return true;
}

// Returns an empty string when the DER does not decode.
QString GetCertificateDisplayName(const std::vector<std::uint8_t>& der,
                                  bool* self_signed_end_entity) {
    return DisplayNameFromDer(der.data(), der.size(), self_signed_end_entity);
}

QString GetCertificateDisplayName(const QByteArray& der, bool* self_signed_end_entity) {
    return DisplayNameFromDer(reinterpret_cast<const std::uint8_t*>(der.constData()),
                              static_cast<std::size_t>(der.size()), self_signed_end_entity);
}

// Returns an empty string when the DER does not decode. Otherwise, issuer selects the issuer name
// instead of the subject.
QString GetSimpleDisplayName(const std::uint8_t* der, std::size_t der_length, bool issuer) {
    X509Ptr cert = DecodeCertificate(der, der_length);
    if (!cert) {
        ERR_clear_error();
        return {};
    }
    return SimpleDisplayName(cert.get(), issuer);
}

}  // namespace tarnel
