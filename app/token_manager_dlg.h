// CTokenManagerDlg: the manager's main window. It owns the PKCS#11 binding, the slot monitor, the
// policy settings, the token tree and the detail list; lays out its command buttons by the
// policy's function mask; keeps them enabled by selection and login state; dispatches each button
// to its operation; and handles slot events, the idle time-out poll and coalesced minor events.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QDialog>
#include <QRect>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "app/deferred_event_queue.h"
#include "app/slot_event.h"
#include "browser/token_tree.h"
#include "config/policy_settings.h"
#include "token/pkcs11_module.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTableView;
class QTimer;
class QTreeView;

namespace tarnel {

class DetailList;
class DialogUserInterface;
class SlotMonitor;
class UserInterface;

// Control ids of dialog 102.
enum MainControl : int {
    kIdOkCommand = 1,
    kIdExit = 2,
    kIdTree = 1000,
    kIdList = 1001,
    kIdViewCertificate = 1005,
    kIdChangeUserPin = 1006,
    kIdDelete = 1007,
    kIdRename = 1008,
    kIdInitialize = 1011,
    kIdExport = 1012,
    kIdUnblock = 1013,
    kIdChangeSoPin = 1014,
    kIdLogin = 1015,
    kIdImport = 1037,
    kIdWelcome = 1056,
    kIdShowDetail = 1059,
    kIdHideDetailLabel = 1060,
    kIdHideDetail = 1061,
    kIdShowDetailLabel = 1062,
    kIdViewCheck = 1072,
    kIdPanelToggle = 1074,
    kIdButtonFrame = 1075,
};

// Operations the buttons start. Each returns 1 when it ran (its outcome was reported), 0 when
// nothing was done or a refusal was reported, -1 when a dialog ended with neither OK nor Cancel.
enum class Operation {
    kLogin,
    kImport,
    kExport,
    kDelete,
    kChangeUserPin,
    kUnblock,
    kChangeSoPin,
    kRename,
    kViewCertificate,
    kInitialize,
    kCount,
};

class CTokenManagerDlg : public QDialog, public TokenTreeOwner, public TokenTreeView {
    Q_OBJECT

public:
    static constexpr int kResourceId = 102;
    static constexpr int kIdleTimerMs = 500;
    static constexpr int kCoalesceTimerMs = 2000;

    struct Options {
        QString module_path;  // --module: any PKCS#11 module instead of the profile's library
        // Fills the policy; by default it is loaded from the configuration file, with the
        // built-in defaults when that fails.
        std::function<void(PolicySettings&)> load_policy;
        // Scripted user interface (tests, --list); by default the window's own dialogs.
        UserInterface* user_interface = nullptr;
        // Whether the shutdown may write the PIN-entry switches back into the configuration
        // file; read-only runs (--list, --screenshot) never write.
        bool save_policy = true;
    };

    explicit CTokenManagerDlg(Options options, QWidget* parent = nullptr);
    // Shutdown: saves the PIN-entry switches, stops the monitor, finalizes the library, destroys
    // the monitor, releases the library.
    ~CTokenManagerDlg() override;

    // Initialization. False when the PKCS#11 library could not be bound: the failure was shown
    // and the window must end.
    bool Initialize();

    // --- used by the operations ---
    UserInterface& ui();
    DialogUserInterface* dialog_ui() const { return dialog_ui_.get(); }
    Pkcs11Module& module() { return module_; }
    SlotMonitor* monitor() const { return monitor_.get(); }
    PolicySettings& policy() { return policy_; }
    TokenTree* tree() const { return tree_.get(); }
    DetailList* detail_list() const { return detail_.get(); }
    const QString& title() const { return title_; }
    const QString& product_display_name() const { return product_name_; }
    bool busy() const { return busy_; }
    void set_busy(bool busy) { busy_ = busy; }
    bool admin_panel() const { return admin_panel_; }
    bool detail_hidden() const { return detail_hidden_; }
    // The control with the given id of this window.
    QWidget* control(int id) const;

    // Installs the operation behind a button; without one the button does nothing (returns 0).
    void SetOperation(Operation op, std::function<int()> handler);

    // Logs a token out (owner tag as recorded at login, always 0 here). 1 after a logout, 0 when
    // it was not logged in or the slot is 0 ("Please select the token to use" is shown).
    int LogoutToken(CK_SLOT_ID slot, std::uint32_t owner_tag);

    // TokenTreeOwner
    void CloseOwnedDialogs() override;
    void UpdateButtons() override;
    int ShowSelectedItemDetails() override;

    // TokenTreeView over the tree control.
    QStandardItem* SelectedItem() const override;
    void SelectItem(QStandardItem* item) override;
    void ExpandItem(QStandardItem* item) override;

    // Rebuilds the tree for one event kind and runs the selection handling it caused.
    void RefreshTree(int kind, CK_SLOT_ID slot);

    // Slot events and timers.
    void OnSlotEvent(CK_SLOT_ID slot, std::uint32_t code);
    void ProcessDeferredEvents(int count);
    void OnIdleTimer();
    void OnCoalesceTimer();
    const DeferredEventQueue& event_queue() const { return queue_; }

    // Layout of the command buttons in the frame (group box 1075). `switched` is false at
    // initialization; a switched layout keeps the buttons where they are when the frame is too
    // small for a single step.
    void LayOutPanel(bool switched);
    void TogglePanel();
    void ShowDetail();
    void HideDetail();

    // The close request of another instance (wParam 1): closes this manager's dialogs, then the
    // window. Other values are ignored.
    void OnCloseRequest(quint32 wparam);

signals:
    // The tree was rebuilt for an event kind (RefreshKind) and slot.
    void treeRefreshed(int kind, qulonglong slot);

public slots:
    // Exit button, Esc and the close box: asks "Are you sure to quit?" first.
    void reject() override;

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void CreateControls();
    void OnTreeSelectionChanged();
    void FlushPendingSelection();
    void OnCommand(int id);
    void RunOperation(int id, Operation op, bool restore_focus);
    void OnLoginButton();
    void OnViewCheck();
    void OnEnter();
    bool ConfirmQuit(const QString& caption);
    void SetDetailColumns();
    void Shutdown();
    bool Waiting() const;
    void ReleaseHeldEvents();
    QPushButton* button(int id) const;
    void DisableMovingFocus(std::initializer_list<int> ids);
    void SetEnabled(std::initializer_list<int> ids, bool enabled);
    QRect ButtonFrame() const;
    int AvailableHeight() const;

    Options options_;
    std::unique_ptr<DialogUserInterface> dialog_ui_;
    UserInterface* ui_ = nullptr;

    QString product_name_;
    QString title_;
    QString failure_text_;
    PolicySettings policy_;
    Pkcs11Module module_;
    // Loads module_ from the constructor on; joined before the module is first used.
    std::thread module_loader_;
    bool module_loaded_ = false;
    std::unique_ptr<PostingSlotEventSink> sink_;
    std::unique_ptr<SlotMonitor> monitor_;
    std::unique_ptr<TokenTree> tree_;
    std::unique_ptr<DetailList> detail_;
    DeferredEventQueue queue_;
    std::array<std::function<int()>, static_cast<std::size_t>(Operation::kCount)> operations_;
    // Slot events that arrived while the wait window was up; a token operation is running and
    // may hold tree items, so the tree is not rebuilt under it. Posted again when it ends.
    std::vector<std::pair<CK_SLOT_ID, std::uint32_t>> held_events_;

    bool view_checked_ = false;
    bool detail_hidden_ = false;
    bool admin_panel_ = false;
    bool busy_ = false;
    bool settings_loaded_ = false;
    bool initialized_ = false;
    bool shut_down_ = false;
    bool selection_pending_ = false;
    bool closing_ = false;

    QTreeView* tree_view_ = nullptr;
    QTableView* list_view_ = nullptr;
    QGroupBox* frame_ = nullptr;
    QCheckBox* view_check_ = nullptr;
    QLabel* welcome_ = nullptr;
    QTimer* idle_timer_ = nullptr;
    QTimer* coalesce_timer_ = nullptr;
};

}  // namespace tarnel
