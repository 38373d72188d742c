// What the token store holds: the reader table (slots and the token in each) and the token
// records with their PINs, settings and objects, and how each is turned into a file payload.
#pragma once

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "softtoken/binary_codec.h"

namespace tarnel::softtoken {

constexpr std::uint32_t kMaxReaders = 100;
constexpr std::uint32_t kDefaultReaders = 2;
constexpr std::size_t kLabelSize = 32;
// The most memory a token may announce. Whatever fits in it encodes to well under the largest
// token file a reader accepts (kMaxTokenPayload), so a full token can always be read again.
constexpr std::uint64_t kMaxTokenCapacity = 1ULL << 30;

struct ReaderTable {
    std::uint32_t first_slot_id = 1;
    // One entry per reader: the serial number of the inserted token, empty when none.
    std::vector<std::string> inserted = std::vector<std::string>(kDefaultReaders);
    std::uint64_t generation = 0;  // from the file header; 0 when the file does not exist
};

Bytes EncodeReaders(const ReaderTable& t);
ReaderTable DecodeReaders(const Bytes& payload);

// How a PIN is stretched: PBKDF2-SHA256 (files of format version 1) or scrypt.
enum class PinKdf : std::uint8_t { kPbkdf2 = 0, kScrypt = 1 };

// A salted slow hash of a PIN, and the token key wrapped under a key derived from the same PIN.
struct PinRecord {
    bool set = false;
    PinKdf kdf = PinKdf::kScrypt;
    std::uint32_t iterations = 0;   // PBKDF2: iterations; scrypt: the cost N
    std::uint32_t block_size = 0;   // scrypt r
    std::uint32_t parallelism = 0;  // scrypt p
    Bytes salt;
    Bytes verifier;
    Bytes wrapped_token_key;      // nonce, ciphertext, tag (AES-256-GCM)
    std::uint8_t max_tries = 10;  // 0: unlimited
    std::uint8_t tries_left = 10;
};

// Which mechanisms a token announces and with which key sizes.
struct MechanismConfig {
    std::uint32_t rsa_min_bits = 1024;
    std::uint32_t rsa_max_bits = 4096;
    std::uint32_t ec_min_bits = 256;
    std::uint32_t ec_max_bits = 521;
    bool rsa = true;
    bool ec = true;
    bool vendor_2b = true;
    bool vendor_24 = true;
};

// An object stored on a token. Attribute values are kept as PKCS#11 encodes them (CK_BBOOL one
// byte, CK_ULONG in the machine's width). Secret key components are not among the attributes:
// they live AES-256-GCM sealed under the token key, with the list of their types beside them.
struct StoredObject {
    std::uint64_t id = 0;
    std::uint64_t revision = 0;  // bumped on every change, so other processes can tell
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
    std::vector<CK_ATTRIBUTE_TYPE> sealed_types;
    Bytes sealed;

    const Bytes* Find(CK_ATTRIBUTE_TYPE t) const {
        auto it = attributes.find(t);
        return it == attributes.end() ? nullptr : &it->second;
    }
    bool Bool(CK_ATTRIBUTE_TYPE t, bool fallback = false) const;
    CK_ULONG Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG fallback = 0) const;
    // Bytes the object takes from the token's memory.
    std::size_t StorageSize() const;
};

enum class PinChange : std::uint8_t { kNone = 0, kByUser = 1, kBySecurityOfficer = 2 };

struct TokenRecord {
    std::string serial;  // 16 characters at most; also the file name
    std::string label;   // UTF-8, at most 32 bytes, no trailing blanks
    std::string model = "Meridian Soft";
    bool initialized = true;
    bool write_protected = false;
    std::uint64_t capacity = 65536;
    std::uint32_t timeout_ms = 0;
    std::uint32_t card_version = 0x00020001;
    std::uint8_t third_attempts = 10;
    MechanismConfig mechanisms;
    PinRecord so_pin;
    PinRecord user_pin;
    std::uint64_t init_epoch = 1;  // bumped by every (re)initialization
    std::uint64_t user_pin_epoch = 0;
    PinChange last_user_pin_change = PinChange::kNone;
    // A PIN check has written its lowered counter and not yet its outcome (or was killed before
    // it could): the counters may show a lock that a right PIN is about to lift.
    bool pin_check_pending = false;
    Bytes sealed_global_key;
    std::uint64_t next_object_id = 1;
    std::vector<StoredObject> objects;
    std::uint64_t generation = 0;  // from the file header

    std::uint64_t UsedMemory() const;
    // A capacity above kMaxTokenCapacity (written by an older version) counts as that maximum.
    std::uint64_t FreeMemory() const {
        auto used = UsedMemory();
        auto cap = std::min(capacity, kMaxTokenCapacity);
        return used >= cap ? 0 : cap - used;
    }
};

// Encodes in the current format (store format version 2); decodes versions 1 and 2.
Bytes EncodeToken(const TokenRecord& t);
TokenRecord DecodeToken(const Bytes& payload, std::uint32_t version);

// Label helpers: the 32-byte blank-padded field of CK_TOKEN_INFO and its trimmed form.
std::string TrimLabel(const char* data, std::size_t size);
void PadField(CK_UTF8CHAR* out, std::size_t size, const std::string& text);

}  // namespace tarnel::softtoken
