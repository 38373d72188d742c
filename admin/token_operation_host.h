// What the token administration operations need from the program that runs them: the user
// interface, the bound module and its slot table, the caption of messages, the token the user has
// chosen, and the tree update after a change of login state. The main window and tarnel-pki
// implement it; tests implement it over the software token.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QString>
#include <chrono>

namespace tarnel {

class Pkcs11Module;
class SlotMonitor;
class UserInterface;

// The token item of the current selection.
struct SelectedToken {
    enum class State { kNone, kUnreadable, kToken };
    State state = State::kNone;
    CK_SLOT_ID slot = 0;
    QString text;  // the item's text (the token label as the tree shows it)
};

class TokenOperationHost {
public:
    virtual ~TokenOperationHost() = default;

    virtual UserInterface& ui() = 0;
    virtual Pkcs11Module& module() = 0;
    virtual SlotMonitor& monitor() = 0;
    // Caption of every message (the main window's title).
    virtual QString caption() const = 0;
    virtual SelectedToken Selection() = 0;
    // Rebuilds the token's branch of the tree (its login state changed).
    virtual void RefreshToken(CK_SLOT_ID slot) = 0;
    // How long a PIN call may take before the operation gives up waiting for the token.
    virtual std::chrono::milliseconds CallLimit() const { return std::chrono::seconds(60); }
};

// The message of an operation that needs a token when none is selected.
void TellToSelectAToken(TokenOperationHost& host);

}  // namespace tarnel
