// The one interface through which the manager's operations talk to the user: messages and
// questions, PIN entry, file choice and the wait window. The main window implements it with its
// own dialogs (DialogUserInterface); tests implement it with a script of answers.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>

namespace tarnel {

class SecureBuffer;

// Message styles (message-box style bits). Only kMbYesNo changes behaviour; the icon, default
// button and foreground bits are accepted and ignored.
inline constexpr std::uint32_t kMbYesNo = 0x4;
inline constexpr std::uint32_t kStyleError = 0x10010;
inline constexpr std::uint32_t kStyleInformation = 0x10040;
inline constexpr std::uint32_t kStyleQuestion = 0x124;
inline constexpr std::uint32_t kStyleQuestionForeground = 0x10124;

// Results of ShowMessage. -1 means the message could not be shown; callers compare with kIdYes or
// kIdOk and treat anything else as "no".
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
inline constexpr int kMessageFailed = -1;

// What a PIN prompt asks for; the dialogs of the login and PIN operations interpret it.
struct PinPrompt {
    enum class Kind { kUserLogin, kSoLogin, kChangeUserPin, kChangeSoPin, kUnblock };
    Kind kind = Kind::kUserLogin;
    QString caption;
    QString prompt;
    std::uint32_t min_length = 0;  // limits of the (first) PIN
    std::uint32_t max_length = 0;
    std::uint32_t new_min_length = 0;  // limits of the new PIN (PIN changes and unblock)
    std::uint32_t new_max_length = 0;
    int tries_left = -1;  // tries left for the (first) PIN before it locks; -1 when unknown
};

class UserInterface {
public:
    virtual ~UserInterface() = default;

    // Shows a message with the given caption; returns kIdYes/kIdNo for kMbYesNo styles, else
    // kIdOk/kIdCancel, or kMessageFailed.
    virtual int ShowMessage(const QString& text, const QString& caption, std::uint32_t style) = 0;

    // Asks for a PIN. Returns kIdOk with the PIN (ANSI code page bytes) in `pin`, kIdCancel when
    // the user cancelled, or -1 when the dialog ended otherwise.
    virtual int AskPin(const PinPrompt& prompt, SecureBuffer& pin) = 0;

    // Asks for a first PIN (old PIN, or the SO PIN when unblocking) and a new PIN, confirmed by
    // the dialog. Returns kIdOk with both PINs (ANSI code page bytes), kIdCancel, or -1.
    virtual int AskPinChange(const PinPrompt& prompt, SecureBuffer& first, SecureBuffer& new_pin) {
        (void)prompt;
        (void)first;
        (void)new_pin;
        return kIdCancel;
    }

    // Waits for a token call running on another thread: `wait(slice)` waits up to slice and
    // tells whether the call has finished. True once it has; false when the limit passed or the
    // user gave up waiting (the wait window's Escape). By default this thread just blocks.
    virtual bool WaitForCall(const std::function<bool(std::chrono::milliseconds)>& wait,
                             std::chrono::milliseconds limit) {
        return wait(limit);
    }

    // Lets the user pick a file to open (save = false) or to write (save = true). Empty when
    // cancelled.
    virtual QString ChooseFile(const QString& caption, const QString& filter, bool save) = 0;

    // Shows the wait window with a text over the main window until EndWait; it is painted before
    // BeginWait returns, so the blocking call that follows runs under a visible text.
    virtual void BeginWait(const QString& text) = 0;
    virtual void EndWait() = 0;

    // A question with Yes/No buttons (No is the default); true only for "Yes".
    bool AskYesNo(const QString& text, const QString& caption) {
        return ShowMessage(text, caption, kStyleQuestion) == kIdYes;
    }
};

// Shows the wait window for the lifetime of the object.
class WaitScope {
public:
    WaitScope(UserInterface& ui, const QString& text) : ui_(ui) { ui_.BeginWait(text); }
    ~WaitScope() { ui_.EndWait(); }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

private:
    UserInterface& ui_;
};

}  // namespace tarnel
