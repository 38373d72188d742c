// Drawing of the soft keyboard: key faces with raised or sunk frames and their labels.
#include "secure_input/soft_keyboard_painter.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>

namespace tarnel {
namespace {

// Two-tone edge: top and left lines in the first colour, bottom and right in the second. Light
// first looks raised; the swapped colours look sunk.
void Frame(QPainter& p, const QRect& r, const QColor& topLeft, const QColor& bottomRight) {
    p.setPen(topLeft);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(bottomRight);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
}

// Draws a centred label, in a smaller size of the font when it would not fit the key.
void DrawCentred(QPainter& p, const QRect& r, const QString& text) {
    const QFont original = p.font();
    QFont font = original;
    int pixels = QFontInfo(font).pixelSize();
    // Shrinks one pixel at a time until the text fits or the size reaches 6; at 6 the text is
    // drawn anyway and may be clipped.
    while (pixels > 6 && QFontMetrics(font).horizontalAdvance(text) > r.width()) {
        font.setPixelSize(--pixels);
    }
    p.setFont(font);
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, text);
    // Restoring the font lets the next key start again from the full size.
    p.setFont(original);
}

}  // namespace

void PaintSoftKeyboard(QPainter& painter, const SoftKeyboardModel& model, const QRect& area,
                       const QPalette& palette, int pressedKey) {
    // save and restore enclose the translation, clip, font and pen changes, so the caller gets its
    // painter back unchanged.
    painter.save();
    // Key rectangles are relative to the area's corner, so translating lets them be drawn as they
    // are; the clip keeps edge-reaching keys inside the area.
    painter.translate(area.topLeft());
    painter.setClipRect(QRect(QPoint(0, 0), area.size()));
    painter.setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    painter.setBackgroundMode(Qt::TransparentMode);

    const QColor face = palette.color(QPalette::Button);
    const QColor highlight = palette.color(QPalette::Light);
    const QColor shadow = palette.color(QPalette::Dark);
    const QColor text = palette.color(QPalette::ButtonText);
    const auto& keys = model.keys();
    for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
        const QRect r = model.KeyRect(i);
        // Row breaks return a default QRect, which is invalid, so they are skipped.
        if (!r.isValid()) continue;
        // A key is drawn sunk when it is the clicked key or a latched Caps or Shift.
        const bool down = i == pressedKey || model.IsLatchedDown(i);
        painter.fillRect(r, down ? highlight : face);
        const QColor& outerTop = down ? shadow : highlight;
        const QColor& outerBottom = down ? highlight : shadow;
        Frame(painter, r, outerTop, outerBottom);
        // A second frame one pixel inside gives a two-pixel border.
        Frame(painter, r.adjusted(1, 1, -1, -1), outerTop, outerBottom);

        const KeyLabel label = SoftKeyboardModel::LabelOf(keys[static_cast<std::size_t>(i)]);
        painter.setPen(text);
        // The inset keeps labels clear of the two-pixel frame.
        const QRect inner = r.adjusted(3, 1, -3, -1);
        if (!label.centred.isEmpty()) {
            DrawCentred(painter, inner, label.centred);
        } else {
            painter.drawText(inner, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                             label.topLeft);
            painter.drawText(inner, Qt::AlignRight | Qt::AlignBottom | Qt::TextSingleLine,
                             label.bottomRight);
        }
    }
    painter.restore();
}

}  // namespace tarnel
