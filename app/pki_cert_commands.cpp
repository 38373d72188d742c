// tarnel-pki import, export and show.
#include "app/pki_cert_commands.h"

#include <termios.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "admin/pin_operations.h"
#include "admin/token_operation_host.h"
#include "app/pki_command.h"
#include "app/terminal_user_interface.h"
#include "cert/cert_export.h"
#include "cert/cert_operation_host.h"
#include "cert/certificate_view_model.h"
#include "cert/import_workflow.h"
#include "cert/pem_decoder.h"
#include "cert/personal_store.h"
#include "config/language_manager.h"
#include "config/policy_settings.h"
#include "token/pkcs11_guards.h"
#include "token/pkcs11_module.h"
#include "token/slot_monitor.h"

namespace tarnel {

namespace {

// Returns nothing, so callers pair it with an exit code through the comma operator: `return
// Fail(...), kExitUsage`.
void Fail(const QString& text) {
    std::fprintf(stderr, "tarnel-pki: %s\n", text.toLocal8Bit().constData());
}

// Forwards to the terminal and remembers the wait window's last text (the import's outcome)
// and answers the file choice of the export.
class RecordingUserInterface : public UserInterface {
public:
    explicit RecordingUserInterface(UserInterface& inner) : inner_(inner) {}
    int ShowMessage(const QString& text, const QString& caption, std::uint32_t style) override {
        return inner_.ShowMessage(text, caption, style);
    }
    int AskPin(const PinPrompt& prompt, SecureBuffer& pin) override {
        return inner_.AskPin(prompt, pin);
    }
    // Ignores its arguments and returns chosen_file. RunPkiExport sets chosen_file before
    // ExportCertificate runs; if it is unset, an empty path is returned.
    QString ChooseFile(const QString&, const QString&, bool) override { return chosen_file; }
    // Nothing is shown. Each call overwrites the text, so last_wait ends up holding the final
    // status, which RunPkiImport compares with the success text.
    void BeginWait(const QString& text) override { last_wait = text; }
    void EndWait() override {}

    QString chosen_file;
    QString last_wait;

private:
    UserInterface& inner_;
};

// The certificate operations' host over the command's token; the dialog's choices come from the
// arguments.
class CommandCertHost : public CertOperationHost {
public:
    // The selection starts as present and readable on the command's slot. Export later changes its
    // kind and object.
    explicit CommandCertHost(PkiContext& c) : c_(c), ui_(c.ui) {
        if (!policy_.Load()) policy_.ApplyDefaults();
        selection_.present = selection_.readable = true;
        selection_.kind = 2;
        selection_.token_slot = c.slot;
    }

    UserInterface& ui() override { return ui_; }
    QString title() const override { return QStringLiteral("tarnel-pki"); }
    CK_FUNCTION_LIST* functions() const override { return c_.module.functions; }
    AuxFunctionList* extensions() const override { return c_.module.extensions; }
    // The lambda captures a pointer to the context's module, so symbol lookups go to the module
    // the command loaded.
    SymbolLookup symbol_lookup() const override {
        const Pkcs11Module* m = &c_.module;
        return [m](const char* name) { return m->ResolveSymbol(name); };
    }
    CertSelection Selection() override { return selection_; }
    void SelectToken(CK_SLOT_ID slot) override { (void)c_.monitor.SelectSlot(slot); }
    bool IsLoggedIn(CK_SLOT_ID slot) override {
        SlotEntry* e = c_.monitor.FindEntry(slot);
        return e && e->logged_in.load() != 0;
    }
    // Reuses the slot's session if it has one. Otherwise it opens a serial read-write session and
    // registers it with the monitor so that later calls reuse it. It returns 0 when the slot is
    // unknown, there is no function list, or the open fails.
    CK_SESSION_HANDLE Session(CK_SLOT_ID slot) override {
        SlotEntry* e = c_.monitor.FindEntry(slot);
        if (!e || !functions()) return 0;
        CK_SESSION_HANDLE s = e->session.load();
        if (s != CK_INVALID_HANDLE) return s;
        constexpr CK_FLAGS kFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
        if (functions()->C_OpenSession(slot, kFlags, nullptr, nullptr, &s) != CKR_OK) return 0;
        c_.monitor.SetSession(e, s, static_cast<std::uint32_t>(kFlags));
        return s;
    }
    std::uint32_t CardVersion(CK_SLOT_ID slot) override {
        SlotEntry* e = c_.monitor.FindEntry(slot);
        // Unknown slots read as version 0.
        return e ? e->card_version.load() : 0;
    }
    bool duplicate_cert_allowed() const override { return policy_.duplicateCertAllowed; }
    bool display_simple() const override { return false; }
    bool import_all_preference() const override { return import_all_; }
    void set_import_all_preference(bool all) override { import_all_ = all; }
    // Answers the import dialog from the values RunPkiImport filled in. The password is moved
    // rather than copied.
    int RunImportDialog(ImportDialogState& state) override {
        state.path = dialog.path;
        state.extension = dialog.extension;
        state.password = std::move(dialog.password);
        state.container_mode = dialog.container_mode;
        state.existing_name = dialog.existing_name;
        state.new_name = dialog.new_name;
        state.key_spec = dialog.key_spec;
        state.import_all_choice = dialog.import_all_choice;
        // The dialog's own rule: an existing container must be one of the token's.
        if (state.container_mode == 1 && !state.containers.contains(state.existing_name)) {
            Fail(QStringLiteral("the token has no container %1").arg(state.existing_name));
            return kIdCancel;
        }
        return kIdOk;
    }
    // Showing the certificate, busy state, login refresh, token rebuild and pauses have no effect
    // for a command.
    void ShowCertificate(const std::vector<std::uint8_t>&,
                         const std::vector<std::uint8_t>&) override {}
    void SetBusy(bool) override {}
    void RefreshLoginState(CK_SLOT_ID) override {}
    void RebuildToken(CK_SLOT_ID) override {}
    void Pause(int) override {}

    RecordingUserInterface& recorder() { return ui_; }
    CertSelection& selection() { return selection_; }
    ImportDialogState dialog;

private:
    PkiContext& c_;
    RecordingUserInterface ui_;
    PolicySettings policy_{&LanguageManager::Instance()};
    CertSelection selection_;
    bool import_all_ = false;
};

// Reads a line from the terminal without echo.
bool PromptWithoutEcho(const char* prompt, SecureBuffer* out) {
    // Only a terminal can supply the password, so piped input yields false without any prompt.
    if (::isatty(STDIN_FILENO) != 1) return false;
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios old_mode{};
    if (::tcgetattr(STDIN_FILENO, &old_mode) != 0) return false;
    termios quiet = old_mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    out->Wipe();
    bool ok = true;
    for (;;) {
        char ch = 0;
        const ssize_t n = ::read(STDIN_FILENO, &ch, 1);
        // End of input or a read error before a newline makes the whole read fail.
        if (n <= 0) {
            ok = false;
            break;
        }
        if (ch == '\n' || ch == '\r') break;
        // Bytes past 256 are dropped, but reading continues until the end of the line so that
        // nothing is left over for later reads.
        if (out->size() < 256) out->push_back(static_cast<std::uint8_t>(ch));
        ch = 0;
    }
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_mode);
    std::fputc('\n', stderr);
    return ok;
}

// The PFX password: --password-file, TARNEL_PFX_PASSWORD, else a prompt. False when none.
bool PfxPassword(const QString& file, SecureBuffer* out) {
    // A password file may hold at most 4096 bytes. Only the bytes before the first newline or CR
    // are used, so "secret\r\n" gives "secret", and an empty file gives an empty password.
    if (!file.isEmpty()) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly) || f.size() > 4096) return false;
        SecureBuffer bytes(static_cast<std::size_t>(f.size()));
        if (f.read(bytes.chars(), static_cast<qint64>(bytes.size())) != f.size()) return false;
        std::size_t n = 0;
        while (n < bytes.size() && bytes.data()[n] != '\n' && bytes.data()[n] != '\r') ++n;
        *out = SecureBuffer(bytes.data(), n);
        return true;
    }
    // A set variable is used as it is, even when empty.
    if (const char* env = std::getenv("TARNEL_PFX_PASSWORD")) {
        *out = SecureBuffer(std::string_view(env));
        return true;
    }
    return PromptWithoutEcho("PFX password: ", out);
}

}  // namespace

int RunPkiImport(PkiContext& c) {
    QString file;
    QString container;
    int mode = 0;
    int key_spec = 1;
    bool all = false;
    QString password_file;
    const QStringList& a = c.args;
    for (qsizetype i = 0; i < a.size(); ++i) {
        // Consumes the next argument as the option's value, or returns false when none follows.
        auto value = [&](QString* out) {
            if (i + 1 >= a.size()) return false;
            *out = a[++i];
            return true;
        };
        QString v;
        if (a[i] == "--container" || a[i] == "--new-container") {
            // --container chooses an existing container (mode 1) and --new-container a new one
            // (mode 0). When both are given, the last one wins.
            mode = a[i] == "--container" ? 1 : 0;
            if (!value(&container)) return Fail(a[i] + " needs a NAME"), kExitUsage;
        } else if (a[i] == "--key-spec") {
            if (!value(&v) || (v != "exchange" && v != "signature"))
                return Fail("--key-spec is exchange or signature"), kExitUsage;
            key_spec = v == "signature" ? 2 : 1;
        } else if (a[i] == "--all-certificates") {
            all = true;
        } else if (a[i] == "--password-file") {
            if (!value(&password_file)) return Fail("--password-file needs a FILE"), kExitUsage;
        } else if (!a[i].startsWith('-') && file.isEmpty()) {
            file = a[i];
        } else {
            return Fail(QStringLiteral("import: unexpected argument %1").arg(a[i])), kExitUsage;
        }
    }
    if (file.isEmpty()) return Fail("import needs a FILE"), kExitUsage;
    // The limit applies only to a new container's name. An empty name passes this check.
    if (mode == 0 && container.size() > 36)
        return Fail("a new container name has at most 36 characters"), kExitUsage;

    CommandCertHost host(c);
    host.dialog.path = file;
    host.dialog.extension = QFileInfo(file).suffix().toLower();
    host.dialog.container_mode = mode;
    (mode == 1 ? host.dialog.existing_name : host.dialog.new_name) = container;
    host.dialog.key_spec = key_spec;
    host.dialog.import_all_choice = all;
    // A password is asked for files that may be PKCS#12 (a certificate file needs none).
    const bool maybe_pfx = host.dialog.extension != "cer" && host.dialog.extension != "crt" &&
                           host.dialog.extension != "p7b";
    // Failing to get a password is fatal only when a password file was named. Otherwise the import
    // goes ahead with whatever was gathered.
    if (maybe_pfx && !PfxPassword(password_file, &host.dialog.password) &&
        !password_file.isEmpty()) {
        return Fail(QStringLiteral("cannot read the password file %1").arg(password_file)),
               kExitUsage;
    }

    // The import needs the token logged in.
    CommandTokenHost login(c);
    // The login goes through a separate token host on the same context, before ImportCertificate
    // runs.
    if (Login(login) != 1) return kExitFailure;
    const int r = ImportCertificate(host);
    // The import reports its outcome only as its last wait text. Success needs a return of 1 and a
    // last text equal to the translated "Importing" and "Success!" joined together, built with the
    // same calls so it matches in any language.
    const QString outcome = host.recorder().last_wait;
    const QString success = TranslateText(33068, QStringLiteral("Importing")) +
                            TranslateText(33000, QStringLiteral("Success!"));
    if (r == 1 && outcome == success) {
        std::printf("%s\n", outcome.toLocal8Bit().constData());
        return kExitSuccess;
    }
    // Any other final text becomes the error message. When there is no text, nothing is printed.
    if (!outcome.isEmpty()) Fail(outcome);
    return kExitFailure;
}

int RunPkiExport(PkiContext& c) {
    QString object;
    QString out;
    const QStringList& a = c.args;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i] == "--object" && i + 1 < a.size()) {
            object = a[++i];
        } else if (!a[i].startsWith('-') && out.isEmpty()) {
            out = a[i];
        } else {
            return Fail(QStringLiteral("export: unexpected argument %1").arg(a[i])), kExitUsage;
        }
    }
    if (object.isEmpty() || out.isEmpty())
        return Fail("export needs --object ID|LABEL and OUT.cer"), kExitUsage;

    CommandCertHost host(c);
    // A session is needed before the certificates can be searched.
    const CK_SESSION_HANDLE session = host.Session(c.slot);
    if (!session) return Fail("cannot open a session on the token"), kExitFailure;
    // The certificate whose CKA_ID (hex) or label is the given one.
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}};
    std::vector<CK_OBJECT_HANDLE> certificates;
    {
        ObjectSearch search(host.functions(), session, templ);
        // At most 10000 handles are taken. The block limits the search object's lifetime to the
        // collection of the handles.
        certificates = search.Take(10000);
    }
    std::vector<CK_OBJECT_HANDLE> matches;
    for (CK_OBJECT_HANDLE h : certificates) {
        // Failed attribute reads leave the ID or label empty. Because the given object is never
        // empty, an empty value never matches.
        std::vector<std::uint8_t> id, label;
        (void)ReadAttribute(host.functions(), session, h, CKA_ID, &id);
        (void)ReadAttribute(host.functions(), session, h, CKA_LABEL, &label);
        const QString id_hex = QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(id.data()), static_cast<qsizetype>(id.size()))
                .toHex());
        const QString label_text = QString::fromUtf8(reinterpret_cast<const char*>(label.data()),
                                                     static_cast<qsizetype>(label.size()));
        // The ID is compared as hex regardless of case, while the label must match exactly.
        if (object.compare(id_hex, Qt::CaseInsensitive) == 0 || object == label_text)
            matches.push_back(h);
    }
    if (matches.empty())
        return Fail(QStringLiteral("no certificate %1 on the token").arg(object)), kExitFailure;
    if (matches.size() > 1)
        return Fail(QStringLiteral("%1 certificates match %2: give the identifier")
                        .arg(matches.size())
                        .arg(object)),
               kExitUsage;
    // The selection now points at the found certificate, and the file choice is answered with OUT.
    host.selection().kind = 7;
    host.selection().object = matches.front();
    host.recorder().chosen_file = out;
    return ExportCertificate(host) == 1 ? kExitSuccess : kExitFailure;
}

int RunPkiShow(PkiContext& c) {
    if (c.args.size() != 1) return Fail("show needs one CERT file"), kExitUsage;
    QFile f(c.args.front());
    if (!f.open(QIODevice::ReadOnly))
        return Fail(QStringLiteral("cannot read %1").arg(c.args.front())), kExitFailure;
    // Files larger than 1 MiB are refused before they are read.
    if (f.size() > 1024 * 1024)
        return Fail("the file is too large for a certificate"), kExitFailure;
    const QByteArray bytes = f.readAll();
    std::vector<std::uint8_t> der(bytes.begin(), bytes.end());
    // A DER certificate begins with the ASN.1 SEQUENCE tag 0x30. Anything else is decoded as PEM
    // or Base64, which yields 3 bytes per 4 characters, so a 1000-byte file gets a 751-byte
    // buffer. A decoding failure leaves the buffer empty, and Load then reports it as not a
    // certificate.
    if (!der.empty() && der[0] != 0x30) {
        std::vector<std::uint8_t> decoded(der.size() * 3 / 4 + 1);
        const long n = DecodePemOrBase64(bytes.constData(), static_cast<std::size_t>(bytes.size()),
                                         decoded.data(), decoded.size());
        decoded.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        der = std::move(decoded);
    }
    CertificateViewModel model;
    if (!model.Load(der)) return Fail("not a certificate"), kExitFailure;
    // The certification path is built from the certificates in the personal store.
    model.BuildPath(PersonalStoreCertificates());
    QTextStream out(stdout);
    out << "Issued to:    " << model.issued_to << '\n'
        << "Issued by:    " << model.issued_by << '\n'
        << "Valid from:   " << model.valid_from << " to " << model.valid_to << '\n'
        << "Purposes:     " << model.purposes.join(QStringLiteral("; ")) << '\n';
    if (!model.friendly_name.isEmpty()) out << "Friendly name: " << model.friendly_name << '\n';
    out << "\nDetails:\n";
    for (const CertificateField& field : model.fields) {
        out << "  " << field.name << ": ";
        // A single-line value stays on the field's line. A value with several lines is printed
        // below it, one indented and trimmed line at a time.
        const QStringList lines = field.decoded.split('\n');
        if (lines.size() == 1) {
            out << lines.front() << '\n';
        } else {
            out << '\n';
            for (const QString& line : lines) out << "      " << line.trimmed() << '\n';
        }
    }
    out << "\nCertification path:\n";
    int depth = 0;
    // Each step of the path is indented two more spaces than the one before: 2 for the first
    // entry, 4 for the second.
    for (const CertificatePathEntry& e : model.path)
        out << QString(2 * ++depth, ' ') << e.name << '\n';
    out << (model.path_complete ? "  (complete)\n" : "  (the issuer could not be found)\n");
    return kExitSuccess;
}

}  // namespace tarnel
