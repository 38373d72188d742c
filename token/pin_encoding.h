// PIN text conversion: a PIN arrives as bytes in the ANSI code page (the locale's 8-bit encoding)
// and goes to the module as UTF-8, through UTF-16. Every intermediate copy lives in wiped memory.
#pragma once

#include <optional>
#include <string_view>

#include "token/secure_buffer.h"

namespace tarnel {

// The UTF-8 bytes of an ANSI-code-page PIN, or nothing when the bytes are not valid in that
// encoding. An empty PIN gives an empty buffer.
std::optional<SecureBuffer> AnsiPinToUtf8(std::string_view ansi_pin);

}  // namespace tarnel
