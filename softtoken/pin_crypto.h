// PIN hashing and the sealing of secrets: scrypt (PBKDF2-SHA256 in files of format version 1)
// turns a PIN into a verifier and a key that wraps the token key; AES-256-GCM seals the token key
// and private key values.
#pragma once

#include <cstdint>
#include <string_view>

#include "softtoken/binary_codec.h"
#include "softtoken/token_model.h"
#include "token/secure_buffer.h"

namespace tarnel::softtoken {

// scrypt with N = 2^14, r = 8, p = 1: 16 MiB and a few tens of milliseconds per PIN check, so a
// login stays well under a tenth of a second while every guess at a copied store costs the same
// memory and time (bench/softtoken/softtoken_login_bench measures a whole C_Login).
constexpr std::uint32_t kScryptCost = 1u << 14;
constexpr std::uint32_t kScryptBlockSize = 8;
constexpr std::uint32_t kScryptParallelism = 1;
// The PBKDF2 count of format version 1 files, and the largest count accepted from a file: a
// stored count above it is damage, not a choice (it would stall or fail every PIN check).
constexpr std::uint32_t kPinIterations = 30000;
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
// A record with damaged hash parameters never matches.
bool CheckPin(const PinRecord& record, std::string_view pin, std::string_view associated,
              SecureBuffer* token_key);
// Whether the record uses today's PIN hash and cost (older ones are re-made after a good PIN).
bool PinRecordIsCurrent(const PinRecord& record);

}  // namespace tarnel::softtoken
