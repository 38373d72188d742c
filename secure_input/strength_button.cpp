// CIntButton: painting, caption font and circular hit area of the strength indicator buttons.
#include "secure_input/strength_button.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>
#include <algorithm>

namespace tarnel {

namespace {
constexpr int kJapanese = 1041;
}  // namespace

CIntButton::CIntButton(QWidget* parent)
    : QAbstractButton(parent), color_(palette().color(QPalette::Button)) {
    setFont(CaptionFont(0));
}

void CIntButton::SetColor(const QColor& color) {
    color_ = color;
    update();
}

void CIntButton::SetLanguageId(int languageId) {
    languageId_ = languageId;
    setFont(CaptionFont(languageId));
    update();
}

QFont CIntButton::CaptionFont(int languageId) {
    QFont font;
    QStringList families{QStringLiteral("Times New Roman")};
    if (languageId == kJapanese) {
        // Qt has no font character sets; the nearest equivalent of asking for a Japanese one is
        // to put families that cover Japanese first: the usual names, then whatever installed
        // family declares the Japanese writing system. Times New Roman stays as the last resort.
        families =
            QStringList{QStringLiteral("MS PMincho"),        QStringLiteral("IPAPMincho"),
                        QStringLiteral("Noto Serif CJK JP"), QStringLiteral("Noto Sans CJK JP"),
                        QStringLiteral("IPAPGothic"),        QStringLiteral("VL PGothic")};
        for (const QString& family : QFontDatabase::families(QFontDatabase::Japanese)) {
            if (!families.contains(family)) families.append(family);
        }
        families.append(QStringLiteral("Times New Roman"));
    }
    font.setFamilies(families);
    font.setStyleHint(QFont::Serif);
    font.setPixelSize(16);
    font.setBold(true);
    font.setItalic(true);
    return font;
}

QRect CIntButton::CircleIn(const QRect& rect) {
    const int d = std::min(rect.width(), rect.height());
    return QRect(rect.left() + (rect.width() - d) / 2, rect.top() + (rect.height() - d) / 2, d, d);
}

bool CIntButton::hitButton(const QPoint& pos) const {
    QPainterPath circle;
    circle.addEllipse(CircleIn(rect()));
    return circle.contains(pos);
}

void CIntButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QRect r = rect();
    p.fillRect(r, palette().color(QPalette::Button));
    p.setRenderHint(QPainter::Antialiasing, true);
    if (isDown() && isEnabled()) {
        r.adjust(2, 2, -2, -2);
        p.setPen(QPen(palette().color(QPalette::Light), 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(r);
        r.adjust(2, 2, -2, -2);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(CircleIn(r));
    if (!text().isEmpty()) {
        p.setFont(font());
        p.setPen(Qt::white);
        p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    }
}

}  // namespace tarnel
