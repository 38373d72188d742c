// Decoding Base64 text with or without PEM armour.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel {

// Decodes Base64 text into out. With armour ("-----BEGIN ...-----") decoding starts after the
// BEGIN line and stops at the next "-----" (the END line); without armour it runs over the whole
// text. Line breaks and other characters inside the body are ignored; characters that are not
// Base64 at the end of the body are dropped.
//
// Returns the number of bytes decoded; 0 when the body does not start with a Base64 character
// or "=", or when it may not fit the capacity; -1 when the BEGIN line has no closing dashes, the
// number of Base64 characters is not a multiple of 4, or padding is malformed (more than two
// "=" at the end).
long DecodePemOrBase64(const char* text, std::size_t length, std::uint8_t* out,
                       std::size_t capacity);

}  // namespace tarnel
