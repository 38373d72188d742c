// A PIN check that costs a try whatever happens to the process or the disk: the lowered retry
// counter is written before the PIN is looked at, and only a later write after a right PIN gives
// the try back. Killed at any moment, or failing to write, a check never tells a wrong PIN from a
// right one without the try already counted. Shared by the library and the control command.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string_view>

#include "softtoken/token_model.h"
#include "softtoken/token_store.h"
#include "token/secure_buffer.h"

namespace tarnel::softtoken {

// Checks the user or SO PIN of token, a fresh copy read under the store lock (which the caller
// holds). Answers CKR_PIN_LOCKED, CKR_PIN_INCORRECT (the lowered counter is already written),
// CKR_USER_PIN_NOT_INITIALIZED or CKR_OK. On CKR_OK the token key is unwrapped into token_key
// (when not null), the counter is full again in token and dirty is set: the caller must write
// the token before it grants anything, since until then the try stays counted. A PIN hashed the
// old way is re-hashed then. Throws StoreError, with the PIN not examined, when the lowered
// counter cannot be written.
CK_RV AttemptPin(TokenStore& store, TokenRecord& token, bool so, std::string_view pin,
                 SecureBuffer* token_key, bool& dirty);

}  // namespace tarnel::softtoken
