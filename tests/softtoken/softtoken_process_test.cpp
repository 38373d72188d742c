// The software token with several processes: slot events produced by the control command and by
// other applications, C_Finalize ending a blocked wait, concurrent writers, and processes killed
// with SIGKILL in the middle of PIN checks and writes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "tests/softtoken/softtoken_test_support.h"

namespace tarnel::softtoken::testing {
namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

struct Event {
    CK_RV rv = CKR_GENERAL_ERROR;
    CK_SLOT_ID slot = 0;
    CK_ULONG code = 0;
    Ms elapsed{0};
};

// Performs one blocking wait (flags 0) through the auxiliary list, which reports the event code as
// well as the slot; elapsed covers only this call, so callers can check that the wait ended soon
// after the change that caused it.
Event WaitAux(AuxFunctionList* x) {
    Event e;
    std::uint32_t reserved = 0;
    auto start = SteadyClock::now();
    e.rv = x->E_WaitForSlotEvent(0, &e.slot, &e.code, &reserved, nullptr);
    e.elapsed = std::chrono::duration_cast<Ms>(SteadyClock::now() - start);
    return e;
}

// The standard wait reports only the slot, so code keeps its default of 0 in the returned Event.
Event WaitStandard(CK_FUNCTION_LIST* f) {
    Event e;
    auto start = SteadyClock::now();
    e.rv = f->C_WaitForSlotEvent(0, &e.slot, nullptr);
    e.elapsed = std::chrono::duration_cast<Ms>(SteadyClock::now() - start);
    return e;
}

// Starts a child process running the test helper; the child's output goes to a pipe.
struct Child {
    // A pid of -1 means no child was started, so the destructor skips waitpid.
    pid_t pid = -1;
    FILE* out = nullptr;
    // The read end is closed before waiting, so a child still writing gets a broken pipe instead
    // of blocking on a full pipe while the parent waits for it.
    ~Child() {
        if (out) std::fclose(out);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

// After fork, the child sends its stdout into the pipe, points the helper at the test's store
// through TARNEL_SOFTTOKEN_DIR and runs the helper; it exits with 127 if execv fails. The parent
// closes its write end, so reading reaches end of file once the child exits or is killed.
void Spawn(Child& c, const std::string& store, const std::vector<std::string>& args) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    c.pid = ::fork();
    ASSERT_GE(c.pid, 0);
    if (c.pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::setenv("TARNEL_SOFTTOKEN_DIR", store.c_str(), 1);
        // execv needs mutable char pointers, so the arguments are copied; the helper path goes
        // first as argv[0] and a null pointer ends the list.
        std::vector<char*> argv;
        std::string helper = TARNEL_SOFTTOKEN_HELPER_PATH;
        argv.push_back(helper.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(helper.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The Child owns this stream, and its destructor closes it.
    c.out = ::fdopen(fds[0], "r");
}

// Lines the child printed until it ended (or was killed).
std::vector<std::string> Lines(Child& c) {
    // Reads until end of file, so this blocks until the child's stdout closes.
    std::vector<std::string> lines;
    // A line longer than 255 characters comes back as several entries, and only the last part
    // loses its newline.
    char buf[256];
    while (std::fgets(buf, sizeof buf, c.out)) {
        std::string l = buf;
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

using SoftTokenProcessTest = SoftTokenTest;

TEST_F(SoftTokenProcessTest, RemovalAndInsertionByTheCommandReachBothWaits) {
    auto aux = std::async(std::launch::async, [&] { return WaitAux(x_); });
    // The pause lets the wait block before the command runs, so the event has to wake a waiting
    // call.
    std::this_thread::sleep_for(Ms(100));
    auto start = SteadyClock::now();
    ASSERT_EQ(RunControl(store_->path(), {"remove", "1"}).exit_code, 0);
    Event e = aux.get();
    EXPECT_LT(SteadyClock::now() - start, Ms(1000));
    EXPECT_EQ(e.rv, CKR_OK);
    EXPECT_EQ(e.slot, 1u);
    EXPECT_EQ(e.code, static_cast<CK_ULONG>(TARNEL_EVENT_TOKEN_REMOVED));
    CK_SLOT_ID slot;
    // The auxiliary wait did not use up the removal for the standard interface: it is still
    // pending there exactly once.
    ASSERT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);  // the removal
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    auto standard = std::async(std::launch::async, [&] { return WaitStandard(f_); });
    std::this_thread::sleep_for(Ms(100));
    start = SteadyClock::now();
    // The token with this serial is inserted into slot 2, so slot 1 becomes empty, as the two
    // token-info checks below confirm.
    ASSERT_EQ(RunControl(store_->path(), {"insert", serial_, "2"}).exit_code, 0);
    e = standard.get();
    EXPECT_LT(SteadyClock::now() - start, Ms(1000));
    EXPECT_EQ(e.rv, CKR_OK);
    EXPECT_EQ(e.slot, 2u);
    // Returns at once, because the insertion stayed pending for the auxiliary interface while the
    // standard wait took it.
    e = WaitAux(x_);
    EXPECT_EQ(e.slot, 2u);
    EXPECT_EQ(e.code, static_cast<CK_ULONG>(TARNEL_EVENT_TOKEN_INSERTED));
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(2, &info), CKR_OK);
    EXPECT_EQ(f_->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(SoftTokenProcessTest, FinalizeEndsBlockedWaitsPromptly) {
    auto aux = std::async(std::launch::async, [&] { return WaitAux(x_); });
    auto standard = std::async(std::launch::async, [&] { return WaitStandard(f_); });
    // 300 ms lets both waits block before C_Finalize runs, so the 100 ms limit measures how fast
    // finalization wakes them.
    std::this_thread::sleep_for(Ms(300));
    auto start = SteadyClock::now();
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    Event a = aux.get();
    Event s = standard.get();
    auto took = SteadyClock::now() - start;
    EXPECT_EQ(a.rv, CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(s.rv, CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_LT(took, Ms(100));
    // Initialized again because TearDown uses the library after this test.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);  // for TearDown
}

struct ChangeCase {
    const char* name;
    std::vector<std::string> helper_args;
    CK_ULONG code;
    bool hold_session;  // this application has a session open on the token meanwhile
};

class ChangeEventTest : public SoftTokenTest, public ::testing::WithParamInterface<ChangeCase> {};

// Each case has a separate helper process change the token and expects that change's event code on
// slot 1.
TEST_P(ChangeEventTest, ChangeByAnotherApplicationRaisesItsEvent) {
    const auto& c = GetParam();
    CK_SESSION_HANDLE s = Open();
    // Creates "existing" so that the destroy-label case has an object to remove.
    ASSERT_EQ(CreateData(s, "existing"), CKR_OK);
    // Only the reinitialization case keeps the session open, because only it checks that the
    // session becomes invalid.
    if (!c.hold_session) {
        ASSERT_EQ(f_->C_CloseSession(s), CKR_OK);
    }
    auto r = RunHelper(store_->path(), c.helper_args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    Event e = WaitAux(x_);
    EXPECT_EQ(e.rv, CKR_OK);
    EXPECT_EQ(e.slot, 1u);
    EXPECT_EQ(e.code, c.code);
    EXPECT_LT(e.elapsed, Ms(1000));
    if (c.code == TARNEL_EVENT_SESSION_INVALIDATED) {
        CK_SESSION_INFO info;
        EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Events, ChangeEventTest,
    ::testing::Values(
        ChangeCase{
            "object_created", {"create-objects", "x", "1"}, TARNEL_EVENT_OBJECT_CREATED, false},
        ChangeCase{"object_destroyed",
                   {"destroy-label", "existing"},
                   TARNEL_EVENT_OBJECT_DESTROYED,
                   false},
        ChangeCase{"label_changed", {"set-label", "OTHER"}, TARNEL_EVENT_LABEL_CHANGED, false},
        ChangeCase{"user_pin_changed",
                   {"change-pin", "123456", "654321"},
                   TARNEL_EVENT_USER_PIN_CHANGED,
                   false},
        ChangeCase{"user_pin_unblocked",
                   {"init-pin", "12345678", "654321"},
                   TARNEL_EVENT_USER_PIN_UNBLOCKED,
                   false},
        ChangeCase{"user_pin_locked", {"wrong-logins", "20"}, TARNEL_EVENT_USER_PIN_LOCKED, false},
        ChangeCase{"reinitialized_under_our_session",
                   {"init-token"},
                   TARNEL_EVENT_SESSION_INVALIDATED,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two helpers each create 40 objects at the same time; 80 objects with 80 distinct labels shows
// that neither write replaced the other's data.
TEST_F(SoftTokenProcessTest, TwoProcessesWritingAtOnceLoseNothing) {
    Child a, b;
    Spawn(a, store_->path(), {"create-objects", "a", "40"});
    Spawn(b, store_->path(), {"create-objects", "b", "40"});
    auto la = Lines(a), lb = Lines(b);
    ASSERT_FALSE(la.empty());
    ASSERT_FALSE(lb.empty());
    EXPECT_EQ(la.back(), "done");
    EXPECT_EQ(lb.back(), "done");
    CK_SESSION_HANDLE s = Open();
    auto all = FindAll(s, {});
    EXPECT_EQ(all.size(), 80u);
    std::set<std::string> labels;
    for (auto h : all) labels.insert(ReadText(s, h, CKA_LABEL));
    EXPECT_EQ(labels.size(), 80u);
    // Checks that the last object of each helper (index 39, counting from 0) is present.
    EXPECT_TRUE(labels.count("a-39") && labels.count("b-39"));
}

// Killing an application at any moment keeps every reported result and the token readable.
TEST_F(SoftTokenProcessTest, KillingDuringPinChecksBuysNoExtraTries) {
    // The kill comes after 40, 75 and 110 ms, so it lands at different points in the helper's
    // three wrong logins.
    for (int round = 0; round < 3; ++round) {
        Child c;
        Spawn(c, store_->path(), {"wrong-logins", "3"});
        std::this_thread::sleep_for(Ms(40 + 35 * round));
        ::kill(c.pid, SIGKILL);
        auto lines = Lines(c);
        std::size_t reported = 0;
        // rfind with position 0 counts only lines that start with "failed", which are the failures
        // the helper reported before the kill.
        for (const auto& l : lines) reported += l.rfind("failed", 0) == 0;
        // Restart reloads the token from the store, so the check sees only what the killed process
        // had written.
        Restart();
        std::uint8_t retries[8] = {};
        ASSERT_EQ(x_->E_GetPinRetryInfo(1, retries), CKR_OK);
        // Each reported failure must have used up a try. For example, with 2 reported failures,
        // index 3 of the retry info can be at most 8.
        EXPECT_LE(retries[3], 10 - reported) << "round " << round;
        // Reset for the next round through a correct login.
        CK_SESSION_HANDLE s = Open();
        ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
        ASSERT_EQ(f_->C_CloseSession(s), CKR_OK);
    }
}

TEST_F(SoftTokenProcessTest, KillingAWriterLeavesEveryCommittedObject) {
    Child c;
    // The helper is asked for up to 500 objects, and the kill after 150 ms normally interrupts it
    // partway.
    Spawn(c, store_->path(), {"create-objects", "k", "500"});
    std::this_thread::sleep_for(Ms(150));
    ::kill(c.pid, SIGKILL);
    auto lines = Lines(c);
    std::size_t reported = 0;
    // Counts the lines that start with "created", which are the objects the helper reported before
    // it died.
    for (const auto& l : lines) reported += l.rfind("created", 0) == 0;
    Restart();
    CK_TOKEN_INFO info{};
    // The token still loads after the kill.
    ASSERT_EQ(f_->C_GetTokenInfo(1, &info), CKR_OK);
    CK_SESSION_HANDLE s = Open();
    // An empty template matches every object the session can see.
    auto n = FindAll(s, {}).size();
    EXPECT_GE(n, reported);
    EXPECT_LE(n, reported + 1);                 // one commit may land just before the kill
    EXPECT_EQ(CreateData(s, "after"), CKR_OK);  // the lock was released with the process
    // No temporary file of the killed writer is left behind.
    EXPECT_EQ(std::system(("ls -A '" + store_->path() + "/tokens' | grep -q tmp").c_str()) == 0,
              false);
}

}  // namespace
}  // namespace tarnel::softtoken::testing
