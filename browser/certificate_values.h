// What the browser takes from a DER certificate: its display name for the tree, the public value
// keys are matched by (EC point or RSA modulus), its notAfter time, and the one-line hex dump of
// raw attribute values.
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

// "<subject>'s <issuer> ID", cut to kMaxDisplayNameLength; empty when the DER does not decode.
QString CertificateDisplayName(std::span<const CK_BYTE> der);
// The EC point of an elliptic-curve certificate, else the RSA modulus; empty when neither.
QByteArray CertificatePublicValue(std::span<const CK_BYTE> der);
// An EC point as a key's CKA_EC_POINT holds it (usually a DER OCTET STRING around the X9.62
// point) reduced to the form certificates give: the coordinates without the point-format byte.
// Values that are not in either form are returned unchanged.
QByteArray NormalizeEcPoint(const QByteArray& point);
// notAfter in seconds since the epoch; none when the DER does not decode.
std::optional<std::int64_t> CertificateNotAfter(std::span<const CK_BYTE> der);
// Hex digits of every byte, each followed by a blank, then "  |  " and the printable bytes.
QString HexDumpLine(std::span<const CK_BYTE> bytes);

}  // namespace tarnel
