// RSA keys as CryptoAPI key blobs: PUBLICKEYBLOB and PRIVATEKEYBLOB with their exact byte layout,
// and back to OpenSSL keys.
//
// Layout (all numbers little-endian):
//   BLOBHEADER  bType (0x06 public, 0x07 private), bVersion 2, reserved 0 (2 bytes),
//               aiKeyAlg (4 bytes)
//   RSAPUBKEY   magic "RSA1" (public) or "RSA2" (private), bitlen (4 bytes), pubexp (4 bytes)
//   modulus     bitlen/8 bytes
//   private blob only: prime1, prime2, exponent1, exponent2, coefficient (bitlen/16 bytes each),
//               privateExponent (bitlen/8 bytes)
// Sizes round up for bit lengths that are not multiples of 8 or 16.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cert/openssl_ptr.h"
#include "token/secure_buffer.h"

namespace tarnel {

inline constexpr std::uint8_t kPublicKeyBlobType = 0x06;
inline constexpr std::uint8_t kPrivateKeyBlobType = 0x07;
inline constexpr std::uint8_t kKeyBlobVersion = 2;
inline constexpr std::uint32_t kCalgRsaKeyx = 0xA400;
inline constexpr std::uint32_t kCalgRsaSign = 0x2400;
inline constexpr std::uint32_t kRsa1Magic = 0x31415352;  // "RSA1" as little-endian bytes
inline constexpr std::uint32_t kRsa2Magic = 0x32415352;  // "RSA2"
inline constexpr std::size_t kKeyBlobHeaderSize = 8 + 12;

// Exports the public half of an RSA key. False when the key is not RSA or its public exponent
// does not fit 32 bits.
bool ExportRsaPublicKeyBlob(const EVP_PKEY* key, std::vector<std::uint8_t>* out,
                            std::uint32_t key_algorithm = kCalgRsaKeyx);

// Exports an RSA private key with its CRT numbers. False when the key is not RSA, lacks the
// private or CRT numbers, has more than two primes, or a number does not fit its field.
bool ExportRsaPrivateKeyBlob(const EVP_PKEY* key, SecureBuffer* out,
                             std::uint32_t key_algorithm = kCalgRsaKeyx);

// Rebuilds an OpenSSL key from a blob; null when the blob is malformed (wrong type, version,
// magic, size) or, for a private key, when its numbers do not form a consistent key pair.
EvpPkeyPtr RsaKeyFromPublicKeyBlob(const std::uint8_t* blob, std::size_t length);
EvpPkeyPtr RsaKeyFromPrivateKeyBlob(const std::uint8_t* blob, std::size_t length);

}  // namespace tarnel
