// SecureText16: a UTF-16 string kept in locked, wiped-on-release memory, for PIN characters
// that are being edited. It offers only the few edits the PIN controls need.
#pragma once

#include <QString>
#include <cstddef>

#include "token/secure_buffer.h"

namespace tarnel {

class SecureText16 {
public:
    SecureText16() = default;

    std::size_t size() const { return bytes_.size() / sizeof(char16_t); }
    bool empty() const { return bytes_.empty(); }
    char16_t at(std::size_t i) const;

    void Assign(const char16_t* text, std::size_t count);
    void Assign(const QString& text);
    // Inserts one character at pos (clamped to the end).
    void Insert(std::size_t pos, char16_t ch);
    // Erases up to count characters from pos; out-of-range parts are ignored.
    void Erase(std::size_t pos, std::size_t count);
    // Keeps the first count characters.
    void Truncate(std::size_t count);
    // Wipes the characters and leaves the text empty.
    void Wipe() { bytes_.Wipe(); }

    // The characters one byte each (PIN characters are printable ASCII), in a wiped buffer: the
    // only form in which the text leaves the PIN controls.
    SecureBuffer ToBytes() const;

    const std::uint8_t* bytes() const { return bytes_.data(); }
    std::size_t byteSize() const { return bytes_.size(); }

private:
    // Rebuilds the storage through a fresh locked buffer, so no stale copy survives a reallocation.
    void Replace(SecureBuffer&& next) { bytes_ = std::move(next); }

    SecureBuffer bytes_;
};

}  // namespace tarnel
