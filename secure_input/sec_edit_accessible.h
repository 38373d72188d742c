// SecEditAccessible: how a secure edit appears to assistive technology. It is a password field
// (role EditableText with the password state) whose value is one "*" per character, never the
// PIN. It offers no text, editable-text or value interface, so an accessibility client can read
// neither the characters nor change them behind the control's back.
#pragma once

#include <QAccessibleWidget>

namespace tarnel {

class CSecEdit;

class SecEditAccessible : public QAccessibleWidget {
public:
    explicit SecEditAccessible(CSecEdit* edit);

    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;
    // Refused: the text changes only through the control's own keys.
    void setText(QAccessible::Text t, const QString& text) override;

    // Registers the factory that gives every secure edit this interface (once per process).
    static void InstallFactory();

private:
    const CSecEdit* edit() const;
};

}  // namespace tarnel
