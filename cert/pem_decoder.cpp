// Base64 / PEM decoding for certificate files.
#include "cert/pem_decoder.h"

namespace tarnel {

namespace {

// Value of a Base64 character, 0 for "=", -1 for anything else.
int Base64Value(char c) {
    // The standard alphabet only; "=" maps to 0 so padding adds zero bits to its group.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    return -1;
}

bool IsBodyChar(char c) {
    return Base64Value(c) >= 0;
}

// Blanks within a line.
bool IsLineBlank(char c) {
    // A carriage return counts as blank, so CRLF line ends are trimmed like spaces.
    return c == ' ' || c == '\t' || c == '\r';
}

bool IsWhitespace(char c) {
    return IsLineBlank(c) || c == '\n' || c == '\v' || c == '\f';
}

constexpr std::string_view kDashes = "-----";
constexpr std::string_view kBeginMarker = "-----BEGIN";
constexpr std::string_view kBeginLine = "-----BEGIN ";
constexpr std::string_view kEndLine = "-----END ";

}  // namespace

long DecodePemOrBase64(const char* text, std::size_t length, std::uint8_t* out,
                       std::size_t capacity) {
    // The result is the number of bytes decoded, 0 when there is nothing to decode or out is too
    // small, and -1 for damaged text.
    if (!text || length == 0) return 0;
    const std::string_view sv(text, length);
    std::size_t start = 0;
    // The BEGIN marker, so that dashes in text before the armour are not taken for it.
    std::size_t begin = sv.find(kBeginMarker);
    if (begin == std::string_view::npos) begin = sv.find(kDashes);
    if (begin != std::string_view::npos) {
        std::size_t line_end = sv.find('\n', begin);
        if (line_end == std::string_view::npos) line_end = length;
        const std::size_t close = sv.find(kDashes, begin + kDashes.size());
        // The closing dashes must be on the marker line itself: with "-----BEGIN X-----" followed
        // by a newline, start lands just after the closing dashes.
        if (close == std::string_view::npos || close + kDashes.size() > line_end) return -1;
        start = close + kDashes.size();
        while (start < line_end && IsLineBlank(text[start])) ++start;
        if (start < line_end) return 0;  // the BEGIN line goes on after its closing dashes
    }
    while (start < length && IsWhitespace(text[start])) ++start;
    if (start >= length || !IsBodyChar(text[start])) return 0;

    // The body runs to the next dashes, the END line, or to the end of the text, and then loses
    // its trailing blanks and line breaks.
    std::size_t end = sv.find(kDashes, start);
    if (end == std::string_view::npos) end = length;
    while (end > start && !IsBodyChar(text[end - 1])) --end;
    const std::size_t body = end - start;
    // body * 3 / 4 without overflow.
    if (body / 4 * 3 + body % 4 * 3 / 4 > capacity || !out) return 0;

    std::size_t kept = 0;
    for (std::size_t i = start; i < end; ++i) kept += IsBodyChar(text[i]) ? 1 : 0;
    // Five Base64 characters, for example, give -1 before anything is written.
    if (kept % 4 != 0) return -1;

    std::uint32_t group = 0;
    int in_group = 0;
    int padding = 0;
    std::size_t written = 0;
    for (std::size_t i = start; i < end; ++i) {
        const char c = text[i];
        const int v = Base64Value(c);
        if (v < 0) continue;
        if (c == '=') {
            ++padding;
        } else if (padding > 0) {
            // Data after padding: two encodings run together, or damage. Either way the bytes
            // would come out wrong.
            return -1;
        }
        // Four 6-bit values fill 24 bits and come out as three bytes: the values 0, 0, 0, 1 give
        // 00 00 01.
        group = (group << 6) | static_cast<std::uint32_t>(v);
        if (++in_group == 4) {
            out[written++] = static_cast<std::uint8_t>(group >> 16);
            out[written++] = static_cast<std::uint8_t>(group >> 8);
            out[written++] = static_cast<std::uint8_t>(group);
            group = 0;
            in_group = 0;
            // Three or four "=" in one group cannot end a valid encoding, so "A===" gives -1.
            if (padding > 2) return -1;
        }
    }
    // Padding was written out as zero bytes and is subtracted here: "AA==" writes three bytes and
    // returns 1.
    return static_cast<long>(written) - padding;
}

// The text is scanned one line at a time. A mismatched END line or a BEGIN inside an open block
// stops the scan, so only the blocks found so far are returned. Text outside blocks is skipped,
// and a block without an END line is dropped.
std::vector<PemBlock> FindPemBlocks(std::string_view text) {
    std::vector<PemBlock> blocks;
    std::size_t block_start = std::string_view::npos;
    std::string_view label;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t eol = text.find('\n', pos);
        const std::size_t line_end = eol == std::string_view::npos ? text.size() : eol;
        std::string_view line = text.substr(pos, line_end - pos);
        while (!line.empty() && IsLineBlank(line.back())) line.remove_suffix(1);
        // A BEGIN line needs its five closing dashes after "-----BEGIN "; the label is whatever
        // lies between them, so "-----BEGIN -----" has an empty label.
        const bool begin_line = line.starts_with(kBeginLine) &&
                                line.size() >= kBeginLine.size() + kDashes.size() &&
                                line.ends_with(kDashes);
        if (block_start == std::string_view::npos) {
            if (begin_line) {
                label = line.substr(kBeginLine.size(),
                                    line.size() - kBeginLine.size() - kDashes.size());
                block_start = pos;
            }
        } else if (line.starts_with(kEndLine)) {
            const std::string_view rest = line.substr(kEndLine.size());
            if (rest.size() != label.size() + kDashes.size() || !rest.starts_with(label) ||
                !rest.ends_with(kDashes)) {
                break;  // an END line of another block: the text is damaged
            }
            // The block runs from the start of its BEGIN line to the end of its END line, without
            // the final newline.
            blocks.push_back({label, text.substr(block_start, line_end - block_start)});
            block_start = std::string_view::npos;
        } else if (begin_line) {
            break;  // a block inside a block
        }
        // When the last line has no newline, pos goes past size() and the loop ends.
        pos = line_end + 1;
    }
    return blocks;
}

}  // namespace tarnel
