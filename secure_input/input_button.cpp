// CInputButton and CInputButtonCtrl: painting, blinking and clicks of the PIN input button.
#include "secure_input/input_button.h"

#include <QMouseEvent>
#include <QPainter>

namespace tarnel {
namespace {

// A 3-D frame one pixel wide: top and left in one colour, bottom and right in the other.
void Draw3dRect(QPainter& p, const QRect& r, const QColor& topLeft, const QColor& bottomRight) {
    // Each edge is drawn on the rectangle's own border pixels. The top-right and bottom-left
    // corner pixels are drawn twice, and the bottom/right colour is drawn last there.
    p.setPen(topLeft);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(bottomRight);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
}

}  // namespace

CInputButton::CInputButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
    // With input methods off, no composed or pre-edit text can reach the PIN button; characters
    // arrive only through InputKey.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    // The default period is 200 ms. The timer is not started here: showEvent starts it once the
    // button is visible.
    blink_.setInterval(200);
    connect(&blink_, &QTimer::timeout, this, &CInputButton::BlinkCaret);
    // Gives the model a layout for the initial size, so cell width and visible cells are valid
    // before the first resize event.
    model_.SetLayout(width(), height());
}

void CInputButton::SetInputText(const QString& text, int caretPosition) {
    model_.SetInputText(text, caretPosition);
    update();
}

void CInputButton::SetCaret(int position) {
    model_.SetCaret(position);
    update();
}

void CInputButton::ClearInput() {
    model_.ClearInput();
    update();
}

void CInputButton::InputKey(int code, bool isKey) {
    model_.InputKey(code, isKey);
    update();
}

// Stopping first means a period of 0 or less leaves the caret still. A positive period restarts
// the timer only while the button is visible; otherwise showEvent starts it later.
void CInputButton::SetBlinkInterval(int milliseconds) {
    blink_.stop();
    if (milliseconds > 0) {
        blink_.setInterval(milliseconds);
        if (isVisible()) blink_.start();
    }
}

void CInputButton::BlinkCaret() {
    model_.SetCaretShown(!model_.caretShown());
    update();
}

void CInputButton::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    model_.SetLayout(width(), height());
}

void CInputButton::showEvent(QShowEvent* event) {
    QAbstractButton::showEvent(event);
    // Guards against an interval of 0, which would make the timer fire on every pass of the event
    // loop.
    if (blink_.interval() > 0) blink_.start();
}

void CInputButton::hideEvent(QHideEvent* event) {
    blink_.stop();
    QAbstractButton::hideEvent(event);
}

void CInputButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = rect();
    // Sunken frame, then a white interior.
    Draw3dRect(p, r, QColor(0x96, 0x96, 0x96), Qt::white);
    Draw3dRect(p, r.adjusted(1, 1, -1, -1), QColor(0x96, 0x96, 0x96), QColor(0xDC, 0xDC, 0xDC));
    p.fillRect(r.adjusted(2, 2, -2, -2), Qt::white);

    const QRect interior = r.adjusted(3, 3, -3, -3);
    const int dot = model_.dotSize();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    // Example: at height 24 the interior is 18 pixels high and a dot is 10, so dotTop is 4.
    const int dotTop = (interior.height() - dot) / 2;
    // Only visibleDots() dots are drawn, one per cell. At 160x24 the cell width is 12 and (160 -
    // 4) / 12 = 13 cells, so a 20-character PIN shows 13 dots.
    for (int i = 0; i < model_.visibleDots(); ++i)
        p.drawEllipse(QRect(interior.left() + i * model_.cellWidth(), dotTop, dot, dot));
    p.setRenderHint(QPainter::Antialiasing, false);

    // Column 0 puts the caret on the origin. Column c puts it at origin + c * cellWidth + 1; for
    // example, column 2 with 12-pixel cells gives x = 3 + 24 + 1 = 28.
    const int origin = r.left() + 3;
    const int caretX =
        model_.caretColumn() == 0 ? origin : origin + model_.caretColumn() * model_.cellWidth() + 1;
    const int caretTop = r.top() + 5;
    // A hidden caret is painted white over the white interior, which erases the earlier black line
    // in the same place.
    p.setPen(model_.caretShown() ? Qt::black : Qt::white);
    p.drawLine(caretX, caretTop, caretX, caretTop + model_.fontHeight() - 1);
}

CInputButtonCtrl::CInputButtonCtrl(QWidget* parent) : CInputButton(parent) {}

void CInputButtonCtrl::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // The x position is relative to the button. ClickAt rounds it to the nearest character
        // boundary and also shows the caret.
        model_.ClickAt(static_cast<int>(event->position().x()));
        update();
    }
    // The base handler then runs, so the button still gets its normal pressed state and click.
    QAbstractButton::mousePressEvent(event);
}

void CInputButtonCtrl::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    // The caret shows at once on focus, without waiting for the next blink tick.
    model_.SetCaretShown(true);
    update();
}

}  // namespace tarnel
