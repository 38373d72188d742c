// SoftKeyboardModel: the layout, digit shuffle, geometry, latches, hit-testing and key sending of
// the soft keyboard, without any drawing. CSoftKeyboardDlg and SoftKeyboardPanel draw it.
#pragma once

#include <QRect>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tarnel {

// One key: normal character (0 for a special key or a row break), shifted character or special
// key id, and width in tenths of a standard key. A negative width advances by its absolute value
// but the key reaches the right edge. A row break (both characters 0) holds its row number in the
// width field.
struct KeyRecord {
    char16_t normal = 0;
    char16_t shifted = 0;
    std::int32_t width = 0;

    bool IsRowBreak() const { return normal == 0 && shifted == 0; }
    bool IsSpecial() const { return normal == 0 && shifted != 0; }
};
static_assert(sizeof(KeyRecord) == 8);

enum SoftKeyId : char16_t {
    kKeyCaps = 1,
    kKeyShift = 2,
    kKeyBackspace = 3,
    kKeyHome = 4,
    kKeyEnd = 5,
    kKeyDelete = 6,
    kKeyFirstFunction = 112,
};

// Editing-key codes sent by the special keys (the key codes the input button understands).
enum EditingKeyCode : int {
    kVkBack = 8,
    kVkReturn = 13,
    kVkEscape = 27,
    kVkEnd = 35,
    kVkHome = 36,
    kVkLeft = 37,
    kVkRight = 39,
    kVkDelete = 46,
};

// What one click sends: a character, or an editing key code.
struct SentKey {
    int value = 0;
    bool isKey = false;
    bool operator==(const SentKey&) const = default;
};

// How a key's label is placed.
struct KeyLabel {
    QString centred;      // special keys, letters and Space
    QString topLeft;      // shifted character of other character keys
    QString bottomRight;  // normal character of other character keys
};

class SoftKeyboardModel {
public:
    static constexpr int kMaxKeys = 100;
    // Seconds since the epoch; the digit shuffle is seeded from it.
    using Clock = std::function<std::int64_t()>;

    explicit SoftKeyboardModel(Clock clock = {});

    // Drops all keys.
    void Reset();
    // Builds the layout (shuffling the digit row when shuffle is set) and computes the geometry
    // for the given client size.
    void SetUp(QSize client);
    // Recomputes unit width and row height.
    void ComputeGeometry(QSize client);

    void SetShuffle(bool shuffle) { shuffle_ = shuffle; }
    bool shuffle() const { return shuffle_; }
    bool isSetUp() const { return !keys_.empty(); }

    const std::vector<KeyRecord>& keys() const { return keys_; }
    int unitWidth() const { return unitWidth_; }
    int rowHeight() const { return rowHeight_; }
    bool shiftLatched() const { return shift_ != 0; }
    bool capsLatched() const { return caps_ != 0; }
    int lastSent() const { return lastSent_; }

    // The digits of row 0 in their current order.
    QString DigitOrder() const;

    // Rectangle of the key at index (empty for a row break).
    QRect KeyRect(int index) const;
    // Index of the key under point, or -1.
    int HitTest(QPoint point) const;
    // Whether the key is drawn pressed because its latch is set.
    bool IsLatchedDown(int index) const;
    static KeyLabel LabelOf(const KeyRecord& key);

    struct Click {
        int key = -1;          // the key hit, -1 for none
        bool animate = false;  // drawn pressed briefly (every key but Caps)
        std::optional<SentKey> sent;
    };
    // A click at point: toggles latches and works out what the key sends.
    Click ClickAt(QPoint point);
    // What the key at index sends with the current latches.
    std::optional<SentKey> SendOf(int index) const;

    // The pseudo-random sequence used for the shuffle: the classic C runtime generator, so that a
    // given second always gives the same order on every system.
    static std::vector<int> ShuffleIndices(std::uint32_t seed);

private:
    void Add(char16_t normal, char16_t shifted, std::int32_t width);
    void AddDigitRow();

    Clock clock_;
    std::vector<KeyRecord> keys_;
    bool shuffle_ = true;
    std::uint32_t shift_ = 0;
    std::uint32_t caps_ = 0;
    int unitWidth_ = 0;
    int rowHeight_ = 0;
    int clientWidth_ = 0;
    int lastSent_ = 0;
};

}  // namespace tarnel
