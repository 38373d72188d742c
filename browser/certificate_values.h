// What the browser takes from a DER certificate: its display name for the tree, the public value
// keys are matched by (EC point or RSA modulus), its notAfter time, and the one-line hex dump of
// raw attribute values.
//
// A listing meets every certificate of a token, so the values come from one walk over the DER
// (the names, the validity and the public key bits are read directly) instead of a full decode
// per value: a full decode also decodes the public key through the crypto library's provider
// machinery, which costs far more than everything else the listing does.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnel {

// Longest display name shown for a certificate (a 260-character buffer with its zero).
inline constexpr int kMaxDisplayNameLength = 259;

struct CertificateSummary {
    // "<subject>'s <issuer> ID", cut to kMaxDisplayNameLength; empty when the DER does not
    // decode.
    QString display_name;
    // The EC point of an elliptic-curve certificate (without the point-format byte), else the
    // RSA modulus (without a leading zero byte); empty when neither can be read.
    QByteArray public_value;
    // notAfter in seconds since the epoch.
    std::optional<std::int64_t> not_after;
};

CertificateSummary SummarizeCertificate(std::span<const CK_BYTE> der);

inline QString CertificateDisplayName(std::span<const CK_BYTE> der) {
    return SummarizeCertificate(der).display_name;
}
inline QByteArray CertificatePublicValue(std::span<const CK_BYTE> der) {
    return SummarizeCertificate(der).public_value;
}
inline std::optional<std::int64_t> CertificateNotAfter(std::span<const CK_BYTE> der) {
    return SummarizeCertificate(der).not_after;
}

// An EC point as a key's CKA_EC_POINT holds it (a DER OCTET STRING around the X9.62 point, or the
// bare point) reduced to the form certificates give: the coordinates without the point-format
// byte. field_bytes, the size of the curve's field in bytes (EcFieldBytes), tells the two forms
// apart exactly; without it (0) a value is taken as wrapped when its OCTET STRING length matches
// exactly and its content has the shape of a point. Values in neither form are returned unchanged.
QByteArray NormalizeEcPoint(const QByteArray& point, int field_bytes = 0);

// The field size in bytes of the curve a key's CKA_EC_PARAMS names or describes; 0 when unknown.
int EcFieldBytes(const QByteArray& params);

// Hex digits of every byte, each followed by a blank, then "  |  " and the printable bytes.
QString HexDumpLine(std::span<const CK_BYTE> bytes);

}  // namespace tarnel
