// CLabelCtrl: text layout and one-pass painting of the flicker-free label.
#include "widgets/label_ctrl.h"

#include <QEvent>
#include <QPainter>

namespace tarnel {

CLabelCtrl::CLabelCtrl(QWidget* parent) : CLabelCtrl(QString(), parent) {}

CLabelCtrl::CLabelCtrl(const QString& text, QWidget* parent) : QLabel(text, parent) {
    // The whole client area is painted every time: nothing needs erasing first.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
}

void CLabelCtrl::SetAlign(Align align) {
    align_ = align;
    update();
}

void CLabelCtrl::SetCenterImage(bool centerImage) {
    centerImage_ = centerImage;
    update();
}

int CLabelCtrl::TextFlags(Align align, bool centerImage, const QString& text) {
    int flags = 0;
    switch (align) {
        case Align::Center:
            flags = Qt::AlignHCenter | Qt::TextWordWrap;
            break;
        case Align::Right:
            flags = Qt::AlignRight | Qt::TextWordWrap;
            break;
        case Align::LeftNoWrap:
            flags = Qt::AlignLeft;
            break;
        case Align::Left:
            flags = Qt::AlignLeft | Qt::TextWordWrap;
            break;
    }
    flags |= Qt::AlignTop;
    if (text.contains(u'\t')) flags |= Qt::TextExpandTabs;
    if (centerImage) {
        flags = (flags & ~Qt::AlignHorizontal_Mask) | Qt::AlignHCenter;
        // A text without a line break is one line centred both ways; with one it keeps its
        // lines and stays at the top.
        if (!text.contains(QStringLiteral("\r\n")))
            flags = (flags & ~(Qt::AlignVertical_Mask | Qt::TextWordWrap)) | Qt::AlignVCenter |
                    Qt::TextSingleLine;
    }
    return flags;
}

void CLabelCtrl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The button-face colour and window-text colour of the current palette.
    p.fillRect(rect(), palette().color(QPalette::Button));
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(font());
    p.setBackgroundMode(Qt::TransparentMode);
    const QString shown = text();
    QString lines = shown;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    p.drawText(contentsRect(), TextFlags(align_, centerImage_, shown), lines);
}

void CLabelCtrl::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange ||
        event->type() == QEvent::StyleChange)
        update();
}

}  // namespace tarnel
