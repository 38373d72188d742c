// How many PIN tries a token has left. Modules with the vendor extension table report the
// counters themselves; for others the standard token flags tell "last try" and "locked", and a
// login answered with CKR_PIN_LOCKED means locked. Anything else is unknown: no number is shown
// then rather than a wrong one.
#pragma once

#include <p11-kit/pkcs11.h>

namespace tarnel {

class Pkcs11Module;

struct TriesLeft {
    enum class State {
        kKnown,       // count holds the number
        kUnknown,     // the token does not tell
        kUnreadable,  // the vendor counters could not be read
    };
    State state = State::kUnknown;
    int count = 0;

    bool known() const { return state == State::kKnown; }
};

// Tries left of the SO PIN (so) or the user PIN. login_result is the answer of the login that
// just failed (CKR_OK when asking before any login).
TriesLeft ReadTriesLeft(const Pkcs11Module& module, CK_SLOT_ID slot, bool so,
                        CK_RV login_result = CKR_OK);

}  // namespace tarnel
