// The main window as the host of renaming, deletion and initialization.
#include "app/token_admin_wiring.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <memory>

#include "admin/init_token_dlg.h"
#include "admin/login_dlg.h"
#include "admin/rename_token_dlg.h"
#include "admin/token_admin_operations.h"
#include "app/token_manager_dlg.h"
#include "app/window_operation_host.h"
#include "browser/token_tree.h"
#include "token/slot_monitor.h"

namespace tarnel {

namespace {

// Adapts the manager window to TokenAdminHost for the rename, delete and initialize operations.
// Each member either forwards to the window or runs one modal dialog and turns its result into
// kIdOk, kIdCancel or -1.
class WindowAdminHost : public WindowOperationHost<TokenAdminHost> {
public:
    using WindowOperationHost::WindowOperationHost;

    PolicySettings& policy() override { return window_.policy(); }
    TokenTree& tree() override { return *window_.tree(); }
    QStandardItem* SelectedItem() override { return window_.SelectedItem(); }
    void RefreshDetails() override { window_.ShowSelectedItemDetails(); }
    void SetBusy(bool busy) override { window_.set_busy(busy); }
    // Each round handles queued non-input events for at most 20 ms and then sleeps 10 ms, until
    // the elapsed time reaches the requested pause.
    void Pause(std::chrono::milliseconds time) override {
        // The windows stay painted; input waits until the pause is over.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < time.count()) {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
            QThread::msleep(10);
        }
    }
    // Slots are enumerated again and the tree rebuilt before the new slot is looked up, since its
    // item may not exist in the old tree. If no item is found, the selection stays as the rebuild
    // left it.
    void FollowSlotChange(CK_SLOT_ID new_slot) override {
        (void)window_.monitor()->Enumerate();
        window_.RefreshTree(kRefreshRebuild, 0);
        if (QStandardItem* item = window_.tree()->FindTokenItem(new_slot)) {
            window_.SelectItem(item);
        }
    }
    // On accept the PIN is moved out of the dialog and kIdOk returned; reject gives kIdCancel and
    // any other exec result -1. The soft keyboard starts off and is offered as the policy says.
    int AskLoginFirst(const PinPrompt& prompt, SecureBuffer& pin, bool* soft_keyboard) override {
        CLoginDlg dialog(window_.ui(), &window_);
        dialog.title = prompt.caption;
        dialog.prompt = prompt.prompt;
        dialog.min_length = static_cast<int>(prompt.min_length);
        dialog.max_length = static_cast<int>(prompt.max_length);
        dialog.soft_keyboard_on = false;
        dialog.soft_keyboard_offered = window_.policy().softKeyboardOffered;
        const int result = dialog.exec();
        if (result == QDialog::Accepted) {
            pin = std::move(dialog.pin());
            // soft_keyboard may be null, and the choice is then dropped.
            if (soft_keyboard) *soft_keyboard = dialog.soft_keyboard_on;
            return kIdOk;
        }
        return result == QDialog::Rejected ? kIdCancel : -1;
    }
    // name is written only on accept; on cancel it keeps what the caller put there.
    int AskTokenName(const RenameRequest& request, QString* name) override {
        CRenameTokenDlg dialog(window_.ui(), &window_);
        dialog.title = request.caption;
        dialog.prompt = request.prompt;
        dialog.name = request.name;
        dialog.max_length = request.max_length;
        const int result = dialog.exec();
        if (result == QDialog::Accepted) {
            *name = dialog.name;
            return kIdOk;
        }
        return result == QDialog::Rejected ? kIdCancel : -1;
    }
    int AskInitToken(const InitTokenRequest& request, InitTokenAnswer* answer) override {
        CInitTokenDlg dialog(window_.ui(), &window_);
        dialog.title = request.caption;
        dialog.name = request.name;
        dialog.so_attempts = request.so_attempts;
        dialog.user_attempts = request.user_attempts;
        dialog.timeout = request.timeout_minutes;
        dialog.show_timeout = request.show_timeout;
        dialog.standard_module = request.standard_module;
        dialog.user_min = request.user_min;
        dialog.user_max = request.user_max;
        dialog.so_min = request.so_min;
        dialog.so_max = request.so_max;
        const int result = dialog.exec();
        // answer is filled only on accept, so on cancel or failure it keeps its earlier contents.
        if (result != QDialog::Accepted) return result == QDialog::Rejected ? kIdCancel : -1;
        answer->name = dialog.name;
        answer->so_attempts = dialog.so_attempts;
        answer->user_attempts = dialog.user_attempts;
        answer->timeout_minutes = dialog.timeout;
        // The PINs and the global key are moved out of the dialog before it is destroyed at the
        // end of this function.
        answer->so_pin = std::move(dialog.so_pin());
        answer->user_pin = std::move(dialog.user_pin());
        answer->global_key = std::move(dialog.global_key());
        return kIdOk;
    }
};

}  // namespace

void InstallTokenAdminOperations(CTokenManagerDlg& window) {
    // One host is shared by the three handlers through shared_ptr, so it lives as long as any of
    // them stays stored in the window.
    auto host = std::make_shared<WindowAdminHost>(window);
    window.SetOperation(Operation::kRename, [host] { return RenameToken(*host); });
    window.SetOperation(Operation::kDelete, [host] { return DeleteSelection(*host); });
    window.SetOperation(Operation::kInitialize, [host] { return InitializeToken(*host); });
}

}  // namespace tarnel
