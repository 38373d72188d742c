// CSecEdit and CSecEditCtrl: key handling, sealing and drawing of the secure edit controls.
#include "secure_input/sec_edit.h"

#include <QContextMenuEvent>
#include <QDebug>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleHints>
#include <QStyleOptionFrame>
#include <QTimerEvent>
#include <QVariant>
#include <algorithm>

#include "secure_input/sec_edit_accessible.h"

namespace tarnel {
namespace {

// Space between the frame's contents rectangle and the characters, as QLineEdit leaves it.
constexpr int kHorizontalMargin = 2;
// Both margins are used by TextRect and by the two size hints, so painting, hit-testing and sizing
// agree.
constexpr int kVerticalMargin = 1;

// The debugger message written when the window text and the real text no longer agree.
void ReportDivergence() {
    // Edit calls this when ApplyKeystroke reports Diverged, and also when the real length differs
    // from the window length after an applied keystroke.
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
    // matches() checks the event against the platform's key bindings for each standard key.
    for (auto key : kRefused) {
        if (event->matches(key)) return true;
    }
    return false;
}

// Shift is left out: shifted characters are ordinary typing.
constexpr Qt::KeyboardModifiers kCommandModifiers =
    Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

}  // namespace

// A CSecEdit built without a variant is the Attached one.
CSecEdit::CSecEdit(QWidget* parent) : CSecEdit(Variant::Attached, parent) {}

CSecEdit::CSecEdit(Variant variant, QWidget* parent) : QWidget(parent), variant_(variant) {
    // Every construction calls InstallFactory, so assistive tools are served by SecEditAccessible.
    SecEditAccessible::InstallFactory();
    setFocusPolicy(Qt::StrongFocus);
    // Input methods are off and the hints mark the field as hidden, sensitive text, so platforms
    // keep no predictions or history of it.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setAttribute(Qt::WA_MacShowFocusRect);
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                        Qt::ImhNoAutoUppercase);
    // With no context menu and no drops, neither the mouse nor drag and drop can bring text into
    // the field.
    setContextMenuPolicy(Qt::NoContextMenu);
    setAcceptDrops(false);
    setCursor(Qt::IBeamCursor);
    setBackgroundRole(QPalette::Base);
    // The fixed vertical policy keeps the height at sizeHint, like a single-line edit.
    setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed, QSizePolicy::LineEdit));
}

CSecEdit::~CSecEdit() = default;

// The control id is the dynamic property "controlId"; if it is not set, toInt() gives 0.
int CSecEdit::ControlId() const {
    return property("controlId").toInt();
}

// Unseals, copies the characters into a wiped byte buffer, then wipes the plain copy. The sealed
// bytes stay in place.
SecureBuffer CSecEdit::GetTextBytes() {
    sealed_.Unseal();
    SecureBuffer bytes = sealed_.plain().ToBytes();
    sealed_.plain().Wipe();
    return bytes;
}

// The length comes from the sealed bytes, two per UTF-16 unit. An empty text seals to no bytes, so
// the length is 0.
int CSecEdit::GetTextLength() const {
    return static_cast<int>(sealed_.sealed().size() / sizeof(char16_t));
}

// The visible text is only length_ asterisks; the real characters never leave the sealed store
// this way.
QString CSecEdit::text() const {
    return QString(length_, QLatin1Char('*'));
}

// Seal() encrypts and wipes the plain copy. Unlike Clear, no change notice is posted.
void CSecEdit::SetText(const QString& text, bool selectAll) {
    sealed_.plain().Assign(text);
    if (sealed_.plain().size() > static_cast<std::size_t>(maxLength_))
        sealed_.plain().Truncate(static_cast<std::size_t>(maxLength_));
    length_ = static_cast<int>(sealed_.plain().size());
    sealed_.Seal();
    // Like an edit given new text: the caret goes to the end, nothing is selected.
    cursor_ = anchor_ = length_;
    // Only the Attached variant honours selectAll; the caret stays at the end either way.
    if (variant_ == Variant::Attached && selectAll) anchor_ = 0;
    UpdateScroll();
    update();
}

void CSecEdit::Clear() {
    sealed_.Clear();
    length_ = cursor_ = anchor_ = 0;
    UpdateScroll();
    update();
    PostChanged();
}

// A positive limit is capped at kDefaultLimit; 0 or less means kDefaultLimit.
void CSecEdit::SetLimitText(int limit) {
    maxLength_ = limit > 0 ? std::min(limit, kDefaultLimit) : kDefaultLimit;
    // A shorter text is left alone. A longer one is cut, the caret and anchor are pulled inside
    // it, and a change notice is posted.
    if (length_ <= maxLength_) return;
    sealed_.Unseal();
    sealed_.plain().Truncate(static_cast<std::size_t>(maxLength_));
    sealed_.Seal();
    length_ = maxLength_;
    cursor_ = std::min(cursor_, length_);
    anchor_ = std::min(anchor_, length_);
    UpdateScroll();
    update();
    PostChanged();
}

void CSecEdit::setReadOnly(bool readOnly) {
    if (readOnly_ == readOnly) return;
    readOnly_ = readOnly;
    setCursor(readOnly ? Qt::ArrowCursor : Qt::IBeamCursor);
    update();
}

void CSecEdit::setCursorPosition(int position) {
    MoveCursor(position, false);
}

// A negative length selects backwards from start. The far end is clamped by MoveCursor; for
// example, start 2 and length 5 on 4 characters gives anchor 2 and cursor 4.
void CSecEdit::setSelection(int start, int length) {
    start = std::clamp(start, 0, length_);
    anchor_ = start;
    MoveCursor(start + length, true);
}

// With no selection both ends are -1, so the result is an empty string.
QString CSecEdit::selectedText() const {
    return QString(selectionEnd() - selectionStart(), QLatin1Char('*'));
}

int CSecEdit::selectionStart() const {
    return hasSelectedText() ? std::min(anchor_, cursor_) : -1;
}

int CSecEdit::selectionEnd() const {
    return hasSelectedText() ? std::max(anchor_, cursor_) : -1;
}

void CSecEdit::selectAll() {
    anchor_ = 0;
    MoveCursor(length_, true);
}

void CSecEdit::deselect() {
    // Moving to the current cursor without keeping the anchor collapses the selection.
    MoveCursor(cursor_, false);
}

// Every caret and selection change goes through here, so the caret shows at once, the view scrolls
// to it and the widget repaints.
void CSecEdit::MoveCursor(int position, bool keepAnchor) {
    cursor_ = std::clamp(position, 0, length_);
    if (!keepAnchor) anchor_ = cursor_;
    RestartBlink();
    UpdateScroll();
    update();
}

// Queued, so the signal is emitted from the event loop after the current keystroke or call has
// finished.
void CSecEdit::PostChanged() {
    QMetaObject::invokeMethod(
        this, [this] { emit secEditChanged(ControlId()); }, Qt::QueuedConnection);
}

// Works out what a plain line edit would show after the key, then has ApplyKeystroke make the real
// text match that length.
void CSecEdit::Edit(KeystrokeKind kind, char16_t ch) {
    const int s = std::min(anchor_, cursor_);
    const int e = std::max(anchor_, cursor_);
    // The window's side of the keystroke: its new length and caret.
    int windowLength = length_ - (e - s);
    int caret = s;
    switch (kind) {
        case KeystrokeKind::Insertion:
            if (s == e && length_ >= maxLength_) return;  // at the limit: nothing, no notice
            ++windowLength;
            ++caret;
            break;
        case KeystrokeKind::Deletion:
            if (s == e) {
                // Delete at the end with no selection changes nothing.
                if (s == length_) return;
                --windowLength;
            }
            break;
        case KeystrokeKind::Backspace:
            if (s == e) {
                // Backspace at the start with no selection changes nothing.
                if (s == 0) return;
                --windowLength;
                --caret;
            }
            break;
    }
    const KeystrokeResult result =
        ApplyKeystroke(sealed_, kind, ch, s, e, windowLength, maxLength_);
    // Nothing changed: no caret move and no notice.
    if (result == KeystrokeResult::Diverged) {
        ReportDivergence();
        return;
    }
    // Ignored and AtLimit change nothing and pass silently.
    if (result != KeystrokeResult::Applied) return;
    // The length is read back from the sealed bytes. A mismatch is reported, but the real length
    // wins.
    length_ = GetTextLength();
    if (length_ != windowLength) ReportDivergence();
    MoveCursor(std::min(caret, length_), false);
    PostChanged();
}

namespace {

// Password text has no words: word moves go to the start or the end, as in QLineEdit.
enum class Target { Start, Previous, Next, End, SelectAll, Deselect };

// One entry of the key table: the standard key, where it moves the caret, and whether the anchor
// is kept so the selection grows.
struct Move {
    QKeySequence::StandardKey key;
    Target target;
    bool select;
};

const Move* FindMove(const QKeyEvent* event) {
    using enum Target;
    // The table is searched in order and the first match wins.
    static constexpr Move kMoves[] = {
        {QKeySequence::SelectAll, SelectAll, true},
        {QKeySequence::Deselect, Deselect, false},
        {QKeySequence::MoveToPreviousChar, Previous, false},
        {QKeySequence::MoveToNextChar, Next, false},
        {QKeySequence::MoveToPreviousWord, Start, false},
        {QKeySequence::MoveToNextWord, End, false},
        {QKeySequence::MoveToStartOfLine, Start, false},
        {QKeySequence::MoveToEndOfLine, End, false},
        {QKeySequence::MoveToStartOfBlock, Start, false},
        {QKeySequence::MoveToEndOfBlock, End, false},
        {QKeySequence::MoveToStartOfDocument, Start, false},
        {QKeySequence::MoveToEndOfDocument, End, false},
        {QKeySequence::SelectPreviousChar, Previous, true},
        {QKeySequence::SelectNextChar, Next, true},
        {QKeySequence::SelectPreviousWord, Start, true},
        {QKeySequence::SelectNextWord, End, true},
        {QKeySequence::SelectStartOfLine, Start, true},
        {QKeySequence::SelectEndOfLine, End, true},
        {QKeySequence::SelectStartOfBlock, Start, true},
        {QKeySequence::SelectEndOfBlock, End, true},
        {QKeySequence::SelectStartOfDocument, Start, true},
        {QKeySequence::SelectEndOfDocument, End, true},
    };
    for (const Move& move : kMoves) {
        if (event->matches(move.key)) return &move;
    }
    return nullptr;
}

}  // namespace

// Returns false when the key is no caret or selection move, so keyPressEvent goes on with it.
bool CSecEdit::Navigate(const QKeyEvent* event) {
    const Move* move = FindMove(event);
    if (!move) return false;
    int to = cursor_;
    switch (move->target) {
        case Target::SelectAll:
            anchor_ = 0;
            to = length_;
            break;
        case Target::Deselect:
            break;
        case Target::Start:
            to = 0;
            break;
        case Target::End:
            to = length_;
            break;
        case Target::Previous:
            // Without Shift a selection collapses to its start, as in QLineEdit.
            to = !move->select && hasSelectedText() ? std::min(anchor_, cursor_) : cursor_ - 1;
            break;
        case Target::Next:
            to = !move->select && hasSelectedText() ? std::max(anchor_, cursor_) : cursor_ + 1;
            break;
    }
    // MoveCursor clamps, so Previous at 0 and Next at the end stay where they are.
    MoveCursor(to, move->select);
    return true;
}

bool CSecEdit::event(QEvent* event) {
    // Accepting ShortcutOverride makes Qt send the key to keyPressEvent instead of firing a
    // matching shortcut.
    if (event->type() == QEvent::ShortcutOverride && active_) {
        // Keys this field handles itself must not trigger a shortcut of the dialog first.
        auto* key = static_cast<QKeyEvent*>(event);
        const bool plain = !(key->modifiers() & kCommandModifiers);
        const bool editing = key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete;
        const QString typed = key->text();
        const bool printable = typed.size() == 1 && IsPrintable(typed.at(0).unicode());
        // Refused edits are also claimed here, so that keyPressEvent can drop them rather than let
        // a paste or cut shortcut act on the field.
        if (IsRefusedEdit(key) || FindMove(key) || (plain && (editing || printable))) {
            key->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void CSecEdit::keyPressEvent(QKeyEvent* event) {
    // Keys are accepted by default, so an inactive field swallows them.
    event->accept();
    // active_ is set only in focusInEvent, and only when the widget is visible.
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
            // Backspace and Delete are always consumed. With a command modifier or in read-only
            // mode they do nothing.
            if (!(mods & kCommandModifiers) && !readOnly_) Edit(KeystrokeKind::Backspace, 0);
            return;
        case Qt::Key_Delete:
            if (!(mods & kCommandModifiers) && !readOnly_) Edit(KeystrokeKind::Deletion, 0);
            return;
        default:
            break;
    }
    // Navigation comes before the modifier check, so Ctrl+A, Ctrl+Left and the like are handled
    // here.
    if (Navigate(event)) return;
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
    // In read-only mode printable keys are swallowed without editing.
    if (!readOnly_) Edit(KeystrokeKind::Insertion, typed.at(0).unicode());
}

// Key releases are swallowed only while the field is inactive.
void CSecEdit::keyReleaseEvent(QKeyEvent* event) {
    if (!active_) {
        event->accept();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void CSecEdit::inputMethodEvent(QInputMethodEvent* event) {
    // Input methods are switched off; should one still commit text, only printable characters
    // are taken, one keystroke each, and no pre-edit text is ever shown.
    event->accept();
    if (!active_ || readOnly_) return;
    // Each committed character is its own Edit, so the limit and the change notice apply per
    // character.
    for (QChar ch : event->commitString()) {
        if (IsPrintable(ch.unicode())) Edit(KeystrokeKind::Insertion, ch.unicode());
    }
}

// Other queries return nothing, so no surrounding text or cursor position is exposed to an input
// method.
QVariant CSecEdit::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
        case Qt::ImEnabled:
            return false;
        case Qt::ImHints:
            return static_cast<int>(inputMethodHints());
        default:
            return {};
    }
}

void CSecEdit::focusInEvent(QFocusEvent* event) {
    // A field that gets focus while hidden stays inactive and drops keys until it is focused again
    // while visible.
    active_ = isVisible();
    const Qt::FocusReason reason = event->reason();
    // Entering the field from the keyboard selects its text, so that typing replaces it.
    if ((reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
         reason == Qt::ShortcutFocusReason) &&
        !hasSelectedText())
        selectAll();
    // hasFocus() is already true here, so RestartBlink shows the caret and starts blinking.
    RestartBlink();
    update();
    QWidget::focusInEvent(event);
}

void CSecEdit::focusOutEvent(QFocusEvent* event) {
    active_ = false;
    dragging_ = false;
    blink_.stop();
    caretOn_ = false;
    const Qt::FocusReason reason = event->reason();
    // Window deactivation or a popup keeps the selection for when focus comes back; any other
    // focus loss clears it.
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) deselect();
    update();
    QWidget::focusOutEvent(event);
}

void CSecEdit::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    dragging_ = true;
    // Shift+click extends the selection from the current anchor.
    MoveCursor(PositionAt(event->position().toPoint().x()), event->modifiers() & Qt::ShiftModifier);
}

void CSecEdit::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    // Dragging starts only with a left press inside this widget and selects from the press point.
    if (dragging_ && (event->buttons() & Qt::LeftButton))
        MoveCursor(PositionAt(event->position().toPoint().x()), true);
}

void CSecEdit::mouseReleaseEvent(QMouseEvent* event) {
    // Other buttons do nothing here: the middle button pastes the X11 selection elsewhere.
    event->accept();
    if (event->button() == Qt::LeftButton) dragging_ = false;
}

void CSecEdit::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
    // There are no words in the text, so a double-click selects all of it.
    if (event->button() == Qt::LeftButton) selectAll();
}

// Accepted so no parent shows a context menu for the field.
void CSecEdit::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
}

void CSecEdit::changeEvent(QEvent* event) {
    switch (event->type()) {
        // Font and style decide the cell width and the frame, so the size hints and the scroll are
        // worked out again.
        case QEvent::FontChange:
        case QEvent::StyleChange:
            updateGeometry();
            UpdateScroll();
            update();
            break;
        case QEvent::EnabledChange:
        case QEvent::PaletteChange:
        case QEvent::ActivationChange:
            update();
            break;
        default:
            break;
    }
    QWidget::changeEvent(event);
}

void CSecEdit::timerEvent(QTimerEvent* event) {
    // Timers other than the blink timer go to the base class.
    if (event->timerId() != blink_.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    caretOn_ = !caretOn_;
    update();
}

// Each phase lasts half the flash time; for example, 1000 ms toggles every 500 ms. A flash time
// below 2, such as 0 for no blinking, stops the timer with the caret left on.
void CSecEdit::RestartBlink() {
    if (!hasFocus()) return;
    caretOn_ = true;
    const int period = QGuiApplication::styleHints()->cursorFlashTime();
    if (period >= 2)
        blink_.start(period / 2, this);
    else
        blink_.stop();
}

// Paint, TextRect and both size hints share this option, so the frame is drawn and measured the
// same way.
void CSecEdit::InitFrameOption(QStyleOptionFrame* option) const {
    option->initFrom(this);
    option->rect = contentsRect();
    option->lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, option, this);
    option->midLineWidth = 0;
    option->state |= QStyle::State_Sunken;
    if (readOnly_) option->state |= QStyle::State_ReadOnly;
    option->features = QStyleOptionFrame::None;
}

QRect CSecEdit::TextRect() const {
    QStyleOptionFrame option;
    InitFrameOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    return contents.adjusted(kHorizontalMargin, kVerticalMargin, -kHorizontalMargin,
                             -kVerticalMargin);
}

// The mask glyph is the style's password character, so it matches the style's own password edits.
QChar CSecEdit::PasswordCharacter() const {
    return QChar(static_cast<char16_t>(
        style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, this)));
}

// Every character takes one cell as wide as the mask glyph. The minimum of 1 keeps PositionAt and
// paintEvent from dividing by zero.
int CSecEdit::CellWidth() const {
    return std::max(1, fontMetrics().horizontalAdvance(PasswordCharacter()));
}

// Rounds to the nearest character boundary. With 8-pixel cells, an offset of 13 gives (13 + 4) / 8
// = 2 and an offset of 11 gives 15 / 8 = 1.
int CSecEdit::PositionAt(int x) const {
    const int cell = CellWidth();
    const int offset = x - TextRect().left() + scroll_;
    return std::clamp((offset + cell / 2) / cell, 0, length_);
}

// Scrolls only as far as needed to keep the caret inside the text rectangle. Example: width 100,
// cell 8, 20 characters with the caret at the end: caretX 160, so scroll = 61, which is also the
// upper bound 160 - 100 + 1.
void CSecEdit::UpdateScroll() {
    const int cell = CellWidth();
    const int width = std::max(1, TextRect().width());
    const int textWidth = length_ * cell;
    const int caretX = cursor_ * cell;
    // Text that fits is never scrolled.
    if (textWidth < width) {
        scroll_ = 0;
        return;
    }
    if (caretX - scroll_ >= width) scroll_ = caretX - width + 1;
    if (caretX < scroll_) scroll_ = caretX;
    scroll_ = std::clamp(scroll_, 0, std::max(0, textWidth - width + 1));
}

void CSecEdit::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QStyleOptionFrame panel;
    InitFrameOption(&panel);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &p, this);
    UpdateScroll();  // the width may have changed since the caret last moved

    const QRect r = TextRect();
    p.setClipRect(r);
    const QFontMetrics fm = fontMetrics();
    const QString glyph(PasswordCharacter());
    const int cell = CellWidth();
    // Centres one line of text vertically in the text rectangle.
    const int top = r.top() + (r.height() - fm.height() + 1) / 2;
    const int left = r.left() - scroll_;
    const QPalette& pal = palette();
    const int selStart = std::min(anchor_, cursor_);
    const int selEnd = std::max(anchor_, cursor_);
    // The selection is painted only while the field has focus.
    const bool showSelection = selStart != selEnd && hasFocus();
    if (showSelection)
        p.fillRect(QRect(left + selStart * cell, top, (selEnd - selStart) * cell, fm.height()),
                   pal.brush(QPalette::Highlight));
    // Only cells in view are drawn. The + 1 covers a partly visible cell at the right edge, and
    // the clip rectangle trims it.
    const int first = std::max(0, scroll_ / cell);
    const int last = std::min(length_, (scroll_ + r.width()) / cell + 1);
    for (int i = first; i < last; ++i) {
        const bool selected = showSelection && i >= selStart && i < selEnd;
        p.setPen(pal.color(selected ? QPalette::HighlightedText : QPalette::Text));
        // Drawing one glyph per cell keeps each character at exactly the cell width used by
        // PositionAt and UpdateScroll.
        p.drawText(left + i * cell, top + fm.ascent(), glyph);
    }
    // No caret is painted in read-only mode.
    if (hasFocus() && caretOn_ && !readOnly_) {
        const int width = style()->pixelMetric(QStyle::PM_TextCursorWidth, nullptr, this);
        p.fillRect(QRect(left + cursor_ * cell, top, std::max(1, width), fm.height()),
                   pal.brush(QPalette::Text));
    }
}

QSize CSecEdit::sizeHint() const {
    ensurePolished();
    const QFontMetrics fm = fontMetrics();
    const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    // The width allows 17 widths of 'x'. The height is at least 14 pixels, or the small icon size
    // minus 2, plus the vertical margins.
    const int h = std::max(fm.height(), std::max(14, iconSize - 2)) + 2 * kVerticalMargin;
    const int w = fm.horizontalAdvance(QLatin1Char('x')) * 17 + 2 * kHorizontalMargin;
    QStyleOptionFrame option;
    InitFrameOption(&option);
    return style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(w, h), this);
}

QSize CSecEdit::minimumSizeHint() const {
    ensurePolished();
    const QFontMetrics fm = fontMetrics();
    // The minimum is one line of text high and one widest character wide, plus the margins.
    const int h = fm.height() + std::max(2 * kVerticalMargin, fm.leading());
    const int w = fm.maxWidth() + 2 * kHorizontalMargin;
    QStyleOptionFrame option;
    InitFrameOption(&option);
    return style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(w, h), this);
}

// The Control variant differs only where the code checks variant_: no select-all in SetText,
// Escape swallowed, and Alt combinations passed on.
CSecEditCtrl::CSecEditCtrl(QWidget* parent) : CSecEdit(Variant::Control, parent) {}

}  // namespace tarnel
