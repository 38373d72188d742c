// CSoftKeyboardDlg: the soft keyboard as a child widget of a PIN dialog. Each click sends one
// character or editing key to the attached input button; the digit row is shuffled at set-up.
#pragma once

#include <QPointer>
#include <QWidget>

#include "secure_input/soft_keyboard_model.h"

namespace tarnel {

class CInputButton;

class CSoftKeyboardDlg : public QWidget {
    Q_OBJECT
public:
    explicit CSoftKeyboardDlg(QWidget* parent = nullptr,
                              SoftKeyboardModel::Clock clock = SoftKeyboardModel::Clock());

    // Drops the keys; the host then sets shuffle and calls SetUp again to reshuffle the digits.
    void Reset();
    void SetShuffle(bool shuffle) { model_.SetShuffle(shuffle); }
    void SetUp();
    // Later key presses go to target (none: clicks only animate).
    void Attach(CInputButton* target) { target_ = target; }
    CInputButton* target() const { return target_; }

    const SoftKeyboardModel& model() const { return model_; }
    int pressedKey() const { return pressedKey_; }
    // The default size: 309 x 88 dialog units at the usual 1.5 x 2 pixels per unit.
    QSize sizeHint() const override { return {464, 143}; }

signals:
    // A key was sent (also when no input button is attached).
    void keySent(int value, bool isKey);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void Release();

    SoftKeyboardModel model_;
    QPointer<CInputButton> target_;
    int pressedKey_ = -1;
};

}  // namespace tarnel
