// tarnel-pki rename, delete and init.
#include "app/pki_admin_commands.h"

#include <QPersistentModelIndex>
#include <QStandardItem>
#include <QStandardItemModel>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "admin/pin_operations.h"
#include "admin/token_admin_operations.h"
#include "admin/token_admin_texts.h"
#include "app/pki_command.h"
#include "app/terminal_user_interface.h"
#include "browser/pkcs11_reads.h"
#include "browser/token_tree.h"
#include "config/language_manager.h"
#include "config/policy_settings.h"
#include "token/pkcs11_module.h"
#include "token/slot_monitor.h"

namespace tarnel {

namespace {

// Converts the text to the local 8-bit encoding and ends it with a newline. It serves both the
// success lines on stdout and the error lines on stderr.
void Print(std::FILE* to, const QString& text) {
    std::fprintf(to, "%s\n", text.toLocal8Bit().constData());
}

// Writes the text to stderr with the tool's prefix and returns kExitUsage, so callers can end a
// command with `return UsageError(...)`.
int UsageError(const QString& text) {
    Print(stderr, QStringLiteral("tarnel-pki: ") + text);
    return kExitUsage;
}

// The tree's owner and view: no window. The selection is kept as a persistent index, so that it
// reads as none once the tree has dropped its item.
class TreeOwner : public TokenTreeOwner, public TokenTreeView {
public:
    // There is no window, so closing dialogs, updating buttons, showing details and expanding
    // items do nothing here.
    void CloseOwnedDialogs() override {}
    void UpdateButtons() override {}
    int ShowSelectedItemDetails() override { return 0; }
    // Returns null until SetModel has been called, and also once the tree has removed the item,
    // because the persistent index then becomes invalid. A stale pointer is never handed out.
    QStandardItem* SelectedItem() const override {
        if (!model_ || !selected_.isValid()) return nullptr;
        return model_->itemFromIndex(selected_);
    }
    // A null item clears the selection. The persistent index keeps following the row while the
    // model changes around it.
    void SelectItem(QStandardItem* item) override {
        selected_ = item ? QPersistentModelIndex(item->index()) : QPersistentModelIndex();
    }
    void ExpandItem(QStandardItem*) override {}
    void SetModel(QStandardItemModel* model) { model_ = model; }

private:
    QStandardItemModel* model_ = nullptr;
    QPersistentModelIndex selected_;
};

// The command's token as the only item of interest; the dialogs' values from the command line.
class CommandHost : public TokenAdminHost {
public:
    // Falls back to the default policy when loading fails. The tree is given owner_ as both its
    // owner and its view. SetModel must follow, or SelectedItem stays null.
    explicit CommandHost(PkiContext& c) : c_(c), policy_(&LanguageManager::Instance()) {
        if (!policy_.Load()) policy_.ApplyDefaults();
        tree_ = std::make_unique<TokenTree>(c.module, c.monitor, policy_, owner_, owner_);
        owner_.SetModel(tree_->model());
    }

    UserInterface& ui() override { return c_.ui; }
    Pkcs11Module& module() override { return c_.module; }
    SlotMonitor& monitor() override { return c_.monitor; }
    QString caption() const override { return QStringLiteral("tarnel-pki"); }
    // Always reports the command's slot as a token. The name comes from the tree item when the
    // tree lists the token, so after a rename and a refresh it shows the new name; otherwise it
    // falls back to the context's label.
    SelectedToken Selection() override {
        QStandardItem* token = tree_->FindTokenItem(c_.slot);
        return {SelectedToken::State::kToken, c_.slot, token ? token->text() : c_.label};
    }
    // Re-reads only this slot's branch of the tree.
    void RefreshToken(CK_SLOT_ID slot) override { tree_->RefreshTokenTree(kRefreshToken, slot); }
    PolicySettings& policy() override { return policy_; }
    TokenTree& tree() override { return *tree_; }
    QStandardItem* SelectedItem() override { return owner_.SelectedItem(); }
    void Pause(std::chrono::milliseconds) override {}
    // Records the slot so RunInitCommand can report it, then re-enumerates the slots and rebuilds
    // the whole tree so that FindTokenItem can find the token at its new place.
    void FollowSlotChange(CK_SLOT_ID new_slot) override {
        new_slot_ = new_slot;
        (void)c_.monitor.Enumerate();
        tree_->RefreshTokenTree(kRefreshRebuild, 0);
    }
    // Takes the user PIN through a terminal interface whose first source is the TARNEL_PIN
    // variable. The third parameter is ignored.
    int AskLoginFirst(const PinPrompt& prompt, SecureBuffer& pin, bool*) override {
        TerminalUserInterface::PinSources sources;
        sources.first_env = "TARNEL_PIN";
        TerminalUserInterface pins(false, std::move(sources));
        return pins.AskPin(prompt, pin);
    }
    // Works like AskLoginFirst with TARNEL_SO_PIN, and prints the prompt text to stdout before
    // reading the PIN.
    int AskCurrentSoPin(const PinPrompt& prompt, SecureBuffer& pin) override {
        TerminalUserInterface::PinSources sources;
        sources.first_env = "TARNEL_SO_PIN";
        TerminalUserInterface pins(false, std::move(sources));
        Print(stdout, prompt.prompt);
        return pins.AskPin(prompt, pin);
    }
    // Never asks anything: it answers with new_name and kIdOk. RunRenameCommand must therefore set
    // new_name before RenameToken runs.
    int AskTokenName(const RenameRequest&, QString* name) override {
        *name = new_name;
        return kIdOk;
    }
    int AskInitToken(const InitTokenRequest& request, InitTokenAnswer* answer) override;

    void Select(QStandardItem* item) { owner_.SelectItem(item); }
    void Rebuild() { tree_->RefreshTokenTree(kRefreshRebuild, 0); }
    CK_SLOT_ID new_slot() const { return new_slot_; }

    QString new_name;
    // init's values
    QString label;
    // -1 means the option was not given, and AskInitToken then keeps the value the request
    // proposes.
    int so_tries = -1, user_tries = -1, timeout = -1;
    bool global_key = false;

private:
    PkiContext& c_;
    PolicySettings policy_;
    TreeOwner owner_;
    std::unique_ptr<TokenTree> tree_;
    CK_SLOT_ID new_slot_ = 0;
};

// Checks the options against what the token's request says it supports before asking for any PIN.
// It then fills the answer, for example --so-tries 5 with no --user-tries gives so_attempts 5 and
// user_attempts taken from the request, then asks for both PINs, the global key and a final
// confirmation.
int CommandHost::AskInitToken(const InitTokenRequest& request, InitTokenAnswer* answer) {
    // A standard module sets only the name and the two PINs, so any of the four extra options is
    // refused.
    if (request.standard_module &&
        (so_tries >= 0 || user_tries >= 0 || timeout >= 0 || global_key)) {
        Print(stderr, QStringLiteral("tarnel-pki: this token's module sets only the name and the "
                                     "two PINs: --so-tries, --user-tries, --timeout and "
                                     "--global-key cannot be used"));
        return kIdCancel;
    }
    // show_timeout tells which kind of token this is: one that takes an idle time-out refuses
    // --global-key, and the next check refuses --timeout on one that does not.
    if (global_key && request.show_timeout) {
        Print(stderr, QStringLiteral("tarnel-pki: this token takes an idle time-out, not a global "
                                     "key"));
        return kIdCancel;
    }
    if (timeout >= 0 && !request.show_timeout) {
        Print(stderr, QStringLiteral("tarnel-pki: this token takes a global key, not a time-out"));
        return kIdCancel;
    }
    answer->name = label;
    answer->so_attempts = so_tries >= 0 ? so_tries : request.so_attempts;
    answer->user_attempts = user_tries >= 0 ? user_tries : request.user_attempts;
    answer->timeout_minutes = timeout >= 0 ? timeout : request.timeout_minutes;
    PinPrompt prompt;
    prompt.kind = PinPrompt::Kind::kUnblock;  // SO PIN first, then the user PIN
    prompt.caption = caption();
    prompt.prompt = QStringLiteral("New PINs of the token:");
    // The SO PIN's length bounds go into min/max and the user PIN's into new_min/new_max, matching
    // the order in which AskPinChange asks for them.
    prompt.min_length = static_cast<std::uint32_t>(request.so_min);
    prompt.max_length = static_cast<std::uint32_t>(request.so_max);
    prompt.new_min_length = static_cast<std::uint32_t>(request.user_min);
    prompt.new_max_length = static_cast<std::uint32_t>(request.user_max);
    const int result = c_.ui.AskPinChange(prompt, answer->so_pin, answer->user_pin);
    // Refused or failed PIN entry ends the initialization with that result, before the global key
    // is read.
    if (result != kIdOk) return result;
    if (global_key) {
        // The key is read only from the environment. A variable that is unset or empty is refused.
        const char* key = std::getenv("TARNEL_GLOBAL_KEY");
        if (!key || !*key) {
            Print(stderr, QStringLiteral("tarnel-pki: --global-key takes the key from "
                                         "TARNEL_GLOBAL_KEY"));
            return kIdCancel;
        }
        answer->global_key = SecureBuffer(std::string_view(key));
    }
    // The initialization dialog asks before the erasure.
    const QString question =
        TranslateText(33061, QStringLiteral("Initialize the selected token\r\nAll data in the "
                                            "token will be cleared ,including "
                                            "contentcontainers, certificates and keys")) +
        QStringLiteral("\r\n") + TranslateText(33039, QStringLiteral("Continue?"));
    // Any answer other than kIdYes cancels. A yes is turned into kIdOk, which is the result the
    // initialization operation waits for.
    return c_.ui.ShowMessage(question, caption(), kStyleQuestion) == kIdYes ? kIdOk : kIdCancel;
}

// A token name as the rename dialog accepts it; an error text otherwise.
QString NameProblem(const QString& name) {
    // Returns an empty string when the name is acceptable. This check also guarantees the name is
    // not empty before back() is called below.
    if (name.trimmed().isEmpty()) {
        return TranslateText(kTextVisibleCharacters, QStringLiteral("Please input VISIBLE characters"));
    }
    if (name.back() == QLatin1Char(' ')) {
        return QStringLiteral("a token name must not end with a blank");
    }
    // The limit counts UTF-8 bytes, not characters. For example, 17 copies of "é" take 34 bytes
    // and are refused.
    if (name.toUtf8().size() > 32) {
        return QStringLiteral("a token name holds at most 32 bytes of UTF-8 (this one has %1)")
            .arg(name.toUtf8().size());
    }
    return QString();
}

// Moves *i onto the value only when one follows. It returns false when the value is missing or is
// not an integer.
bool ReadInt(const QStringList& args, qsizetype* i, int* out) {
    if (*i + 1 >= args.size()) return false;
    bool ok = false;
    *out = args[++*i].toInt(&ok);
    return ok;
}

// Walks the tree depth-first, putting each parent before its children. It collects every
// descendant of the four key and certificate kinds, and keeps descending even below a matched
// item.
void CollectObjects(QStandardItem* item, std::vector<QStandardItem*>* out) {
    for (int r = 0; r < item->rowCount(); ++r) {
        QStandardItem* child = item->child(r);
        const auto value = ReadTokenTreeItem(child);
        if (value && (value->kind == kImagePublicKey || value->kind == kImagePrivateKey ||
                      value->kind == kImageCertificate || value->kind == kImageCertificateNoPair)) {
            out->push_back(child);
        }
        CollectObjects(child, out);
    }
}

}  // namespace

// The name is checked before the token is touched. The tree is rebuilt first so that Selection and
// RenameToken find the token item.
int RunRenameCommand(PkiContext& c) {
    if (c.args.size() != 1) return UsageError(QStringLiteral("rename takes one NEW-LABEL"));
    const QString problem = NameProblem(c.args.front());
    if (!problem.isEmpty()) return UsageError(problem);
    CommandHost host(c);
    host.Rebuild();
    host.new_name = c.args.front();
    if (RenameToken(host) != 1) {
        // A rename that fails while the token already carries the requested name is reported as
        // success.
        if (host.Selection().text == c.args.front()) {
            Print(stdout,
                  QStringLiteral("tarnel-pki: the token is already named %1").arg(c.args.front()));
            return kExitSuccess;
        }
        return kExitFailure;
    }
    Print(stdout,
          QStringLiteral("tarnel-pki: the token is now named %1").arg(host.Selection().text));
    return kExitSuccess;
}

int RunDeleteCommand(PkiContext& c) {
    QString object;
    QString container;
    bool all = false;
    for (qsizetype i = 0; i < c.args.size(); ++i) {
        const QString& a = c.args[i];
        // An option at the end of the line without its value falls through to the error branch.
        if (a == QLatin1String("--object") && i + 1 < c.args.size()) {
            object = c.args[++i];
        } else if (a == QLatin1String("--container") && i + 1 < c.args.size()) {
            container = c.args[++i];
        } else if (a == QLatin1String("--all")) {
            all = true;
        } else {
            return UsageError(QStringLiteral("delete takes --object ID|LABEL, --container NAME "
                                             "or --all (not %1)")
                                  .arg(a));
        }
    }
    // Exactly one option must be set. For example, --all together with --object counts 2 and is
    // refused. An empty value counts as not given.
    if (int(!object.isEmpty()) + int(!container.isEmpty()) + int(all) != 1) {
        return UsageError(
            QStringLiteral("delete takes exactly one of --object ID|LABEL, "
                           "--container NAME, --all"));
    }
    CommandHost host(c);
    host.Rebuild();
    // Deletion works on a logged-in token: the user PIN is checked here, once, and the check
    // the policy may ask for before a deletion is this one.
    if (Login(host) != 1) return kExitFailure;
    host.policy().loginBeforeDelete = false;
    // Containers are items of the container layout; single objects (data objects too) are all
    // items of the certificate layout.
    host.policy().displaySimple = !container.isEmpty();
    host.policy().displayDetailed = container.isEmpty();
    // Rebuilding applies the new layout. The token item is looked up again afterwards because the
    // items from the earlier build are gone.
    host.Rebuild();
    QStandardItem* token = host.tree().FindTokenItem(c.slot);
    if (!token) {
        Print(stderr, QStringLiteral("tarnel-pki: the token is not listed"));
        return kExitFailure;
    }
    QStandardItem* target = nullptr;
    if (all) {
        target = token;
    } else if (!container.isEmpty()) {
        // The loop does not stop at a match, so when several containers share the name, the last
        // one wins.
        for (int r = 0; r < token->rowCount(); ++r) {
            const auto value = ReadTokenTreeItem(token->child(r));
            if (value && value->kind == kImageContainer && token->child(r)->text() == container) {
                target = token->child(r);
            }
        }
        if (!target) {
            Print(stderr, QStringLiteral("tarnel-pki: no container %1 on the token (tarnel-pki "
                                         "list shows them)")
                              .arg(container));
            return kExitFailure;
        }
    } else {
        std::vector<QStandardItem*> objects;
        CollectObjects(token, &objects);
        std::vector<QStandardItem*> matches;
        // Uses the session that the slot holds after the Login above.
        const CK_SESSION_HANDLE session = c.monitor.FindEntry(c.slot)->session.load();
        for (QStandardItem* item : objects) {
            const auto value = ReadTokenTreeItem(item);
            AttributeSet attrs(c.module.functions, session, value->parameter, {CKA_ID, CKA_LABEL});
            // The ID is compared as lowercase hex, so "0AFF" given on the command line matches the
            // ID bytes 0x0A 0xFF. Labels must match exactly, and an empty ID or label never
            // matches.
            const QByteArray id = attrs.bytes(CKA_ID).toHex();
            const QByteArray label = attrs.bytes(CKA_LABEL);
            if ((!id.isEmpty() && id == object.toLatin1().toLower()) ||
                (!label.isEmpty() && QString::fromUtf8(label) == object)) {
                matches.push_back(item);
            }
        }
        if (matches.empty()) {
            Print(stderr,
                  QStringLiteral("tarnel-pki: no object with the ID or label %1").arg(object));
            return kExitFailure;
        }
        // For instance, a certificate and a key carrying the same CKA_ID both match, and deleting
        // one of them is refused as ambiguous.
        if (matches.size() > 1) {
            return UsageError(QStringLiteral("%1 objects have the ID or label %2: delete their "
                                             "container with --container, or name one object by "
                                             "a label of its own")
                                  .arg(matches.size())
                                  .arg(object));
        }
        target = matches.front();
    }
    // DeleteSelection acts on the host's selected item, so the target has to be selected first.
    // With --all the target is the token item itself.
    host.Select(target);
    AdminOutcome outcome;
    if (DeleteSelection(host, &outcome) != 1) return kExitFailure;
    // The operation's own outcome text goes to stdout on success and to stderr on failure.
    Print(outcome.succeeded ? stdout : stderr, outcome.text);
    return outcome.succeeded ? kExitSuccess : kExitFailure;
}

// The host is built before the options are parsed, so each option writes straight into the host
// fields that AskInitToken reads.
int RunInitCommand(PkiContext& c) {
    CommandHost host(c);
    for (qsizetype i = 0; i < c.args.size(); ++i) {
        const QString& a = c.args[i];
        if (a == QLatin1String("--label") && i + 1 < c.args.size()) {
            host.label = c.args[++i];
        } else if (a == QLatin1String("--so-tries")) {
            if (!ReadInt(c.args, &i, &host.so_tries)) return UsageError("--so-tries needs N");
        } else if (a == QLatin1String("--user-tries")) {
            if (!ReadInt(c.args, &i, &host.user_tries)) return UsageError("--user-tries needs N");
        } else if (a == QLatin1String("--timeout")) {
            if (!ReadInt(c.args, &i, &host.timeout)) return UsageError("--timeout needs MIN");
        } else if (a == QLatin1String("--global-key")) {
            host.global_key = true;
        } else {
            return UsageError(QStringLiteral("init takes --label L [--so-tries N --user-tries N "
                                             "--timeout MIN | --global-key] (not %1)")
                                  .arg(a));
        }
    }
    if (host.label.isEmpty()) return UsageError(QStringLiteral("init needs --label L"));
    const QString problem = NameProblem(host.label);
    if (!problem.isEmpty()) return UsageError(problem);
    // Only the upper bounds are checked here. A value of -1 still means the option was not given.
    if (host.so_tries > 10 || host.user_tries > 10 || host.timeout > 600 ||
        (host.timeout >= 0 && host.global_key)) {
        return UsageError(
            QStringLiteral("attempts are 0-10, the time-out 0-600 minutes, and "
                           "--timeout and --global-key exclude each other"));
    }
    host.Rebuild();
    QStandardItem* token = host.tree().FindTokenItem(c.slot);
    // When the tree does not list the token, nothing is selected before InitializeToken runs.
    if (token) host.Select(token);
    AdminOutcome outcome;
    // Failure can show up in either the return value or the outcome, and both count as failure.
    if (InitializeToken(host, &outcome) != 1 || !outcome.succeeded) return kExitFailure;
    // A slot is reported only when FollowSlotChange recorded one that differs from the command's
    // slot.
    if (host.new_slot() != 0 && host.new_slot() != c.slot) {
        Print(stdout,
              QStringLiteral("tarnel-pki: the token is now in slot %1").arg(host.new_slot()));
    }
    return kExitSuccess;
}

}  // namespace tarnel
