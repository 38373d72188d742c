// The terminal user interface of tarnel-pki.
#include "app/terminal_user_interface.h"

#include <termios.h>
#include <unistd.h>

#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/admin_texts.h"
#include "config/language_manager.h"

namespace tarnel {

namespace {

// Turns CRLF line ends into plain newlines and writes the text in the local 8-bit encoding with
// one trailing newline. It flushes at once, so lines sent to standard output and standard error
// show up in the order they were printed.
void PrintLine(std::FILE* out, const QString& text) {
    QString body = text;
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    std::fprintf(out, "%s\n", body.toLocal8Bit().constData());
    std::fflush(out);
}

// Reads one line from standard input without echo.
std::optional<SecureBuffer> ReadHidden(const QString& label) {
    // The label goes to standard error and is flushed, so it shows before the read below blocks.
    std::fprintf(stderr, "%s ", label.toLocal8Bit().constData());
    std::fflush(stderr);
    termios saved{};
    // When standard input is not a terminal, tcgetattr fails; the line is then read as it comes,
    // with no echo change and nothing to restore.
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        // Only echo is turned off and canonical mode stays, so the terminal still hands over whole
        // lines; TCSAFLUSH also drops any input typed before the prompt.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    SecureBuffer pin;
    bool got_line = false;
    // Reads one byte at a time, so nothing past the newline is taken from standard input and a
    // second call (the confirmation) finds its own line.
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        // End of file or a read error ends the loop; bytes already read on an unfinished last line
        // are kept.
        if (n <= 0) break;
        if (c == '\n') {
            got_line = true;
            break;
        }
        // Carriage returns are dropped, so a line ending in CRLF gives the same PIN as one ending
        // in LF.
        if (c != '\r') pin.push_back(static_cast<std::uint8_t>(c));
        // Overwrites the local copy of the byte before the next read.
        c = 0;
    }
    // The saved terminal settings come back on every path out of the loop, so echo is not left
    // off.
    if (terminal) (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // Echo was off, so the user's Enter printed nothing; this newline moves the cursor off the
    // prompt line.
    std::fputc('\n', stderr);
    // Only end of input with nothing read counts as no answer; an empty line that ends in a
    // newline gives an empty PIN, which is returned.
    if (!got_line && pin.empty()) return std::nullopt;
    return pin;
}

// Accepts bytes 32 (space) through 126 (tilde) only; an empty PIN passes.
bool IsPrintableAscii(const SecureBuffer& pin) {
    for (std::size_t i = 0; i < pin.size(); ++i) {
        if (pin.data()[i] < 32 || pin.data()[i] > 126) return false;
    }
    return true;
}

}  // namespace

// given_ starts all false, so the file or environment PIN of each field can still be handed out
// once.
TerminalUserInterface::TerminalUserInterface(bool answer_yes, PinSources sources)
    : answer_yes_(answer_yes), sources_(std::move(sources)) {}

// isatty returns 1 only for a terminal; any other result, including an error, counts as not a
// terminal.
bool TerminalUserInterface::StdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

// Yes/No questions never wait for input: --yes answers Yes, and without it the answer is No with a
// note on standard error. Every other style only prints and returns OK. The caption is not used.
int TerminalUserInterface::ShowMessage(const QString& text, const QString&, std::uint32_t style) {
    if (style & kMbYesNo) {
        PrintLine(stdout, text);
        if (answer_yes_) {
            PrintLine(stdout, QStringLiteral("(answered Yes: --yes)"));
            return kIdYes;
        }
        PrintLine(stderr, QStringLiteral("tarnel-pki: the question above is answered No; give "
                                         "--yes to answer Yes"));
        return kIdNo;
    }
    // Stop icon (the error style): standard error.
    PrintLine((style & 0xF0) == 0x10 ? stderr : stdout, text);
    return kIdOk;
}

void TerminalUserInterface::BeginWait(const QString& text) {
    // Wait notes appear only when standard error is a terminal, so redirected output does not
    // collect them.
    if (::isatty(STDERR_FILENO) == 1) PrintLine(stderr, text);
}

bool TerminalUserInterface::HasPinSources(bool needs_new_pin) const {
    // A terminal can supply any PIN by prompt, so no other source is checked then.
    if (StdinIsTerminal()) return true;
    auto has = [](const std::optional<SecureBuffer>& file, const char* env) {
        // An environment variable counts once it is set, even when its value is empty.
        return file.has_value() || (env && std::getenv(env));
    };
    // Example: a PIN file with one line and no new-PIN variable passes for a login (needs_new_pin
    // false) but fails for a PIN change.
    return has(sources_.file_first, sources_.first_env) &&
           (!needs_new_pin || has(sources_.file_new, sources_.new_env));
}

std::optional<SecureBuffer> TerminalUserInterface::TakePin(Field field, const QString& label,
                                                           bool confirm) {
    // The field picks the matching file line and variable name; when both exist, the file line
    // wins over the variable.
    const std::optional<SecureBuffer>& file =
        field == kFirst ? sources_.file_first : sources_.file_new;
    const char* env = field == kFirst ? sources_.first_env : sources_.new_env;
    const char* value = env ? std::getenv(env) : nullptr;
    if (file || value) {
        // A second request for the same field follows a refused PIN. The stored PIN is not handed
        // out again, so the caller gets nothing and cancels instead of sending a wrong PIN twice.
        if (given_[field]) {
            PrintLine(stderr,
                      QStringLiteral("tarnel-pki: the PIN given by %1 is not tried again")
                          .arg(file ? QStringLiteral("--pin-file") : QString::fromLatin1(env)));
            return std::nullopt;
        }
        given_[field] = true;
        // PINs from a file or the environment are not confirmed; confirm affects only the terminal
        // prompt.
        return file ? *file : SecureBuffer(std::string_view(value));
    }
    // With no file line, no variable and no terminal, there is nothing to ask.
    if (!StdinIsTerminal()) return std::nullopt;
    std::optional<SecureBuffer> pin = ReadHidden(label);
    if (!pin || !confirm) return pin;
    // The confirmation is read as a second hidden line and compared byte for byte; a mismatch or
    // end of input cancels.
    std::optional<SecureBuffer> again = ReadHidden(TranslateText(1048, QStringLiteral("Confirm:")));
    if (!again || !(*again == *pin)) {
        PrintLine(stderr, TranslateText(33014, QStringLiteral("The new PINs are not identical. "
                                                              "Please check")));
        return std::nullopt;
    }
    return pin;
}

// Bounds are inclusive: with min 4 and max 16, a 4-byte PIN passes and a 17-byte one fails. On
// failure it prints the range, worded for the SO PIN or the user PIN as so says.
bool TerminalUserInterface::CheckLength(const SecureBuffer& pin, std::uint32_t min,
                                        std::uint32_t max, bool so) {
    if (pin.size() >= min && pin.size() <= max) return true;
    const QString text =
        so ? TranslateText(33034, QStringLiteral("Please input %d - %d bytes SO PIN"))
           : TranslateText(33035, QStringLiteral("Please input %d - %d bytes user PIN"));
    PrintLine(stderr, FillNumbers(text, {static_cast<int>(min), static_cast<int>(max)}));
    return false;
}

int TerminalUserInterface::AskPin(const PinPrompt& prompt, SecureBuffer& pin) {
    // Tries left are shown only when the count is known (not negative) and the PIN will be typed
    // at the terminal. A PIN from the file or the environment prints no count.
    if (prompt.tries_left >= 0 && StdinIsTerminal() && !sources_.file_first &&
        !(sources_.first_env && std::getenv(sources_.first_env))) {
        PrintLine(stderr,
                  FillNumbers(TranslateText(kTextTriesLeft, QStringLiteral("%d tries left")),
                              {prompt.tries_left}));
    }
    std::optional<SecureBuffer> value =
        TakePin(kFirst, TranslateText(1041, QStringLiteral("user PIN:")), false);
    // Both a missing PIN and a wrong length return cancel, and pin is then left untouched.
    if (!value) return kIdCancel;
    if (!CheckLength(*value, prompt.min_length, prompt.max_length, false)) return kIdCancel;
    pin = std::move(*value);
    return kIdOk;
}

int TerminalUserInterface::AskPinChange(const PinPrompt& prompt, SecureBuffer& first,
                                        SecureBuffer& new_pin) {
    // The prompt kind decides the roles. Changing the user PIN asks for old and new user PINs.
    // Changing the SO PIN asks for old and new SO PINs. Any other kind asks for the SO PIN first
    // and then a new user PIN.
    const bool first_is_so = prompt.kind != PinPrompt::Kind::kChangeUserPin;
    const bool new_is_user = prompt.kind != PinPrompt::Kind::kChangeSoPin;
    QString first_label = TranslateText(1046, QStringLiteral("Old PIN:"));
    QString new_label = TranslateText(1047, QStringLiteral("New PIN:"));
    if (first_is_so && new_is_user) {
        first_label = TranslateText(30041, QStringLiteral("SO PIN:"));
        new_label = TranslateText(30042, QStringLiteral("New user PIN:"));
    } else if (first_is_so) {
        first_label = TranslateText(30038, QStringLiteral("Old SO PIN:"));
        new_label = TranslateText(30039, QStringLiteral("New SO PIN:"));
    }
    // Unlike AskPin, the prompt and tries left go to standard output, and they are printed
    // whatever the PIN source.
    PrintLine(stdout, prompt.prompt);
    if (prompt.tries_left >= 0) {
        PrintLine(stdout,
                  FillNumbers(TranslateText(kTextTriesLeft, QStringLiteral("%d tries left")),
                              {prompt.tries_left}));
    }
    std::optional<SecureBuffer> a = TakePin(kFirst, first_label, false);
    // The first PIN is checked before the new one is asked for, so a wrong-length first PIN ends
    // the command without a second prompt.
    if (!a || !CheckLength(*a, prompt.min_length, prompt.max_length, first_is_so)) return kIdCancel;
    std::optional<SecureBuffer> b = TakePin(kNew, new_label, true);
    // !new_is_user is true only for the SO PIN change, so the length message speaks of the SO PIN
    // only then.
    if (!b || !CheckLength(*b, prompt.new_min_length, prompt.new_max_length, !new_is_user)) {
        return kIdCancel;
    }
    // The manager's PIN fields take printable ASCII only: a PIN with other characters could not
    // be typed there afterwards.
    if (!IsPrintableAscii(*b)) {
        PrintLine(stderr, QStringLiteral("tarnel-pki: a new PIN may hold printable ASCII "
                                         "characters only (the PIN dialogs take no others)"));
        return kIdCancel;
    }
    // Both outputs are written only after every check has passed.
    first = std::move(*a);
    new_pin = std::move(*b);
    return kIdOk;
}

// Reads the whole file into a secure buffer and keeps its first two lines; any line after the
// second is ignored.
bool TerminalUserInterface::ReadPinFile(const QString& path, std::optional<SecureBuffer>* first,
                                        std::optional<SecureBuffer>* second, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot read the PIN file %1: %2").arg(path, file.errorString());
        return false;
    }
    // One byte more than the reported size: a read that fills the buffer means the size was not
    // what the file holds, and it is refused rather than cut short.
    SecureBuffer bytes(static_cast<std::size_t>(std::max<qint64>(0, file.size())) + 1);
    const qint64 n = file.read(bytes.chars(), static_cast<qint64>(bytes.size()));
    // Example: a 10-byte file gives an 11-byte buffer; a read of 11 bytes fails, while 10 or fewer
    // is accepted.
    if (n < 0 || static_cast<std::size_t>(n) >= bytes.size()) {
        *error = QStringLiteral("cannot read the PIN file %1").arg(path);
        return false;
    }
    std::size_t start = 0;
    int line = 0;
    // i runs up to n, one past the last byte, so a last line with no newline still ends when i
    // equals n.
    for (std::size_t i = 0; i <= static_cast<std::size_t>(n) && line < 2; ++i) {
        if (i == static_cast<std::size_t>(n) || bytes.data()[i] == '\n') {
            std::size_t end = i;
            // A CR just before the line end is dropped, so CRLF files give the same PINs.
            if (end > start && bytes.data()[end - 1] == '\r') --end;
            // An empty piece at the very end (after a final newline, or in an empty file) is
            // skipped, but an empty line followed by a newline counts. Example: "1234\n" gives
            // first "1234" and no second, and "\n5678" gives an empty first PIN and second "5678".
            if (i < static_cast<std::size_t>(n) || end > start) {
                SecureBuffer pin(bytes.data() + start, end - start);
                (line == 0 ? *first : *second) = std::move(pin);
                ++line;
            }
            start = i + 1;
        }
    }
    // The file is refused only when no line was taken; an empty first line still gives first a
    // value.
    if (!first->has_value()) {
        *error = QStringLiteral("the PIN file %1 is empty").arg(path);
        return false;
    }
    return true;
}

}  // namespace tarnel
