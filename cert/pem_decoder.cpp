// Base64 / PEM decoding for certificate files.
#include "cert/pem_decoder.h"

#include <string_view>

namespace tarnel {

namespace {

// Value of a Base64 character, 0 for "=", -1 for anything else.
int Base64Value(char c) {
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

constexpr std::string_view kDashes = "-----";

}  // namespace

long DecodePemOrBase64(const char* text, std::size_t length, std::uint8_t* out,
                       std::size_t capacity) {
    if (!text || length == 0) return 0;
    const std::string_view sv(text, length);
    std::size_t start = 0;
    const std::size_t begin = sv.find(kDashes);
    if (begin != std::string_view::npos) {
        const std::size_t begin_end = sv.find(kDashes, begin + kDashes.size());
        if (begin_end == std::string_view::npos) return -1;
        start = begin_end + kDashes.size();
    }
    while (start < length && (text[start] == '\r' || text[start] == '\n')) ++start;
    if (start >= length || !IsBodyChar(text[start])) return 0;

    std::size_t end = sv.find(kDashes, start);
    if (end == std::string_view::npos) end = length;
    while (end > start && !IsBodyChar(text[end - 1])) --end;
    const std::size_t body = end - start;
    // body * 3 / 4 without overflow.
    if (body / 4 * 3 + body % 4 * 3 / 4 > capacity || !out) return 0;

    std::size_t kept = 0;
    for (std::size_t i = start; i < end; ++i) kept += IsBodyChar(text[i]) ? 1 : 0;
    if (kept % 4 != 0) return -1;

    std::uint32_t group = 0;
    int in_group = 0;
    int padding = 0;
    std::size_t written = 0;
    for (std::size_t i = start; i < end; ++i) {
        const char c = text[i];
        const int v = Base64Value(c);
        if (v < 0) continue;
        padding = c == '=' ? padding + 1 : 0;
        group = (group << 6) | static_cast<std::uint32_t>(v);
        if (++in_group == 4) {
            out[written++] = static_cast<std::uint8_t>(group >> 16);
            out[written++] = static_cast<std::uint8_t>(group >> 8);
            out[written++] = static_cast<std::uint8_t>(group);
            group = 0;
            in_group = 0;
            if (padding > 2) return -1;
        }
    }
    return static_cast<long>(written) - padding;
}

}  // namespace tarnel
