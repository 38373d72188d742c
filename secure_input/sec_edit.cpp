// CSecEdit and CSecEditCtrl: key handling and sealing of the secure edit controls.
#include "secure_input/sec_edit.h"

#include <QContextMenuEvent>
#include <QDebug>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVariant>

namespace tarnel {
namespace {

// The debugger message written when the window text and the real text no longer agree.
void ReportDivergence() {
    qDebug().noquote() << "Unknown situation occured!!!";
}

bool IsRefusedEdit(const QKeyEvent* event) {
    // Standard shortcuts that would move text between the edit and the clipboard, restore an
    // earlier text, or remove more than the selection; none of them may touch the real text.
    static constexpr QKeySequence::StandardKey kRefused[] = {
        QKeySequence::Paste,
        QKeySequence::Undo,
        QKeySequence::Redo,
        QKeySequence::Cut,
        QKeySequence::Copy,
        QKeySequence::DeleteStartOfWord,
        QKeySequence::DeleteEndOfWord,
        QKeySequence::DeleteEndOfLine,
        QKeySequence::DeleteCompleteLine,
    };
    for (auto key : kRefused) {
        if (event->matches(key)) return true;
    }
    return false;
}

bool IsNavigation(const QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            return true;
        default:
            return event->matches(QKeySequence::SelectAll) ||
                   event->matches(QKeySequence::Deselect);
    }
}

constexpr Qt::KeyboardModifiers kCommandModifiers =
    Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

}  // namespace

CSecEdit::CSecEdit(QWidget* parent) : CSecEdit(Variant::Attached, parent) {}

CSecEdit::CSecEdit(Variant variant, QWidget* parent) : QLineEdit(parent), variant_(variant) {
    // Password echo adds Qt's own guards (no copy, no input method); the text itself is asterisks.
    setEchoMode(QLineEdit::Password);
    setContextMenuPolicy(Qt::NoContextMenu);
    setAcceptDrops(false);
    setDragEnabled(false);
    DisableInputMethods();
}

CSecEdit::~CSecEdit() = default;

void CSecEdit::DisableInputMethods() {
    // No input-method daemon may see the characters.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                        Qt::ImhNoAutoUppercase);
}

int CSecEdit::ControlId() const {
    return property("controlId").toInt();
}

QString CSecEdit::GetText() {
    sealed_.Unseal();
    QString text = sealed_.plain().ToQString();
    sealed_.plain().Wipe();
    return text;
}

SecureBuffer CSecEdit::GetTextBytes() {
    sealed_.Unseal();
    const SecureText16& plain = sealed_.plain();
    SecureBuffer bytes(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
        bytes.data()[i] = static_cast<std::uint8_t>(plain.at(i));
    sealed_.plain().Wipe();
    return bytes;
}

int CSecEdit::GetTextLength() const {
    return static_cast<int>(sealed_.sealed().size() / sizeof(char16_t));
}

void CSecEdit::SetText(const QString& text, bool selectAll) {
    sealed_.plain().Assign(text);
    if (maxLength() > 0 && sealed_.plain().size() > static_cast<std::size_t>(maxLength()))
        sealed_.plain().Truncate(static_cast<std::size_t>(maxLength()));
    const int length = static_cast<int>(sealed_.plain().size());
    sealed_.Seal();
    QLineEdit::setText(QString(length, QLatin1Char('*')));
    if (variant_ == Variant::Attached) {
        QLineEdit::selectAll();
        if (!selectAll) QLineEdit::deselect();
    }
}

void CSecEdit::Clear() {
    sealed_.Clear();
    QLineEdit::setText(QString());
    PostChanged();
}

void CSecEdit::PostChanged() {
    QMetaObject::invokeMethod(
        this, [this] { emit secEditChanged(ControlId()); }, Qt::QueuedConnection);
}

CSecEdit::Selection CSecEdit::CurrentSelection() const {
    if (hasSelectedText()) return {selectionStart(), selectionEnd()};
    return {cursorPosition(), cursorPosition()};
}

void CSecEdit::DropUndoHistory() {
    const Selection sel = CurrentSelection();
    const int cursor = cursorPosition();
    QLineEdit::setText(text());
    if (sel.start != sel.end) {
        const int anchor = cursor == sel.start ? sel.end : sel.start;
        setSelection(anchor, cursor - anchor);
    } else {
        setCursorPosition(cursor);
    }
}

void CSecEdit::EditWith(QKeyEvent* windowKey, KeystrokeKind kind, char16_t ch) {
    const Selection before = CurrentSelection();
    const int lengthBefore = static_cast<int>(text().size());
    QLineEdit::keyPressEvent(windowKey);
    const Selection after = CurrentSelection();
    const int windowLength = static_cast<int>(text().size());
    if (before == after && windowLength == lengthBefore) return;

    if (variant_ == Variant::Control && kind == KeystrokeKind::Insertion &&
        after.start != after.end)
        ReportDivergence();
    const KeystrokeResult result =
        ApplyKeystroke(sealed_, kind, ch, before.start, before.end, windowLength, maxLength());
    DropUndoHistory();
    if (result == KeystrokeResult::Diverged) {
        ReportDivergence();
        return;
    }
    if (result == KeystrokeResult::Applied) PostChanged();
}

void CSecEdit::keyPressEvent(QKeyEvent* event) {
    event->accept();
    if (!active_) return;
    if (IsRefusedEdit(event)) return;

    const Qt::KeyboardModifiers mods = event->modifiers();
    switch (event->key()) {
        case Qt::Key_Escape:
            // In the class-based dialogs Escape from this field must not cancel the dialog.
            if (variant_ == Variant::Attached) event->ignore();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            event->ignore();  // the dialog's default button
            return;
        case Qt::Key_Backspace:
            if (!(mods & kCommandModifiers)) EditWith(event, KeystrokeKind::Backspace, 0);
            return;
        case Qt::Key_Delete:
            if (!(mods & kCommandModifiers)) EditWith(event, KeystrokeKind::Deletion, 0);
            return;
        default:
            break;
    }
    if (IsNavigation(event)) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    if (mods & kCommandModifiers) {
        // Alt combinations are system keys: the thread-mode variant swallows them. Everything
        // else goes on to the dialog's shortcuts without reaching the edit.
        if (!(variant_ == Variant::Attached && (mods & Qt::AltModifier))) event->ignore();
        return;
    }
    const QString typed = event->text();
    if (typed.size() != 1 || !IsPrintable(typed.at(0).unicode())) {
        // Function keys and the like go on; characters outside 32..126 are dropped.
        if (typed.isEmpty()) event->ignore();
        return;
    }
    // The edit only ever sees an asterisk; the real character goes to the sealed text.
    QKeyEvent star(QEvent::KeyPress, Qt::Key_Asterisk, Qt::NoModifier, QStringLiteral("*"));
    EditWith(&star, KeystrokeKind::Insertion, typed.at(0).unicode());
}

void CSecEdit::keyReleaseEvent(QKeyEvent* event) {
    if (!active_) {
        event->accept();
        return;
    }
    QLineEdit::keyReleaseEvent(event);
}

void CSecEdit::inputMethodEvent(QInputMethodEvent* event) {
    // Input methods are switched off; should one still commit text, only printable characters
    // are taken, one keystroke each, and no pre-edit text is ever shown.
    event->accept();
    if (!active_) return;
    for (QChar ch : event->commitString()) {
        if (!IsPrintable(ch.unicode())) continue;
        QKeyEvent star(QEvent::KeyPress, Qt::Key_Asterisk, Qt::NoModifier, QStringLiteral("*"));
        EditWith(&star, KeystrokeKind::Insertion, ch.unicode());
    }
}

void CSecEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    active_ = isVisible();
    DisableInputMethods();
}

void CSecEdit::focusOutEvent(QFocusEvent* event) {
    active_ = false;
    QLineEdit::focusOutEvent(event);
}

void CSecEdit::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    QLineEdit::mousePressEvent(event);
}

void CSecEdit::mouseReleaseEvent(QMouseEvent* event) {
    // The middle button would paste the X11 selection.
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void CSecEdit::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    QLineEdit::mouseDoubleClickEvent(event);
}

void CSecEdit::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
}
void CSecEdit::dragEnterEvent(QDragEnterEvent* event) {
    event->ignore();
}
void CSecEdit::dragMoveEvent(QDragMoveEvent* event) {
    event->ignore();
}
void CSecEdit::dropEvent(QDropEvent* event) {
    event->ignore();
}

void CSecEdit::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    // QLineEdit re-enables input methods when its read-only or echo state changes.
    if (event->type() == QEvent::ReadOnlyChange) DisableInputMethods();
}

CSecEditCtrl::CSecEditCtrl(QWidget* parent) : CSecEdit(Variant::Control, parent) {}

}  // namespace tarnel
