// The commands of tarnel-softtoken. They change the store under its lock, exactly like the
// library does, so running applications see each change as a slot event.
#include "softtoken/control_commands.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>

#include "softtoken/demo_token.h"
#include "softtoken/pin_crypto.h"
#include "softtoken/token_admin.h"
#include "softtoken/token_store.h"

namespace tarnel::softtoken {
namespace {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr char kUsage[] =
    "usage: tarnel-softtoken COMMAND ...\n"
    "  create --label L --so-pin P --user-pin P [--reader N] [OPTIONS]\n"
    "  insert TOKEN READER\n"
    "  remove READER\n"
    "  list\n"
    "  set TOKEN [--label L] [OPTIONS] [--so-pin P --user-pin P]\n"
    "  delete TOKEN\n"
    "  demo [--reader N]\n"
    "  readers N [--first-id K]\n"
    "OPTIONS: --capacity BYTES --timeout-ms N --card-version V --write-protect\n"
    "         --no-write-protect --so-tries N --user-tries N --rsa-bits MIN-MAX\n"
    "         --ec-bits MIN-MAX --vendor-mechanisms LIST (hex numbers, comma separated, or none)\n"
    "TOKEN is a serial number or a label; READER is a slot ID.\n"
    "The store is $TARNEL_SOFTTOKEN_DIR, else $XDG_DATA_HOME/tarnel-softtoken.\n";

// Parsed "--name value" options and flags, and the positional arguments.
struct Options {
    std::map<std::string, std::string> values;
    std::map<std::string, bool> flags;
    std::vector<std::string> positional;

    std::optional<std::string> Get(const std::string& name) const {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    bool Flag(const std::string& name) const { return flags.count(name) > 0; }
};

const char* const kValueOptions[] = {"--label",        "--so-pin",   "--user-pin",
                                     "--reader",       "--capacity", "--timeout-ms",
                                     "--card-version", "--so-tries", "--user-tries",
                                     "--rsa-bits",     "--ec-bits",  "--vendor-mechanisms",
                                     "--first-id"};
const char* const kFlagOptions[] = {"--write-protect", "--no-write-protect"};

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

std::uint64_t Number(const std::string& text, const std::string& what, std::uint64_t max) {
    if (text.empty()) throw UsageError(what + " must be a number");
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-') throw UsageError(what + " must be a number");
    if (v > max) throw UsageError(what + " is too large (at most " + std::to_string(max) + ")");
    return v;
}

std::pair<std::uint32_t, std::uint32_t> Range(const std::string& text, const std::string& what) {
    auto dash = text.find('-');
    if (dash == std::string::npos) throw UsageError(what + " must be MIN-MAX");
    auto lo = Number(text.substr(0, dash), what, 1u << 16);
    auto hi = Number(text.substr(dash + 1), what, 1u << 16);
    if (lo > hi) throw UsageError(what + ": MIN is above MAX");
    return {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
}

SecureBuffer CheckPin(const std::string& pin, const std::string& what) {
    if (!PinLengthOk(pin.size()))
        throw UsageError(what + " must be " + std::to_string(kMinPinLength) + " to " +
                         std::to_string(kMaxPinLength) + " characters");
    return SecureBuffer(pin);
}

// Settings shared by create and set.
void ApplySettings(const Options& o, TokenRecord& t) {
    if (auto v = o.Get("--capacity")) t.capacity = Number(*v, "--capacity", 1ULL << 40);
    if (auto v = o.Get("--timeout-ms"))
        t.timeout_ms = static_cast<std::uint32_t>(Number(*v, "--timeout-ms", 0xFFFFFFFFu));
    if (auto v = o.Get("--card-version"))
        t.card_version = static_cast<std::uint32_t>(Number(*v, "--card-version", 0xFFFFFFFFu));
    if (o.Flag("--write-protect")) t.write_protected = true;
    if (o.Flag("--no-write-protect")) t.write_protected = false;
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

std::uint8_t Tries(const Options& o, const std::string& name) {
    auto v = o.Get(name);
    return v ? static_cast<std::uint8_t>(Number(*v, name, 15)) : 10;
}

class Control {
public:
    Control(std::ostream& out) : out_(out), store_(TokenStore::DefaultDir()) {}

    int Create(const Options& o) {
        if (!o.positional.empty()) throw UsageError("create takes no positional arguments");
        auto label = o.Get("--label");
        auto so = o.Get("--so-pin");
        auto user = o.Get("--user-pin");
        if (!label || !so || !user)
            throw UsageError("create needs --label, --so-pin and --user-pin");
        if (label->size() > kLabelSize) throw UsageError("the label is longer than 32 bytes");
        InitParameters p;
        p.label = *label;
        p.so_pin = CheckPin(*so, "the SO PIN");
        p.user_pin = CheckPin(*user, "the user PIN");
        p.so_tries = Tries(o, "--so-tries");
        p.user_tries = Tries(o, "--user-tries");
        auto lock = store_.Lock();
        TokenRecord t;
        t.serial = store_.NewSerial();
        ApplySettings(o, t);
        SecureBuffer key;
        InitializeToken(t, p, key);
        auto reader = ReaderIndexFor(o);
        store_.SaveToken(t);
        if (reader) Insert(t.serial, *reader);
        out_ << t.serial << "\n";
        return 0;
    }

    int Demo(const Options& o) {
        if (!o.positional.empty()) throw UsageError("demo takes no positional arguments");
        auto lock = store_.Lock();
        auto readers = store_.LoadReaders();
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
        AddDemoObjects(t, key);
        store_.SaveToken(t);
        Insert(t.serial, reader);
        out_ << t.serial << "\n";
        return 0;
    }

    int InsertCommand(const Options& o) {
        if (o.positional.size() != 2) throw UsageError("insert needs TOKEN and READER");
        auto lock = store_.Lock();
        std::string serial = Resolve(o.positional[0]);
        Insert(serial, ReaderIndex(o.positional[1]));
        return 0;
    }

    int Remove(const Options& o) {
        if (o.positional.size() != 1) throw UsageError("remove needs READER");
        auto lock = store_.Lock();
        auto readers = store_.LoadReaders();
        auto index = ReaderIndex(o.positional[0], readers);
        if (readers.inserted[index].empty())
            throw UsageError("reader " + o.positional[0] + " holds no token");
        readers.inserted[index].clear();
        store_.SaveReaders(readers);
        return 0;
    }

    int Delete(const Options& o) {
        if (o.positional.size() != 1) throw UsageError("delete needs TOKEN");
        auto lock = store_.Lock();
        std::string serial = Resolve(o.positional[0]);
        auto readers = store_.LoadReaders();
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

    int Readers(const Options& o) {
        if (o.positional.size() != 1) throw UsageError("readers needs N");
        auto n = Number(o.positional[0], "the reader count", kMaxReaders);
        if (n == 0) throw UsageError("the reader count must be 1 to 100");
        auto lock = store_.Lock();
        auto readers = store_.LoadReaders();
        readers.inserted.resize(n);
        if (auto k = o.Get("--first-id"))
            readers.first_slot_id = static_cast<std::uint32_t>(Number(*k, "--first-id", 1u << 20));
        store_.SaveReaders(readers);
        return 0;
    }

    int Set(const Options& o) {
        if (o.positional.size() != 1) throw UsageError("set needs TOKEN");
        auto lock = store_.Lock();
        std::string serial = Resolve(o.positional[0]);
        auto t = store_.LoadToken(serial);
        if (!t) throw UsageError("no token " + serial);
        ApplySettings(o, *t);
        if (auto label = o.Get("--label")) {
            if (label->size() > kLabelSize) throw UsageError("the label is longer than 32 bytes");
            t->label = NormalizeLabel(*label);
        }
        if (o.Get("--so-tries"))
            t->so_pin.max_tries = t->so_pin.tries_left = Tries(o, "--so-tries");
        if (o.Get("--user-tries"))
            t->user_pin.max_tries = t->user_pin.tries_left = Tries(o, "--user-tries");
        if (auto user = o.Get("--user-pin")) {
            // A new user PIN needs the token key, which only the SO PIN can unwrap here.
            auto so = o.Get("--so-pin");
            if (!so) throw UsageError("--user-pin needs the token's --so-pin");
            SecureBuffer key;
            if (!CheckPin(t->so_pin, *so, PinContext(*t, true), &key))
                throw UsageError("the SO PIN is not correct");
            SetUserPin(*t, CheckPin(*user, "the user PIN").view(), key,
                       PinChange::kBySecurityOfficer);
        }
        store_.SaveToken(*t);
        return 0;
    }

    int List() {
        auto readers = store_.LoadReaders();
        out_ << "readers: " << readers.inserted.size() << " (slot IDs " << readers.first_slot_id
             << "-" << readers.first_slot_id + readers.inserted.size() - 1 << ")\n";
        std::map<std::string, std::size_t> where;
        for (std::size_t i = 0; i < readers.inserted.size(); ++i) {
            const auto& s = readers.inserted[i];
            out_ << "reader " << readers.first_slot_id + i << ": " << (s.empty() ? "empty" : s)
                 << "\n";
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
    std::size_t ReaderIndex(const std::string& text, const ReaderTable& readers) {
        auto id = Number(text, "READER", 1u << 30);
        if (id < readers.first_slot_id || id - readers.first_slot_id >= readers.inserted.size())
            throw UsageError(
                "no reader " + text + " (slot IDs " + std::to_string(readers.first_slot_id) + "-" +
                std::to_string(readers.first_slot_id + readers.inserted.size() - 1) + ")");
        return id - readers.first_slot_id;
    }
    std::size_t ReaderIndex(const std::string& text) {
        return ReaderIndex(text, store_.LoadReaders());
    }
    std::optional<std::size_t> ReaderIndexFor(const Options& o) {
        auto r = o.Get("--reader");
        if (!r) return std::nullopt;
        return ReaderIndex(*r);
    }

    void Insert(const std::string& serial, std::size_t index) {
        auto readers = store_.LoadReaders();
        for (std::size_t i = 0; i < readers.inserted.size(); ++i) {
            if (readers.inserted[i] == serial)
                throw UsageError("token " + serial + " is already in reader " +
                                 std::to_string(readers.first_slot_id + i));
        }
        if (!readers.inserted[index].empty())
            throw UsageError("reader " + std::to_string(readers.first_slot_id + index) +
                             " already holds token " + readers.inserted[index]);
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
    TokenStore store_;
};

}  // namespace

int RunControlCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        (args.empty() ? err : out) << kUsage;
        return args.empty() ? 2 : 0;
    }
    try {
        const std::string& cmd = args[0];
        Options o = Parse(args, 1);
        Control c(out);
        if (cmd == "create") return c.Create(o);
        if (cmd == "insert") return c.InsertCommand(o);
        if (cmd == "remove") return c.Remove(o);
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
