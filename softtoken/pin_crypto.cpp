// scrypt and PBKDF2-SHA256 PIN verifiers and AES-256-GCM sealing with OpenSSL.
#include "softtoken/pin_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace tarnel::softtoken {
namespace {

// These sizes fix the sealed layout of nonce, ciphertext and tag, so a sealed 32-byte token key
// takes 12 + 32 + 16 = 60 bytes.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The cipher context is freed on every return and throw path; a failed allocation throws instead
// of handing back a null context.
CipherCtx NewCtx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw std::runtime_error("out of memory");
    return ctx;
}

// The most memory one scrypt check may take (128 * N * r * p bytes).
constexpr std::uint64_t kMaxScryptMemory = 256ULL << 20;

// Rejects hash parameters read from a file before any work is done. For scrypt, N must be a power
// of two of at least 2 (n & (n - 1) is zero only then), r must be 1..32, p must be 1..4, and
// 128*N*r*p must stay within kMaxScryptMemory. Today's N = 2^14, r = 8, p = 1 needs 128 * 16384 *
// 8 = 16 MiB. The largest product the other checks allow, 2^7 * 2^32 * 32 * 4 = 2^46, cannot
// overflow 64 bits.
bool ParametersValid(const PinRecord& r) {
    if (r.kdf == PinKdf::kPbkdf2) return r.iterations > 0 && r.iterations <= kMaxPinIterations;
    const std::uint64_t n = r.iterations;
    if (n < 2 || (n & (n - 1)) != 0 || r.block_size == 0 || r.block_size > 32 ||
        r.parallelism == 0 || r.parallelism > 4)
        return false;
    return 128 * n * r.block_size * r.parallelism <= kMaxScryptMemory;
}

// PIN -> 32-byte master; verifier and wrapping key are two HMACs of it, so checking a guess
// costs the full hash once and reveals nothing about the wrapping key.
void DeriveFromPin(std::string_view pin, const PinRecord& r, std::uint8_t verifier[32],
                   SecureBuffer& kek) {
    SecureBuffer master(32);
    if (r.kdf == PinKdf::kPbkdf2) {
        if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), r.salt.data(),
                              static_cast<int>(r.salt.size()), static_cast<int>(r.iterations),
                              EVP_sha256(), 32, master.data()) != 1)
            throw std::runtime_error("PBKDF2 failed");
    } else {
        // OpenSSL's memory cap is set 1 MiB above the bound that ParametersValid checks, which
        // leaves room for the library's own accounting, so a record that passed that check is not
        // refused here.
        if (EVP_PBE_scrypt(pin.data(), pin.size(), r.salt.data(), r.salt.size(), r.iterations,
                           r.block_size, r.parallelism, kMaxScryptMemory + (1 << 20), master.data(),
                           32) != 1)
            throw std::runtime_error("scrypt failed");
    }
    // len is in-out for HMAC, so it is reset before each call.
    unsigned int len = 32;
    static const char kVerify[] = "tarnel pin verifier";
    static const char kWrap[] = "tarnel token key wrap";
    HMAC(EVP_sha256(), master.data(), 32, reinterpret_cast<const unsigned char*>(kVerify),
         sizeof kVerify - 1, verifier, &len);
    kek.resize(32);
    len = 32;
    HMAC(EVP_sha256(), master.data(), 32, reinterpret_cast<const unsigned char*>(kWrap),
         sizeof kWrap - 1, kek.data(), &len);
}

}  // namespace

Bytes RandomBytes(std::size_t n) {
    Bytes b(n);
    if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random numbers");
    return b;
}

SecureBuffer RandomSecret(std::size_t n) {
    SecureBuffer b(n);
    if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random numbers");
    return b;
}

Bytes Seal(const SecureBuffer& key, const std::uint8_t* plain, std::size_t size,
           std::string_view associated) {
    // Only a 32-byte AES-256 key is accepted. The random nonce is written first and then passed as
    // the IV, which is GCM's default 12-byte length. The associated data is authenticated but not
    // stored, so Open must be given the same string.
    if (key.size() != 32) throw std::runtime_error("bad key size");
    Bytes out = RandomBytes(kNonceSize);
    out.resize(kNonceSize + size + kTagSize);
    auto ctx = NewCtx();
    int len = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(associated.data()),
                          static_cast<int>(associated.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, plain,
                          static_cast<int>(size)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            out.data() + kNonceSize + size) != 1)
        throw std::runtime_error("encryption failed");
    return out;
}

bool Open(const SecureBuffer& key, const Bytes& sealed, std::string_view associated,
          SecureBuffer& plain) {
    // A wrong key size, or input shorter than nonce plus tag, returns false before plain is
    // touched. Otherwise plain is wiped and sized to the ciphertext length, and it is wiped again
    // on any failure, so a failed open leaves no partial plaintext. The tag is set before
    // DecryptFinal, and a mismatch is reported there.
    if (key.size() != 32 || sealed.size() < kNonceSize + kTagSize) return false;
    std::size_t size = sealed.size() - kNonceSize - kTagSize;
    plain.Wipe();
    plain.resize(size);
    auto ctx = NewCtx();
    int len = 0;
    Bytes tag(sealed.end() - kTagSize, sealed.end());
    bool ok =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(associated.data()),
                          static_cast<int>(associated.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data() + kNonceSize,
                          static_cast<int>(size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) == 1;
    if (!ok) plain.Wipe();
    return ok;
}

PinRecord MakePinRecord(std::string_view pin, const SecureBuffer& token_key, std::uint8_t max_tries,
                        std::string_view associated) {
    PinRecord r;
    r.set = true;
    r.kdf = PinKdf::kScrypt;
    r.iterations = kScryptCost;
    r.block_size = kScryptBlockSize;
    r.parallelism = kScryptParallelism;
    // Every new record gets today's scrypt cost and a fresh 16-byte salt, so setting the same PIN
    // twice gives different verifiers and different wrapped keys.
    r.salt = RandomBytes(16);
    r.verifier.resize(32);
    SecureBuffer kek;
    DeriveFromPin(pin, r, r.verifier.data(), kek);
    r.wrapped_token_key = Seal(kek, token_key.data(), token_key.size(), associated);
    r.max_tries = max_tries;
    r.tries_left = max_tries;
    return r;
}

bool CheckPin(const PinRecord& record, std::string_view pin, std::string_view associated,
              SecureBuffer* token_key) {
    // The verifier is compared in constant time. A matching verifier whose wrapped key fails to
    // open still returns false. When token_key is null, only the verifier is checked.
    if (!record.set || record.verifier.size() != 32 || !ParametersValid(record)) return false;
    std::uint8_t verifier[32];
    SecureBuffer kek;
    DeriveFromPin(pin, record, verifier, kek);
    if (CRYPTO_memcmp(verifier, record.verifier.data(), 32) != 0) return false;
    if (!token_key) return true;
    return Open(kek, record.wrapped_token_key, associated, *token_key);
}

// PBKDF2 records, and scrypt records with any other parameters, count as not current; this is what
// makes AttemptPin re-hash them after a correct PIN.
bool PinRecordIsCurrent(const PinRecord& record) {
    return record.kdf == PinKdf::kScrypt && record.iterations == kScryptCost &&
           record.block_size == kScryptBlockSize && record.parallelism == kScryptParallelism;
}

}  // namespace tarnel::softtoken
