// The main window's side of token events: slot events posted by the monitor, coalesced minor
// events, the idle time-out poll, logout, closing the manager's dialogs, and the tree view that
// the token tree drives.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QPointer>
#include <QStandardItemModel>
#include <QThread>
#include <QTimer>
#include <QTreeView>

#include "app/token_manager_dlg.h"
#include "token/user_interface.h"
#include "browser/detail_list.h"
#include "config/language_manager.h"
#include "token/slot_monitor.h"
#include "token/vendor_calls.h"

namespace tarnel {

namespace {
// Pause after each polled token: the vendor library needs it between state queries.
constexpr unsigned long kPollPauseMs = 100;
}  // namespace

// ---- tree view ----

QStandardItem* CTokenManagerDlg::SelectedItem() const {
    // Reads the selection model's current index, not the selected set, so the item with the focus
    // rectangle counts as selected; gives null before the tree is built or while nothing is
    // current.
    if (!tree_ || !tree_view_->selectionModel()) return nullptr;
    const QModelIndex index = tree_view_->selectionModel()->currentIndex();
    if (!index.isValid()) return nullptr;
    return tree_->model()->itemFromIndex(index);
}

void CTokenManagerDlg::SelectItem(QStandardItem* item) {
    if (!tree_ || !tree_view_->selectionModel()) return;
    // A null item clears both the current index and the selection, so SelectedItem then returns
    // null and UpdateButtons takes its no-token branch.
    if (!item) {
        tree_view_->selectionModel()->clearCurrentIndex();
        tree_view_->selectionModel()->clearSelection();
        return;
    }
    // ClearAndSelect makes the item current and the only selected one, which is what SelectedItem
    // and the selection handler then read.
    tree_view_->selectionModel()->setCurrentIndex(item->index(),
                                                  QItemSelectionModel::ClearAndSelect);
}

void CTokenManagerDlg::ExpandItem(QStandardItem* item) {
    if (item) tree_view_->expand(item->index());
}

// Outside a rebuild each selection change updates the buttons and the detail list at once; during
// a rebuild the changes collapse into one deferred flush.
void CTokenManagerDlg::OnTreeSelectionChanged() {
    if (!tree_) return;
    if (tree_->rebuilding()) {
        // The tree changes the model in several steps; handle the final selection once.
        if (!selection_pending_) {
            selection_pending_ = true;
            // The zero-delay timer runs after control returns to the event loop, and the pending
            // flag keeps the queue at one flush however many selection changes the rebuild emits.
            QTimer::singleShot(0, this, &CTokenManagerDlg::FlushPendingSelection);
        }
        return;
    }
    selection_pending_ = false;
    UpdateButtons();
    ShowSelectedItemDetails();
}

void CTokenManagerDlg::FlushPendingSelection() {
    // While a rebuild is still running the flag stays set, so a later call finds it; once handled,
    // a second queued call returns here without work.
    if (!selection_pending_ || !tree_ || tree_->rebuilding()) return;
    selection_pending_ = false;
    UpdateButtons();
    ShowSelectedItemDetails();
}

void CTokenManagerDlg::RefreshTree(int kind, CK_SLOT_ID slot) {
    if (!tree_) return;
    tree_->RefreshTokenTree(kind, slot);
    // Flushing right after the rebuild handles the selection before the signal goes out, so the
    // zero-delay flush queued during the rebuild later finds the flag clear.
    FlushPendingSelection();
    emit treeRefreshed(kind, slot);
}

int CTokenManagerDlg::ShowSelectedItemDetails() {
    if (!detail_) return 0;
    const DetailFillResult r = detail_->ShowSelectedItemDetails(view_checked_);
    // Only kEnable and kDisable change the View check box; any other value leaves it as it was.
    if (r.view == ViewCheckBox::kEnable) {
        view_check_->setEnabled(true);
    } else if (r.view == ViewCheckBox::kDisable) {
        view_check_->setEnabled(false);
    }
    return r.result;
}

// ---- slot events ----

void CTokenManagerDlg::OnSlotEvent(CK_SLOT_ID slot, std::uint32_t code) {
    // Events that arrive before the monitor exists, or after it is gone, are dropped.
    if (!monitor_) return;
    switch (code) {
        case kEventTokenInserted:
            RefreshTree(kRefreshInserted, slot);
            update();
            break;
        case kEventTokenRemoved:
            RefreshTree(kRefreshRemoved, slot);
            update();
            break;
        case kEventContentsChanged:
            // Contents changes are only queued; when Append returns true the whole queue is
            // handled now, otherwise the coalesce timer releases it later.
            if (queue_.Append(slot, code)) ProcessDeferredEvents(queue_.count());
            break;
        case kEventUserPinLocked:
        case kEventUserPinChanged:
        case kEventIdleTimeout: {
            // A result of 0 (not logged in, or slot 0 after its message) skips the refresh and the
            // message, so a token that was not logged in is left silent.
            if (LogoutToken(slot, 0) <= 0) break;
            RefreshTree(kRefreshSessionLost, slot);
            const QString again =
                TranslateText(33013, QStringLiteral("To continue\uFF0CPlease login again"));
            QString text;
            if (code == kEventUserPinChanged) {
                text =
                    TranslateText(33059, QStringLiteral("User PIN has been changed by another "
                                                        "application(e.g the web browser).Please "
                                                        "login again.")) +
                    QStringLiteral("\r\n") + again;
            } else if (code == kEventUserPinLocked) {
                text = TranslateText(33052, QStringLiteral("User is locked"));
            } else {
                text = TranslateText(33077, QStringLiteral("Token timed out")) +
                       QStringLiteral("\r\n") + again;
            }
            ui_->ShowMessage(text, title_, kStyleInformation);
            break;
        }
        // Reads the previous selection before SelectSlot changes it, closes the event slot's
        // session, refreshes that token, then selects the previous slot again; with no previous
        // entry the event slot stays selected.
        case kEventSessionInvalidated: {
            const SlotEntry* previous = monitor_->current();
            const CK_SLOT_ID previous_slot = previous ? previous->slot_id.load() : 0;
            (void)monitor_->SelectSlot(slot);
            if (SlotEntry* entry = monitor_->FindEntry(slot)) {
                const CK_SESSION_HANDLE session = entry->session.load();
                if (session && module_.functions) {
                    (void)module_.functions->C_Logout(session);
                    (void)module_.functions->C_CloseSession(session);
                }
                monitor_->MarkLoggedOut(entry, 0);
                monitor_->ClearSession(entry);
            }
            RefreshTree(kRefreshToken, slot);
            if (previous_slot) (void)monitor_->SelectSlot(previous_slot);
            break;
        }
        default:
            break;
    }
}

void CTokenManagerDlg::ProcessDeferredEvents(int count) {
    if (count <= 0) return;
    for (CK_SLOT_ID slot : queue_.Take(count)) RefreshTree(kRefreshToken, slot);
}

void CTokenManagerDlg::OnCoalesceTimer() {
    // A running operation (busy, or showing the wait window) holds the queue back.
    const int n = queue_.OnTimerTick(busy_ || Waiting());
    if (n > 0) ProcessDeferredEvents(n);
}

void CTokenManagerDlg::OnIdleTimer() {
    if (!monitor_ || Waiting()) return;
    const std::uint32_t count = monitor_->count();
    for (std::uint32_t i = 0; i < count; ++i) {
        SlotEntry* entry = monitor_->EntryAt(i);
        // Only tokens that are present, logged in and carry a non-zero idle time-out are queried.
        if (!entry || !entry->present.load() || !entry->logged_in.load() ||
            entry->idle_timeout.load() == 0) {
            continue;
        }
        const CK_SLOT_ID slot = entry->slot_id.load();
        std::uint32_t timed_out = 0;
        if (GetTokenState(module_, slot, &timed_out) == CKR_OK && timed_out != 0) {
            // The owned dialogs close at once for the current token, but the logout itself happens
            // later, when the posted event reaches OnSlotEvent's time-out case.
            if (monitor_->current() == entry && entry->logged_in.load()) CloseOwnedDialogs();
            QCoreApplication::postEvent(this, new SlotEvent(slot, kEventIdleTimeout));
        }
        // The pause blocks the window's thread for each queried token: three such tokens stall
        // every tick by at least 300 ms.
        QThread::msleep(kPollPauseMs);
    }
}

// ---- logout and dialogs ----

int CTokenManagerDlg::LogoutToken(CK_SLOT_ID slot, std::uint32_t owner_tag) {
    // Checked before the monitor, so slot 0 shows the message even when no monitor exists.
    if (slot == 0) {
        ui_->ShowMessage(TranslateText(33027, QStringLiteral("Please select the token to use")),
                         title_, kStyleInformation);
        return 0;
    }
    if (!monitor_) return 0;
    SlotEntry* entry = monitor_->FindEntry(slot);
    // Dialogs close only when the token is the current one and logged in, and this test runs
    // before SelectSlot changes the current entry.
    if (entry && monitor_->current() == entry && entry->logged_in.load()) CloseOwnedDialogs();
    (void)monitor_->SelectSlot(slot);
    if (!entry || !entry->logged_in.load()) return 0;
    const CK_SESSION_HANDLE session = entry->session.load();
    if (session && module_.functions) (void)module_.functions->C_Logout(session);
    // The flag is cleared even without a session: a login without a session cannot be used.
    monitor_->MarkLoggedOut(entry, owner_tag);
    // Without a session nothing changed in the token's contents, so the tree is not rebuilt; the
    // call still returns 1.
    if (session) RefreshTree(kRefreshToken, slot);
    return 1;
}

void CTokenManagerDlg::CloseOwnedDialogs() {
    const QString caption = windowTitle();
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows) {
        // A window is treated as this manager's only when it is visible, carries the same title as
        // the main window and has this window among its ancestors.
        if (w == this || !w->isVisible() || w->windowTitle() != caption) continue;
        bool owned = false;
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
            if (p == this) {
                owned = true;
                break;
            }
        }
        if (!owned) continue;
        // done(0) ends the dialog with the rejected result.
        if (auto* dialog = qobject_cast<QDialog*>(w)) dialog->done(0);
        // A window that is not a dialog (or ignores done) gets a close request as well; the
        // queued call is dropped if the window is gone by then.
        QMetaObject::invokeMethod(w, &QWidget::close, Qt::QueuedConnection);
    }
}

}  // namespace tarnel
