// tarnel-pki: the manager's token operations from a terminal. Options pick the module and the
// token; each command is one row of a table (name, what it needs, how it runs), so that further
// commands plug in beside the first ones.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QString>
#include <QStringList>
#include <functional>
#include <span>

#include "admin/token_operation_host.h"

namespace tarnel {

class Pkcs11Module;
class SlotMonitor;
class TerminalUserInterface;

// Exit codes.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // the operation ran and reported a failure
inline constexpr int kExitUsage = 2;

// What a command runs with.
struct PkiContext {
    Pkcs11Module& module;
    SlotMonitor& monitor;
    TerminalUserInterface& ui;
    CK_SLOT_ID slot = 0;  // the chosen token (0 for commands that take none)
    QString label;        // its label as the tree shows it
    QStringList args;     // the command's own arguments
};

// The command's token as the host of the login and PIN operations: no tree, no window.
class CommandTokenHost : public TokenOperationHost {
public:
    explicit CommandTokenHost(PkiContext& c) : c_(c) {}
    UserInterface& ui() override;
    Pkcs11Module& module() override { return c_.module; }
    SlotMonitor& monitor() override { return c_.monitor; }
    QString caption() const override { return QStringLiteral("tarnel-pki"); }
    SelectedToken Selection() override { return {SelectedToken::State::kToken, c_.slot, c_.label}; }
    void RefreshToken(CK_SLOT_ID) override {}

private:
    PkiContext& c_;
};

struct PkiCommand {
    const char* name;
    const char* summary;  // one line of --help
    bool needs_token;     // a token is chosen (--token, or the only one present)
    // PIN variables of the environment: the first PIN and, when the command changes a PIN, the
    // new one (nullptr when the command asks for none).
    const char* first_pin_env;
    const char* new_pin_env;
    std::function<int(PkiContext&)> run;  // returns an exit code
};

// The commands, in --help order.
std::span<const PkiCommand> PkiCommands();

// The whole program: arguments without the program name; returns the exit code.
int RunTarnelPki(const QStringList& arguments);

}  // namespace tarnel
