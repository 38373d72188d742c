// Dialog templates give positions in dialog units (a quarter of the average character width
// horizontally, an eighth of the character height vertically). These helpers turn them into
// pixels for a widget's font, and find controls by their numeric id.
#pragma once

#include <QFontMetrics>
#include <QRect>
#include <QVariant>
#include <QWidget>

namespace tarnel {

inline constexpr char kControlIdProperty[] = "controlId";

inline QRect DialogUnitsToPixels(const QWidget* widget, int x, int y, int w, int h) {
    const QFontMetrics fm(widget->font());
    const int bx = fm.averageCharWidth();
    const int by = fm.height();
    return QRect(x * bx / 4, y * by / 8, w * bx / 4, h * by / 8);
}

inline void SetControlId(QWidget* control, int id) {
    control->setProperty(kControlIdProperty, id);
}

inline int ControlIdOf(const QObject* control) {
    const QVariant v = control->property(kControlIdProperty);
    return v.isValid() ? v.toInt() : 0;
}

// The first descendant of `parent` with the given control id, or null.
template <typename T = QWidget>
T* FindControl(const QObject* parent, int id) {
    const auto children = parent->findChildren<T*>();
    for (T* child : children) {
        if (ControlIdOf(child) == id) return child;
    }
    return nullptr;
}

}  // namespace tarnel
