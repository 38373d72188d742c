// SecureText16: editing a UTF-16 string held in a SecureBuffer.
#include "secure_input/secure_text.h"

#include <algorithm>
#include <cstring>

namespace tarnel {

// A read past the end returns 0 instead of failing; memcpy reads the unit out of the byte storage
// without assuming alignment.
char16_t SecureText16::at(std::size_t i) const {
    char16_t ch = 0;
    if (i < size()) std::memcpy(&ch, bytes_.data() + i * sizeof(char16_t), sizeof(char16_t));
    return ch;
}

// Builds a fresh buffer and swaps it in; with count 0 the text is not read and the result is
// empty.
void SecureText16::Assign(const char16_t* text, std::size_t count) {
    SecureBuffer next(count * sizeof(char16_t));
    if (count > 0) std::memcpy(next.data(), text, count * sizeof(char16_t));
    Replace(std::move(next));
}

void SecureText16::Assign(const QString& text) {
    // QString size counts UTF-16 units, so a surrogate pair is stored as two characters.
    Assign(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// Copies the head, the new unit, then the tail into a buffer one unit larger; for "12" and pos 5,
// pos becomes 2 and the result is "12" plus ch.
void SecureText16::Insert(std::size_t pos, char16_t ch) {
    const std::size_t n = size();
    pos = std::min(pos, n);
    SecureBuffer next((n + 1) * sizeof(char16_t));
    const std::size_t head = pos * sizeof(char16_t);
    if (head > 0) std::memcpy(next.data(), bytes_.data(), head);
    std::memcpy(next.data() + head, &ch, sizeof(char16_t));
    if (bytes_.size() > head)
        std::memcpy(next.data() + head + sizeof(char16_t), bytes_.data() + head,
                    bytes_.size() - head);
    Replace(std::move(next));
}

void SecureText16::Erase(std::size_t pos, std::size_t count) {
    const std::size_t n = size();
    // A pos at or past the end, or a zero count, changes nothing; for size 4, pos 2 and count 9,
    // count becomes 2 and the result keeps two characters.
    if (pos >= n || count == 0) return;
    count = std::min(count, n - pos);
    SecureBuffer next((n - count) * sizeof(char16_t));
    const std::size_t head = pos * sizeof(char16_t);
    const std::size_t tail = (pos + count) * sizeof(char16_t);
    if (head > 0) std::memcpy(next.data(), bytes_.data(), head);
    if (bytes_.size() > tail)
        std::memcpy(next.data() + head, bytes_.data() + tail, bytes_.size() - tail);
    Replace(std::move(next));
}

void SecureText16::Truncate(std::size_t count) {
    // A count at or above the size leaves the text unchanged.
    if (count < size()) Erase(count, size() - count);
}

SecureBuffer SecureText16::ToBytes() const {
    SecureBuffer out(size());
    // The cast keeps only the low byte of each unit, which for an ASCII character equals the
    // character.
    for (std::size_t i = 0; i < size(); ++i) out.data()[i] = static_cast<std::uint8_t>(at(i));
    return out;
}

}  // namespace tarnel
