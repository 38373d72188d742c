// The import dialog.
#include "cert/import_cert_dlg.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/dialog_units.h"
#include "cert/import_workflow.h"
#include "config/language_manager.h"
#include "secure_input/sec_edit.h"
#include "token/user_interface.h"

namespace tarnel {

namespace {

// The container mode and key spec the user chose last, restored when a PFX is chosen.
int g_remembered_mode = -1;
// -1 means not yet set. The first OnInitDialog fills each value from that dialog's start values,
// and ForgetRemembered sets both back to -1.
int g_remembered_key_spec = -1;

// Every message id is passed with its English text, and TranslateText gives back the string that
// is shown.
QString Text(int id, const char* english) {
    return TranslateText(id, QString::fromLatin1(english));
}

}  // namespace

// The controls must exist before OnInitDialog, which fills them from state_ and checks the start
// buttons.
CImportCertDlg::CImportCertDlg(ImportDialogState& state, UserInterface& ui, QWidget* parent)
    : QDialog(parent), state_(state), ui_(ui) {
    CreateControls();
    OnInitDialog();
}

CImportCertDlg::~CImportCertDlg() = default;

void CImportCertDlg::ForgetRemembered() {
    g_remembered_mode = -1;
    g_remembered_key_spec = -1;
}

void CImportCertDlg::CreateControls() {
    setWindowTitle(QStringLiteral("Import Certificate"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* layout = new QVBoxLayout(this);

    auto* file_row = new QGridLayout;
    file_row->addWidget(new QLabel(QStringLiteral("Certificate file:"), this), 0, 0);
    path_ = new QLineEdit(this);
    SetControlId(path_, kIdPath);
    path_->setReadOnly(true);
    // The field is at least 150 horizontal dialog units wide, converted to pixels for this
    // dialog's font.
    path_->setMinimumWidth(DialogUnitsToPixels(this, 0, 0, 150, 0).width());
    file_row->addWidget(path_, 0, 1);
    browse_ = new QPushButton(QStringLiteral("Browse"), this);
    SetControlId(browse_, kIdBrowse);
    file_row->addWidget(browse_, 0, 2);
    file_row->addWidget(new QLabel(QStringLiteral("Password:"), this), 1, 0);
    password_ = new CSecEditCtrl(this);
    // The secure edit gets its control id through the property directly rather than through
    // SetControlId.
    password_->setProperty(kControlIdProperty, kIdPassword);
    file_row->addWidget(password_, 1, 1);
    layout->addLayout(file_row);

    auto* choice = new QGroupBox(QStringLiteral("Certificates to import"), this);
    auto* choice_layout = new QHBoxLayout(choice);
    all_ = new QRadioButton(QStringLiteral("All certificate(s)"), choice);
    SetControlId(all_, kIdAllCertificates);
    user_only_ = new QRadioButton(QStringLiteral("Only user certificate(s)"), choice);
    SetControlId(user_only_, kIdUserCertificates);
    choice_layout->addWidget(all_);
    choice_layout->addWidget(user_only_);
    layout->addWidget(choice);

    auto* container = new QGroupBox(QStringLiteral("Container"), this);
    auto* container_layout = new QGridLayout(container);
    new_ = new QRadioButton(QStringLiteral("New Container"), container);
    SetControlId(new_, kIdNewContainer);
    name_ = new QLineEdit(container);
    SetControlId(name_, kIdContainerName);
    existing_ = new QRadioButton(QStringLiteral("Existing container"), container);
    SetControlId(existing_, kIdExistingContainer);
    list_ = new QComboBox(container);
    SetControlId(list_, kIdContainerList);
    list_->setMinimumContentsLength(24);
    container_layout->addWidget(new_, 0, 0);
    container_layout->addWidget(name_, 0, 1);
    container_layout->addWidget(existing_, 1, 0);
    container_layout->addWidget(list_, 1, 1);
    layout->addWidget(container);

    auto* usage = new QGroupBox(QStringLiteral("Key usage"), this);
    auto* usage_layout = new QHBoxLayout(usage);
    exchange_ = new QRadioButton(QStringLiteral("key exchange"), usage);
    SetControlId(exchange_, kIdKeyExchange);
    signature_ = new QRadioButton(QStringLiteral("signature"), usage);
    SetControlId(signature_, kIdSignature);
    usage_layout->addWidget(exchange_);
    usage_layout->addWidget(signature_);
    layout->addWidget(usage);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    SetControlId(ok_, 1);
    ok_->setDefault(true);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    SetControlId(cancel_, 2);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);

    connect(browse_, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(new_, &QRadioButton::clicked, this, [this] { OnNewContainer(); });
    connect(existing_, &QRadioButton::clicked, this, [this] { OnExistingContainer(); });
    // activated fires only when the user picks an item, so the setCurrentIndex calls made in code
    // do not reach OnContainerListClosed.
    connect(list_, QOverload<int>::of(&QComboBox::activated), this,
            [this] { OnContainerListClosed(); });
    connect(exchange_, &QRadioButton::clicked, this, [this] { OnKeySpec(); });
    connect(signature_, &QRadioButton::clicked, this, [this] { OnKeySpec(); });
    // textEdited fires for user edits but not for setText, so the undo in OnContainerNameChanged
    // does not call itself again.
    connect(name_, &QLineEdit::textEdited, this, [this] { OnContainerNameChanged(); });
    connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
}

void CImportCertDlg::OnInitDialog() {
    password_->setMaxLength(kMaxPassword);
    // Length limits are set around the translation of the dialog's texts; the name limit of 36
    // matches the GUID length that NewGuidName produces.
    TranslateDialog(this, kResourceId);
    name_->setMaxLength(kMaxContainerName);
    if (!state_.caption.isEmpty()) setWindowTitle(state_.caption);

    list_->addItems(state_.containers);
    // No container starts selected. OnOK refuses existing-container mode until the user picks one.
    list_->setCurrentIndex(-1);
    existing_->setEnabled(!state_.containers.isEmpty());

    // mode 0 is a new container and 1 an existing one. The preselection below may override the
    // start value from state_.
    int mode = state_.container_mode;
    if (state_.preselect) {
        QString candidate = state_.candidate;
        if (state_.token_without_children) existing_->setEnabled(false);
        if (state_.candidate_is_container) mode = 1;
        // The reserved container name is never offered; it is treated as no candidate.
        if (candidate == QString::fromLatin1(kReservedContainerName)) candidate.clear();
        if (!candidate.isEmpty()) {
            const int index = list_->findText(candidate, Qt::MatchExactly);
            // For example, a candidate "Keys" that is in the list is selected there. A candidate
            // that is not in the list switches to a new container with "Keys" typed as its name,
            // cut to 36 characters.
            if (index >= 0) {
                list_->setCurrentIndex(index);
            } else {
                mode = 0;
                name_->setText(candidate.left(kMaxContainerName));
            }
        }
    }
    // With no containers to choose from, only a new container is possible, whatever the state or
    // the preselection asked for.
    if (state_.containers.isEmpty()) mode = 0;
    SetMode(mode);
    (state_.key_spec == 2 ? signature_ : exchange_)->setChecked(true);
    // Only the first dialog of the process seeds the remembered values. Later dialogs keep what
    // the user chose before.
    if (g_remembered_mode < 0) g_remembered_mode = mode_;
    if (g_remembered_key_spec < 0) g_remembered_key_spec = state_.key_spec == 2 ? 2 : 1;
    (state_.import_all ? all_ : user_only_)->setChecked(true);
    // last_name_ is the value OnContainerNameChanged falls back to when an edit makes the name too
    // long.
    last_name_ = name_->text();
    UpdateOk();
}

// mode_ and the two radio buttons are kept in step. The list is enabled only in existing mode
// while that button is enabled, so a token marked without children keeps the list disabled even in
// mode 1.
void CImportCertDlg::SetMode(int mode) {
    mode_ = mode;
    new_->setChecked(mode == 0);
    existing_->setChecked(mode == 1);
    list_->setEnabled(mode == 1 && existing_->isEnabled());
    name_->setEnabled(mode == 0);
}

// An auto-exclusive radio button cannot be unchecked by setChecked(false) alone. Turning
// exclusivity off for the call lets the button be cleared.
void CImportCertDlg::Uncheck(QRadioButton* radio) {
    radio->setAutoExclusive(false);
    radio->setChecked(false);
    radio->setAutoExclusive(true);
}

void CImportCertDlg::OnBrowse() {
    // A test chooser takes the place of the file dialog. An empty path means the choice was
    // cancelled, and nothing changes.
    const QString path =
        chooser_ ? chooser_()
                 : QFileDialog::getOpenFileName(
                       this, windowTitle(), QString(),
                       QStringLiteral("Certificate files(*.pfx *.p12 *.p7b *.cer *.crt)"));
    if (path.isEmpty()) return;
    // The typed password is kept only while the same file is chosen again.
    if (path != previous_path_) password_->Clear();
    previous_path_ = path;
    state_.path = path;
    state_.extension = QFileInfo(path).suffix().toLower();
    path_->setText(path);

    // Every file-dependent control is disabled first. Only the branch for the file's extension
    // enables some of them again, so an unknown extension leaves all of them disabled.
    for (QWidget* w : std::initializer_list<QWidget*>{password_, new_, existing_, name_, list_,
                                                      exchange_, signature_}) {
        w->setEnabled(false);
    }
    const QString& ext = state_.extension;
    // A plain certificate or a PKCS#7 file carries no key: the choice of certificates and the key
    // usage are cleared, and a new container is set without its button or name field being
    // enabled.
    if (ext == QStringLiteral("cer") || ext == QStringLiteral("crt") ||
        ext == QStringLiteral("p7b")) {
        for (QRadioButton* r : {all_, user_only_, exchange_, signature_}) Uncheck(r);
        all_->setEnabled(false);
        user_only_->setEnabled(false);
        mode_ = 0;
        new_->setChecked(true);
        existing_->setChecked(false);
        ok_->setFocus();
    } else if (ext == QStringLiteral("pfx") || ext == QStringLiteral("p12")) {
        // For a PFX the earlier choices come back: all or user certificates from state_, and the
        // remembered key usage. Existing mode is restored only if it was remembered and the list
        // has containers.
        all_->setEnabled(true);
        user_only_->setEnabled(true);
        (state_.import_all ? all_ : user_only_)->setChecked(true);
        password_->setEnabled(true);
        exchange_->setEnabled(true);
        signature_->setEnabled(true);
        (g_remembered_key_spec == 2 ? signature_ : exchange_)->setChecked(true);
        new_->setEnabled(true);
        existing_->setEnabled(list_->count() > 0);
        SetMode(g_remembered_mode == 1 && list_->count() > 0 ? 1 : 0);
        password_->setFocus();
    }
    UpdateOk();
}

void CImportCertDlg::OnNewContainer() {
    mode_ = 0;
    g_remembered_mode = 0;
    list_->setEnabled(false);
    // For a PKCS#7 file the name field stays disabled.
    if (state_.extension != QStringLiteral("p7b")) {
        name_->setEnabled(true);
        name_->setFocus();
    }
    UpdateOk();
}

void CImportCertDlg::OnExistingContainer() {
    mode_ = 1;
    g_remembered_mode = 1;
    list_->setEnabled(true);
    name_->setEnabled(false);
    UpdateOk();
}

void CImportCertDlg::OnContainerListClosed() {
    UpdateOk();
}

void CImportCertDlg::OnKeySpec() {
    // The key spec is stored as 2 for signature and 1 for key exchange, the same coding that
    // state_.key_spec uses.
    g_remembered_key_spec = signature_->isChecked() ? 2 : 1;
    UpdateOk();
}

void CImportCertDlg::OnContainerNameChanged() {
    // A change that would make the name too long is undone.
    if (name_->text().size() > kMaxContainerName) {
        name_->setText(last_name_);
        name_->setCursorPosition(static_cast<int>(last_name_.size()));
    }
    last_name_ = name_->text();
    UpdateOk();
}

void CImportCertDlg::UpdateOk() {
    // OK is refused only for a new container whose name contains a backslash. An empty name is
    // allowed here.
    ok_->setEnabled(!(mode_ == 0 && name_->text().contains(QLatin1Char('\\'))));
}

void CImportCertDlg::OnOK() {
    if (state_.path.isEmpty()) {
        ui_.ShowMessage(Text(33029, "Please choose a certificate file to import"), windowTitle(),
                        kStyleInformation);
        return;
    }
    if (mode_ == 0) {
        const QString typed = name_->text();
        // A typed name that equals an existing container is not created again. If the user
        // accepts, the dialog switches to that existing container; otherwise focus returns to the
        // name field.
        const int index = typed.isEmpty() ? -1 : list_->findText(typed, Qt::MatchExactly);
        if (index >= 0) {
            if (ui_.ShowMessage(Text(33080, "Same container already exists. Would you use that?"),
                                windowTitle(), kStyleQuestionForeground) != kIdYes) {
                name_->setFocus();
                return;
            }
            list_->setCurrentIndex(index);
            SetMode(1);
        } else if (typed == QString::fromLatin1(kReservedContainerName)) {
            // The reserved name is turned into an empty name.
            name_->clear();
        }
    }
    // This check also covers a switch to mode 1 made just above, although that switch always
    // selects an item.
    if (mode_ == 1 && list_->currentIndex() < 0) {
        ui_.ShowMessage(Text(33032, "Please select container"), windowTitle(), kStyleInformation);
        return;
    }
    // When neither radio button is checked, as after choosing a certificate file,
    // import_all_choice is empty, and the stored preference is left unchanged.
    if (all_->isChecked()) {
        state_.import_all_choice = true;
    } else if (user_only_->isChecked()) {
        state_.import_all_choice = false;
    } else {
        state_.import_all_choice.reset();
    }
    // The password goes from the secure edit straight into wiped memory.
    state_.password = password_->GetTextBytes();
    state_.container_mode = mode_;
    // Only the name for the chosen mode is passed on; the other one is empty.
    state_.existing_name = mode_ == 1 ? list_->currentText() : QString();
    state_.new_name = mode_ == 0 ? name_->text() : QString();
    state_.key_spec = signature_->isChecked() ? 2 : 1;
    done(kIdOk);
}

void CImportCertDlg::reject() {
    // Cancel, Esc and the close box all end the dialog with kIdCancel.
    done(kIdCancel);
}

}  // namespace tarnel
