// Hex dump, code-page conversion, command-line splitting and byte reversal.
#include "cert/text_helpers.h"

#include <openssl/crypto.h>

#include <QByteArray>
#include <QStringConverter>
#include <algorithm>
#include <cstring>

namespace tarnel {

namespace {

// Indexed by a nibble, 0 to 15.
constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHexPart(QString* out, const std::uint8_t* bytes, std::size_t count,
                   std::size_t group_size) {
    for (std::size_t i = 0; i < count; ++i) {
        // High nibble first: 0x3C gives "3C".
        out->append(QLatin1Char(kHexDigits[bytes[i] >> 4]));
        out->append(QLatin1Char(kHexDigits[bytes[i] & 0x0F]));
        // Only a complete group gets its blank. A partial group at the end has none, and a line
        // ending on a full group ends with one.
        if ((i + 1) % group_size == 0) out->append(QLatin1Char(' '));
    }
}

void AppendCharPart(QString* out, const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        // Printable ASCII only. Bytes 0x80 and above show as "." too.
        out->append(QLatin1Char(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.'));
    }
}

// Width of the hex part of a line holding count bytes.
std::size_t HexWidth(std::size_t count, std::size_t group_size) {
    // Each full group takes two digits per byte plus one blank. With count 10 and group 4: 2 × 9 +
    // 2 × 2 = 22 characters, as AppendHexPart writes them.
    return (count / group_size) * (2 * group_size + 1) + (count % group_size) * 2;
}

// Wipes a QString's characters in place (it holds the only reference).
void WipeString(QString* s) {
    // QString stores UTF-16, two bytes per character.
    if (!s->isEmpty()) OPENSSL_cleanse(s->data(), static_cast<std::size_t>(s->size()) * 2);
    s->clear();
}

void WipeBytes(QByteArray* b) {
    if (!b->isEmpty()) OPENSSL_cleanse(b->data(), static_cast<std::size_t>(b->size()));
    b->clear();
}

// Converts into a QByteArray that the caller wipes. False on any failure.
bool Convert(const char* text, std::size_t length, int direction, QByteArray* out) {
    // Both directions go through a UTF-16 QString. Any other direction value is rejected.
    QStringConverter::Encoding from, to;
    if (direction == kAnsiToUtf8) {
        from = QStringConverter::System;
        to = QStringConverter::Utf8;
    } else if (direction == kUtf8ToAnsi) {
        from = QStringConverter::Utf8;
        to = QStringConverter::System;
    } else {
        return false;
    }
    // Stateless: the whole input is decoded in one call, and hasError reports invalid sequences.
    // An empty decode also counts as failure.
    QStringDecoder decoder(from, QStringConverter::Flag::Stateless);
    QString wide = decoder.decode(QByteArrayView(text, static_cast<qsizetype>(length)));
    const bool decoded = !decoder.hasError() && !wide.isEmpty();
    if (decoded) {
        QStringEncoder encoder(to, QStringConverter::Flag::Stateless);
        *out = encoder.encode(wide);
        // On an encoder error or empty output, out is wiped, so the empty check below returns
        // false.
        if (encoder.hasError() || out->isEmpty()) WipeBytes(out);
    }
    // The intermediate UTF-16 copy is wiped on every path.
    WipeString(&wide);
    return !out->isEmpty();
}

}  // namespace

QString FormatHexDump(const std::uint8_t* bytes, std::size_t length, std::size_t group_size,
                      std::size_t bytes_per_line) {
    QString out;
    // Null or empty input gives an empty string.
    if (!bytes || length == 0) return out;
    if (group_size == 0) group_size = 1;
    if (bytes_per_line == 0) {
        AppendHexPart(&out, bytes, length, group_size);
        out.append(QStringLiteral("  |  "));
        AppendCharPart(&out, bytes, length);
        return out;
    }
    // The width of a full line, used to pad the last line. With 16 bytes per line and group 4 this
    // is 36. A last line of 5 bytes is 11 wide and gets 25 blanks.
    const std::size_t full_width = HexWidth(bytes_per_line, group_size);
    for (std::size_t offset = 0; offset < length; offset += bytes_per_line) {
        const std::size_t count = std::min(bytes_per_line, length - offset);
        AppendHexPart(&out, bytes + offset, count, group_size);
        const std::size_t width = HexWidth(count, group_size);
        if (width < full_width)
            out.append(QString(static_cast<qsizetype>(full_width - width), ' '));
        out.append(QStringLiteral("  |  "));
        AppendCharPart(&out, bytes + offset, count);
        out.append(QStringLiteral("\r\n"));
    }
    return out;
}

int ConvertAnsiUtf8(const char* text, long length, int direction, char* buffer,
                    std::size_t capacity) {
    // -1 means zero-terminated. Zero and other negative lengths fail.
    if (!text || (length <= 0 && length != -1)) return -1;
    const std::size_t n = length == -1 ? std::strlen(text) : static_cast<std::size_t>(length);
    QByteArray out;
    if (!Convert(text, n, direction, &out)) return -1;
    const std::size_t produced = static_cast<std::size_t>(out.size());
    int result = static_cast<int>(produced);
    if (buffer) {
        // When the capacity is too small nothing is copied and -1 is returned. The bytes are still
        // wiped below.
        if (produced > capacity) {
            result = -1;
        } else {
            std::memcpy(buffer, out.constData(), produced);
        }
    }
    WipeBytes(&out);
    return result;
}

bool ConvertAnsiUtf8(const SecureBuffer& text, int direction, SecureBuffer* out) {
    if (!out) return false;
    // out is wiped first, so it is empty on every failure path.
    out->Wipe();
    if (text.empty()) return false;
    QByteArray converted;
    if (!Convert(text.chars(), text.size(), direction, &converted)) return false;
    // Appends onto the just-wiped out, so it ends up holding only the converted bytes.
    out->append(converted.constData(), static_cast<std::size_t>(converted.size()));
    WipeBytes(&converted);
    return true;
}

bool SplitCommandLine(const QString& text, QStringList* out) {
    // A null out also fails. Text of only blanks and tabs returns true and appends nothing.
    if (text.isEmpty() || !out) return false;
    auto is_separator = [](QChar c) { return c == u' ' || c == u'\t'; };
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        while (i < n && is_separator(text[i])) ++i;
        if (i >= n) break;
        // There is no escape character. The next quote ends the token: a "b c" d gives a, b c, d.
        // A quote inside an unquoted token stays in it, so x"y is one token.
        if (text[i] == u'"') {
            ++i;
            qsizetype end = text.indexOf(u'"', i);
            if (end < 0) end = n;
            const QString token = text.mid(i, end - i);
            // Drops "" and quoted runs of only blanks and tabs.
            if (std::any_of(token.begin(), token.end(), [&](QChar c) { return !is_separator(c); }))
                out->append(token);
            // Steps past the closing quote. Text right after it starts a new token: "a"b gives a
            // and b.
            i = end < n ? end + 1 : n;
        } else {
            qsizetype end = i;
            while (end < n && !is_separator(text[end])) ++end;
            out->append(text.mid(i, end - i));
            i = end;
        }
    }
    return true;
}

void ReverseBytes(std::uint8_t* buffer, std::size_t length) {
    // A null buffer is ignored, and length 0 leaves the buffer unchanged.
    if (buffer) std::reverse(buffer, buffer + length);
}

}  // namespace tarnel
