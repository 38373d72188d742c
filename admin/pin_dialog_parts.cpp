// The parts the PIN dialogs share.
#include "admin/pin_dialog_parts.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>

#include "admin/tries_left_label.h"
#include "app/dialog_units.h"
#include "config/language_manager.h"
#include "secure_input/input_button.h"
#include "secure_input/soft_keyboard_dlg.h"

namespace tarnel {

namespace {
// The period, in milliseconds, of the timer that the dialogs poll with.
constexpr int kTimerMs = 200;
}  // namespace

PinDialogParts::PinDialogParts(QDialog* dialog, const QString& title) : dialog_(dialog) {
    dialog_->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    dialog_->setWindowTitle(title);
}

// The position is in dialog units and is converted to pixels for this dialog.
void PinDialogParts::Place(QWidget* control, int id, int x, int y, int width, int height) const {
    SetControlId(control, id);
    control->setGeometry(DialogUnitsToPixels(dialog_, x, y, width, height));
}

// The prompt starts at y 8 with the caller's height, and the tries line sits at tries_y. For
// example, the login dialog uses height 36 with the tries line at 46.
void PinDialogParts::AddTopLines(int prompt_id, const QString& prompt_text, int prompt_height,
                                 int tries_y) {
    prompt_label_ = new QLabel(prompt_text, dialog_);
    prompt_label_->setWordWrap(true);
    Place(prompt_label_, prompt_id, 10, 8, 196, prompt_height);
    tries_label_ = new QLabel(dialog_);
    Place(tries_label_, kIdTriesLeft, 10, tries_y, 196, 10);
}

void PinDialogParts::AddSoftKeyboardCheck(int id, const QString& text, int x, int y, int width) {
    soft_check_ = new QCheckBox(text, dialog_);
    Place(soft_check_, id, x, y, width, 10);
}

// OK gets control id 1 and Cancel id 2. The size without the keyboard, 216 dialog units wide, is
// kept in base_size_ so ShowKeyboard can grow from it and restore it.
void PinDialogParts::AddButtons(int y, int dialog_height, std::function<void()> on_timer) {
    ok_ = new QPushButton(QStringLiteral("OK"), dialog_);
    Place(ok_, 1, 100, y, 50, 14);
    ok_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog_);
    Place(cancel, 2, 156, y, 50, 14);
    base_size_ = DialogUnitsToPixels(dialog_, 0, 0, 216, dialog_height).size();
    dialog_->setFixedSize(base_size_);

    keyboard_ = new CSoftKeyboardDlg(dialog_);
    keyboard_->hide();

    // accept() is virtual: OK reaches the dialog's own length checks.
    QObject::connect(ok_, &QPushButton::clicked, dialog_, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, dialog_, &QDialog::reject);
    // The timer belongs to the dialog and is not started until Start.
    timer_ = new QTimer(dialog_);
    QObject::connect(timer_, &QTimer::timeout, dialog_, std::move(on_timer));
}

void PinDialogParts::OnSoftKeyboardToggled(std::function<void(bool)> apply, QWidget* focus_when_on,
                                           std::function<QWidget*()> focus_when_off) {
    // apply runs first, so the PIN field has switched before the keyboard is reset and focus
    // moves. focus_when_off is a function, so its widget is looked up at toggle time.
    QObject::connect(soft_check_, &QCheckBox::toggled, dialog_,
                     [this, apply = std::move(apply), focus_when_on,
                      focus_when_off = std::move(focus_when_off)](bool on) {
                         apply(on);
                         if (on) {
                             keyboard_->Reset();
                             keyboard_->SetUp();
                             focus_when_on->setFocus();
                         } else {
                             focus_when_off()->setFocus();
                         }
                     });
}

// prepared_ is set before translating, so any later call returns false at once.
bool PinDialogParts::BeginPrepare(int resource_id) {
    if (prepared_) return false;
    prepared_ = true;
    TranslateDialog(dialog_, resource_id);
    return true;
}

void PinDialogParts::ShowPrompt(const QString& prompt, int tries_left, bool soft_keyboard_offered,
                                bool& soft_keyboard_on) {
    prompt_label_->setText(prompt);
    ShowTriesLeft(tries_label_, tries_left);
    // When the policy does not offer the soft keyboard, the check box is disabled and hidden, and
    // the caller's flag is forced off.
    if (!soft_keyboard_offered) {
        soft_check_->setEnabled(false);
        soft_check_->hide();
        soft_keyboard_on = false;
    }
    // Blocking the signal stops setChecked from firing toggled and running apply. The caller
    // applies the state itself.
    const QSignalBlocker block(soft_check_);
    soft_check_->setChecked(soft_keyboard_on);
}

void PinDialogParts::Start(const QString& title) {
    if (!title.isEmpty()) dialog_->setWindowTitle(title);
    ok_->setEnabled(false);
    timer_->start(kTimerMs);
}

void PinDialogParts::Stop() {
    timer_->stop();
}

// Width is the larger of the base and keyboard widths, and height is their sum. For example, a
// 400×300 base with a 500×200 keyboard gives 500×500, with the keyboard at y 300.
void PinDialogParts::ShowKeyboard(bool on) {
    if (on) {
        const QSize kb = keyboard_->sizeHint();
        dialog_->setFixedSize(std::max(base_size_.width(), kb.width()),
                              base_size_.height() + kb.height());
        keyboard_->setGeometry(0, base_size_.height(), kb.width(), kb.height());
        keyboard_->show();
    } else {
        keyboard_->hide();
        dialog_->setFixedSize(base_size_);
    }
}

// An empty caller title falls back to the current window title.
QString PinDialogParts::MessageTitle(const QString& title) const {
    return title.isEmpty() ? dialog_->windowTitle() : title;
}

}  // namespace tarnel
