// Certificate values for the tree and the detail list, on top of the certificate helpers.
#include "browser/certificate_values.h"

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

#include "cert/cert_inspection.h"
#include "cert/openssl_ptr.h"
#include "cert/text_helpers.h"

namespace tarnel {

namespace {

// One DER element: its tag, where its content lies, and the whole element.
struct Element {
    unsigned tag = 0;
    const CK_BYTE* content = nullptr;
    std::size_t length = 0;
    const CK_BYTE* begin = nullptr;
    std::size_t total = 0;
};

// Reads the element at p (single-byte tags, definite lengths of up to four bytes) and moves p
// past it; false when it does not fit before end.
bool ReadElement(const CK_BYTE*& p, const CK_BYTE* end, Element* out) {
    if (p >= end || end - p < 2) return false;
    const CK_BYTE* begin = p;
    const unsigned tag = *p++;
    if ((tag & 0x1F) == 0x1F) return false;
    std::size_t length = *p++;
    if (length & 0x80) {
        const std::size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || static_cast<std::size_t>(end - p) < octets) return false;
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | *p++;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    *out = {tag, p, length, begin, static_cast<std::size_t>(p + length - begin)};
    p += length;
    return true;
}

struct CertificateFields {
    Element issuer, validity, subject, key_info;
};

// The fields of the to-be-signed part; false when the DER is not a certificate's shape.
bool WalkCertificate(std::span<const CK_BYTE> der, CertificateFields* f) {
    const CK_BYTE* p = der.data();
    const CK_BYTE* end = p + der.size();
    Element cert, tbs, e;
    if (!ReadElement(p, end, &cert) || cert.tag != 0x30 || p != end) return false;
    p = cert.content;
    end = cert.content + cert.length;
    if (!ReadElement(p, end, &tbs) || tbs.tag != 0x30) return false;
    Element algorithm, signature;
    const CK_BYTE* rest = p;
    if (!ReadElement(rest, end, &algorithm) || algorithm.tag != 0x30 ||
        !ReadElement(rest, end, &signature) || signature.tag != 0x03)
        return false;
    p = tbs.content;
    end = tbs.content + tbs.length;
    if (!ReadElement(p, end, &e)) return false;
    if (e.tag == 0xA0 && !ReadElement(p, end, &e)) return false;  // explicit version
    if (e.tag != 0x02) return false;                              // serial number
    if (!ReadElement(p, end, &e) || e.tag != 0x30) return false;  // signature algorithm
    return ReadElement(p, end, &f->issuer) && f->issuer.tag == 0x30 &&
           ReadElement(p, end, &f->validity) && f->validity.tag == 0x30 &&
           ReadElement(p, end, &f->subject) && f->subject.tag == 0x30 &&
           ReadElement(p, end, &f->key_info) && f->key_info.tag == 0x30;
}

struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

// The first common name, organizational unit, organization or e-mail address attribute of a
// name, as the certificate helpers take it; none when the name has none of them (the full
// rules then need the whole certificate).
std::optional<QString> QuickSimpleName(const Element& name_element) {
    const unsigned char* p = name_element.begin;
    std::unique_ptr<X509_NAME, NameFree> name(
        d2i_X509_NAME(nullptr, &p, static_cast<long>(name_element.total)));
    if (!name) return std::nullopt;
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                    NID_pkcs9_emailAddress}) {
        const int index = X509_NAME_get_index_by_NID(name.get(), nid, -1);
        if (index < 0) continue;
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(
            &utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name.get(), index)));
        if (n < 0) return QString();
        QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), n);
        OPENSSL_free(utf8);
        return text;
    }
    return std::nullopt;
}

std::optional<std::int64_t> NotAfterOf(const Element& validity) {
    const CK_BYTE* p = validity.content;
    const CK_BYTE* end = p + validity.length;
    Element not_before, not_after;
    if (!ReadElement(p, end, &not_before) || !ReadElement(p, end, &not_after)) return std::nullopt;
    const unsigned char* q = not_after.begin;
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> time(
        d2i_ASN1_TIME(nullptr, &q, static_cast<long>(not_after.total)), ASN1_TIME_free);
    std::tm tm{};
    if (!time || ASN1_TIME_to_tm(time.get(), &tm) != 1) return std::nullopt;
    return static_cast<std::int64_t>(timegm(&tm));
}

// id-ecPublicKey (1.2.840.10045.2.1) as DER content.
constexpr CK_BYTE kEcPublicKeyOidDer[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

QByteArray PublicValueOf(const Element& key_info) {
    const CK_BYTE* p = key_info.content;
    const CK_BYTE* end = p + key_info.length;
    Element algorithm, bits, oid;
    if (!ReadElement(p, end, &algorithm) || algorithm.tag != 0x30 || !ReadElement(p, end, &bits) ||
        bits.tag != 0x03 || bits.length < 2)
        return {};
    const CK_BYTE* a = algorithm.content;
    if (!ReadElement(a, algorithm.content + algorithm.length, &oid) || oid.tag != 0x06) return {};
    // The key bits follow the unused-bits byte.
    const CK_BYTE* key = bits.content + 1;
    const std::size_t key_length = bits.length - 1;
    const bool ec = oid.length == sizeof kEcPublicKeyOidDer &&
                    std::equal(oid.content, oid.content + oid.length, kEcPublicKeyOidDer);
    if (ec) {
        if (key_length < 2) return {};
        return QByteArray(reinterpret_cast<const char*>(key + 1),
                          static_cast<qsizetype>(key_length - 1));
    }
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
    const CK_BYTE* k = key;
    Element sequence, modulus;
    if (!ReadElement(k, key + key_length, &sequence) || sequence.tag != 0x30) return {};
    k = sequence.content;
    if (!ReadElement(k, sequence.content + sequence.length, &modulus) || modulus.tag != 0x02 ||
        modulus.length == 0)
        return {};
    const CK_BYTE* m = modulus.content;
    std::size_t n = modulus.length;
    if (n > 1 && m[0] == 0) {
        ++m;
        --n;
    }
    return QByteArray(reinterpret_cast<const char*>(m), static_cast<qsizetype>(n));
}

}  // namespace

CertificateSummary SummarizeCertificate(std::span<const CK_BYTE> der) {
    CertificateSummary out;
    CertificateFields fields;
    if (der.empty() || !WalkCertificate(der, &fields)) {
        // Not a certificate's shape: the certificate helpers decide (they give an empty name).
        out.display_name =
            GetCertificateDisplayName(QByteArray(reinterpret_cast<const char*>(der.data()),
                                                 static_cast<qsizetype>(der.size())))
                .left(kMaxDisplayNameLength);
        return out;
    }
    const auto subject = QuickSimpleName(fields.subject);
    const auto issuer = QuickSimpleName(fields.issuer);
    if (subject && issuer) {
        out.display_name = *subject + QStringLiteral("'s ") + *issuer + QStringLiteral(" ID");
    } else {
        out.display_name = GetCertificateDisplayName(QByteArray(
            reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size())));
    }
    out.display_name.truncate(kMaxDisplayNameLength);
    out.public_value = PublicValueOf(fields.key_info);
    out.not_after = NotAfterOf(fields.validity);
    return out;
}

QByteArray NormalizeEcPoint(const QByteArray& point, int field_bytes) {
    // The shape of an X9.62 point: 04, X, Y (uncompressed) or 02/03, X (compressed).
    auto is_point = [field_bytes](const char* data, qsizetype size) {
        if (size < 2) return false;
        const auto format = static_cast<unsigned char>(data[0]);
        const bool compressed = format == 0x02 || format == 0x03;
        if (field_bytes > 0) {
            return (format == 0x04 && size == 1 + 2 * qsizetype{field_bytes}) ||
                   (compressed && size == 1 + qsizetype{field_bytes});
        }
        return (format == 0x04 && size % 2 == 1) || compressed;
    };
    auto coordinates = [](const char* data, qsizetype size) {
        // An uncompressed point loses its format byte; a compressed one stays as it is.
        return static_cast<unsigned char>(data[0]) == 0x04 ? QByteArray(data + 1, size - 1)
                                                           : QByteArray(data, size);
    };

    // DER OCTET STRING: 04, a short or long length that covers exactly the rest, then a point.
    // A bare uncompressed point also starts with 04, and its X coordinate may read as a length
    // that fits, so the content must be a point as well.
    if (point.size() >= 2 && static_cast<unsigned char>(point[0]) == 0x04) {
        const auto first = static_cast<unsigned char>(point[1]);
        qsizetype header = 0, length = -1;
        if (first < 0x80) {
            header = 2;
            length = first;
        } else if (first == 0x81 && point.size() >= 3) {
            header = 3;
            length = static_cast<unsigned char>(point[2]);
        } else if (first == 0x82 && point.size() >= 4) {
            header = 4;
            length =
                (static_cast<unsigned char>(point[2]) << 8) | static_cast<unsigned char>(point[3]);
        }
        if (length >= 0 && header + length == point.size() &&
            is_point(point.constData() + header, length))
            return coordinates(point.constData() + header, length);
    }
    if (is_point(point.constData(), point.size()) && static_cast<unsigned char>(point[0]) == 0x04)
        return coordinates(point.constData(), point.size());
    return point;
}

int EcFieldBytes(const QByteArray& params) {
    if (params.isEmpty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(params.constData());
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
        d2i_ECPKParameters(nullptr, &p, static_cast<long>(params.size())), EC_GROUP_free);
    ERR_clear_error();
    if (!group) return 0;
    const int bits = EC_GROUP_get_degree(group.get());
    return bits > 0 ? (bits + 7) / 8 : 0;
}

QString HexDumpLine(std::span<const CK_BYTE> bytes) {
    return FormatHexDump(bytes.data(), bytes.size(), 1, 0);
}

}  // namespace tarnel
