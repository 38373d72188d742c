// What the rename, deletion and initialization operations need beyond the login host: the token
// tree (deletion acts on its items), the policy, the rename and initialization dialogs, the busy
// flag that holds slot events back, and the pauses that leave a result on screen. The main window
// and tarnel-pki implement it; tests implement it with scripts.
#pragma once

#include <QString>
#include <QThread>
#include <chrono>

#include "admin/token_operation_host.h"
#include "token/user_interface.h"
#include "token/secure_buffer.h"

class QStandardItem;

namespace tarnel {

class PolicySettings;
class TokenTree;

// What the rename dialog is opened with.
struct RenameRequest {
    QString caption;
    QString prompt;
    QString name;         // the current name
    int max_length = 32;  // UTF-8 bytes; -1 for no limit
};

// What the initialization dialog is opened with.
struct InitTokenRequest {
    QString caption;
    QString name;
    int so_attempts = 10;
    int user_attempts = 10;
    int timeout_minutes = 0;
    bool show_timeout = true;  // time-out controls shown, global key hidden (else the reverse)
    // A standard PKCS#11 module: it takes a label and two PINs only; attempt counts, time-out and
    // global key are shown disabled with a note.
    bool standard_module = false;
    int user_min = 4, user_max = 16;
    int so_min = 4, so_max = 16;
};

// What the initialization dialog gives back on OK.
struct InitTokenAnswer {
    QString name;
    int so_attempts = 10;
    int user_attempts = 10;
    int timeout_minutes = 0;
    SecureBuffer so_pin;  // ANSI code page bytes
    SecureBuffer user_pin;
    SecureBuffer global_key;  // empty when none
};

class TokenAdminHost : public TokenOperationHost {
public:
    virtual PolicySettings& policy() = 0;
    virtual TokenTree& tree() = 0;
    virtual QStandardItem* SelectedItem() = 0;
    // Refills the detail list for the current selection.
    virtual void RefreshDetails() {}
    // While set, slot events are held back (the tree must not be rebuilt under the operation).
    virtual void SetBusy(bool busy) { (void)busy; }
    // Leaves a result on screen for a while (the user interface stays painted).
    virtual void Pause(std::chrono::milliseconds time) {
        QThread::msleep(static_cast<unsigned long>(time.count()));
    }
    // The tree follows a token that a standard module moved to another slot (its slot list
    // changed): the slot table is read again and the tree rebuilt, selecting `new_slot`.
    virtual void FollowSlotChange(CK_SLOT_ID new_slot) { RefreshToken(new_slot); }

    // The login dialog of a required PIN check; soft_keyboard receives the state of its
    // soft-keyboard check box on OK. kIdOk, kIdCancel or -1.
    virtual int AskLoginFirst(const PinPrompt& prompt, SecureBuffer& pin, bool* soft_keyboard) {
        (void)soft_keyboard;
        return ui().AskPin(prompt, pin);
    }
    // The current SO PIN, which a standard module needs to initialize a token again.
    virtual int AskCurrentSoPin(const PinPrompt& prompt, SecureBuffer& pin) {
        return ui().AskPin(prompt, pin);
    }
    // The rename dialog: kIdOk with the new name, kIdCancel, or -1.
    virtual int AskTokenName(const RenameRequest& request, QString* name) = 0;
    // The initialization dialog: kIdOk with the answer (the user confirmed the erasure there),
    // kIdCancel, or -1.
    virtual int AskInitToken(const InitTokenRequest& request, InitTokenAnswer* answer) = 0;
};

}  // namespace tarnel
