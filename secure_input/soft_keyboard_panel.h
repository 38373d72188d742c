// SoftKeyboardPanel: the soft keyboard without a window of its own. The host dialog gives it a
// rectangle, calls Paint from its own paint handler and passes its mouse clicks; a key sent by a
// click waits as pending until the host forwards it to its input button.
#pragma once

#include <QPainter>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "secure_input/soft_keyboard_model.h"

namespace tarnel {

class SoftKeyboardPanel {
public:
    explicit SoftKeyboardPanel(SoftKeyboardModel::Clock clock = SoftKeyboardModel::Clock());

    // The host widget that is repainted when a key is drawn pressed or released (may be none).
    void SetHost(QWidget* host) { host_ = host; }
    void SetRect(const QRect& rect);
    QRect rect() const { return rect_; }

    void Reset();
    void SetShuffle(bool shuffle) { model_.SetShuffle(shuffle); }
    void SetUp();

    // Draws the keyboard; does nothing while the host is hidden or there is no rectangle.
    void Paint(QPainter& painter, const QPalette& palette) const;
    // A click at a point in host coordinates; returns whether it hit a key.
    bool Click(QPoint hostPoint);
    // The key sent by the last click, if the host has not taken it yet; taking it clears it.
    std::optional<SentKey> TakePending();

    const SoftKeyboardModel& model() const { return model_; }
    int pressedKey() const { return pressedKey_; }
    // Ends the pressed look of a clicked key (a timer calls it after 50 ms).
    void Release();

private:
    void RepaintKey(int key);

    SoftKeyboardModel model_;
    QPointer<QWidget> host_;
    QRect rect_;
    std::optional<SentKey> pending_;
    int pressedKey_ = -1;
    // Lets a pending release timer notice that the panel is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnel
