// Drawing of the soft keyboard, shared by the child-widget form and the window-less panel.
#pragma once

#include <QPainter>
#include <QPalette>
#include <QRect>

#include "secure_input/soft_keyboard_model.h"

namespace tarnel {

// Draws every key of model into area (key rectangles are relative to its top-left corner), with
// pressedKey (or -1) and the latched keys drawn sunk.
void PaintSoftKeyboard(QPainter& painter, const SoftKeyboardModel& model, const QRect& area,
                       const QPalette& palette, int pressedKey);

}  // namespace tarnel
