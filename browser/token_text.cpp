// Fixed-width token information fields as text.
#include "browser/token_text.h"

#include <QByteArray>

namespace tarnel {

namespace {
// The field is cut at its first NUL before trimming, so anything after a NUL is dropped. Only
// trailing spaces are removed; leading ones stay.
QByteArray Trimmed(const CK_UTF8CHAR* field, std::size_t size) {
    QByteArray bytes(reinterpret_cast<const char*>(field), static_cast<qsizetype>(size));
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0) bytes.truncate(nul);
    while (!bytes.isEmpty() && bytes.back() == ' ') bytes.chop(1);
    return bytes;
}
}  // namespace

QString TokenLabelText(const CK_UTF8CHAR* field, std::size_t size) {
    return QString::fromUtf8(Trimmed(field, size));
}

// The trimming is the same as for the label, but the bytes are decoded with the local 8-bit code
// page instead of UTF-8.
QString PaddedFieldText(const CK_UTF8CHAR* field, std::size_t size) {
    return QString::fromLocal8Bit(Trimmed(field, size));
}

}  // namespace tarnel
