// SoftKeyboardModel: layout, shuffle, geometry and key logic of the soft keyboard.
#include "secure_input/soft_keyboard_model.h"

#include <chrono>
#include <cstdlib>

namespace tarnel {
namespace {

// Default clock when none is given: whole seconds of the system clock since the epoch, which
// AddDigitRow truncates to 32 bits as the shuffle seed.
std::int64_t SystemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// An empty std::function falls back to SystemSeconds, so clock_ is always callable when
// AddDigitRow needs a seed.
SoftKeyboardModel::SoftKeyboardModel(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(SystemSeconds)) {}

// shuffle_ is kept, so a host can change it between Reset and SetUp; lastSent_ and clientWidth_
// also keep their values.
void SoftKeyboardModel::Reset() {
    keys_.clear();
    shift_ = 0;
    caps_ = 0;
    unitWidth_ = 0;
    rowHeight_ = 0;
}

void SoftKeyboardModel::Add(char16_t normal, char16_t shifted, std::int32_t width) {
    // Keys past kMaxKeys are dropped without notice; the full layout built by SetUp has 58
    // records, row breaks included.
    if (static_cast<int>(keys_.size()) >= kMaxKeys) return;
    keys_.push_back({normal, shifted, width});
}

std::vector<int> SoftKeyboardModel::ShuffleIndices(std::uint32_t seed) {
    std::uint32_t state = seed;
    std::vector<int> indices;
    // Draws ten indices, the k-th (from 0) lying in 0 to 9-k. AddDigitRow removes each chosen
    // digit before the next draw, so the ten digits always come out as a permutation.
    for (int n = 10; n >= 1; --n) {
        state = state * 214013u + 2531011u;
        // Takes bits 16 to 30 of the state, a value from 0 to 32767 before the modulo.
        const int value = static_cast<int>((state >> 16) & 0x7fff);
        indices.push_back(value % n);
    }
    return indices;
}

void SoftKeyboardModel::AddDigitRow() {
    if (!shuffle_) {
        // Without shuffling the row has the fixed order 1 to 0, each digit paired with its shifted
        // symbol.
        static constexpr char16_t kDigits[] = u"1234567890";
        static constexpr char16_t kSymbols[] = u"!@#$%^&*()";
        for (int i = 0; i < 10; ++i) Add(kDigits[i], kSymbols[i], 10);
        return;
    }
    // The shifted symbol of digit d is the d-th character of the second string, so every digit
    // keeps its own symbol whatever its place.
    std::u16string digits = u"0123456789";
    std::u16string symbols = u")!@#$%^&*(";
    // Clicks within the same second see the same seed, and so the same order.
    const auto seed = static_cast<std::uint32_t>(clock_());
    for (int index : ShuffleIndices(seed)) {
        Add(digits[index], symbols[index], 10);
        // Example: a first index of 3 adds '3' with '#' and leaves "012456789" and ")!@$%^&*(", so
        // the next index chooses among the nine that remain.
        digits.erase(static_cast<std::size_t>(index), 1);
        symbols.erase(static_cast<std::size_t>(index), 1);
    }
}

void SoftKeyboardModel::SetUp(QSize client) {
    Reset();
    // Each row opens with a row break whose width field holds the row number, 0 to 3.
    Add(0, 0, 0);
    Add(u'`', u'~', 10);
    AddDigitRow();
    Add(u'-', u'_', 10);
    Add(u'=', u'+', 10);
    // A negative width stretches the last key of the row to the right edge, which absorbs the
    // pixels lost to integer rounding.
    Add(0, kKeyBackspace, -12);

    Add(0, 0, 1);
    // Subtracting 32 turns a lowercase ASCII letter into its capital, e.g. 'q' (113) becomes 'Q'
    // (81).
    for (const char16_t* p = u"qwertyuiop"; *p; ++p) Add(*p, static_cast<char16_t>(*p - 32), 10);
    Add(u'[', u'{', 10);
    Add(u']', u'}', 10);
    Add(u'\\', u'|', 10);
    Add(0, kKeyDelete, -12);

    Add(0, 0, 2);
    Add(0, kKeyCaps, 18);
    for (const char16_t* p = u"asdfghjkl"; *p; ++p) Add(*p, static_cast<char16_t>(*p - 32), 10);
    Add(u';', u':', 10);
    Add(u'\'', u'"', 10);
    Add(0, kKeyHome, 12);
    Add(0, kKeyEnd, -10);

    Add(0, 0, 3);
    Add(0, kKeyShift, 25);
    for (const char16_t* p = u"zxcvbnm"; *p; ++p) Add(*p, static_cast<char16_t>(*p - 32), 10);
    Add(u',', u'<', 10);
    Add(u'.', u'>', 10);
    Add(u'/', u'?', 10);
    Add(u' ', u' ', -10);

    ComputeGeometry(client);
}

// Row sums use absolute widths and are compared at each row break. Example with a 464 x 143
// client: rows 0 to 2 sum 142, 142 and 150 tenths, so unitWidth_ is 4640 / 150 = 30 pixels per
// standard key and rowHeight_ is 143 / 4 = 35.
void SoftKeyboardModel::ComputeGeometry(QSize client) {
    int rows = 0;
    int rowSum = 0;
    int maxSum = 0;
    for (const KeyRecord& key : keys_) {
        if (key.IsRowBreak()) {
            ++rows;
            if (rowSum > maxSum) maxSum = rowSum;
            rowSum = 0;
        } else {
            rowSum += key.width < 0 ? -key.width : key.width;
        }
    }
    clientWidth_ = client.width();
    // Guard the divisions: an empty layout or a collapsed window gives zero-sized keys.
    rowHeight_ = rows > 0 ? client.height() / rows : 0;
    // unitWidth_ is pixels per standard key of ten tenths, hence the factor 10.
    unitWidth_ = maxSum > 0 ? client.width() * 10 / maxSum : 0;
}

QString SoftKeyboardModel::DigitOrder() const {
    QString out;
    for (const KeyRecord& key : keys_) {
        // Only the digit row has digits as normal characters, so this reads that row in order:
        // "1234567890" when not shuffled.
        if (key.normal >= u'0' && key.normal <= u'9') out += QChar(key.normal);
    }
    return out;
}

// Walks from the first key on every call, summing spans to find x, so the cost grows with the
// index.
QRect SoftKeyboardModel::KeyRect(int index) const {
    if (index < 0 || index >= static_cast<int>(keys_.size())) return {};
    // Starts one row above, so that the row break opening row 0 brings y to 0.
    int y = -rowHeight_;
    int x = 0;
    for (int i = 0; i <= index; ++i) {
        const KeyRecord& key = keys_[static_cast<std::size_t>(i)];
        if (key.IsRowBreak()) {
            y += rowHeight_;
            x = 0;
            if (i == index) return {};
            continue;
        }
        // Example: a width of 10 at unitWidth 30 spans 30 pixels, and Caps at 18 spans 54.
        const int span = (key.width < 0 ? -key.width : key.width) * unitWidth_ / 10;
        if (i == index) {
            // QRect's corner-point form is inclusive, hence the -1 on right and bottom.
            const int right = key.width < 0 ? clientWidth_ : x + span;
            return QRect(QPoint(x, y), QPoint(right - 1, y + rowHeight_ - 1));
        }
        x += span;
    }
    return {};
}

// Returns the first key whose rectangle holds the point; row breaks have empty rectangles and are
// never hit.
int SoftKeyboardModel::HitTest(QPoint point) const {
    for (int i = 0; i < static_cast<int>(keys_.size()); ++i) {
        if (KeyRect(i).contains(point)) return i;
    }
    return -1;
}

bool SoftKeyboardModel::IsLatchedDown(int index) const {
    if (index < 0 || index >= static_cast<int>(keys_.size())) return false;
    const KeyRecord& key = keys_[static_cast<std::size_t>(index)];
    if (!key.IsSpecial()) return false;
    // ClickAt toggles the latches between 0 and all bits set, so any nonzero value counts as
    // latched.
    return (key.shifted == kKeyShift && shift_ != 0) || (key.shifted == kKeyCaps && caps_ != 0);
}

KeyLabel SoftKeyboardModel::LabelOf(const KeyRecord& key) {
    KeyLabel label;
    if (key.IsRowBreak()) return label;
    if (key.IsSpecial()) {
        switch (key.shifted) {
            case kKeyCaps:
                label.centred = QStringLiteral("Caps");
                break;
            case kKeyShift:
                label.centred = QStringLiteral("Shift");
                break;
            case kKeyBackspace:
                label.centred = QStringLiteral("<-Bspc");
                break;
            case kKeyHome:
                label.centred = QStringLiteral("Home");
                break;
            case kKeyEnd:
                label.centred = QStringLiteral("End");
                break;
            case kKeyDelete:
                label.centred = QStringLiteral("Del");
                break;
            default:
                // Example: id 112 shows "F1"; special ids below 112 that are not listed above show
                // the error text.
                label.centred = key.shifted >= kKeyFirstFunction
                                    ? QStringLiteral("F%1").arg(key.shifted - 111)
                                    : QStringLiteral("#ERR#");
        }
        return label;
    }
    // The Space record has ' ' in both fields, so it is a character key, not a special one.
    if (key.shifted == u' ') {
        label.centred = QStringLiteral("Space");
    } else if (key.shifted >= u'A' && key.shifted <= u'Z') {
        label.centred = QChar(key.shifted);
    } else {
        label.topLeft = QChar(key.shifted);
        label.bottomRight = QChar(key.normal);
    }
    return label;
}

std::optional<SentKey> SoftKeyboardModel::SendOf(int index) const {
    if (index < 0 || index >= static_cast<int>(keys_.size())) return std::nullopt;
    const KeyRecord& key = keys_[static_cast<std::size_t>(index)];
    if (key.IsRowBreak()) return std::nullopt;
    // Caps and Shift reach the default case and send nothing.
    if (key.IsSpecial()) {
        switch (key.shifted) {
            case kKeyBackspace:
                return SentKey{kVkBack, true};
            case kKeyHome:
                return SentKey{kVkHome, true};
            case kKeyEnd:
                return SentKey{kVkEnd, true};
            case kKeyDelete:
                return SentKey{kVkDelete, true};
            default:
                return std::nullopt;
        }
    }
    if (key.normal >= u'a' && key.normal <= u'z') {
        // A letter is sent as its capital when exactly one of Shift and Caps is latched, so with
        // both latched it is lowercase; other character keys follow Shift alone.
        const bool upper = (shift_ != 0) != (caps_ != 0);
        return SentKey{upper ? key.shifted : key.normal, false};
    }
    return SentKey{shift_ != 0 ? key.shifted : key.normal, false};
}

SoftKeyboardModel::Click SoftKeyboardModel::ClickAt(QPoint point) {
    Click click;
    click.key = HitTest(point);
    if (click.key < 0) return click;
    const KeyRecord& key = keys_[static_cast<std::size_t>(click.key)];
    // Caps toggles and returns with no animation and no sent key; its sunk look comes from
    // IsLatchedDown instead.
    if (key.IsSpecial() && key.shifted == kKeyCaps) {
        caps_ = ~caps_;
        return click;
    }
    // Shift toggles and is still animated, but SendOf gives nothing for it. Only another Shift
    // click or Reset clears this latch.
    if (key.IsSpecial() && key.shifted == kKeyShift) shift_ = ~shift_;
    click.animate = true;
    click.sent = SendOf(click.key);
    // lastSent_ takes the value of editing keys too, so it alone cannot tell a character from a
    // key code.
    if (click.sent) lastSent_ = click.sent->value;
    return click;
}

}  // namespace tarnel
