// SecEditAccessible: the accessibility interface of the secure edit controls.
#include "secure_input/sec_edit_accessible.h"

#include "secure_input/sec_edit.h"

namespace tarnel {
namespace {

QAccessibleInterface* CreateSecEditAccessible(const QString& className, QObject* object) {
    // Qt asks once per class of the object's hierarchy, most derived first; CSecEditCtrl is
    // answered through its base.
    if (className != QLatin1String(CSecEdit::staticMetaObject.className())) return nullptr;
    auto* edit = qobject_cast<CSecEdit*>(object);
    return edit ? new SecEditAccessible(edit) : nullptr;
}

}  // namespace

SecEditAccessible::SecEditAccessible(CSecEdit* edit)
    : QAccessibleWidget(edit, QAccessible::EditableText) {}

const CSecEdit* SecEditAccessible::edit() const {
    return static_cast<const CSecEdit*>(widget());
}

QAccessible::State SecEditAccessible::state() const {
    QAccessible::State s = QAccessibleWidget::state();
    s.editable = true;
    s.passwordEdit = true;
    s.readOnly = edit()->isReadOnly();
    s.selectableText = false;
    return s;
}

QString SecEditAccessible::text(QAccessible::Text t) const {
    if (t == QAccessible::Value) return edit()->text();
    return QAccessibleWidget::text(t);
}

void SecEditAccessible::setText(QAccessible::Text, const QString&) {}

void SecEditAccessible::InstallFactory() {
    static const bool installed = [] {
        QAccessible::installFactory(&CreateSecEditAccessible);
        return true;
    }();
    (void)installed;
}

}  // namespace tarnel
