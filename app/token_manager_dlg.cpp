// The main window: its controls, initialization, button dispatch, keyboard rules, exit
// confirmation, close request and shutdown.
#include "app/token_manager_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <algorithm>

#include "app/admin_operations.h"
#include "app/cert_operations.h"
#include "app/dialog_units.h"
#include "app/dialog_user_interface.h"
#include "app/plain_header_view.h"
#include "app/token_admin_wiring.h"
#include "browser/detail_list.h"
#include "config/language_manager.h"
#include "resources/icons.h"
#include "token/product_profile.h"
#include "token/slot_monitor.h"
#include "token/user_interface.h"
#include "widgets/about_dlg.h"

namespace tarnel {

namespace {

// One command button: its control id, its caption before translation, and its rectangle in dialog
// units as x, y, width and height.
struct ButtonSpec {
    int id;
    const char* caption;
    QRect dlu;  // resource position in dialog units
};

// Command buttons of dialog 102 with their resource captions and positions. The panel layout
// moves them; a button that does not fit the frame stays where the resource put it.
const ButtonSpec kCommandButtons[] = {
    {kIdLogin, "login", {264, 20, 90, 16}},
    {kIdImport, "Import...", {264, 48, 90, 16}},
    {kIdExport, "Export", {264, 76, 90, 16}},
    {kIdDelete, "Delete...", {264, 104, 90, 16}},
    {kIdChangeUserPin, "Change User PIN", {264, 132, 90, 16}},
    {kIdRename, "Change Token Name", {264, 160, 90, 16}},
    {kIdViewCertificate, "Certificate View", {264, 188, 90, 16}},
    {kIdUnblock, "&Unblock", {264, 36, 90, 16}},
    {kIdInitialize, "&Initialize", {264, 100, 90, 16}},
    {kIdChangeSoPin, "Chan&ge SO PIN", {264, 164, 90, 16}},
};

// The product name shown to the user: the last component of the vendor registry key path.
QString DisplayNameFromKey(const QString& key) {
    // Example: a key "A\B\C" gives "C"; a key with no backslash is used whole.
    const qsizetype slash = key.lastIndexOf(QLatin1Char('\\'));
    return slash < 0 ? key : key.mid(slash + 1);
}

void DefaultPolicy(PolicySettings& policy) {
    // A policy that cannot be loaded falls back to the defaults.
    if (!policy.Load()) policy.ApplyDefaults();
}

}  // namespace

// Starts the module load on a worker thread first, then builds the controls and installs the
// operation handlers; Initialize or the destructor joins that thread.
CTokenManagerDlg::CTokenManagerDlg(Options options, QWidget* parent)
    : QDialog(parent), options_(std::move(options)), policy_(&LanguageManager::Instance()) {
    dialog_ui_ = std::make_unique<DialogUserInterface>(this);
    dialog_ui_->SetWaitEndedHandler([this] { ReleaseHeldEvents(); });
    // A caller-supplied interface (the screenshot run's console) replaces the dialog one for
    // messages. dialog_ui_ is created anyway, since Waiting and the held slot events depend on it.
    ui_ = options_.user_interface ? options_.user_interface : dialog_ui_.get();
    // Empty handlers make RunOperation and OnLoginButton treat an operation that nobody installed
    // as result 0.
    operations_.fill(nullptr);
    // The library is loaded and initialized on a worker thread while the window builds its
    // controls (which starts the font system); Initialize waits for it. Nothing else touches
    // the module before then.
    module_loader_ = std::thread([this] {
        // module_loaded_ is read in Initialize only after the join, which orders the write before
        // the read.
        module_loaded_ =
            LoadPkcs11Module(module_, ProductProfile::Instance(), options_.module_path);
    });
    CreateControls();
    InstallAdminOperations(*this);
    InstallTokenAdminOperations(*this);
    InstallCertificateOperations(*this);
}

CTokenManagerDlg::~CTokenManagerDlg() {
    // A window that was never initialized still waits for its library before releasing it.
    if (module_loader_.joinable()) module_loader_.join();
    Shutdown();
}

UserInterface& CTokenManagerDlg::ui() {
    return *ui_;
}

// Places every control from dialog-unit rectangles, so sizes follow the dialog font; each control
// gets an id and is found later by that id.
void CTokenManagerDlg::CreateControls() {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    setWindowFlag(Qt::WindowMinimizeButtonHint, true);
    setWindowTitle(QStringLiteral("Tarnel PKI Manager"));
    setFixedSize(DialogUnitsToPixels(this, 0, 0, 370, 262).size());

    welcome_ = new QLabel(QStringLiteral("Welcome to Tarnel PKI Manager. Please login."), this);
    SetControlId(welcome_, kIdWelcome);
    welcome_->setGeometry(DialogUnitsToPixels(this, 7, 4, 240, 12));

    tree_view_ = new QTreeView(this);
    SetControlId(tree_view_, kIdTree);
    tree_view_->setHeaderHidden(true);
    tree_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_view_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_view_->setGeometry(DialogUnitsToPixels(this, 7, 18, 240, 126));
    tree_view_->installEventFilter(this);

    view_check_ = new QCheckBox(QStringLiteral("view"), this);
    SetControlId(view_check_, kIdViewCheck);
    view_check_->setGeometry(DialogUnitsToPixels(this, 7, 151, 60, 11));

    auto make_flat = [this](int id, const QString& text, const QRect& dlu) {
        auto* b = new QToolButton(this);
        SetControlId(b, id);
        b->setText(text);
        b->setAutoRaise(true);
        b->setToolButtonStyle(Qt::ToolButtonIconOnly);
        b->setGeometry(DialogUnitsToPixels(this, dlu.x(), dlu.y(), dlu.width(), dlu.height()));
        return b;
    };
    auto make_label = [this](int id, const QString& text, const QRect& dlu) {
        auto* l = new QLabel(text, this);
        SetControlId(l, id);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        l->setGeometry(DialogUnitsToPixels(this, dlu.x(), dlu.y(), dlu.width(), dlu.height()));
        return l;
    };
    // The Hide and Show switch pairs start at one position; the Show pair is moved below, and
    // Initialize shows one pair and hides the other.
    make_label(kIdHideDetailLabel, QStringLiteral("Hide detail-->"), {150, 150, 78, 12});
    make_flat(kIdHideDetail, QStringLiteral("tt"), {231, 148, 16, 14});
    make_label(kIdShowDetailLabel, QStringLiteral("Show detail-->"), {150, 150, 78, 12});
    make_flat(kIdShowDetail, QStringLiteral("ee"), {231, 148, 16, 14});

    list_view_ = new QTableView(this);
    list_view_->setHorizontalHeader(new PlainHeaderView(Qt::Horizontal, list_view_));
    SetControlId(list_view_, kIdList);
    list_view_->setShowGrid(true);
    list_view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_view_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_view_->verticalHeader()->hide();
    list_view_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    list_view_->setWordWrap(false);
    list_view_->setGeometry(DialogUnitsToPixels(this, 7, 166, 240, 90));
    list_view_->installEventFilter(this);

    // The "Show detail" switch appears only while the list is hidden, in place of the list's
    // bottom edge, so that the tree stretched over the list's place ends above it.
    const int show_dy =
        list_view_->geometry().bottom() - control(kIdShowDetail)->geometry().bottom();
    // Example: if the list's bottom is at pixel 500 and the Show switch's bottom at 330, both Show
    // controls move down 170 pixels.
    for (int id : {kIdShowDetail, kIdShowDetailLabel})
        control(id)->move(control(id)->pos() + QPoint(0, show_dy));

    // The tree ends five pixels above the detail-list switch, as ShowDetail leaves it.
    QRect tree = tree_view_->geometry();
    // bottom() is the last pixel row inside the rectangle, so top() - 6 leaves five free rows
    // between the tree and the switch.
    tree.setBottom(control(kIdHideDetail)->geometry().top() - 6);
    tree_view_->setGeometry(tree);

    frame_ = new QGroupBox(this);
    SetControlId(frame_, kIdButtonFrame);
    frame_->setGeometry(DialogUnitsToPixels(this, 255, 4, 108, 230));
    // lower() keeps the frame behind the command buttons that are placed over it.
    frame_->lower();

    for (const ButtonSpec& spec : kCommandButtons) {
        auto* b = new QPushButton(QString::fromLatin1(spec.caption), this);
        SetControlId(b, spec.id);
        b->setGeometry(DialogUnitsToPixels(this, spec.dlu.x(), spec.dlu.y(), spec.dlu.width(),
                                           spec.dlu.height()));
    }
    // The panel toggle gets its icon and final position in Initialize.
    make_flat(kIdPanelToggle, QString(), {257, 216, 104, 14});

    auto* exit = new QPushButton(QStringLiteral("Exit"), this);
    SetControlId(exit, kIdExit);
    exit->setGeometry(DialogUnitsToPixels(this, 283, 240, 60, 16));

    // Every button goes through one dispatcher keyed by control id.
    for (QAbstractButton* b : findChildren<QAbstractButton*>()) {
        const int id = ControlIdOf(b);
        connect(b, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
    }
    // No default button: Enter outside a button is the dialog's own OK command.
    for (QPushButton* b : findChildren<QPushButton*>()) b->setAutoDefault(false);
}

QWidget* CTokenManagerDlg::control(int id) const {
    return FindControl<QWidget>(this, id);
}

QPushButton* CTokenManagerDlg::button(int id) const {
    return FindControl<QPushButton>(this, id);
}

void CTokenManagerDlg::SetOperation(Operation op, std::function<int()> handler) {
    // The index is the Operation value, so each operation has one slot, and a later call replaces
    // the earlier handler.
    operations_[static_cast<std::size_t>(op)] = std::move(handler);
}

// Loads the policy, translates the window, waits for the module, starts the slot monitor and
// timers, builds the tree and detail list and selects the first item. Returns false only when the
// module failed to load, after telling the user.
bool CTokenManagerDlg::Initialize() {
    const ProductProfile& profile = ProductProfile::Instance();
    product_name_ = DisplayNameFromKey(profile.VendorRegistryKey());

    if (options_.load_policy) {
        // A load_policy option replaces the stored policy; otherwise the policy is loaded, or
        // defaulted when loading fails.
        options_.load_policy(policy_);
    } else {
        DefaultPolicy(policy_);
    }
    view_checked_ = policy_.displayDetailed;

    title_ =
        QStringLiteral("%1 - %2").arg(TranslateText(10000, QStringLiteral("Tarnel PKI Manager")),
                                      TranslateText(10001, QStringLiteral("Admin Version")));
    control(kIdPanelToggle)->show();

    // The window menu's About entry: Qt has no access to the window system's menu, so the entry
    // sits in the window's own context menu. The window cannot be maximized.
    const QString about = AboutMenuText();
    if (!about.isEmpty()) {
        auto* action = new QAction(about, this);
        connect(action, &QAction::triggered, this, [this] { ShowAboutBox(this); });
        addAction(action);
        setContextMenuPolicy(Qt::ActionsContextMenu);
    }
    setWindowIcon(ResourceIcon(kIconApplication));

    TranslateDialog(this, kResourceId);
    // The root's text "Token List" (30028) is translated by the tree itself.
    const QString field = TranslateText(30004, QStringLiteral("Field"));
    const QString value = TranslateText(30005, QStringLiteral("Value"));
    const QString exit_text = TranslateText(30002, QStringLiteral("Exit"));
    failure_text_ = TranslateText(
        33025, QStringLiteral("Please install %s correctly before using the manager"));
    // Every %s in the text is replaced by the product name, not only the first.
    failure_text_.replace(QStringLiteral("%s"), product_name_);

    detail_hidden_ = false;
    busy_ = false;

    // The first call takes what the constructor's worker loaded; a later one loads again.
    bool loaded;
    // join blocks until the worker finishes, so the controls were built while the module loaded.
    if (module_loader_.joinable()) {
        module_loader_.join();
        loaded = module_loaded_;
    } else {
        loaded = LoadPkcs11Module(module_, profile, options_.module_path);
    }
    if (!loaded) {
        // The loader's reason goes on a second line, so a missing or broken library can be told
        // apart from a library that loads but refuses to initialize.
        QString text = failure_text_;
        const QString reason = module_.FailureText();
        if (!reason.isEmpty()) text += QStringLiteral("\r\n") + reason;
        ui_->ShowMessage(text, title_, kStyleError);
        return false;
    }

    sink_ = std::make_unique<PostingSlotEventSink>(this);
    monitor_ = std::make_unique<SlotMonitor>(module_, sink_.get());
    (void)monitor_->Enumerate();
    (void)monitor_->Start();
    idle_timer_ = new QTimer(this);
    connect(idle_timer_, &QTimer::timeout, this, &CTokenManagerDlg::OnIdleTimer);
    idle_timer_->start(kIdleTimerMs);
    coalesce_timer_ = new QTimer(this);
    connect(coalesce_timer_, &QTimer::timeout, this, &CTokenManagerDlg::OnCoalesceTimer);
    coalesce_timer_->start(kCoalesceTimerMs);

    tree_ = std::make_unique<TokenTree>(module_, *monitor_, policy_, *this, *this);
    QList<QIcon> icons;
    for (int i = 0; i < kImageCount; ++i) icons.append(TreeImageIcon(i));
    tree_->SetImageList(icons);
    tree_view_->setIconSize(QSize(16, 16));
    tree_view_->setModel(tree_->model());
    connect(tree_view_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { OnTreeSelectionChanged(); });
    connect(tree_view_, &QTreeView::doubleClicked, this, [this] {
        const auto item = ReadTokenTreeItem(SelectedItem());
        // A double-click opens the certificate view only on certificate items, through the same
        // visibility check as the button.
        if (item && IsCertificateKind(item->kind)) {
            RunOperation(kIdViewCertificate, Operation::kViewCertificate, false);
        }
    });

    LayOutPanel(false);
    auto* toggle = FindControl<QToolButton>(this, kIdPanelToggle);
    toggle->setIcon(ResourceIcon(kIconArrowDown));
    const QRect frame = ButtonFrame();
    // The toggle sits at the frame's left edge, at the top plus the available height, and two
    // pixels narrower than the frame.
    toggle->setGeometry(frame.left(), frame.top() + AvailableHeight(), frame.width() - 2,
                        toggle->height());
    button(kIdLogin)->setFocus();

    detail_ = std::make_unique<DetailList>(module_, *monitor_, policy_, *tree_, *this);
    detail_->model()->setHorizontalHeaderLabels({field, value});
    list_view_->setModel(detail_->model());

    RefreshTree(kRefreshRebuild, 0);
    if (QStandardItem* root = tree_->root()) {
        // The root's first child is selected, or the root itself when it has no children;
        // SelectItem is skipped when that item is already selected.
        QStandardItem* first = root->rowCount() > 0 ? root->child(0) : root;
        if (SelectedItem() != first) SelectItem(first);
    }
    SetDetailColumns();
    FlushPendingSelection();

    FindControl<QToolButton>(this, kIdShowDetail)->setIcon(ResourceIcon(kIconArrowDown));
    FindControl<QToolButton>(this, kIdHideDetail)->setIcon(ResourceIcon(kIconArrowUp));
    // The detail list starts shown, so the Hide pair is visible and the Show pair hidden.
    for (int id : {kIdHideDetail, kIdHideDetailLabel, kIdList}) control(id)->show();
    for (int id : {kIdShowDetail, kIdShowDetailLabel}) control(id)->hide();

    setWindowTitle(title_);
    button(kIdExit)->setText(exit_text);
    view_check_->setChecked(view_checked_);
    UpdateButtons();
    ShowSelectedItemDetails();
    // settings_loaded_ lets Shutdown save the policy, and it is set only after a full start.
    settings_loaded_ = true;
    // initialized_ opens the gate in event(): slot events that arrive before this point are
    // dropped.
    initialized_ = true;
    return true;
}

// Example: a 400-pixel viewport bounds the Field column between 120 and 200 pixels. A widest
// caption of 90 plus margins stays at 120, and one of 250 is held to 200.
void CTokenManagerDlg::SetDetailColumns() {
    const int width = list_view_->viewport()->width();
    // Field takes three tenths, Value the rest, unless a caption needs more: then Field is as
    // wide as its widest caption (with the cell's margins), up to half the list.
    const QFontMetrics metrics(list_view_->font());
    int widest = 0;
    for (const QString& caption : DetailList::CaptionTexts())
        widest = std::max(widest, metrics.horizontalAdvance(caption));
    // The margins are twice the focus frame margin plus one, plus four more pixels.
    const int margins =
        2 * (list_view_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list_view_) +
             1) +
        4;
    list_view_->setColumnWidth(0, std::clamp(widest + margins, width * 3 / 10, width / 2));
    list_view_->horizontalHeader()->setStretchLastSection(true);
}

void CTokenManagerDlg::Shutdown() {
    // Runs at most once, since the destructor calls it as well.
    if (shut_down_) return;
    shut_down_ = true;
    if (idle_timer_) idle_timer_->stop();
    if (coalesce_timer_) coalesce_timer_->stop();
    // The views drop their models before the tree and detail list that supply those models are
    // destroyed.
    if (tree_view_) tree_view_->setModel(nullptr);
    if (list_view_) list_view_->setModel(nullptr);
    detail_.reset();
    tree_.reset();
    // The policy is saved only after a full Initialize and when the options allow it; the
    // screenshot run turns saving off.
    if (settings_loaded_ && options_.save_policy) (void)policy_.Save();
    // The monitor is stopped and the module finalized before the monitor is freed, so that its
    // thread has ended by then.
    if (monitor_) monitor_->Stop();
    // C_Finalize makes the monitor's pending wait return, so its thread ends.
    module_.Finalize();
    monitor_.reset();
    sink_.reset();
    // The module is unloaded last, after the monitor and sink that use it are gone.
    module_.Unload();
}

// ---- dispatch ----

void CTokenManagerDlg::OnCommand(int id) {
    // Command buttons map to operations; Login, the view check, the panel toggle, the detail
    // switches, Enter and Exit have their own handlers, and unknown ids do nothing.
    switch (id) {
        case kIdLogin:
            OnLoginButton();
            break;
        case kIdImport:
            RunOperation(id, Operation::kImport, true);
            break;
        case kIdExport:
            RunOperation(id, Operation::kExport, true);
            break;
        case kIdDelete:
            RunOperation(id, Operation::kDelete, true);
            break;
        case kIdChangeUserPin:
            RunOperation(id, Operation::kChangeUserPin, true);
            break;
        case kIdUnblock:
            RunOperation(id, Operation::kUnblock, true);
            break;
        case kIdChangeSoPin:
            RunOperation(id, Operation::kChangeSoPin, true);
            break;
        case kIdRename:
            RunOperation(id, Operation::kRename, true);
            break;
        case kIdViewCertificate:
            RunOperation(id, Operation::kViewCertificate, false);
            break;
        case kIdInitialize:
            RunOperation(id, Operation::kInitialize, true);
            break;
        case kIdViewCheck:
            OnViewCheck();
            break;
        case kIdPanelToggle:
            TogglePanel();
            break;
        case kIdShowDetail:
            ShowDetail();
            break;
        case kIdHideDetail:
            HideDetail();
            break;
        case kIdOkCommand:
            // Sent by keyPressEvent when Enter is pressed outside a push button.
            OnEnter();
            break;
        case kIdExit:
            // Exit goes through reject, so it asks before closing.
            reject();
            break;
        default:
            break;
    }
}

void CTokenManagerDlg::RunOperation(int id, Operation op, bool restore_focus) {
    QPushButton* b = button(id);
    // Nothing runs while the button is hidden, so an operation the current panel does not show
    // cannot be started by the Delete key or a double-click either.
    if (!b || !b->isVisible()) return;
    const auto& handler = operations_[static_cast<std::size_t>(op)];
    const int result = handler ? handler() : 0;
    // After a negative result focus stays where it is. Otherwise it returns to the button, or to
    // Login when the operation left that button disabled.
    if (result >= 0 && restore_focus) {
        QPushButton* target = b->isEnabled() ? b : button(kIdLogin);
        if (target) target->setFocus();
    }
}

void CTokenManagerDlg::OnLoginButton() {
    QPushButton* b = button(kIdLogin);
    if (!b || !b->isVisible()) return;
    QStandardItem* token = TokenTree::TokenItemOf(SelectedItem());
    const auto value = ReadTokenTreeItem(token);
    // A token item above the selection, its stored value and a running monitor are all needed;
    // otherwise the user is asked to select a token.
    if (!token || !value || !monitor_) {
        ui_->ShowMessage(TranslateText(33027, QStringLiteral("lease Select the Token to Login")),
                         title_, kStyleInformation);
        return;
    }
    // The token item's parameter is used as the slot id, and that slot is selected in the monitor
    // before its entry is read.
    const CK_SLOT_ID slot = value->parameter;
    (void)monitor_->SelectSlot(slot);
    const SlotEntry* entry = monitor_->FindEntry(slot);
    int result = 0;
    // The Login button toggles: a logged-in slot is logged out, otherwise the login operation
    // runs.
    if (entry && entry->logged_in.load()) {
        result = LogoutToken(slot, 0);
    } else {
        const auto& handler = operations_[static_cast<std::size_t>(Operation::kLogin)];
        result = handler ? handler() : 0;
    }
    if (result >= 0) b->setFocus();
}

void CTokenManagerDlg::OnViewCheck() {
    view_checked_ = view_check_->isChecked();
    ShowSelectedItemDetails();
}

bool CTokenManagerDlg::ConfirmQuit(const QString& caption) {
    // This question has no text id of its own; it is shown in English.
    return ui_->ShowMessage(QStringLiteral("Are you sure to quit?"), caption, kStyleQuestion) ==
           kIdYes;
}

void CTokenManagerDlg::OnEnter() {
    // Enter outside a button closes the window as Accepted, while Exit or Escape closes it as
    // Rejected.
    if (ConfirmQuit(TranslateText(10000, QStringLiteral("Tarnel PKI Manager")))) {
        done(QDialog::Accepted);
    }
}

void CTokenManagerDlg::reject() {
    // closing_ stops a second quit question while the first one is still open.
    if (closing_) return;
    closing_ = true;
    const bool quit = ConfirmQuit(title_);
    closing_ = false;
    if (quit) done(QDialog::Rejected);
}

void CTokenManagerDlg::OnCloseRequest(quint32 wparam) {
    // Only wparam 1 closes the window: owned dialogs are closed first, then the window ends with
    // result 0 without asking.
    if (wparam != 1) return;
    CloseOwnedDialogs();
    done(0);
}

bool CTokenManagerDlg::Waiting() const {
    return dialog_ui_ && dialog_ui_->waiting();
}

void CTokenManagerDlg::ReleaseHeldEvents() {
    // Held events are posted again, not handled here, so they come back through event() in their
    // original order.
    for (const auto& [slot, code] : held_events_) {
        QCoreApplication::postEvent(this, new SlotEvent(slot, code));
    }
    held_events_.clear();
}

// ---- keyboard ----

void CTokenManagerDlg::keyPressEvent(QKeyEvent* e) {
    // Enter clicks the focused push button when it is enabled, and a disabled one swallows the
    // key; elsewhere Enter is the OK command, the quit question.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        if (auto* b = qobject_cast<QPushButton*>(focusWidget())) {
            if (b->isEnabled()) b->click();
        } else {
            OnCommand(kIdOkCommand);
        }
        e->accept();
        return;
    }
    // F1 is consumed so that the dialog does nothing for it.
    if (e->key() == Qt::Key_F1) {  // no help
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

bool CTokenManagerDlg::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
        // In the tree, Enter expands the selected item and Delete runs deletion only when the
        // Delete button is visible and enabled; both keys are consumed either way.
        if (watched == tree_view_) {
            if (enter) {
                if (QStandardItem* item = SelectedItem()) ExpandItem(item);
                return true;
            }
            if (key == Qt::Key_Delete) {
                QPushButton* del = button(kIdDelete);
                if (del && del->isVisible() && del->isEnabled()) {
                    RunOperation(kIdDelete, Operation::kDelete, true);
                }
                return true;
            }
        } else if (watched == list_view_ && enter) {
            // Enter in the detail list is consumed, so it never reaches the dialog's quit
            // question.
            return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

bool CTokenManagerDlg::event(QEvent* e) {
    if (e->type() == SlotEvent::EventType()) {
        const auto* se = static_cast<SlotEvent*>(e);
        // Slot events before Initialize finishes or after Shutdown are dropped but still reported
        // as handled.
        if (!initialized_ || shut_down_) return true;
        if (Waiting()) {
            // During a wait, events are queued here and posted again by ReleaseHeldEvents when the
            // wait ends.
            held_events_.emplace_back(se->slot(), se->code());
        } else {
            OnSlotEvent(se->slot(), se->code());
        }
        return true;
    }
    return QDialog::event(e);
}

}  // namespace tarnel
