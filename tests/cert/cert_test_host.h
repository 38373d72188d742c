// A CertOperationHost for the certificate operation tests: a PKCS#11 module loaded with dlopen
// (a test module or a real one), one logged-in session, a scripted user interface and a scripted
// import dialog.
#pragma once

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <QString>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cert/cert_operation_host.h"
#include "tests/app/scripted_user_interface.h"

// Readable QString values in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
// gtest uses PrintTo overloads for a value's type when it prints failure messages; these print the
// text instead of the raw object.
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '{';
    for (const QString& s : list) *os << " \"" << s.toStdString() << '"';
    *os << " }";
}

namespace tarnel::test {

// The constructor loads the module, initializes it, opens a read-write session on the slot and
// logs in, stopping at the first step that fails. The public fields script the answers and record
// what the operations asked for.
class CertTestHost : public CertOperationHost {
public:
    // Loads the module and logs in to `slot` with `pin`. ok() tells whether that worked.
    CertTestHost(const std::string& module, CK_SLOT_ID slot, const std::string& pin = "123456")
        : slot_(slot) {
        // RTLD_LOCAL keeps the module's symbols out of the global namespace, so every lookup goes
        // through library_.
        library_ = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library_) return;
        // Every early return leaves ok() false; the destructor undoes only the steps that
        // completed.
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library_, "C_GetFunctionList"));
        if (!get || get(&functions_) != CKR_OK) return;
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        const CK_RV init = functions_->C_Initialize(&args);
        // An already initialized module is accepted, so a module left initialized in the process
        // still serves. initialized_ is set in both cases, so the destructor finalizes it either
        // way.
        if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED) return;
        initialized_ = true;
        if (functions_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &session_) != CKR_OK) {
            return;
        }
        // The PIN goes over as bytes with its size; no terminator is passed.
        login_rv_ = functions_->C_Login(
            session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
            pin.size());
        // Already being logged in counts as success, which is what the fake module's second
        // C_Login answers.
        logged_in = login_rv_ == CKR_OK || login_rv_ == CKR_USER_ALREADY_LOGGED_IN;
        // The selection is pointed at this slot whatever the login returned.
        selection.present = selection.readable = true;
        selection.kind = 2;
        selection.token_slot = slot;
    }
    // Teardown runs in reverse order of setup: the session, then module finalization, then
    // unloading.
    ~CertTestHost() override {
        if (functions_ && session_) (void)functions_->C_CloseSession(session_);
        if (functions_ && initialized_) (void)functions_->C_Finalize(nullptr);
        if (library_) ::dlclose(library_);
    }

    // Needs both a successful login and an open session handle.
    bool ok() const { return logged_in && session_ != 0; }
    void* library() const { return library_; }
    CK_SESSION_HANDLE session() const { return session_; }
    // Resolves any exported symbol of the loaded module, such as the fake module's control
    // functions, as the caller's function type; the result is null when the symbol is absent.
    template <typename Fn>
    Fn Symbol(const char* name) const {
        return reinterpret_cast<Fn>(::dlsym(library_, name));
    }

    // CertOperationHost
    UserInterface& ui() override { return script; }
    QString title() const override { return QStringLiteral("Tarnel PKI Manager - Admin Version"); }
    CK_FUNCTION_LIST* functions() const override { return functions_; }
    AuxFunctionList* extensions() const override { return nullptr; }
    // When provider is false, every name starting with "CP" resolves to null, as if the module had
    // no provider entry points; other names come from the module. The lambda captures this, so the
    // host must outlive the lookup.
    SymbolLookup symbol_lookup() const override {
        return [this](const char* name) -> void* {
            if (!provider && std::string(name).rfind("CP", 0) == 0) return nullptr;
            return ::dlsym(library_, name);
        };
    }
    CertSelection Selection() override { return selection; }
    void SelectToken(CK_SLOT_ID) override {}
    // Logged in as long as the session is (a removed token ends both).
    bool IsLoggedIn(CK_SLOT_ID) override {
        CK_SESSION_INFO info{};
        // The session query fails once the token is removed (the fake module then answers
        // CKR_DEVICE_REMOVED), so removal reads as logged out.
        return logged_in && functions_->C_GetSessionInfo(session_, &info) == CKR_OK;
    }
    CK_SESSION_HANDLE Session(CK_SLOT_ID) override { return session_; }
    std::uint32_t CardVersion(CK_SLOT_ID) override { return card_version; }
    bool duplicate_cert_allowed() const override { return duplicates_allowed; }
    bool display_simple() const override { return true; }
    bool import_all_preference() const override { return import_all; }
    void set_import_all_preference(bool all) override { import_all = all; }
    // Records that the dialog ran and which containers it offered. It then hands state to
    // run_dialog if one is set; otherwise it copies the scripted answers from dialog and returns
    // dialog_result.
    int RunImportDialog(ImportDialogState& state) override {
        seen_dialog = true;
        containers_offered = state.containers;
        if (run_dialog) return run_dialog(state);
        state.path = dialog.path;
        state.extension = dialog.extension;
        state.password = dialog.password;
        state.container_mode = dialog.container_mode;
        state.existing_name = dialog.existing_name;
        state.new_name = dialog.new_name;
        state.key_spec = dialog.key_spec;
        state.import_all_choice = dialog.import_all_choice;
        return dialog_result;
    }
    // Each shown certificate and its name are kept at matching positions.
    void ShowCertificate(const std::vector<std::uint8_t>& der,
                         const std::vector<std::uint8_t>& name) override {
        shown.push_back(der);
        shown_names.push_back(name);
    }
    void SetBusy(bool b) override { busy_changes.push_back(b); }
    void RefreshLoginState(CK_SLOT_ID) override { ++login_refreshes; }
    void RebuildToken(CK_SLOT_ID) override { ++rebuilds; }
    // Nothing waits; the requested time is only summed.
    void Pause(int ms) override { paused_ms += ms; }

    ScriptedUserInterface script;
    CertSelection selection;
    ImportDialogState dialog;  // what the scripted dialog answers
    // kIdOk by default, so the scripted dialog is confirmed unless a test changes it.
    int dialog_result = kIdOk;
    std::function<int(ImportDialogState&)> run_dialog;
    // False hides the provider entry points from symbol_lookup.
    bool provider = true;
    // Set by the constructor, and public so tests can simulate a logout.
    bool logged_in = false;
    bool duplicates_allowed = false;
    bool import_all = false;
    std::uint32_t card_version = 0;

    // Outputs recorded by the overrides above, for the tests to read afterwards.
    bool seen_dialog = false;
    QStringList containers_offered;
    std::vector<std::vector<std::uint8_t>> shown;
    std::vector<std::vector<std::uint8_t>> shown_names;
    std::vector<bool> busy_changes;
    int login_refreshes = 0;
    int rebuilds = 0;
    int paused_ms = 0;

private:
    CK_SLOT_ID slot_;
    void* library_ = nullptr;
    CK_FUNCTION_LIST* functions_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
    // Stays CKR_GENERAL_ERROR when C_Login was never reached.
    CK_RV login_rv_ = CKR_GENERAL_ERROR;
    bool initialized_ = false;
};

}  // namespace tarnel::test
