// Decoding Base64 text with or without PEM armour, and finding the armoured blocks of a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnel {

// Decodes Base64 text into out. With armour decoding starts after the BEGIN line and stops at the
// next "-----" (the END line); without armour it runs over the whole text. The BEGIN line is the
// first "-----BEGIN" (else the first "-----"); its closing "-----" must stand on the same line,
// followed by nothing but blanks. Text before the armour is ignored; blanks, tabs and line breaks
// inside the body are skipped (indented lines decode), as are other characters that are not
// Base64; characters that are not Base64 at the end of the body are dropped. "=" may only end
// the body.
//
// Returns the number of bytes decoded; 0 when the body does not start with a Base64 character
// or "=", when the BEGIN line holds more than blanks after its closing dashes, or when the
// result may not fit the capacity; -1 when the BEGIN line has no closing dashes, the number of
// Base64 characters is not a multiple of 4, or padding is malformed (more than two "=" at the
// end, or Base64 characters after an "=").
long DecodePemOrBase64(const char* text, std::size_t length, std::uint8_t* out,
                       std::size_t capacity);

// One complete armoured block: label is the text between "-----BEGIN " and the closing dashes,
// text runs from the start of the BEGIN line to the end of the END line.
struct PemBlock {
    std::string_view label;
    std::string_view text;
};

// The complete armoured blocks of a text, in order. A block starts at a line that begins with
// "-----BEGIN " and ends, blanks aside, with "-----", and ends at the next line that begins with
// "-----END <same label>-----". Lines outside blocks (comments, "Bag Attributes" and the like)
// are ignored; a BEGIN line without its END line ends the search.
std::vector<PemBlock> FindPemBlocks(std::string_view text);

}  // namespace tarnel
