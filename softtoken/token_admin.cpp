// Token-level changes shared by the PKCS#11 library and the control command.
#include "softtoken/token_admin.h"

#include <openssl/crypto.h>

#include "softtoken/pin_crypto.h"

namespace tarnel::softtoken {

// Both bounds are inclusive: with kMinPinLength 4 and kMaxPinLength 16, lengths 4 through 16 pass
// and 3 or 17 fail.
bool PinLengthOk(std::size_t n) {
    return n >= kMinPinLength && n <= kMaxPinLength;
}

std::string NormalizeLabel(std::string_view label) {
    // The cut is by bytes, so a 40-byte label keeps its first 32 bytes; TrimLabel then stops at
    // any NUL and drops trailing blanks.
    std::string s(label.substr(0, std::min(label.size(), kLabelSize)));
    return TrimLabel(s.data(), s.size());
}

// The context differs by role and by serial, so SO and user records, or records of two tokens,
// never share one.
std::string PinContext(const TokenRecord& token, bool so) {
    return std::string(so ? "tarnel so pin " : "tarnel user pin ") + token.serial;
}

void SetUserPin(TokenRecord& token, std::string_view pin, const SecureBuffer& token_key,
                PinChange how) {
    // A PIN that is set, or that has a nonzero limit, keeps its limit; an unset PIN with max_tries
    // 0 gets 10, while a set one with 0 stays unlimited.
    std::uint8_t max =
        token.user_pin.set || token.user_pin.max_tries ? token.user_pin.max_tries : 10;
    token.user_pin = MakePinRecord(pin, token_key, max, PinContext(token, false));
    // Every user PIN change advances user_pin_epoch and records who made it.
    ++token.user_pin_epoch;
    token.last_user_pin_change = how;
}

void SetSoPin(TokenRecord& token, std::string_view pin, const SecureBuffer& token_key) {
    // The SO retry limit is kept as it was.
    token.so_pin = MakePinRecord(pin, token_key, token.so_pin.max_tries, PinContext(token, true));
}

void InitializeToken(TokenRecord& token, const InitParameters& p, SecureBuffer& token_key) {
    // The new key comes first because the SO PIN, the user PIN and the global key below are all
    // wrapped or sealed under it.
    token_key = RandomSecret(kTokenKeySize);
    token.label = NormalizeLabel(p.label);
    token.initialized = true;
    token.objects.clear();
    ++token.init_epoch;
    token.so_pin = MakePinRecord(p.so_pin.view(), token_key, p.so_tries, PinContext(token, true));
    // An unset user PIN still carries the requested retry limit; a full record replaces it when a
    // user PIN is given.
    token.user_pin = PinRecord{};
    token.user_pin.max_tries = p.user_tries;
    token.user_pin.tries_left = p.user_tries;
    if (p.user_pin) {
        token.user_pin =
            MakePinRecord(p.user_pin->view(), token_key, p.user_tries, PinContext(token, false));
    }
    ++token.user_pin_epoch;
    token.last_user_pin_change = PinChange::kBySecurityOfficer;
    if (p.third_attempts) token.third_attempts = *p.third_attempts;
    if (p.timeout_ms) token.timeout_ms = *p.timeout_ms;
    // Cleared first so that an initialization without a global key leaves nothing sealed under the
    // old token key.
    token.sealed_global_key.clear();
    if (!p.global_key.empty()) {
        token.sealed_global_key = Seal(token_key, p.global_key.data(), p.global_key.size(),
                                       "tarnel global key " + token.serial);
    }
}

CK_RV AddObject(TokenRecord& token, StoredObject& object, const SecretAttributes& secrets,
                const SecureBuffer* token_key) {
    // The id is read here, but next_object_id advances only after the memory check, so a refused
    // object uses up no id.
    object.id = token.next_object_id;
    object.revision = 1;
    if (!secrets.empty()) {
        // Secrets can only be sealed with a token key of the exact size; without one the object is
        // refused as not logged in.
        if (!token_key || token_key->size() != kTokenKeySize) return CKR_USER_NOT_LOGGED_IN;
        SealSecrets(object, secrets, *token_key, token.serial);
    }
    // The check runs after sealing so the sealed bytes count, since StorageSize includes
    // sealed.size().
    if (object.StorageSize() > token.FreeMemory()) return CKR_DEVICE_MEMORY;
    ++token.next_object_id;
    token.objects.push_back(object);
    return CKR_OK;
}

}  // namespace tarnel::softtoken
