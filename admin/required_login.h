// The PIN check that renaming and deletion run first when the policy asks for it: the login
// dialog with "Please login the token first", C_Login as the user, and the tries-left message
// after a wrong PIN.
#pragma once

#include <p11-kit/pkcs11.h>

namespace tarnel {

class TokenAdminHost;
struct SlotEntry;

enum class RequiredLoginMode {
    // The check only: a login the token did not have before is ended again at once, and a
    // session opened for the check is closed (renaming).
    kCheckOnly,
    // The login stays, on the entry's session (deletion).
    kKeepLogin,
};

// 1 when the PIN was right, 0 when the dialog was cancelled or a failure was reported, -1 when the
// dialog ended otherwise. prompt_id is the text id of "Please login the token first".
int RunRequiredLogin(TokenAdminHost& host, CK_SLOT_ID slot, SlotEntry* entry,
                     RequiredLoginMode mode, int prompt_id);

}  // namespace tarnel
