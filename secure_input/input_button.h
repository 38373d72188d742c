// CInputButton and CInputButtonCtrl: the PIN input button that takes characters and editing keys
// from the soft keyboard and shows one black dot per character with a blinking caret inside a
// sunken white frame. CInputButtonCtrl also moves its caret to a clicked character boundary and
// shows the caret when it gains the focus.
#pragma once

#include <QAbstractButton>
#include <QTimer>

#include "secure_input/input_button_model.h"

namespace tarnel {

class CInputButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit CInputButton(QWidget* parent = nullptr);

    void SetMaxLength(int maxLength) { model_.SetMaxLength(maxLength); }
    void SetInputText(const QString& text, int caretPosition);
    void SetCaret(int position);
    void ClearInput();
    void InputKey(int code, bool isKey);
    // The entered text as a wiped byte buffer (see InputButtonModel::GetInputTextBytes).
    SecureBuffer GetInputTextBytes() const { return model_.GetInputTextBytes(); }

    // Blink period of the caret in milliseconds (0 stops blinking); the owning dialog chooses it.
    void SetBlinkInterval(int milliseconds);
    // Toggles the caret; driven by the blink timer or by the owner's own timer.
    void BlinkCaret();

    const InputButtonModel& model() const { return model_; }
    QSize sizeHint() const override { return {160, 24}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

    InputButtonModel model_;

private:
    QTimer blink_;
};

class CInputButtonCtrl : public CInputButton {
    Q_OBJECT
public:
    explicit CInputButtonCtrl(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
};

}  // namespace tarnel
