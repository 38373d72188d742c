// CIntButton: one round, coloured step of the PIN strength indicator ("Low", "Mid", "High").
// The owner sets its colour and language before showing it; only the circle reacts to the mouse.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>

namespace tarnel {

class CIntButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit CIntButton(QWidget* parent = nullptr);

    void SetColor(const QColor& color);
    QColor color() const { return color_; }
    // The language id selects the caption font (Japanese-capable fonts for 1041).
    void SetLanguageId(int languageId);
    int languageId() const { return languageId_; }

    // The caption font for a language: bold italic serif of 16 pixels.
    static QFont CaptionFont(int languageId);
    // The largest circle centred in a rectangle.
    static QRect CircleIn(const QRect& rect);

    QSize sizeHint() const override { return {40, 40}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QColor color_;
    int languageId_ = 0;
};

// The class-based dialogs use the same control.
using CIntButtonCtrl = CIntButton;

}  // namespace tarnel
