// The user interface of tarnel-pki: messages as lines (stop messages on standard error), Yes/No
// questions answered by --yes or refused with a clear line, PINs from a PIN file, the environment
// or a prompt without echo on the terminal.
#pragma once

#include <QString>
#include <array>
#include <optional>

#include "token/user_interface.h"
#include "token/secure_buffer.h"

namespace tarnel {

class TerminalUserInterface : public UserInterface {
public:
    // Where the PINs of one command come from, in this order: the PIN file's lines (first PIN,
    // then new PIN), the environment variables named, and the terminal when standard input is
    // one. A PIN given by file or environment is handed out once: asking again (after a wrong
    // PIN) is refused, so that a wrong PIN is never tried twice.
    struct PinSources {
        std::optional<SecureBuffer> file_first;
        std::optional<SecureBuffer> file_new;
        const char* first_env = nullptr;  // e.g. "TARNEL_PIN"
        const char* new_env = nullptr;    // e.g. "TARNEL_NEW_PIN"
    };

    TerminalUserInterface(bool answer_yes, PinSources sources);

    int ShowMessage(const QString& text, const QString& caption, std::uint32_t style) override;
    int AskPin(const PinPrompt& prompt, SecureBuffer& pin) override;
    int AskPinChange(const PinPrompt& prompt, SecureBuffer& first, SecureBuffer& new_pin) override;
    QString ChooseFile(const QString&, const QString&, bool) override { return QString(); }
    void BeginWait(const QString& text) override;
    void EndWait() override {}

    // True when every PIN the command needs has a source (file, environment or terminal).
    bool HasPinSources(bool needs_new_pin) const;
    static bool StdinIsTerminal();

    // Reads a PIN file: its first line and its second line (when present), without line ends.
    static bool ReadPinFile(const QString& path, std::optional<SecureBuffer>* first,
                            std::optional<SecureBuffer>* second, QString* error);

private:
    enum Field { kFirst = 0, kNew = 1 };
    // The PIN of a field, or nothing when there is none left to give.
    std::optional<SecureBuffer> TakePin(Field field, const QString& label, bool confirm);
    bool CheckLength(const SecureBuffer& pin, std::uint32_t min, std::uint32_t max, bool so);

    bool answer_yes_;
    PinSources sources_;
    std::array<bool, 2> given_{};
};

}  // namespace tarnel
