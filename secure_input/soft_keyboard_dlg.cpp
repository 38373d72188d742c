// CSoftKeyboardDlg: set-up, painting and clicks of the child-widget soft keyboard.
#include "secure_input/soft_keyboard_dlg.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "secure_input/input_button.h"
#include "secure_input/soft_keyboard_painter.h"

namespace tarnel {
namespace {
// How long a clicked key is shown pressed.
constexpr int kPressedMilliseconds = 50;
}  // namespace

CSoftKeyboardDlg::CSoftKeyboardDlg(QWidget* parent, SoftKeyboardModel::Clock clock)
    : QWidget(parent), model_(std::move(clock)) {
    // With no focus and no input methods, clicking the keyboard never takes keyboard focus from
    // the field being typed into.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setFocusPolicy(Qt::NoFocus);
    SetUp();
}

void CSoftKeyboardDlg::Reset() {
    model_.Reset();
    pressedKey_ = -1;
    update();
}

void CSoftKeyboardDlg::SetUp() {
    model_.SetUp(size());
    update();
}

void CSoftKeyboardDlg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Geometry is recomputed only once the model is set up; before that a resize only reaches the
    // base class.
    if (model_.isSetUp()) {
        model_.ComputeGeometry(size());
        update();
    }
}

void CSoftKeyboardDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    PaintSoftKeyboard(p, model_, rect(), palette(), pressedKey_);
}

void CSoftKeyboardDlg::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const SoftKeyboardModel::Click click = model_.ClickAt(event->position().toPoint());
    // A negative key means the click hit no key.
    if (click.key < 0) return;
    // An animated key is drawn pressed for kPressedMilliseconds, and Release clears it afterwards.
    if (click.animate) {
        pressedKey_ = click.key;
        QTimer::singleShot(kPressedMilliseconds, this, &CSoftKeyboardDlg::Release);
    }
    if (click.sent) {
        if (target_) target_->InputKey(click.sent->value, click.sent->isKey);
        emit keySent(click.sent->value, click.sent->isKey);
    }
    // Only the clicked key's rectangle is repainted.
    update(model_.KeyRect(click.key));
}

void CSoftKeyboardDlg::Release() {
    // After Reset, or a second Release, pressedKey_ is -1 and nothing is repainted; a second click
    // within the delay sets a new key, which the first timer then releases early.
    if (pressedKey_ < 0) return;
    const QRect r = model_.KeyRect(pressedKey_);
    pressedKey_ = -1;
    update(r);
}

}  // namespace tarnel
