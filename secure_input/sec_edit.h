// CSecEdit and CSecEditCtrl: the secure edit controls for PINs and passwords. The window only ever
// shows one password character per real character; the real characters are kept sealed (see
// SealedText) and are decrypted only while a keystroke is applied or when the owner asks for them.
// Keys reach the control only through its own key events; paste, undo, drag and drop, the context
// menu and input methods are refused.
//
// The control draws its field, its password characters and its caret itself instead of deriving
// from QLineEdit: QLineEdit's public slots (setText, insert, paste, undo, clear) and its
// accessibility interface would change the window text behind the sealed text's back. Every way
// to change the text goes through this class, which keeps the window text and the real text in
// step.
//
// CSecEdit serves the PIN dialogs that run in thread mode; CSecEditCtrl the class-based dialogs.
// They differ where those dialogs differ: CSecEditCtrl keeps Escape from closing its dialog;
// CSecEdit swallows Alt combinations and can leave its text selected after SetText.
#pragma once

#include <QBasicTimer>
#include <QString>
#include <QWidget>

#include "secure_input/keystroke.h"
#include "secure_input/sealed_text.h"

class QStyleOptionFrame;

namespace tarnel {

class CSecEdit : public QWidget {
    Q_OBJECT
public:
    explicit CSecEdit(QWidget* parent = nullptr);
    ~CSecEdit() override;

    // The real text as bytes (printable ASCII) in a wiped, locked buffer, for handing a PIN to
    // the token. It is the only form in which the text leaves the control; the control keeps no
    // plain copy of its own afterwards.
    SecureBuffer GetTextBytes();
    // Number of real characters, read without decrypting them.
    int GetTextLength() const;
    // Replaces the real text; the window shows one password character per character. The text is
    // cut to the length limit. With selectAll the text is left selected (CSecEdit only).
    void SetText(const QString& text, bool selectAll = false);
    // Wipes the real text, empties the window and posts the change notification.
    void Clear();

    // The length limit for typing (0: the default of 32767). A limit below the current length
    // cuts the window text and the real text alike, and posts the change notification.
    void SetLimitText(int limit);
    void setMaxLength(int limit) { SetLimitText(limit); }
    int maxLength() const { return maxLength_; }

    // A read-only field shows its text but takes no typing.
    void setReadOnly(bool readOnly);
    bool isReadOnly() const { return readOnly_; }

    // The window text: one "*" per real character (never the real characters).
    QString text() const;
    int cursorPosition() const { return cursor_; }
    void setCursorPosition(int position);
    // Selects length characters from start (a negative length selects backwards).
    void setSelection(int start, int length);
    bool hasSelectedText() const { return anchor_ != cursor_; }
    QString selectedText() const;
    int selectionStart() const;
    int selectionEnd() const;
    void selectAll();
    void deselect();

    // The control's numeric id (dynamic property "controlId"; 0 when unset).
    int ControlId() const;

    // Inspection: whether a decrypted copy of the real text exists, and the sealed bytes.
    bool HasPlainCopy() const { return !sealed_.plain().empty(); }
    const SecureBuffer& SealedBytes() const { return sealed_.sealed(); }
    bool IsActive() const { return active_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Input methods are off: answers false to Qt::ImEnabled, which is what the platform input
    // context asks, and nothing to every query that would tell an input method about the text.
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

signals:
    // The real text changed (posted, so it arrives after the keystroke has been handled).
    void secEditChanged(int controlId);

protected:
    enum class Variant { Attached, Control };
    CSecEdit(Variant variant, QWidget* parent);

    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    // Applies one keystroke to the window text and the real text together.
    void Edit(KeystrokeKind kind, char16_t ch);
    // Moves the caret for a navigation key; false when the key is not one.
    bool Navigate(const QKeyEvent* event);
    void MoveCursor(int position, bool keepAnchor);
    void PostChanged();
    void InitFrameOption(QStyleOptionFrame* option) const;
    // The rectangle the password characters are drawn in.
    QRect TextRect() const;
    QChar PasswordCharacter() const;
    int CellWidth() const;
    // The character boundary nearest to x (widget coordinates).
    int PositionAt(int x) const;
    void UpdateScroll();
    void RestartBlink();

    Variant variant_;
    SealedText sealed_;
    bool active_ = false;
    bool readOnly_ = false;
    bool dragging_ = false;
    bool caretOn_ = false;
    int length_ = 0;  // window text length; always the real text's length
    int cursor_ = 0;
    int anchor_ = 0;
    int maxLength_ = kDefaultLimit;
    int scroll_ = 0;  // pixels of text scrolled out on the left
    QBasicTimer blink_;

    static constexpr int kDefaultLimit = 32767;
};

class CSecEditCtrl : public CSecEdit {
    Q_OBJECT
public:
    explicit CSecEditCtrl(QWidget* parent = nullptr);
};

}  // namespace tarnel
