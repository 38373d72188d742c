// The main window as the host of the token administration operations.
#include "app/admin_operations.h"

#include <memory>

#include "admin/change_pin_dlg.h"
#include "admin/login_dlg.h"
#include "admin/pin_operations.h"
#include "admin/token_operation_host.h"
#include "app/dialog_user_interface.h"
#include "app/token_manager_dlg.h"
#include "app/window_operation_host.h"
#include "browser/token_tree.h"
#include "config/language_manager.h"
#include "token/secure_buffer.h"

namespace tarnel {

namespace {

using MainWindowHost = WindowOperationHost<TokenOperationHost>;

// Fills the login dialog from the prompt and maps its result the way UserInterface callers expect:
// Accepted gives kIdOk, Rejected gives kIdCancel, any other result gives -1.
int AskLoginPin(CTokenManagerDlg& window, const PinPrompt& prompt, SecureBuffer& pin) {
    CLoginDlg dialog(window.ui(), &window);
    dialog.title = prompt.caption;
    dialog.prompt = prompt.prompt;
    dialog.min_length = static_cast<int>(prompt.min_length);
    dialog.max_length = static_cast<int>(prompt.max_length);
    dialog.tries_left = prompt.tries_left;
    // The soft keyboard is offered according to the policy; this path does not write the check box
    // back.
    dialog.soft_keyboard_offered = window.policy().softKeyboardOffered;
    const int result = dialog.exec();
    if (result == QDialog::Accepted) {
        // The PIN is moved into the caller's buffer before the dialog is destroyed on return.
        pin = std::move(dialog.pin());
        return kIdOk;
    }
    return result == QDialog::Rejected ? kIdCancel : -1;
}

int AskPinChange(CTokenManagerDlg& window, const PinPrompt& prompt, SecureBuffer& first,
                 SecureBuffer& next) {
    CChangePinDlg dialog(window.ui(), &window);
    dialog.title = prompt.caption;
    dialog.prompt = prompt.prompt;
    // The user PIN comes first only when changing the user PIN; unblocking and changing the SO PIN
    // start with the SO PIN, and the new PIN is the user's except when changing the SO PIN.
    dialog.first_is_so = prompt.kind != PinPrompt::Kind::kChangeUserPin;
    dialog.new_is_user = prompt.kind != PinPrompt::Kind::kChangeSoPin;
    dialog.first_min = static_cast<int>(prompt.min_length);
    dialog.first_max = static_cast<int>(prompt.max_length);
    dialog.new_min = static_cast<int>(prompt.new_min_length);
    dialog.new_max = static_cast<int>(prompt.new_max_length);
    dialog.tries_left = prompt.tries_left;
    dialog.language_id = GetLanguageCodePage();
    dialog.soft_keyboard_offered = window.policy().softKeyboardOffered;
    dialog.intensity_offered = window.policy().strengthCheckOffered;
    const int result = dialog.exec();
    if (result == QDialog::Accepted) {
        first = std::move(dialog.first_pin());
        next = std::move(dialog.new_pin());
        return kIdOk;
    }
    return result == QDialog::Rejected ? kIdCancel : -1;
}

}  // namespace

// One host wraps the window for all four buttons; each stored lambda holds a shared_ptr to it, so
// the host lives as long as any of those operations is stored.
void InstallAdminOperations(CTokenManagerDlg& window) {
    auto host = std::make_shared<MainWindowHost>(window);
    window.SetOperation(Operation::kLogin, [host] { return Login(*host); });
    window.SetOperation(Operation::kChangeUserPin,
                        [host] { return ChangePin(*host, kChangeUserPin); });
    window.SetOperation(Operation::kUnblock, [host] { return ChangePin(*host, kUnblockUserPin); });
    window.SetOperation(Operation::kChangeSoPin, [host] { return ChangePin(*host, kChangeSoPin); });
    // The PIN dialogs are installed only when the window's interface is dialog-based.
    if (DialogUserInterface* dialogs = window.dialog_ui()) {
        // Captures the window by reference, so these callbacks must not be used after the window
        // is gone.
        dialogs->SetPinDialog([&window](const PinPrompt& prompt, SecureBuffer& pin) {
            return AskLoginPin(window, prompt, pin);
        });
        dialogs->SetPinChangeDialog(
            [&window](const PinPrompt& prompt, SecureBuffer& first, SecureBuffer& next) {
                return AskPinChange(window, prompt, first, next);
            });
    }
}

}  // namespace tarnel
