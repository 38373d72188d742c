// SoftKeyboardPanel: painting and clicks of the window-less soft keyboard.
#include "secure_input/soft_keyboard_panel.h"

#include <QTimer>

#include "secure_input/soft_keyboard_painter.h"

namespace tarnel {
namespace {
constexpr int kPressedMilliseconds = 50;
}  // namespace

SoftKeyboardPanel::SoftKeyboardPanel(SoftKeyboardModel::Clock clock) : model_(std::move(clock)) {}

void SoftKeyboardPanel::SetRect(const QRect& rect) {
    rect_ = rect;
    // Before SetUp there are no keys to lay out, and SetUp reads rect_ itself.
    if (model_.isSetUp()) model_.ComputeGeometry(rect_.size());
}

void SoftKeyboardPanel::Reset() {
    model_.Reset();
    // Dropping the pending key keeps a key from the old layout from being forwarded.
    pending_.reset();
    pressedKey_ = -1;
}

void SoftKeyboardPanel::SetUp() {
    model_.SetUp(rect_.size());
}

void SoftKeyboardPanel::Paint(QPainter& painter, const QPalette& palette) const {
    if (rect_.isEmpty() || (host_ && !host_->isVisible())) return;
    PaintSoftKeyboard(painter, model_, rect_, palette, pressedKey_);
}

bool SoftKeyboardPanel::Click(QPoint hostPoint) {
    if (!rect_.contains(hostPoint)) return false;
    // The model works in coordinates relative to the panel's corner.
    const SoftKeyboardModel::Click click = model_.ClickAt(hostPoint - rect_.topLeft());
    if (click.key < 0) return false;
    if (click.animate) {
        pressedKey_ = click.key;
        if (host_) {
            std::weak_ptr<bool> alive = alive_;
            // The host is the timer's context, so the call is dropped when the host is destroyed;
            // the weak copy of alive_ skips Release when the panel is gone first. Without a host
            // there is no timer, and the key stays pressed until Release is called.
            QTimer::singleShot(kPressedMilliseconds, host_.data(), [this, alive] {
                if (alive.lock()) Release();
            });
        }
    }
    // pending_ is replaced only when the click sends something, so a Shift click leaves an untaken
    // earlier key in place.
    if (click.sent) pending_ = click.sent;
    RepaintKey(click.key);
    return true;
}

std::optional<SentKey> SoftKeyboardPanel::TakePending() {
    std::optional<SentKey> out = pending_;
    pending_.reset();
    return out;
}

void SoftKeyboardPanel::Release() {
    if (pressedKey_ < 0) return;
    const int key = pressedKey_;
    pressedKey_ = -1;
    RepaintKey(key);
}

void SoftKeyboardPanel::RepaintKey(int key) {
    // Key rectangles are panel-relative; the host repaints in its own coordinates.
    if (host_) host_->update(model_.KeyRect(key).translated(rect_.topLeft()));
}

}  // namespace tarnel
