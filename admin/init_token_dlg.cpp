// The initialization dialog.
#include "admin/init_token_dlg.h"

#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "admin/token_admin_texts.h"
#include "app/dialog_units.h"
#include "token/user_interface.h"
#include "config/language_manager.h"
#include "secure_input/sec_edit.h"
#include "widgets/label_ctrl.h"

namespace tarnel {

namespace {

// Yes/No with the question icon and No as the default button.
constexpr std::uint32_t kStyleQuestionNoDefault = 0x124;
constexpr std::uint32_t kStyleExclamation = 0x30;

}  // namespace

// Builds every control at a fixed place in dialog units and wires the signals. The public fields
// are applied only later, in Prepare, so the caller sets them between construction and exec or
// show.
CInitTokenDlg::CInitTokenDlg(UserInterface& messages, QWidget* parent)
    : QDialog(parent), messages_(messages) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(QStringLiteral("Initialize"));
    // An id of 0 leaves the control without a control id. The position and size are converted from
    // dialog units to pixels for this dialog.
    auto place = [this](QWidget* w, int id, int x, int y, int width, int height) {
        if (id) SetControlId(w, id);
        w->setGeometry(DialogUnitsToPixels(this, x, y, width, height));
    };
    // Labels are moved down 2 units and given height 10 so that they line up with the 12-unit
    // edits beside them; a label asked for at y 18 sits at y 20.
    auto label = [&](const char* text, int id, int x, int y, int width) {
        auto* l = new QLabel(QString::fromLatin1(text), this);
        place(l, id, x, y + 2, width, 10);
        return l;
    };
    auto* group = new QGroupBox(QStringLiteral("Initialize Paramaters"), this);
    place(group, 0, 6, 4, 256, 162);

    label("Token name:", 0, 12, 18, 62);
    name_edit_ = new QLineEdit(this);
    place(name_edit_, kIdName, 76, 18, 178, 12);

    label("SO PIN:", 0, 12, 36, 62);
    so_pin_edit_ = new CSecEdit(this);
    place(so_pin_edit_, kIdSoPin, 76, 36, 64, 12);
    label("Confirm:", kIdSoConfirmLabel, 146, 36, 40);
    so_confirm_edit_ = new CSecEdit(this);
    place(so_confirm_edit_, kIdSoConfirm, 190, 36, 64, 12);

    label("User PIN:", 0, 12, 54, 62);
    user_pin_edit_ = new CSecEdit(this);
    place(user_pin_edit_, kIdUserPin, 76, 54, 64, 12);
    label("Confirm:", kIdUserConfirmLabel, 146, 54, 40);
    user_confirm_edit_ = new CSecEdit(this);
    place(user_confirm_edit_, kIdUserConfirm, 190, 54, 64, 12);

    label("SO PIN count:", 0, 12, 72, 62);
    so_attempts_edit_ = new QLineEdit(this);
    place(so_attempts_edit_, kIdSoAttempts, 76, 72, 30, 12);
    label("User PIN count:", 0, 140, 72, 68);
    user_attempts_edit_ = new QLineEdit(this);
    place(user_attempts_edit_, kIdUserAttempts, 212, 72, 42, 12);

    timeout_label_ = label("Timeout(in minute):", kIdTimeoutLabel, 12, 90, 80);
    timeout_edit_ = new QLineEdit(this);
    place(timeout_edit_, kIdTimeout, 96, 90, 30, 12);
    global_key_check_ = new QCheckBox(QStringLiteral("Global Key:"), this);
    place(global_key_check_, kIdGlobalKeyCheck, 12, 108, 62, 12);
    global_key_edit_ = new CSecEdit(this);
    place(global_key_edit_, kIdGlobalKey, 76, 108, 178, 12);
    // Stays read-only until the Global Key box is checked, through the toggled handler below.
    global_key_edit_->setReadOnly(true);

    hint_ = new CLabelCtrl(this);
    place(hint_, kIdHint, 12, 126, 242, 10);
    QPalette blue = hint_->palette();
    blue.setColor(QPalette::WindowText, QColor(0, 0, 0xFF));
    hint_->setPalette(blue);
    // Shown only by Prepare when standard_module is set.
    note_ = new QLabel(this);
    note_->setWordWrap(true);
    place(note_, kIdStandardNote, 12, 138, 242, 24);
    note_->hide();

    ok_ = new QPushButton(QStringLiteral("OK"), this);
    place(ok_, 1, 150, 172, 50, 14);
    ok_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    place(cancel, 2, 206, 172, 50, 14);
    // The dialog keeps one size, 268 by 192 dialog units.
    setFixedSize(DialogUnitsToPixels(this, 0, 0, 268, 192).size());

    connect(ok_, &QPushButton::clicked, this, &CInitTokenDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &CInitTokenDlg::reject);
    // The secure edits report changes by their own signal; each change re-runs the validity check
    // that enables OK.
    for (CSecEdit* e : {so_pin_edit_, so_confirm_edit_, user_pin_edit_, user_confirm_edit_}) {
        connect(e, &CSecEdit::secEditChanged, this, [this] { Update(); });
    }
    connect(name_edit_, &QLineEdit::textChanged, this, [this](const QString& t) {
        name = t;
        Update();
    });
    // Emptying the field sets so_attempts to 0, while the user-attempts and timeout handlers below
    // keep their last value. Valid also rejects any empty field, so OK stays disabled either way.
    // Text that is not a number gives 0 from toInt.
    connect(so_attempts_edit_, &QLineEdit::textChanged, this, [this](const QString& t) {
        so_attempts = t.isEmpty() ? 0 : t.toInt();
        Update();
    });
    connect(user_attempts_edit_, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (!t.isEmpty()) user_attempts = t.toInt();
        Update();
    });
    connect(timeout_edit_, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (!t.isEmpty()) timeout = t.toInt();
        Update();
    });
    connect(global_key_check_, &QCheckBox::toggled, this, [this](bool on) {
        global_key_edit_->setReadOnly(!on);
        if (on) global_key_edit_->setFocus();
    });
    // Each input passes through eventFilter so that gaining focus can show its hint.
    for (QWidget* w : std::initializer_list<QWidget*>{
             name_edit_, so_pin_edit_, so_confirm_edit_, user_pin_edit_, user_confirm_edit_,
             so_attempts_edit_, user_attempts_edit_, timeout_edit_, global_key_edit_}) {
        w->installEventFilter(this);
    }
}

// Runs once, from exec or showEvent, whichever comes first. The PIN limits are repaired before
// use: a minimum of 0 or less becomes 2, and a maximum below the minimum becomes minimum + 1, so
// min 6 with max 4 gives max 7.
void CInitTokenDlg::Prepare() {
    if (prepared_) return;
    prepared_ = true;
    TranslateDialog(this, kResourceId);
    if (user_min <= 0) user_min = 2;
    if (user_max < user_min) user_max = user_min + 1;
    if (so_min <= 0) so_min = 2;
    if (so_max < so_min) so_max = so_min + 1;
    // setText fires the textChanged handlers, which write the same numbers back into the fields
    // and re-run Update.
    so_attempts_edit_->setText(QString::number(so_attempts));
    user_attempts_edit_->setText(QString::number(user_attempts));
    timeout_edit_->setText(QString::number(timeout));
    user_pin_edit_->SetLimitText(user_max);
    user_confirm_edit_->SetLimitText(user_max);
    so_pin_edit_->SetLimitText(so_max);
    so_confirm_edit_->SetLimitText(so_max);
    // Two digits allow up to 99 and three allow up to 999. Valid narrows these to kMaxAttempts and
    // kMaxTimeout.
    so_attempts_edit_->setMaxLength(2);
    user_attempts_edit_->setMaxLength(2);
    // setMaxLength counts characters, while Valid counts UTF-8 bytes, so a name of 32 non-ASCII
    // letters fits here but keeps OK disabled.
    name_edit_->setMaxLength(kMaxNameBytes);
    timeout_edit_->setMaxLength(3);
    name_edit_->setText(name);
    if (!title.isEmpty()) setWindowTitle(title);
    // The timeout row and the global-key row are never visible together; show_timeout chooses
    // between them.
    timeout_label_->setVisible(show_timeout);
    timeout_edit_->setVisible(show_timeout);
    global_key_edit_->setVisible(!show_timeout);
    global_key_check_->setVisible(!show_timeout);
    const QString confirm = TranslateText(1048, QStringLiteral("Confirm:"));
    FindControl<QLabel>(this, kIdSoConfirmLabel)->setText(confirm);
    FindControl<QLabel>(this, kIdUserConfirmLabel)->setText(confirm);
    // The disabled fields keep their values. Valid does not read standard_module, so those values
    // must still be non-empty and within range for OK to be enabled.
    if (standard_module) {
        for (QWidget* w :
             std::initializer_list<QWidget*>{so_attempts_edit_, user_attempts_edit_, timeout_edit_,
                                             global_key_check_, global_key_edit_}) {
            w->setEnabled(false);
        }
        note_->setText(TranslateText(
            kTextStandardInitNote,
            QStringLiteral("This token's module sets only the name and the two PINs: the "
                           "attempt counts, the time-out and the global key stay as the "
                           "module has them")));
        note_->show();
    }
    Update();
    name_edit_->setFocus();
}

int CInitTokenDlg::exec() {
    Prepare();
    return QDialog::exec();
}

void CInitTokenDlg::showEvent(QShowEvent* event) {
    Prepare();
    QDialog::showEvent(event);
}

// Only the confirm lengths are compared here. accept compares the confirm contents. The name must
// be non-empty, at most kMaxNameBytes in UTF-8, and must not end with a space.
bool CInitTokenDlg::Valid() const {
    const int user = user_pin_edit_->GetTextLength();
    const int so = so_pin_edit_->GetTextLength();
    const QString text = name_edit_->text();
    return user >= user_min && user <= user_max && user == user_confirm_edit_->GetTextLength() &&
           so >= so_min && so <= so_max && so == so_confirm_edit_->GetTextLength() &&
           !text.isEmpty() && !so_attempts_edit_->text().isEmpty() &&
           !user_attempts_edit_->text().isEmpty() && !timeout_edit_->text().isEmpty() &&
           text.toUtf8().size() <= kMaxNameBytes && text.back() != QLatin1Char(' ') &&
           user_attempts >= 0 && user_attempts <= kMaxAttempts && so_attempts >= 0 &&
           so_attempts <= kMaxAttempts && timeout >= 0 && timeout <= kMaxTimeout;
}

void CInitTokenDlg::Update() {
    ok_->setEnabled(Valid());
}

// Fills the first %d and then the next one in turn, so "Pin length(%d - %d bytes)" with 4 and 16
// becomes "Pin length(4 - 16 bytes)". A control with no hint leaves the previous hint shown. The
// event is passed on and never consumed.
bool CInitTokenDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        QString hint;
        if (watched == so_pin_edit_ || watched == so_confirm_edit_ || watched == user_pin_edit_ ||
            watched == user_confirm_edit_) {
            hint = TranslateText(1108, QStringLiteral("Pin length(%d - %d bytes)"));
            hint.replace(hint.indexOf(QStringLiteral("%d")), 2, QString::number(user_min));
            hint.replace(hint.indexOf(QStringLiteral("%d")), 2, QString::number(user_max));
        } else if (watched == so_attempts_edit_ || watched == user_attempts_edit_) {
            hint = TranslateText(1110, QStringLiteral("(%d - %d)"));
            hint.replace(hint.indexOf(QStringLiteral("%d")), 2, QStringLiteral("0"));
            hint.replace(hint.indexOf(QStringLiteral("%d")), 2, QString::number(kMaxAttempts));
        } else if (watched == global_key_edit_) {
            hint = TranslateText(1125, QStringLiteral("Please input your global key"));
        } else if (watched == name_edit_) {
            hint = TranslateText(1113, QStringLiteral("Usb Token Name Do NOT end with blank"));
        } else if (watched == timeout_edit_) {
            hint = TranslateText(1111, QStringLiteral("no more than %d minutes;0 as no timeout"));
            // This hint has a single %d, so every occurrence is replaced at once.
            hint.replace(QStringLiteral("%d"), QString::number(kMaxTimeout));
        }
        if (!hint.isEmpty()) hint_->setText(hint);
    }
    return QDialog::eventFilter(watched, event);
}

// Checks run in this order: SO pair, user pair, Valid, then the erase question. Each failure
// returns without closing the dialog. The results are stored only after Yes, so No leaves the
// earlier results untouched.
void CInitTokenDlg::accept() {
    SecureBuffer so = so_pin_edit_->GetTextBytes();
    SecureBuffer so_confirm = so_confirm_edit_->GetTextBytes();
    if (!(so == so_confirm)) {
        messages_.ShowMessage(TranslateText(33083, QStringLiteral("The SO PINs are not "
                                                                  "identical. Please check.")),
                              windowTitle(), kStyleExclamation);
        // Both edits of the mismatched pair are emptied. Update then disables OK until they are
        // typed again.
        so_pin_edit_->Clear();
        so_confirm_edit_->Clear();
        so_pin_edit_->setFocus();
        Update();
        return;
    }
    SecureBuffer user = user_pin_edit_->GetTextBytes();
    SecureBuffer user_confirm = user_confirm_edit_->GetTextBytes();
    if (!(user == user_confirm)) {
        messages_.ShowMessage(TranslateText(33082, QStringLiteral("The user PINs are not "
                                                                  "identical. Please check.")),
                              windowTitle(), kStyleExclamation);
        user_pin_edit_->Clear();
        user_confirm_edit_->Clear();
        user_pin_edit_->setFocus();
        Update();
        return;
    }
    if (!Valid()) {
        messages_.ShowMessage(TranslateText(33037, QStringLiteral("Please make sure all "
                                                                  "parameters have been set")),
                              windowTitle(), kStyleExclamation);
        return;
    }
    const QString question =
        TranslateText(33061, QStringLiteral("Initialize the selected token\r\nAll data in the "
                                            "token will be cleared ,including "
                                            "contentcontainers, certificates and keys")) +
        QStringLiteral("\r\n") + TranslateText(33039, QStringLiteral("Continue?"));
    // No is the default button, so pressing Enter here does not erase the token.
    if (messages_.ShowMessage(question, windowTitle(), kStyleQuestionNoDefault) != kIdYes) return;
    user_pin_ = std::move(user);
    so_pin_ = std::move(so);
    // A global key is returned only when its box is checked and the timeout row is hidden;
    // otherwise the buffer is empty.
    global_key_ = global_key_check_->isChecked() && !show_timeout ? global_key_edit_->GetTextBytes()
                                                                  : SecureBuffer();
    // The name is read again from the edit, though the textChanged handler already keeps it
    // current.
    name = name_edit_->text();
    QDialog::accept();
}

}  // namespace tarnel
