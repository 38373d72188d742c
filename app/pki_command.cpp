// tarnel-pki's options, token choice and commands.
#include "app/pki_command.h"

#include <QStandardItemModel>
#include <QTextStream>
#include <cstdio>
#include <memory>

#include "admin/pin_operations.h"
#include "admin/token_operation_host.h"
#include "app/pki_admin_commands.h"
#include "app/pki_cert_commands.h"
#include "app/terminal_user_interface.h"
#include "app/token_tree_listing.h"
#include "browser/token_text.h"
#include "browser/token_tree.h"
#include "config/language_manager.h"
#include "config/policy_settings.h"
#include "token/p11kit_modules.h"
#include "token/pkcs11_module.h"
#include "token/product_profile.h"
#include "token/slot_monitor.h"

namespace tarnel {

namespace {

// The usage text printed by --help. The command rows follow it, one per kCommands entry, as two
// spaces, the name padded to 15 columns and then the summary, so continuation lines of a summary
// start 18 spaces in. The modules command appears only here because it is handled before the table
// is searched.
constexpr char kUsage[] =
    "usage: tarnel-pki [--module PATH] [--token SERIAL|LABEL|slot:N] [--pin-file FILE] [--yes] "
    "COMMAND\n"
    "  --module PATH    a PKCS#11 module instead of the manager's own library; a word is the\n"
    "                   name of a module registered with p11-kit (see the modules command)\n"
    "  --token T        the token: its serial number, its label, or slot:N\n"
    "                   (may be left out when exactly one token is present)\n"
    "  --pin-file FILE  PINs from a file: the first line is the PIN asked first, the second\n"
    "                   the new PIN\n"
    "  --yes            answer Yes to the questions (without it they are answered No)\n"
    "PINs come from --pin-file, else from TARNEL_PIN, TARNEL_SO_PIN, TARNEL_NEW_PIN,\n"
    "TARNEL_NEW_SO_PIN, else from a prompt without echo when standard input is a terminal.\n"
    "Exit status: 0 success, 1 failure reported, 2 wrong usage.\n"
    "Commands:\n"
    "  modules         the modules registered with p11-kit: name, then file\n";

}  // namespace

// Out of line because the header only forward-declares TerminalUserInterface, and binding it to a
// UserInterface reference needs the complete type included here.
UserInterface& CommandTokenHost::ui() {
    return c_.ui;
}

namespace {

// Needs no token, so the context's slot stays 0. PrintTokenTree's result is returned directly as
// the exit code.
int RunList(PkiContext& c) {
    return PrintTokenTree(c.module, c.monitor);
}

// Only a Login result of 1 counts as a correct PIN. Every other result exits with 1, and the
// message is not printed.
int RunLogin(PkiContext& c) {
    CommandTokenHost host(c);
    if (Login(host) != 1) return kExitFailure;
    std::printf("tarnel-pki: the user PIN of %s is correct\n", c.label.toLocal8Bit().constData());
    return kExitSuccess;
}

// ChangePin's return value is ignored. The exit code rests only on `succeeded`, which starts
// false, so the command fails unless ChangePin sets it. `mode` selects which PIN is changed.
int RunChange(PkiContext& c, int mode) {
    CommandTokenHost host(c);
    bool succeeded = false;
    (void)ChangePin(host, mode, &succeeded);
    return succeeded ? kExitSuccess : kExitFailure;
}

// The command table, searched by name and listed by --help in this order. Each row gives the name,
// the summary, whether a token is chosen, the PIN variables and the runner. A non-null first PIN
// variable makes RunTarnelPki require a PIN source before it loads the module.
const PkiCommand kCommands[] = {
    {"list", "tokens, then their objects as the manager's tree shows them", false, nullptr, nullptr,
     RunList},
    {"login", "check the user PIN (tells the tries left after a wrong one)", true, "TARNEL_PIN",
     nullptr, RunLogin},
    {"change-pin", "change the user PIN", true, "TARNEL_PIN", "TARNEL_NEW_PIN",
     [](PkiContext& c) { return RunChange(c, kChangeUserPin); }},
    {"unblock", "set a new user PIN with the SO PIN (unlocks a locked user PIN)", true,
     "TARNEL_SO_PIN", "TARNEL_NEW_PIN",
     [](PkiContext& c) { return RunChange(c, kUnblockUserPin); }},
    {"change-so-pin", "change the SO PIN", true, "TARNEL_SO_PIN", "TARNEL_NEW_SO_PIN",
     [](PkiContext& c) { return RunChange(c, kChangeSoPin); }},
    {"rename", "NEW-LABEL: rename the token", true, nullptr, nullptr, RunRenameCommand},
    {"delete", "--object ID|LABEL | --container NAME | --all: delete from the token", true,
     "TARNEL_PIN", nullptr, RunDeleteCommand},
    {"init",
     "--label L [--so-tries N --user-tries N --timeout MIN | --global-key]\n"
     "                  erase and initialize the token (new PINs: TARNEL_NEW_SO_PIN and\n"
     "                  TARNEL_NEW_PIN; the current SO PIN, where asked: TARNEL_SO_PIN)",
     true, "TARNEL_NEW_SO_PIN", "TARNEL_NEW_PIN", RunInitCommand},
    {"import",
     "FILE [--container NAME|--new-container NAME] [--key-spec exchange|signature]\n"
     "                  [--all-certificates] [--password-file FILE]: certificates and key pairs\n"
     "                  onto the token (PFX password: the file, TARNEL_PFX_PASSWORD or a prompt)",
     true, "TARNEL_PIN", nullptr, RunPkiImport},
    {"export", "--object ID|LABEL OUT.cer: a certificate's DER into a file", true, nullptr, nullptr,
     RunPkiExport},
    {"show", "CERT: a certificate file's fields as the viewer shows them", false, nullptr, nullptr,
     RunPkiShow},
};

// Returns kExitUsage (2) so that callers can write `return Usage(...)`.
int Usage(const QString& error) {
    std::fprintf(stderr, "tarnel-pki: %s\n(tarnel-pki --help lists the commands)\n",
                 error.toLocal8Bit().constData());
    return kExitUsage;
}

// A token's slot and its label in the tree's text form. Default-constructed, it is slot 0 with an
// empty label.
struct TokenChoice {
    CK_SLOT_ID slot = 0;
    QString label;
};

// Picks the token named by `wanted` (or the only one present). Returns an exit code on failure.
int ChooseToken(Pkcs11Module& module, SlotMonitor& monitor, const QString& wanted,
                TokenChoice* choice) {
    // One pass fills both lists: `present` holds every usable token and `matches` holds those that
    // `wanted` names.
    std::vector<TokenChoice> present;
    std::vector<TokenChoice> matches;
    for (std::uint32_t i = 0; i < monitor.count(); ++i) {
        SlotEntry* entry = monitor.EntryAt(i);
        // A missing entry, an empty slot, or a slot whose token info cannot be read is neither
        // counted nor matched.
        if (!entry || !entry->present.load()) continue;
        const CK_SLOT_ID slot = entry->slot_id.load();
        CK_TOKEN_INFO info{};
        if (module.functions->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
        const TokenChoice t{slot, TokenLabelText(info.label)};
        present.push_back(t);
        const QString serial = PaddedFieldText(info.serialNumber);
        // `wanted` may be "slot:N" with the decimal slot ID, the serial number, or the label. For
        // example, "slot:3" matches the token in slot 3. Each token is pushed at most once even if
        // several forms match.
        if (!wanted.isEmpty() && (wanted == QStringLiteral("slot:%1").arg(slot) ||
                                  wanted == serial || wanted == t.label)) {
            matches.push_back(t);
        }
    }
    // Without --token, a single present token is chosen. None present exits with 1, and two or
    // more is a usage error such as "2 tokens are present".
    if (wanted.isEmpty()) {
        if (present.size() == 1) {
            *choice = present.front();
            return kExitSuccess;
        }
        if (present.empty()) {
            std::fprintf(stderr, "tarnel-pki: no token is present\n");
            return kExitFailure;
        }
        return Usage(
            QStringLiteral("%1 tokens are present: choose one with --token").arg(present.size()));
    }
    // A name that matches nothing exits with 1. Two tokens sharing a label both match, which is a
    // usage error asking for something unique.
    if (matches.empty()) {
        std::fprintf(stderr, "tarnel-pki: no token %s is present\n",
                     wanted.toLocal8Bit().constData());
        return kExitFailure;
    }
    if (matches.size() > 1) {
        return Usage(
            QStringLiteral("several tokens match %1: give a serial number or slot:N").arg(wanted));
    }
    *choice = matches.front();
    return kExitSuccess;
}

}  // namespace

// A view over the static table, valid for the whole run.
std::span<const PkiCommand> PkiCommands() {
    return kCommands;
}

// Global options are read only up to the first non-option word, which is the command. For `--yes
// export --object 01 out.cer`, `rest` becomes export, --object, 01, out.cer.
int RunTarnelPki(const QStringList& arguments) {
    QString module_path;
    QString token;
    QString pin_file;
    bool yes = false;
    QStringList rest;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        // Consumes the next argument by advancing `i`; returns false when the option is the last
        // argument.
        auto value = [&](QString* out) {
            if (i + 1 >= arguments.size()) return false;
            *out = arguments[++i];
            return true;
        };
        // After the command, every argument, dashed or not, goes untouched to the command.
        if (!rest.isEmpty()) {
            rest << a;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            for (const PkiCommand& c : kCommands) {
                std::printf("  %-15s %s\n", c.name, c.summary);
            }
            return kExitSuccess;
        } else if (a == "--module") {
            if (!value(&module_path)) return Usage("--module needs a PATH");
        } else if (a == "--token") {
            if (!value(&token)) return Usage("--token needs a value");
        } else if (a == "--pin-file") {
            if (!value(&pin_file)) return Usage("--pin-file needs a FILE");
        } else if (a == "--yes") {
            yes = true;
        } else if (a.startsWith("--pin") || a.startsWith("--so-pin") || a.startsWith("--new-pin")) {
            return Usage(QStringLiteral("PINs are not taken from the command line (%1): use "
                                        "--pin-file, TARNEL_PIN and the like, or the prompt")
                             .arg(a));
        } else if (a.startsWith('-')) {
            return Usage(QStringLiteral("unknown option %1").arg(a));
        } else {
            rest << a;
        }
    }
    if (rest.isEmpty()) return Usage("no command given");
    // Handled before the module, PIN sources and token are set up, since listing registered
    // modules needs none of them.
    if (rest.front() == QLatin1String("modules")) {
        QTextStream out(stdout);
        for (const RegisteredModule& m : ListRegisteredModules()) {
            out << m.name << '\t' << m.file << '\n';
        }
        return kExitSuccess;
    }
    // Done after the modules shortcut, so the shortcut ignores --module.
    module_path = ResolveModuleArgument(module_path);
    const PkiCommand* command = nullptr;
    for (const PkiCommand& c : kCommands) {
        if (rest.front() == QLatin1String(c.name)) command = &c;
    }
    if (!command) return Usage(QStringLiteral("unknown command %1").arg(rest.front()));

    TerminalUserInterface::PinSources sources;
    sources.first_env = command->first_pin_env;
    sources.new_env = command->new_pin_env;
    // An unreadable PIN file is a usage error (2), reported before any module is loaded.
    if (!pin_file.isEmpty()) {
        QString error;
        if (!TerminalUserInterface::ReadPinFile(pin_file, &sources.file_first, &sources.file_new,
                                                &error)) {
            return Usage(error);
        }
    }
    TerminalUserInterface ui(yes, std::move(sources));
    // Only commands with a first PIN variable are checked, and the new PIN source too when the
    // command sets one. change-pin without sources gives "change-pin needs PINs: give --pin-file
    // or TARNEL_PIN and TARNEL_NEW_PIN, or run it on a terminal".
    if (command->first_pin_env && !ui.HasPinSources(command->new_pin_env != nullptr)) {
        return Usage(QStringLiteral("%1 needs PINs: give --pin-file or %2%3, or run it on a "
                                    "terminal")
                         .arg(QLatin1String(command->name), QLatin1String(command->first_pin_env),
                              command->new_pin_env
                                  ? QStringLiteral(" and ") + QLatin1String(command->new_pin_env)
                                  : QString()));
    }

    const ProductProfile& profile = ProductProfile::Instance();
    LanguageManager::Instance().InitLanguage(profile.VendorRegistryKey(),
                                             profile.ManagerLanguageFolder());
    Pkcs11Module module;
    // A load failure exits with 1 and the module's own failure text.
    if (!LoadPkcs11Module(module, profile, module_path)) {
        std::fprintf(stderr, "tarnel-pki: cannot load the PKCS#11 module: %s\n",
                     module.FailureText().toLocal8Bit().constData());
        return kExitFailure;
    }
    // Stays kExitFailure when the module lists no slots.
    int code = kExitFailure;
    {
        // The inner block ends the monitor's lifetime after Finalize but before Unload.
        auto monitor = std::make_unique<SlotMonitor>(module, nullptr);
        if (monitor->Enumerate() != CKR_OK) {
            std::fprintf(stderr, "tarnel-pki: the module lists no slots\n");
        } else {
            // The context starts with slot 0 and an empty label; its args are `rest` without the
            // command name.
            PkiContext context{module, *monitor, ui, 0, QString(), rest.mid(1)};
            TokenChoice choice;
            // Commands without a token skip the choice and keep the empty TokenChoice.
            code =
                command->needs_token ? ChooseToken(module, *monitor, token, &choice) : kExitSuccess;
            if (code == kExitSuccess) {
                context.slot = choice.slot;
                context.label = choice.label;
                // The command's return value becomes the program's exit code.
                code = command->run(context);
            }
        }
        // Runs after any command outcome, and also when enumeration failed.
        module.Finalize();
    }
    module.Unload();
    return code;
}

}  // namespace tarnel
