// PIN hashing and the sealing of secrets: PBKDF2-SHA256 turns a PIN into a verifier and a key
// that wraps the token key; AES-256-GCM seals the token key and private key values.
#pragma once

#include <cstdint>
#include <string_view>

#include "softtoken/binary_codec.h"
#include "softtoken/token_model.h"
#include "token/secure_buffer.h"

namespace tarnel::softtoken {

// Chosen so that one PIN check takes a few tens of milliseconds on current hardware: slow enough
// to make guessing a stolen store expensive, fast enough for applications that log in often.
constexpr std::uint32_t kPinIterations = 30000;
// A stored count above this is damage, not a choice: it would stall or fail every PIN check.
constexpr std::uint32_t kMaxPinIterations = 100 * kPinIterations;
constexpr std::size_t kTokenKeySize = 32;

Bytes RandomBytes(std::size_t n);
SecureBuffer RandomSecret(std::size_t n);

// AES-256-GCM with a random 12-byte nonce; the result is nonce, ciphertext, 16-byte tag. The
// associated data binds a sealed value to its place (token serial, object id).
Bytes Seal(const SecureBuffer& key, const std::uint8_t* plain, std::size_t size,
           std::string_view associated);
// False when the tag does not match (wrong key or damaged data).
bool Open(const SecureBuffer& key, const Bytes& sealed, std::string_view associated,
          SecureBuffer& plain);

// A new PIN record for the PIN that wraps token_key; the retry counter starts full.
PinRecord MakePinRecord(std::string_view pin, const SecureBuffer& token_key, std::uint8_t max_tries,
                        std::string_view associated);
// Checks the PIN; on success and when token_key is not null, unwraps the token key into it.
bool CheckPin(const PinRecord& record, std::string_view pin, std::string_view associated,
              SecureBuffer* token_key);

}  // namespace tarnel::softtoken
