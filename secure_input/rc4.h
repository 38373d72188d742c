// RC4 stream cipher, used only to keep PIN characters unreadable in memory between keystrokes.
// The key schedule runs anew on every call, so one key always yields the same key stream and the
// same call both seals and unseals.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel {

// XORs size bytes of in with the RC4 key stream of key and writes them to out (in may equal out).
void Rc4Transform(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* in,
                  std::uint8_t* out, std::size_t size);

}  // namespace tarnel
