// SealedText: the real characters of a secure edit. Between operations they exist only as RC4
// ciphertext under a random per-instance key; a plain copy exists only while an edit works on it.
// Both live in locked memory that is wiped when released.
#pragma once

#include <array>
#include <cstdint>

#include "secure_input/secure_text.h"

namespace tarnel {

class SealedText {
public:
    SealedText();
    ~SealedText();
    SealedText(const SealedText&) = delete;
    SealedText& operator=(const SealedText&) = delete;

    // Encrypts the plain text into the sealed bytes and wipes the plain text. An empty plain text
    // empties the sealed bytes.
    void Seal();
    // Decrypts the sealed bytes into the plain text; with no sealed bytes the plain text stays.
    void Unseal();
    // Wipes both the plain text and the sealed bytes.
    void Clear();

    // The plain copy, valid between Unseal and Seal.
    SecureText16& plain() { return plain_; }
    const SecureText16& plain() const { return plain_; }

    // For inspection: the sealed bytes as they are held.
    const SecureBuffer& sealed() const { return sealed_; }

private:
    std::array<std::uint8_t, 8> key_{};
    SecureText16 plain_;
    SecureBuffer sealed_;
};

}  // namespace tarnel
