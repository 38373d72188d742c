// PIN checks whose try is written before the PIN is examined.
#include "softtoken/pin_attempt.h"

#include "softtoken/pin_crypto.h"
#include "softtoken/token_admin.h"

namespace tarnel::softtoken {

CK_RV AttemptPin(TokenStore& store, TokenRecord& token, bool so, std::string_view pin,
                 SecureBuffer* token_key, bool& dirty) {
    PinRecord& rec = so ? token.so_pin : token.user_pin;
    if (!rec.set) return so ? CKR_PIN_INCORRECT : CKR_USER_PIN_NOT_INITIALIZED;
    const bool counted = rec.max_tries > 0;
    if (counted) {
        if (rec.tries_left == 0) {
            // A check killed on the last try left its mark; the lock is final now.
            if (token.pin_check_pending) {
                token.pin_check_pending = false;
                store.SaveToken(token);
            }
            return CKR_PIN_LOCKED;
        }
        // The try is spent on disk first; a failed write throws before the PIN is looked at.
        --rec.tries_left;
        token.pin_check_pending = true;
        store.SaveToken(token);
    }
    SecureBuffer local;
    SecureBuffer* key = token_key ? token_key : &local;
    const std::string context = PinContext(token, so);
    if (!CheckPin(rec, pin, context, key)) {
        if (counted) {
            // The try stays spent; only the outcome is added, for other applications' events.
            token.pin_check_pending = false;
            store.SaveToken(token);
        }
        return CKR_PIN_INCORRECT;
    }
    token.pin_check_pending = false;
    if (!PinRecordIsCurrent(rec)) {
        rec = MakePinRecord(pin, *key, rec.max_tries, context);
        dirty = true;
    }
    if (counted) {
        rec.tries_left = rec.max_tries;
        dirty = true;
    }
    return CKR_OK;
}

}  // namespace tarnel::softtoken
