// Certificate values for the tree and the detail list, on top of the certificate helpers.
#include "browser/certificate_values.h"

#include <openssl/asn1.h>

#include <ctime>
#include <vector>

#include "cert/cert_inspection.h"
#include "cert/openssl_ptr.h"
#include "cert/text_helpers.h"

namespace tarnel {

QString CertificateDisplayName(std::span<const CK_BYTE> der) {
    if (der.empty()) return {};
    const QString name = GetCertificateDisplayName(
        QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size())));
    return name.left(kMaxDisplayNameLength);
}

QByteArray CertificatePublicValue(std::span<const CK_BYTE> der) {
    if (der.empty()) return {};
    // One buffer large enough for any key the tree meets, so that each certificate is decoded
    // once for its RSA modulus (the common case) and the two-call form is not needed.
    std::vector<std::uint8_t> buffer(2048);
    std::size_t length = buffer.size();
    CK_RV rv = GetRsaModulus(der.data(), der.size(), buffer.data(), &length);
    if (rv == CKR_BUFFER_TOO_SMALL) return {};
    if (rv != CKR_OK || length == 0) {
        if (!IsEcCertificate(der.data(), der.size())) return {};
        length = buffer.size();
        rv = GetEcPublicPoint(der.data(), der.size(), buffer.data(), &length);
        if (rv != CKR_OK || length == 0) return {};
    }
    return QByteArray(reinterpret_cast<const char*>(buffer.data()),
                      static_cast<qsizetype>(std::min(length, buffer.size())));
}

QByteArray NormalizeEcPoint(const QByteArray& point) {
    QByteArray p = point;
    // DER OCTET STRING: 04, a short or long length, then the point.
    if (p.size() >= 2 && static_cast<unsigned char>(p[0]) == 0x04) {
        const auto first = static_cast<unsigned char>(p[1]);
        qsizetype header = 0, length = -1;
        if (first < 0x80) {
            header = 2;
            length = first;
        } else if (first == 0x81 && p.size() >= 3) {
            header = 3;
            length = static_cast<unsigned char>(p[2]);
        } else if (first == 0x82 && p.size() >= 4) {
            header = 4;
            length = (static_cast<unsigned char>(p[2]) << 8) | static_cast<unsigned char>(p[3]);
        }
        if (length >= 0 && header + length == p.size()) p = p.mid(header);
    }
    // Uncompressed X9.62 point: 04, X, Y.
    if (p.size() >= 3 && p.size() % 2 == 1 && static_cast<unsigned char>(p[0]) == 0x04)
        return p.mid(1);
    return p;
}

std::optional<std::int64_t> CertificateNotAfter(std::span<const CK_BYTE> der) {
    X509Ptr cert = DecodeCertificate(der.data(), der.size());
    if (!cert) return std::nullopt;
    const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
    std::tm tm{};
    if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &tm) != 1) return std::nullopt;
    return static_cast<std::int64_t>(timegm(&tm));
}

QString HexDumpLine(std::span<const CK_BYTE> bytes) {
    return FormatHexDump(bytes.data(), bytes.size(), 1, 0);
}

}  // namespace tarnel
