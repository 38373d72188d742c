// Token-level changes shared by the PKCS#11 library and the control command: making a new token,
// re-initializing one, setting PINs and adding objects within the token's memory.
#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>
#include <string_view>

#include "softtoken/object_rules.h"
#include "softtoken/token_model.h"
#include "token/secure_buffer.h"

namespace tarnel::softtoken {

constexpr std::size_t kMinPinLength = 4;
constexpr std::size_t kMaxPinLength = 16;

struct InitParameters {
    std::string label;
    SecureBuffer so_pin;
    std::optional<SecureBuffer> user_pin;  // none: the user PIN stays uninitialized
    std::uint8_t so_tries = 10;
    std::uint8_t user_tries = 10;
    std::optional<std::uint8_t> third_attempts;
    std::optional<std::uint32_t> timeout_ms;
    SecureBuffer global_key;
};

bool PinLengthOk(std::size_t n);
// The label as stored: at most 32 bytes, trailing blanks removed.
std::string NormalizeLabel(std::string_view label);

// Erases every object and sets label, PINs, counters and a new token key (returned in
// token_key). Keeps the serial number, capacity, mechanisms and card version.
void InitializeToken(TokenRecord& token, const InitParameters& params, SecureBuffer& token_key);

// Sets the user or SO PIN to wrap token_key, with a full retry counter.
void SetUserPin(TokenRecord& token, std::string_view pin, const SecureBuffer& token_key,
                PinChange how);
void SetSoPin(TokenRecord& token, std::string_view pin, const SecureBuffer& token_key);
std::string PinContext(const TokenRecord& token, bool so);

// Adds an object: gives it an id, seals its secrets, and refuses with CKR_DEVICE_MEMORY when the
// token's memory would overflow. The object's id is returned in object.id.
CK_RV AddObject(TokenRecord& token, StoredObject& object, const SecretAttributes& secrets,
                const SecureBuffer* token_key);

}  // namespace tarnel::softtoken
