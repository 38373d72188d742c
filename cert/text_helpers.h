// Small text and byte helpers shared by the browser, the import and the PIN operations: a hex
// dump with a printable-character column, conversion between the 8-bit system code page and
// UTF-8, splitting a command line, and reversing a byte buffer.
#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>

#include "token/secure_buffer.h"

namespace tarnel {

// Formats bytes as hex in groups of group_size bytes (one blank after each complete group), then
// "  |  " and the bytes as characters (0x20 to 0x7E as themselves, others as "."). With
// bytes_per_line 0 everything is one line without a line break; otherwise each line ends with
// "\r\n" and a short last line is padded so that its bar stands under the bars above. A
// group_size of 0 is taken as 1.
QString FormatHexDump(const std::uint8_t* bytes, std::size_t length, std::size_t group_size,
                      std::size_t bytes_per_line);

// Direction values of ConvertAnsiUtf8: from the system's 8-bit code page to UTF-8, and back.
inline constexpr int kAnsiToUtf8 = 0;
inline constexpr int kUtf8ToAnsi = 65001;

// Converts text between the system's 8-bit code page and UTF-8. length is the byte length, or -1
// for zero-terminated text. With a null buffer only the needed byte count is returned; with a
// buffer the bytes are copied without a terminator. Returns the byte count, or -1 when the text
// is null, the length is neither positive nor -1, the direction is unknown, the text is not
// valid in its code page or cannot be expressed in the other one, the result is empty, or the
// result does not fit the capacity. Temporary copies are wiped, so it is safe for PINs.
int ConvertAnsiUtf8(const char* text, long length, int direction, char* buffer,
                    std::size_t capacity);

// The same for secrets held in a SecureBuffer; false on any failure (out is then empty).
bool ConvertAnsiUtf8(const SecureBuffer& text, int direction, SecureBuffer* out);

// Splits a command line at blanks and tabs; a double-quoted part is one token (an unmatched
// quote runs to the end) and is kept only when it holds something other than blanks and tabs.
// Tokens are appended to out in order. False for empty text.
bool SplitCommandLine(const QString& text, QStringList* out);

// Reverses the bytes of the buffer in place (big-endian to little-endian and back).
void ReverseBytes(std::uint8_t* buffer, std::size_t length);

}  // namespace tarnel
