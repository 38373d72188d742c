// Code page conversions on top of Qt's string converters.
#include "config/code_page.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <optional>

namespace tarnel {
namespace {

// Code pages listed here use Qt's built-in encodings. Any other number is looked up by name
// through CodecName.
std::optional<QStringConverter::Encoding> BuiltinEncoding(unsigned code_page) {
    switch (code_page) {
        case kCodePageAnsi:
            return QStringConverter::System;
        case kCodePageUtf8:
            return QStringConverter::Utf8;
        case 1200:
            return QStringConverter::Utf16LE;
        case 1201:
            return QStringConverter::Utf16BE;
        case 28591:
            return QStringConverter::Latin1;
        default:
            return std::nullopt;
    }
}

QByteArray CodecName(unsigned code_page) {
    // For example, 1252 becomes "windows-1252". Whether Qt knows the name depends on its build,
    // and the isValid checks below catch unknown ones.
    return "windows-" + QByteArray::number(code_page);
}

}  // namespace

QByteArray WideToMultiByte(QStringView text, unsigned code_page) {
    // Only the text before the first NUL is encoded.
    if (const qsizetype nul = text.indexOf(QChar(0)); nul >= 0) text = text.first(nul);
    if (text.isEmpty()) return {};
    const auto builtin = BuiltinEncoding(code_page);
    QStringEncoder encoder =
        builtin ? QStringEncoder(*builtin) : QStringEncoder(CodecName(code_page).constData());
    // An unknown code page yields an empty array, the same as empty input.
    if (!encoder.isValid()) return {};
    // Characters the code page cannot represent come out as its replacement character.
    return encoder.encode(text);
}

QString MultiByteToWide(QByteArrayView bytes, unsigned code_page) {
    if (bytes.isEmpty()) return {};
    const auto builtin = BuiltinEncoding(code_page);
    QStringDecoder decoder =
        builtin ? QStringDecoder(*builtin) : QStringDecoder(CodecName(code_page).constData());
    if (!decoder.isValid()) return {};
    QString out = decoder.decode(bytes);
    // Decoded text is cut at its first NUL, matching WideToMultiByte.
    if (const qsizetype nul = out.indexOf(QChar(0)); nul >= 0) out.truncate(nul);
    return out;
}

QByteArray ConvertCodePage(QByteArrayView bytes, unsigned from_code_page, unsigned to_code_page) {
    // For equal code pages the bytes are only cut at the first NUL and are not validated.
    // Otherwise they pass through UTF-16, where characters the target cannot hold become its
    // replacement character.
    if (from_code_page == to_code_page) {
        const qsizetype nul = bytes.indexOf('\0');
        return (nul < 0 ? bytes : bytes.first(nul)).toByteArray();
    }
    return WideToMultiByte(MultiByteToWide(bytes, from_code_page), to_code_page);
}

}  // namespace tarnel
