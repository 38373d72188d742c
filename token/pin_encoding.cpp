// ANSI code page -> UTF-16 -> UTF-8 for PINs, with QStringDecoder/QStringEncoder writing straight
// into secure buffers, so the PIN never sits in a QString or QByteArray.
#include "token/pin_encoding.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <vector>

namespace tarnel {

std::optional<SecureBuffer> AnsiPinToUtf8(std::string_view ansi_pin) {
    if (ansi_pin.empty()) return SecureBuffer();

    QStringDecoder decoder(QStringConverter::System, QStringConverter::Flag::Stateless);
    const QByteArrayView in(ansi_pin.data(), static_cast<qsizetype>(ansi_pin.size()));
    std::vector<QChar, SecureAllocator<QChar>> utf16(
        static_cast<std::size_t>(decoder.requiredSpace(in.size())));
    QChar* end = decoder.appendToBuffer(utf16.data(), in);
    if (decoder.hasError()) return std::nullopt;
    const QStringView wide(utf16.data(), end - utf16.data());

    QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    SecureBuffer utf8(static_cast<std::size_t>(encoder.requiredSpace(wide.size())));
    char* out_end = encoder.appendToBuffer(utf8.chars(), wide);
    if (encoder.hasError()) return std::nullopt;
    utf8.resize(static_cast<std::size_t>(out_end - utf8.chars()));
    return utf8;
}

}  // namespace tarnel
