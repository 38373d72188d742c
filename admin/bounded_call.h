// A token call that may block (a PIN check on a card, a module that hangs) runs on a worker
// thread while the user interface waits for it with a time limit. When the limit passes or the
// user gives up, the caller goes on with an error; the worker owns everything it uses (its own
// copies of the PINs, a reference on the module's library), so it may finish whenever it does.
#pragma once

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <functional>
#include <optional>

namespace tarnel {

class UserInterface;

// Runs call on a worker thread and waits through ui.WaitForCall. The call's result, or nothing
// when the wait was given up. `anchor` is any function of the module (keeps its library loaded
// while the worker runs).
std::optional<CK_RV> RunBoundedCall(UserInterface& ui, std::chrono::milliseconds limit,
                                    const void* anchor, std::function<CK_RV()> call);

}  // namespace tarnel
