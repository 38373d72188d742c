// Text of the fixed-width fields of CK_TOKEN_INFO as the browser shows them.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QString>
#include <cstddef>

namespace tarnel {

// A blank-padded UTF-8 field (the token label): up to its first NUL, trailing blanks removed.
QString TokenLabelText(const CK_UTF8CHAR* field, std::size_t size);
template <std::size_t N>
QString TokenLabelText(const CK_UTF8CHAR (&field)[N]) {
    return TokenLabelText(field, N);
}

// A blank-padded field in the system's 8-bit code page (manufacturer, model, serial number).
QString PaddedFieldText(const CK_UTF8CHAR* field, std::size_t size);
template <std::size_t N>
QString PaddedFieldText(const CK_UTF8CHAR (&field)[N]) {
    return PaddedFieldText(field, N);
}

}  // namespace tarnel
