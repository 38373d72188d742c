// Test support for the token administration: a host over the software token (one demo token in
// reader 1 of a fresh store), a user interface that answers PIN prompts from a script, and a
// function list that counts the calls an operation makes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "admin/token_operation_host.h"
#include "token/product_profile.h"
#include "tests/app/scripted_user_interface.h"
#include "token/pkcs11_module.h"
#include "token/secure_buffer.h"
#include "token/slot_monitor.h"

namespace tarnel::testing {

inline constexpr char kUserPin[] = "123456";
inline constexpr char kSoPin[] = "12345678";
inline constexpr CK_SLOT_ID kSlot = 1;

// Answers PIN prompts in order and records them; `during` runs while the "dialog" is open.
class PinScriptUserInterface : public ScriptedUserInterface {
public:
    struct PinAnswer {
        PinAnswer(std::string f, std::string n = {}, int r = kIdOk)
            : first(std::move(f)), next(std::move(n)), result(r) {}
        std::string first;
        std::string next;
        int result = kIdOk;
        std::function<void()> during;
    };

    int AskPin(const PinPrompt& prompt, SecureBuffer& pin) override {
        prompts.push_back(prompt);
        if (pins.empty()) return kIdCancel;
        PinAnswer a = pins.front();
        pins.pop_front();
        if (a.during) a.during();
        pin = SecureBuffer(std::string_view(a.first));
        return a.result;
    }
    int AskPinChange(const PinPrompt& prompt, SecureBuffer& first, SecureBuffer& next) override {
        prompts.push_back(prompt);
        if (pins.empty()) return kIdCancel;
        PinAnswer a = pins.front();
        pins.pop_front();
        if (a.during) a.during();
        first = SecureBuffer(std::string_view(a.first));
        next = SecureBuffer(std::string_view(a.next));
        return a.result;
    }

    std::deque<PinAnswer> pins;
    std::vector<PinPrompt> prompts;
};

class TestHost : public TokenOperationHost {
public:
    TestHost(Pkcs11Module& module, SlotMonitor& monitor, UserInterface& ui)
        : module_(module), monitor_(monitor), ui_(ui) {}

    UserInterface& ui() override { return ui_; }
    Pkcs11Module& module() override { return module_; }
    SlotMonitor& monitor() override { return monitor_; }
    QString caption() const override {
        return QStringLiteral("Tarnel PKI Manager - Admin Version");
    }
    SelectedToken Selection() override { return selection; }
    void RefreshToken(CK_SLOT_ID slot) override { refreshed.push_back(slot); }
    std::chrono::milliseconds CallLimit() const override { return limit; }

    SelectedToken selection{SelectedToken::State::kToken, kSlot, QStringLiteral("TARNEL MERIDIAN")};
    std::vector<CK_SLOT_ID> refreshed;
    std::chrono::milliseconds limit{std::chrono::seconds(30)};

private:
    Pkcs11Module& module_;
    SlotMonitor& monitor_;
    UserInterface& ui_;
};

// Counts the calls made through a function list: Install swaps the module's list for one whose
// every used entry counts and forwards.
class CallCounter {
public:
    static void Install(Pkcs11Module& module);
    static void Uninstall(Pkcs11Module& module);
    static void Reset();
    // Name -> number of calls since Reset, for the names called at least once.
    static std::map<std::string, int> Counts();
};

// A demo token in reader 1 of a fresh store, the module loaded as the manager loads it, a slot
// table, a scripted user interface and a host.
class SoftTokenAdminTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs tarnel-softtoken with the arguments; its standard output.
    std::string Control(const QStringList& args);
    // Tries left of a PIN as the vendor counters give them.
    int TriesLeft(bool so);
    CK_FLAGS TokenFlags();
    // Whether a fresh session logs in with the PIN (the session is closed again).
    CK_RV CheckPin(CK_USER_TYPE user, const std::string& pin);
    // Logs the slot entry's session in as the user type (a session is opened when needed).
    void PreLogin(CK_USER_TYPE user, const std::string& pin);

    QTemporaryDir dir_;
    std::string serial_;
    Pkcs11Module module_;
    std::unique_ptr<SlotMonitor> monitor_;
    PinScriptUserInterface ui_;
    std::unique_ptr<TestHost> host_;
};

}  // namespace tarnel::testing
