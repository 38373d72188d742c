// CSecEdit and CSecEditCtrl: the secure edit controls for PINs and passwords. The window text only
// ever holds asterisks; the real characters are kept sealed (see SealedText) and are decrypted
// only while a keystroke is applied or when the owner asks for them. Keys reach the control only
// through its own key events; paste, undo, drag and drop, the context menu and input methods are
// refused.
//
// CSecEdit serves the PIN dialogs that run in thread mode; CSecEditCtrl the class-based dialogs.
// They differ where those dialogs differ: CSecEditCtrl keeps Escape from closing its dialog and
// reports a keystroke that leaves a selection behind; CSecEdit swallows Alt combinations and can
// leave its text selected after SetText.
#pragma once

#include <QLineEdit>
#include <QString>

#include "secure_input/keystroke.h"
#include "secure_input/sealed_text.h"

namespace tarnel {

class CSecEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CSecEdit(QWidget* parent = nullptr);
    ~CSecEdit() override;

    // The real text. The returned copy belongs to the caller (who should clear it when done); the
    // control keeps no plain copy of its own afterwards.
    QString GetText();
    // The real text as bytes (printable ASCII) in locked memory, for handing a PIN to the token.
    SecureBuffer GetTextBytes();
    // Number of real characters, read without decrypting them.
    int GetTextLength() const;
    // Replaces the real text; the window shows one asterisk per character. The text is cut to the
    // edit's length limit so that the window and the real text always agree. With selectAll the
    // window text is left selected (CSecEdit only).
    void SetText(const QString& text, bool selectAll = false);
    // Wipes the real text, empties the window and posts the change notification.
    void Clear();

    // The control's numeric id (dynamic property "controlId"; 0 when unset).
    int ControlId() const;

    // Inspection: whether a decrypted copy of the real text exists, and the sealed bytes.
    bool HasPlainCopy() const { return !sealed_.plain().empty(); }
    const SecureBuffer& SealedBytes() const { return sealed_.sealed(); }
    bool IsActive() const { return active_; }

signals:
    // The real text changed (posted, so it arrives after the keystroke has been handled).
    void secEditChanged(int controlId);

protected:
    enum class Variant { Attached, Control };
    CSecEdit(Variant variant, QWidget* parent);

    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Selection {
        int start = 0;
        int end = 0;
        bool operator==(const Selection&) const = default;
    };
    Selection CurrentSelection() const;
    // Lets the edit process key (which never carries a real character), then applies the same
    // change to the real text.
    void EditWith(QKeyEvent* windowKey, KeystrokeKind kind, char16_t ch);
    // Resets the window text to its own asterisks so the edit keeps no undo history.
    void DropUndoHistory();
    void DisableInputMethods();
    void PostChanged();

    Variant variant_;
    SealedText sealed_;
    bool active_ = false;
};

class CSecEditCtrl : public CSecEdit {
    Q_OBJECT
public:
    explicit CSecEditCtrl(QWidget* parent = nullptr);
};

}  // namespace tarnel
