// The commands of tarnel-softtoken. They change the store under its lock, exactly like the
// library does, so running applications see each change as a slot event.
#include "softtoken/control_commands.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "softtoken/demo_token.h"
#include "softtoken/pin_attempt.h"
#include "softtoken/pin_crypto.h"
#include "softtoken/token_admin.h"
#include "softtoken/token_store.h"

namespace tarnel::softtoken {
namespace {

// The command's own errors. RunControlCommand reports them with exit code 2, while any other
// std::exception exits with 1, so scripts can tell a wrong invocation from a store failure.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Printed to the output stream with exit code 0 for --help, -h or help, and to the error stream
// with exit code 2 when no command is given.
constexpr char kUsage[] =
    "usage: tarnel-softtoken COMMAND ...\n"
    "  create --label L [--reader N] [OPTIONS]       a new token (asks for its SO and user PIN)\n"
    "  insert TOKEN READER\n"
    "  remove READER\n"
    "  list\n"
    "  set TOKEN [--label L] [OPTIONS] [--unblock]   --unblock sets a new user PIN;\n"
    "                                                --unblock, --so-tries and --user-tries\n"
    "                                                need the token's SO PIN\n"
    "  delete TOKEN\n"
    "  demo [--reader N]\n"
    "  readers N [--first-id K] [--force]            --force replaces a damaged reader table\n"
    "OPTIONS: --capacity BYTES (at most 1073741824) --timeout-ms N --card-version V\n"
    "         --write-protect --no-write-protect --so-tries N --user-tries N --rsa-bits MIN-MAX\n"
    "         --ec-bits MIN-MAX --vendor-mechanisms LIST (hex numbers, comma separated, or none)\n"
    "TOKEN is a serial number or a label; READER is a slot ID.\n"
    "PINs are asked for on the terminal (not shown), or read from\n"
    "  --so-pin-file FILE, --pin-file FILE   the first line of FILE (- for standard input,\n"
    "                                        /dev/fd/N for an open descriptor)\n"
    "  $TARNEL_SO_PIN                        the SO PIN that set checks\n"
    "  $TARNEL_NEW_SO_PIN, $TARNEL_NEW_PIN   the SO and user PIN that create gives a token,\n"
    "                                        the user PIN that set --unblock gives it\n"
    "  --so-pin P, --user-pin P              WARNING: a PIN on the command line can be read by\n"
    "                                        every user of this machine (ps, /proc/PID/cmdline);\n"
    "                                        for demonstrations and tests only\n"
    "The store is $TARNEL_SOFTTOKEN_DIR, else $XDG_DATA_HOME/tarnel-softtoken.\n";

// Parsed "--name value" options and flags, and the positional arguments.
struct Options {
    // Keyed by the option as typed, "--label" included. A repeated option overwrites the earlier
    // value, so the last one given counts.
    std::map<std::string, std::string> values;
    // Entries are only ever set to true, so Flag tests presence alone.
    std::map<std::string, bool> flags;
    std::vector<std::string> positional;

    // Returns a copy of the value, or nullopt when the option was not on the command line.
    std::optional<std::string> Get(const std::string& name) const {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    bool Flag(const std::string& name) const { return flags.count(name) > 0; }
};

// Each of these takes the following argument as its value, even when that argument starts with a
// dash.
const char* const kValueOptions[] = {"--label",        "--so-pin",   "--user-pin",
                                     "--reader",       "--capacity", "--timeout-ms",
                                     "--card-version", "--so-tries", "--user-tries",
                                     "--rsa-bits",     "--ec-bits",  "--vendor-mechanisms",
                                     "--first-id",     "--pin-file", "--so-pin-file"};
// Flags take no value. --write-protect and --no-write-protect may both be given; ApplySettings
// applies --no-write-protect second, so it wins.
const char* const kFlagOptions[] = {"--write-protect", "--no-write-protect", "--unblock",
                                    "--force"};

// Scans args from index from, leaving out the command name. "--label --reader" stores "--reader"
// as the label. A lone "-" is positional because only arguments longer than one character are
// treated as options. Any other dash-led word that is not in either table throws.
Options Parse(const std::vector<std::string>& args, std::size_t from) {
    Options o;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool handled = false;
        for (const char* name : kValueOptions) {
            if (a == name) {
                if (i + 1 >= args.size()) throw UsageError("option " + a + " needs a value");
                o.values[a] = args[++i];
                handled = true;
            }
        }
        for (const char* name : kFlagOptions) {
            if (a == name) {
                o.flags[a] = true;
                handled = true;
            }
        }
        if (handled) continue;
        if (a.size() > 1 && a[0] == '-') throw UsageError("unknown option " + a);
        o.positional.push_back(a);
    }
    return o;
}

// Base 0 lets strtoull take "0x1F" as hex and "010" as octal (8). The leading '-' test is needed
// because strtoull accepts a minus sign and wraps the value, so "-1" would otherwise parse.
// Trailing characters, an empty string and 64-bit overflow (ERANGE) are refused. Values above max
// give a separate "too large" error.
std::uint64_t Number(const std::string& text, const std::string& what, std::uint64_t max) {
    if (text.empty()) throw UsageError(what + " must be a number");
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-') throw UsageError(what + " must be a number");
    if (v > max) throw UsageError(what + " is too large (at most " + std::to_string(max) + ")");
    return v;
}

// Splits at the first dash, so "2048-4096" gives (2048, 4096), while "-5" leaves an empty MIN that
// Number refuses. Both bounds are capped at 65536. "0-0" is accepted, and ApplySettings then turns
// the mechanism off because MAX is 0.
std::pair<std::uint32_t, std::uint32_t> Range(const std::string& text, const std::string& what) {
    auto dash = text.find('-');
    if (dash == std::string::npos) throw UsageError(what + " must be MIN-MAX");
    auto lo = Number(text.substr(0, dash), what, 1u << 16);
    auto hi = Number(text.substr(dash + 1), what, 1u << 16);
    if (lo > hi) throw UsageError(what + ": MIN is above MAX");
    return {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
}

// Takes the PIN by value and hands it back on success, so callers can wrap any PIN source in one
// expression.
SecureBuffer CheckLength(SecureBuffer pin, const std::string& what) {
    if (!PinLengthOk(pin.size()))
        throw UsageError(what + " must be " + std::to_string(kMinPinLength) + " to " +
                         std::to_string(kMaxPinLength) + " characters");
    return pin;
}

// The first line of a file ("-": standard input), without its line end.
SecureBuffer ReadPinFile(const std::string& path, const std::string& what) {
    // Descriptor 0 for "-" is neither opened nor closed. Reading one byte at a time keeps later
    // lines of a pipe or of standard input unread. Reading stops at kMaxPinLength + 1 bytes, one
    // more than allowed, so CheckLength then refuses an over-long line instead of silently
    // truncating it.
    int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw UsageError("cannot open the " + what + " file " + path + ": " + std::strerror(errno));
    SecureBuffer pin;
    std::uint8_t c = 0;
    for (;;) {
        ssize_t r = ::read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || c == '\n') break;
        // Longer than any PIN: stop reading, the length check refuses it.
        if (pin.size() > kMaxPinLength) break;
        pin.push_back(c);
    }
    if (fd != 0) ::close(fd);
    // Drops the carriage return of a CRLF line end so that files written on other systems give the
    // same PIN.
    if (!pin.empty() && pin.data()[pin.size() - 1] == '\r') pin.resize(pin.size() - 1);
    return pin;
}

// Asks on the terminal with echo off. nullopt when standard input is not a terminal.
std::optional<SecureBuffer> Prompt(const std::string& text, std::ostream& err) {
    // Without a terminal there is nothing to turn echo off on, so ReadPin reports how else to give
    // the PIN.
    if (!::isatty(0)) return std::nullopt;
    struct termios saved {};
    if (::tcgetattr(0, &saved) != 0) return std::nullopt;
    struct termios quiet = saved;
    // Echo is off for the typed characters, but ECHONL still echoes the Enter key, so the next
    // prompt or message starts on a new line.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // The prompt goes to the error stream so that the output stream carries only results such as
    // the new serial number.
    err << text << std::flush;
    ::tcsetattr(0, TCSAFLUSH, &quiet);
    SecureBuffer pin;
    std::uint8_t c = 0;
    for (;;) {
        ssize_t r = ::read(0, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || c == '\n') break;
        // Characters past kMaxPinLength + 1 are still read up to the line end but not kept, so
        // CheckLength refuses the entry and no leftover text reaches the next prompt.
        if (pin.size() <= kMaxPinLength) pin.push_back(c);
    }
    ::tcsetattr(0, TCSAFLUSH, &saved);
    return pin;
}

// Where one PIN may come from: its file option, its environment variable, its command-line
// option (demonstrations and tests), else a prompt on the terminal.
struct PinSource {
    // ReadPin tries these in the order declared: file option, then environment variable, then
    // command-line option, then the prompt.
    const char* file_option;
    const char* variable;
    const char* argument_option;
    const char* what;  // "the SO PIN", "the new user PIN"
    bool confirm;      // a new PIN is typed twice at the prompt
};

// Settings shared by create and set.
void ApplySettings(const Options& o, TokenRecord& t) {
    // Each setting changes the record only when its option was given, so on set any value not
    // named keeps its stored value.
    if (auto v = o.Get("--capacity")) t.capacity = Number(*v, "--capacity", kMaxTokenCapacity);
    if (auto v = o.Get("--timeout-ms"))
        t.timeout_ms = static_cast<std::uint32_t>(Number(*v, "--timeout-ms", 0xFFFFFFFFu));
    if (auto v = o.Get("--card-version"))
        t.card_version = static_cast<std::uint32_t>(Number(*v, "--card-version", 0xFFFFFFFFu));
    if (o.Flag("--write-protect")) t.write_protected = true;
    if (o.Flag("--no-write-protect")) t.write_protected = false;
    // A MAX of 0 turns RSA off while still storing both bounds.
    if (auto v = o.Get("--rsa-bits")) {
        auto [lo, hi] = Range(*v, "--rsa-bits");
        t.mechanisms.rsa = hi > 0;
        t.mechanisms.rsa_min_bits = lo;
        t.mechanisms.rsa_max_bits = hi;
    }
    if (auto v = o.Get("--ec-bits")) {
        auto [lo, hi] = Range(*v, "--ec-bits");
        t.mechanisms.ec = hi > 0;
        t.mechanisms.ec_min_bits = lo;
        t.mechanisms.ec_max_bits = hi;
    }
    // Both vendor flags are cleared first, so the list replaces the earlier choice, and "none" or
    // an empty value leaves both off. "0x8000002B,0x80000024" sets both. A trailing comma yields
    // an empty item, which Number refuses.
    if (auto v = o.Get("--vendor-mechanisms")) {
        t.mechanisms.vendor_2b = false;
        t.mechanisms.vendor_24 = false;
        std::string list = *v;
        if (list != "none" && !list.empty()) {
            std::size_t pos = 0;
            while (pos <= list.size()) {
                auto comma = list.find(',', pos);
                std::string item =
                    list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                auto n = Number(item, "--vendor-mechanisms", 0xFFFFFFFFu);
                if (n == 0x8000002B)
                    t.mechanisms.vendor_2b = true;
                else if (n == 0x80000024)
                    t.mechanisms.vendor_24 = true;
                else
                    throw UsageError("unknown vendor mechanism " + item +
                                     " (known: 0x8000002B, 0x80000024)");
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        }
    }
}

// Defaults to 10 when the option is absent and allows at most 15. 0 is accepted, and List shows a
// max_tries of 0 as unlimited tries.
std::uint8_t Tries(const Options& o, const std::string& name) {
    auto v = o.Get(name);
    return v ? static_cast<std::uint8_t>(Number(*v, name, 15)) : 10;
}

class Control {
public:
    // The store folder is taken from the environment at construction. Every command below acts on
    // this one store.
    Control(std::ostream& out, std::ostream& err)
        : out_(out), err_(err), store_(TokenStore::DefaultDir()) {
        // A store folder that another user could change is refused before anything is read.
        store_.CheckFolders();
    }

    // The label, the settings and both PINs are checked and read before the store lock is taken,
    // so a slow prompt never holds the lock. Without --reader the token is saved but put in no
    // reader. The serial number is printed alone on the output stream so that scripts can capture
    // it.
    int Create(const Options& o) {
        if (!o.positional.empty()) throw UsageError("create takes no positional arguments");
        auto label = o.Get("--label");
        if (!label) throw UsageError("create needs --label");
        if (label->size() > kLabelSize) throw UsageError("the label is longer than 32 bytes");
        InitParameters p;
        p.label = *label;
        p.so_tries = Tries(o, "--so-tries");
        p.user_tries = Tries(o, "--user-tries");
        TokenRecord t;
        ApplySettings(o, t);
        p.so_pin =
            ReadPin(o, {"--so-pin-file", "TARNEL_NEW_SO_PIN", "--so-pin", "the SO PIN", true});
        p.user_pin =
            ReadPin(o, {"--pin-file", "TARNEL_NEW_PIN", "--user-pin", "the user PIN", true});
        // The reader lookup and the serial allocation happen under the lock, so two concurrent
        // creates cannot both take the same serial number or the same reader.
        auto lock = store_.Lock();
        auto reader = ReaderIndexFor(o);
        t.serial = store_.NewSerial();
        SecureBuffer key;
        InitializeToken(t, p, key);
        SaveAndInsert(t, reader);
        out_ << t.serial << "\n";
        return 0;
    }

    // Without --reader, the first empty reader is used. For example, if readers 0 and 1 hold
    // tokens and 2 is empty, reader 2 is chosen. When none is empty the command fails before a
    // token is made. The PINs are the fixed demo ones, and no OPTIONS are applied.
    int Demo(const Options& o) {
        if (!o.positional.empty()) throw UsageError("demo takes no positional arguments");
        auto lock = store_.Lock();
        auto readers = LoadReaders();
        std::size_t reader;
        if (auto r = ReaderIndexFor(o)) {
            reader = *r;
        } else {
            reader = readers.inserted.size();
            for (std::size_t i = 0; i < readers.inserted.size(); ++i) {
                if (readers.inserted[i].empty()) {
                    reader = i;
                    break;
                }
            }
            if (reader == readers.inserted.size()) throw UsageError("every reader holds a token");
        }
        InitParameters p;
        p.label = kDemoLabel;
        p.so_pin = SecureBuffer(std::string_view(kDemoSoPin));
        p.user_pin = SecureBuffer(std::string_view(kDemoUserPin));
        TokenRecord t;
        t.serial = store_.NewSerial();
        SecureBuffer key;
        InitializeToken(t, p, key);
        // The key filled in by InitializeToken is what AddDemoObjects needs for the demo objects.
        AddDemoObjects(t, key);
        SaveAndInsert(t, reader);
        out_ << t.serial << "\n";
        return 0;
    }

    // TOKEN may be a serial number or a unique label. READER is a slot ID, turned here into an
    // index into the reader table.
    int InsertCommand(const Options& o) {
        if (o.positional.size() != 2) throw UsageError("insert needs TOKEN and READER");
        auto lock = store_.Lock();
        std::string serial = Resolve(o.positional[0]);
        Insert(serial, ReaderIndex(o.positional[1]));
        return 0;
    }

    // Only the reader table changes; the token stays in the store and can be inserted again.
    int Remove(const Options& o) {
        if (o.positional.size() != 1) throw UsageError("remove needs READER");
        auto lock = store_.Lock();
        auto readers = LoadReaders();
        auto index = ReaderIndex(o.positional[0], readers);
        if (readers.inserted[index].empty())
            throw UsageError("reader " + o.positional[0] + " holds no token");
        readers.inserted[index].clear();
        store_.SaveReaders(readers);
        return 0;
    }

    // Every reader holding the token is emptied and the table is saved before the token is
    // deleted, so the table never names a token that is gone.
    int Delete(const Options& o) {
        if (o.positional.size() != 1) throw UsageError("delete needs TOKEN");
        auto lock = store_.Lock();
        std::string serial = Resolve(o.positional[0]);
        auto readers = LoadReaders();
        bool changed = false;
        for (auto& s : readers.inserted) {
            if (s == serial) {
                s.clear();
                changed = true;
            }
        }
        if (changed) store_.SaveReaders(readers);
        store_.DeleteToken(serial);
        return 0;
    }

    // The count is checked before the lock is taken. Without --force, a damaged table makes the
    // command fail.
    int Readers(const Options& o) {
        if (o.positional.size() != 1) throw UsageError("readers needs N");
        auto n = Number(o.positional[0], "the reader count", kMaxReaders);
        if (n == 0) throw UsageError("the reader count must be 1 to 100");
        auto lock = store_.Lock();
        ReaderTable readers;
        try {
            readers = store_.LoadReaders();
        } catch (const StoreError&) {
            if (!o.Flag("--force")) throw;
            // The damaged table is replaced by empty readers; the tokens stay in the store and
            // can be inserted again.
            readers = ReaderTable{};
            err_ << "tarnel-softtoken: the damaged reader table was replaced; every reader is "
                    "empty\n";
        }
        // Shrinking drops the last readers together with the tokens they held, though those tokens
        // stay in the store. Growing adds empty readers.
        readers.inserted.resize(n);
        if (auto k = o.Get("--first-id"))
            readers.first_slot_id = static_cast<std::uint32_t>(Number(*k, "--first-id", 1u << 20));
        store_.SaveReaders(readers);
        return 0;
    }

    // Giving --user-pin or --pin-file implies --unblock. The label length is checked before any
    // PIN is asked for, and both PINs are read before the lock is taken.
    int Set(const Options& o) {
        if (o.positional.size() != 1) throw UsageError("set needs TOKEN");
        const bool unblock = o.Flag("--unblock") || o.Get("--user-pin").has_value() ||
                             o.Get("--pin-file").has_value();
        // Retry limits and a new user PIN are the security officer's: they need the SO PIN,
        // checked against its own retry counter like any other PIN check.
        const bool needs_so =
            unblock || o.Get("--so-tries").has_value() || o.Get("--user-tries").has_value();
        if (auto label = o.Get("--label"))
            if (label->size() > kLabelSize) throw UsageError("the label is longer than 32 bytes");
        std::optional<SecureBuffer> so_pin, user_pin;
        if (needs_so)
            so_pin =
                ReadPin(o, {"--so-pin-file", "TARNEL_SO_PIN", "--so-pin", "the SO PIN", false});
        if (unblock)
            user_pin = ReadPin(
                o, {"--pin-file", "TARNEL_NEW_PIN", "--user-pin", "the new user PIN", true});
        auto lock = store_.Lock();
        std::string serial = Resolve(o.positional[0]);
        auto t = store_.LoadToken(serial);
        if (!t) throw UsageError("no token " + serial);
        SecureBuffer key;
        bool dirty = false;
        if (needs_so) {
            // A correct SO PIN also yields the key that SetUserPin needs below. Without needs_so
            // the key stays empty and no new user PIN is set.
            CK_RV rv = AttemptPin(store_, *t, true, so_pin->view(), &key, dirty);
            if (rv == CKR_PIN_LOCKED) throw UsageError("the SO PIN is locked");
            if (rv != CKR_OK) {
                std::string left =
                    t->so_pin.max_tries == 0
                        ? std::string()
                        : " (" + std::to_string(t->so_pin.tries_left) + " tries left)";
                throw UsageError("the SO PIN is not correct" + left);
            }
        }
        // Settings are applied only after any SO PIN check has passed, so a wrong SO PIN changes
        // nothing but what AttemptPin itself records.
        ApplySettings(o, *t);
        if (auto label = o.Get("--label")) t->label = NormalizeLabel(*label);
        // Setting a limit also refills tries_left, which clears a PIN that had run out of tries.
        if (o.Get("--so-tries"))
            t->so_pin.max_tries = t->so_pin.tries_left = Tries(o, "--so-tries");
        if (o.Get("--user-tries"))
            t->user_pin.max_tries = t->user_pin.tries_left = Tries(o, "--user-tries");
        if (user_pin) SetUserPin(*t, user_pin->view(), key, PinChange::kBySecurityOfficer);
        store_.SaveToken(*t);
        return 0;
    }

    // Reads without taking the store lock. A damaged reader table is reported and treated as
    // empty, so every token then shows as not inserted.
    int List() {
        ReaderTable readers;
        try {
            readers = store_.LoadReaders();
        } catch (const StoreError& e) {
            // The tokens are still listed, so that the owner can put them back after a repair.
            out_ << "readers: damaged (" << e.what() << "; 'tarnel-softtoken readers N --force' "
                 << "replaces the table)\n";
            readers.inserted.clear();
        }
        // With first_slot_id 1 and three readers this prints "slot IDs 1-3".
        if (!readers.inserted.empty())
            out_ << "readers: " << readers.inserted.size() << " (slot IDs " << readers.first_slot_id
                 << "-" << readers.first_slot_id + readers.inserted.size() - 1 << ")\n";
        std::map<std::string, std::size_t> where;
        for (std::size_t i = 0; i < readers.inserted.size(); ++i) {
            const auto& s = readers.inserted[i];
            out_ << "reader " << readers.first_slot_id + i << ": " << (s.empty() ? "empty" : s)
                 << "\n";
            // Maps each serial to its slot ID. If a serial sits in two readers, the later reader
            // is shown.
            if (!s.empty()) where[s] = readers.first_slot_id + i;
        }
        for (const auto& serial : store_.TokenSerials()) {
            out_ << "token " << serial << ": ";
            std::optional<TokenRecord> t;
            try {
                t = store_.LoadToken(serial);
            } catch (const StoreError&) {
                out_ << "damaged\n";
                continue;
            }
            if (!t) continue;
            out_ << "label \"" << t->label << "\", ";
            auto it = where.find(serial);
            if (it == where.end())
                out_ << "not inserted";
            else
                out_ << "in reader " << it->second;
            // Formats a PIN's state, for example "3/10 tries left". A count of 0 adds ", locked".
            auto tries = [](const PinRecord& p) {
                if (!p.set) return std::string("not set");
                if (p.max_tries == 0) return std::string("unlimited tries");
                std::string s = std::to_string(p.tries_left) + "/" + std::to_string(p.max_tries) +
                                " tries left";
                if (p.tries_left == 0) s += ", locked";
                return s;
            };
            out_ << ", user PIN " << tries(t->user_pin) << ", SO PIN " << tries(t->so_pin) << ", "
                 << t->objects.size() << " objects, " << t->FreeMemory() << " of " << t->capacity
                 << " bytes free";
            if (t->write_protected) out_ << ", write-protected";
            if (t->timeout_ms) out_ << ", time-out " << t->timeout_ms << " ms";
            out_ << "\n";
        }
        return 0;
    }

private:
    // Wraps the store's loader so that a damaged table error tells the user how to replace the
    // table.
    ReaderTable LoadReaders() {
        try {
            return store_.LoadReaders();
        } catch (const StoreError& e) {
            throw StoreError(std::string(e.what()) +
                             " ('tarnel-softtoken readers N --force' replaces a damaged table)");
        }
    }

    SecureBuffer ReadPin(const Options& o, const PinSource& src) {
        const std::string what = src.what;
        if (auto file = o.Get(src.file_option)) return CheckLength(ReadPinFile(*file, what), what);
        // An empty variable counts as unset and falls through to the next source.
        if (const char* v = std::getenv(src.variable); v && *v)
            return CheckLength(SecureBuffer(std::string_view(v)), what);
        if (auto arg = o.Get(src.argument_option))
            return CheckLength(SecureBuffer(std::string_view(*arg)), what);
        auto typed = Prompt("Enter " + what + ": ", err_);
        if (!typed)
            throw UsageError(what + " is needed: give " + src.file_option + " FILE or $" +
                             src.variable + ", or run on a terminal");
        SecureBuffer pin = CheckLength(std::move(*typed), what);
        // Only a typed PIN is confirmed; a file, variable or argument is taken as given. The
        // second entry is compared with the first but not length-checked itself.
        if (src.confirm) {
            auto again = Prompt("Repeat " + what + ": ", err_);
            if (!again || !(*again == pin))
                throw UsageError("the two entries of " + what + " differ");
        }
        return pin;
    }

    // Writes a new token and puts it in the reader (checked before), or leaves nothing behind.
    void SaveAndInsert(TokenRecord& t, std::optional<std::size_t> reader) {
        std::optional<ReaderTable> readers;
        if (reader) {
            readers = LoadReaders();
            CheckInsertable(*readers, t.serial, *reader);
        }
        store_.SaveToken(t);
        if (!readers) return;
        try {
            readers->inserted[*reader] = t.serial;
            store_.SaveReaders(*readers);
        } catch (...) {
            store_.DeleteToken(t.serial);
            throw;
        }
    }

    // Refuses a token that is already in any reader, the target one included, and a reader that
    // holds another token. The index must already be in range, as ReaderIndex ensures.
    void CheckInsertable(const ReaderTable& readers, const std::string& serial, std::size_t index) {
        for (std::size_t i = 0; i < readers.inserted.size(); ++i) {
            if (readers.inserted[i] == serial)
                throw UsageError("token " + serial + " is already in reader " +
                                 std::to_string(readers.first_slot_id + i));
        }
        if (!readers.inserted[index].empty())
            throw UsageError("reader " + std::to_string(readers.first_slot_id + index) +
                             " already holds token " + readers.inserted[index]);
    }

    // Turns a slot ID into a table index. With first_slot_id 5 and three readers, IDs 5 to 7 are
    // valid, "6" gives index 1, and "8" or "4" is refused. Testing id < first_slot_id first keeps
    // the unsigned subtraction from wrapping.
    std::size_t ReaderIndex(const std::string& text, const ReaderTable& readers) {
        auto id = Number(text, "READER", 1u << 30);
        if (id < readers.first_slot_id || id - readers.first_slot_id >= readers.inserted.size())
            throw UsageError(
                "no reader " + text + " (slot IDs " + std::to_string(readers.first_slot_id) + "-" +
                std::to_string(readers.first_slot_id + readers.inserted.size() - 1) + ")");
        return id - readers.first_slot_id;
    }
    // Loads the reader table again on each call.
    std::size_t ReaderIndex(const std::string& text) { return ReaderIndex(text, LoadReaders()); }
    std::optional<std::size_t> ReaderIndexFor(const Options& o) {
        auto r = o.Get("--reader");
        if (!r) return std::nullopt;
        return ReaderIndex(*r);
    }

    void Insert(const std::string& serial, std::size_t index) {
        auto readers = LoadReaders();
        CheckInsertable(readers, serial, index);
        readers.inserted[index] = serial;
        store_.SaveReaders(readers);
    }

    // A serial number, or a label that names exactly one token.
    std::string Resolve(const std::string& name) {
        auto serials = store_.TokenSerials();
        for (const auto& s : serials)
            if (s == name) return s;
        std::vector<std::string> matches;
        for (const auto& s : serials) {
            try {
                auto t = store_.LoadToken(s);
                if (t && t->label == name) matches.push_back(s);
            } catch (const StoreError&) {
            }
        }
        if (matches.empty()) throw UsageError("no token " + name);
        if (matches.size() > 1)
            throw UsageError("several tokens are labelled " + name + "; give a serial number");
        return matches[0];
    }

    std::ostream& out_;
    std::ostream& err_;
    TokenStore store_;
};

}  // namespace

// Options are parsed before Control is built, so a malformed command line fails without touching
// the store. Errors from the store folder check in the constructor are caught below like any
// others.
int RunControlCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        (args.empty() ? err : out) << kUsage;
        return args.empty() ? 2 : 0;
    }
    try {
        const std::string& cmd = args[0];
        Options o = Parse(args, 1);
        Control c(out, err);
        if (cmd == "create") return c.Create(o);
        if (cmd == "insert") return c.InsertCommand(o);
        if (cmd == "remove") return c.Remove(o);
        // list takes no options of its own, but unknown options are still refused by Parse.
        if (cmd == "list") return c.List();
        if (cmd == "set") return c.Set(o);
        if (cmd == "delete") return c.Delete(o);
        if (cmd == "demo") return c.Demo(o);
        if (cmd == "readers") return c.Readers(o);
        throw UsageError("unknown command " + cmd + " (try --help)");
    } catch (const UsageError& e) {
        err << "tarnel-softtoken: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        err << "tarnel-softtoken: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace tarnel::softtoken
