// The login and PIN operations behind the main window's Login, Change User PIN, Unblock and
// Change SO PIN buttons (and tarnel-pki's commands). They talk to the user only through the
// host's UserInterface and keep the token's slot entry (session, login state) up to date.
//
// Each returns 1 when it ran (its outcome was reported), 0 when nothing was done or a failure or
// refusal was reported, -1 when a PIN dialog ended with neither OK nor Cancel.
#pragma once

#include "admin/token_operation_host.h"

namespace tarnel {

// Modes of ChangePin, one per button.
enum PinChangeMode : int { kChangeUserPin = 0, kUnblockUserPin = 1, kChangeSoPin = 2 };

// Logs the user in to the selected token. mode 0 reads the user PIN's tries left after a failed
// attempt, any other mode the SO PIN's (the login itself is always the user's).
int Login(TokenOperationHost& host, int mode = 0);

// Changes the user PIN (mode 0), unblocks it with the SO PIN (mode 1) or changes the SO PIN
// (mode 2). `succeeded`, when given, tells whether the PIN was changed or reset.
int ChangePin(TokenOperationHost& host, int mode, bool* succeeded = nullptr);

}  // namespace tarnel
