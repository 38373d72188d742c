// The software token under attack: PIN guesses while writes fail or the process is killed, the
// control command's PIN rules and PIN sources, wipes under another application's login, hostile
// files and folders in the store, a damaged reader table, huge requests and an exit while
// threads wait in the library.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/softtoken/softtoken_test_support.h"

namespace tarnel::softtoken::testing {
namespace {

using Ms = std::chrono::milliseconds;

int Sh(const std::string& cmd) {
    return std::system(cmd.c_str());
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The "rv 0x.." lines of softtoken_helper guess, as numbers.
std::vector<CK_RV> Results(const std::string& output) {
    std::vector<CK_RV> out;
    std::size_t pos = 0;
    while ((pos = output.find("rv 0x", pos)) != std::string::npos) {
        out.push_back(std::stoul(output.substr(pos + 5), nullptr, 16));
        pos += 5;
    }
    return out;
}

struct Counters {
    int so_left = -1, so_max = -1, user_left = -1, user_max = -1;
};

Counters ReadCounters(const std::string& store) {
    Counters c;
    auto r = RunHelper(store, {"retries"});
    std::sscanf(r.output.c_str(), "so %d/%d user %d/%d", &c.so_left, &c.so_max, &c.user_left,
                &c.user_max);
    return c;
}

using SoftTokenAttackTest = SoftTokenTest;

// ---------------------------------------------------------------- PIN guesses and write faults

enum class Fault { kFileSizeLimit, kReadOnlyFolder, kFullDisk };

struct FaultCase {
    const char* name;
    Fault fault;
    const char* who;  // user, so, setpin (the old user PIN of C_SetPIN)
};

class WriteFaultTest : public SoftTokenTest, public ::testing::WithParamInterface<FaultCase> {};

// 25 wrong guesses and then the right PIN while no write can succeed: the right PIN must not be
// told apart (nothing is granted) and every guess that was answered "incorrect" must be counted.
TEST_P(WriteFaultTest, GuessesWhileWritesFailGainNothing) {
    const auto& c = GetParam();
    const bool so = std::string(c.who) == "so";
    const std::string right = so ? kSoPin : kUserPin;
    std::string store = store_->path();
    TempDir mount_point;
    struct Unmount {
        const std::string& path;
        bool mounted = false;
        ~Unmount() {
            if (mounted) ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{mount_point.path()};
    std::vector<std::string> args;
    switch (c.fault) {
        case Fault::kFileSizeLimit:
            args = {"--fault", "fsize"};
            break;
        case Fault::kReadOnlyFolder:
            // Root writes anywhere; the helper gives up that power for the test.
            ASSERT_EQ(::chmod((store + "/tokens").c_str(), 0500), 0);
            args = {"--fault", "nodac"};
            break;
        case Fault::kFullDisk:
            if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=256k,mode=0700") !=
                0)
                GTEST_SKIP() << "cannot mount a small file system here";
            unmount.mounted = true;
            store = mount_point.path() + "/store";
            ASSERT_EQ(Sh("cp -a '" + store_->path() + "' '" + store + "' && dd if=/dev/zero of='" +
                         mount_point.path() + "/filler' bs=1k >/dev/null 2>&1; true"),
                      0);
            break;
    }
    args.insert(args.end(), {"guess", c.who});
    for (int i = 0; i < 25; ++i) args.push_back("000000");
    args.push_back(right);
    auto r = RunHelper(store, args);
    auto results = Results(r.output);

    if (c.fault == Fault::kReadOnlyFolder) ::chmod((store + "/tokens").c_str(), 0700);
    if (c.fault == Fault::kFullDisk) ::unlink((mount_point.path() + "/filler").c_str());

    ASSERT_EQ(results.size(), 26u) << r.output;
    EXPECT_NE(results.back(), static_cast<CK_RV>(CKR_OK)) << "the right PIN was let in";
    std::size_t answered_incorrect = 0;
    for (CK_RV rv : results) answered_incorrect += rv == CKR_PIN_INCORRECT;
    Counters after = ReadCounters(store);
    int used = so ? after.so_max - after.so_left : after.user_max - after.user_left;
    EXPECT_GE(used, static_cast<int>(answered_incorrect)) << r.output;
    // With the fault gone the right PIN works as before.
    if (used < 10) {
        EXPECT_EQ(Results(RunHelper(store, {"guess", c.who, right}).output),
                  std::vector<CK_RV>{CKR_OK});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFaultTest,
    ::testing::Values(FaultCase{"file_size_limit_user", Fault::kFileSizeLimit, "user"},
                      FaultCase{"file_size_limit_so", Fault::kFileSizeLimit, "so"},
                      FaultCase{"file_size_limit_set_pin", Fault::kFileSizeLimit, "setpin"},
                      FaultCase{"read_only_folder_user", Fault::kReadOnlyFolder, "user"},
                      FaultCase{"read_only_folder_so", Fault::kReadOnlyFolder, "so"},
                      FaultCase{"read_only_folder_set_pin", Fault::kReadOnlyFolder, "setpin"},
                      FaultCase{"full_disk_user", Fault::kFullDisk, "user"},
                      FaultCase{"full_disk_so", Fault::kFullDisk, "so"}),
    [](const auto& info) { return std::string(info.param.name); });

// An attacker who kills the application at its first write must learn nothing: that write comes
// before the PIN is looked at, for a right PIN as for a wrong one.
TEST_F(SoftTokenAttackTest, TheFirstWriteOfAPinCheckDoesNotDependOnThePin) {
    for (const char* pin : {"000000", kUserPin}) {
        int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, (store_->path() + "/tokens").c_str(), IN_CREATE), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::setenv("TARNEL_SOFTTOKEN_DIR", store_->path().c_str(), 1);
            ::execl(TARNEL_SOFTTOKEN_HELPER_PATH, TARNEL_SOFTTOKEN_HELPER_PATH, "guess", "user",
                    pin, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        bool wrote = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (!wrote && std::chrono::steady_clock::now() < deadline) {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                alignas(inotify_event) char buf[4096];
                ssize_t n = ::read(watch, buf, sizeof buf);
                for (ssize_t off = 0; off < n;) {
                    auto* e = reinterpret_cast<inotify_event*>(buf + off);
                    if (e->len > 0 && std::strstr(e->name, ".tmp")) wrote = true;
                    off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            if (wrote) ::kill(pid, SIGKILL);
            if (::waitpid(pid, &status, WNOHANG) == pid) break;
        }
        if (wrote) ::waitpid(pid, &status, 0);
        ::close(watch);
        EXPECT_TRUE(wrote) << "a check of PIN " << pin << " ended without writing first";
        // Whatever the kill interrupted, the right PIN still opens the token.
    }
    CK_SESSION_HANDLE s = Open();
    EXPECT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
}

// The try is written before the PIN is looked at, so for a moment a right PIN on the last try
// shows a locked counter; other applications must not report that as a lock.
TEST_F(SoftTokenAttackTest, ARightPinOnTheLastTryIsNotReportedAsALock) {
    auto set = RunControl(store_->path(), {"set", serial_, "--user-tries", "1"},
                          {std::string("TARNEL_SO_PIN=") + kSoPin});
    ASSERT_EQ(set.exit_code, 0) << set.output;
    std::atomic<bool> stop{false};
    std::vector<CK_ULONG> codes;
    std::thread watcher([&] {
        while (!stop) {
            CK_SLOT_ID slot;
            CK_ULONG code;
            std::uint32_t reserved;
            while (x_->E_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &code, &reserved, nullptr) ==
                   CKR_OK)
                codes.push_back(code);
            std::this_thread::sleep_for(Ms(5));
        }
    });
    for (int round = 0; round < 5; ++round) {
        auto r = RunHelper(store_->path(), {"guess", "user", kUserPin});
        EXPECT_EQ(Results(r.output), std::vector<CK_RV>{CKR_OK}) << r.output;
    }
    std::this_thread::sleep_for(Ms(100));
    stop = true;
    watcher.join();
    for (CK_ULONG code : codes)
        EXPECT_NE(code, static_cast<CK_ULONG>(TARNEL_EVENT_USER_PIN_LOCKED));
    // A wrong PIN on the last try is reported.
    RunHelper(store_->path(), {"guess", "user", "000000"});
    CK_SLOT_ID slot;
    CK_ULONG code = 0;
    std::uint32_t reserved;
    bool locked = false;
    while (x_->E_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &code, &reserved, nullptr) == CKR_OK)
        locked |= code == TARNEL_EVENT_USER_PIN_LOCKED;
    EXPECT_TRUE(locked);
}

// ---------------------------------------------------------------- the control command

struct ControlStep {
    const char* what;
    std::vector<std::string> args;  // after "set LIMITED"
    std::vector<std::string> env;
    bool succeeds;
    int so_left;
    int user_left;
};

// The control command checks the SO PIN against the same counter as the library, honours its
// lock, and never raises a retry limit or sets a user PIN without the SO PIN.
TEST_F(SoftTokenAttackTest, TheControlCommandObeysTheSoPinCounter) {
    CreateToken({"--so-tries", "3", "--user-tries", "3"}, 2, "LIMITED");
    const std::string store = store_->path();
    const std::string so_ok = std::string("TARNEL_SO_PIN=") + kSoPin;
    const std::string so_bad = "TARNEL_SO_PIN=87654321";
    const ControlStep steps[] = {
        {"wrong SO PIN", {"--unblock"}, {so_bad, "TARNEL_NEW_PIN=2468"}, false, 2, 3},
        {"right SO PIN sets a user PIN", {"--unblock"}, {so_ok, "TARNEL_NEW_PIN=2468"}, true, 3, 3},
        {"no SO PIN for a retry limit", {"--user-tries", "9"}, {}, false, 3, 3},
        {"wrong SO PIN for a retry limit", {"--so-tries", "9"}, {so_bad}, false, 2, 3},
        {"wrong SO PIN", {"--unblock"}, {so_bad, "TARNEL_NEW_PIN=1357"}, false, 1, 3},
        {"wrong SO PIN, now locked", {"--unblock"}, {so_bad, "TARNEL_NEW_PIN=1357"}, false, 0, 3},
        {"right SO PIN while locked", {"--unblock"}, {so_ok, "TARNEL_NEW_PIN=1357"}, false, 0, 3},
        {"raise the locked limit", {"--so-tries", "15"}, {so_ok}, false, 0, 3},
        {"label needs no PIN", {"--label", "LIMITED"}, {}, true, 0, 3},
    };
    for (const auto& step : steps) {
        std::vector<std::string> args = {"set", "LIMITED"};
        args.insert(args.end(), step.args.begin(), step.args.end());
        auto r = RunControl(store, args, step.env);
        EXPECT_EQ(r.exit_code == 0, step.succeeds) << step.what << ": " << r.output;
        std::uint8_t retries[8] = {};
        ASSERT_EQ(x_->E_GetPinRetryInfo(2, retries), CKR_OK);
        EXPECT_EQ(retries[1], step.so_left) << step.what;
        EXPECT_EQ(retries[3], step.user_left) << step.what;
    }
    CK_SESSION_HANDLE s = Open(2);
    EXPECT_EQ(Login(s, CKU_USER, "2468"), CKR_OK);  // the PIN of the one permitted change
}

struct PinSourceCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string so_file, user_file;  // contents, written to files named by the args
    bool succeeds;
};

class PinSourceTest : public SoftTokenTest, public ::testing::WithParamInterface<PinSourceCase> {};

TEST_P(PinSourceTest, CreateTakesPinsFromFilesAndTheEnvironment) {
    const auto& c = GetParam();
    std::string so_file = store_->path() + "/so.pin", user_file = store_->path() + "/user.pin";
    WriteFile(so_file, c.so_file);
    WriteFile(user_file, c.user_file);
    std::vector<std::string> args = {"create", "--label", "SOURCED", "--reader", "2"};
    for (auto a : c.args) {
        if (a == "SOFILE") a = so_file;
        if (a == "USERFILE") a = user_file;
        args.push_back(a);
    }
    auto r = RunControl(store_->path(), args, c.env);
    ASSERT_EQ(r.exit_code == 0, c.succeeds) << r.output;
    if (!c.succeeds) {
        EXPECT_NE(r.output.find("is needed"), std::string::npos) << r.output;
        EXPECT_EQ(Sh("test $(ls '" + store_->path() + "/tokens' | wc -l) -eq 1"), 0);
        return;
    }
    CK_SESSION_HANDLE s = Open(2);
    EXPECT_EQ(Login(s, CKU_SO, "11112222"), CKR_OK);
    ASSERT_EQ(f_->C_Logout(s), CKR_OK);
    EXPECT_EQ(Login(s, CKU_USER, "3333"), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PinSourceTest,
    ::testing::Values(
        PinSourceCase{
            "environment", {}, {"TARNEL_NEW_SO_PIN=11112222", "TARNEL_NEW_PIN=3333"}, "", "", true},
        PinSourceCase{"files",
                      {"--so-pin-file", "SOFILE", "--pin-file", "USERFILE"},
                      {},
                      "11112222\n",
                      "3333\r\n",
                      true},
        PinSourceCase{"file_before_environment",
                      {"--so-pin-file", "SOFILE"},
                      {"TARNEL_NEW_SO_PIN=99998888", "TARNEL_NEW_PIN=3333"},
                      "11112222",
                      "",
                      true},
        PinSourceCase{"arguments_for_demonstrations",
                      {"--so-pin", "11112222", "--user-pin", "3333"},
                      {},
                      "",
                      "",
                      true},
        PinSourceCase{"none_without_a_terminal", {}, {}, "", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// On a terminal the PINs are asked for, twice each, and never shown.
TEST_F(SoftTokenAttackTest, CreateAsksForPinsOnATerminalWithoutEcho) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(60);
        ::setenv("TARNEL_SOFTTOKEN_DIR", store_->path().c_str(), 1);
        ::execl(TARNEL_SOFTTOKEN_CONTROL, TARNEL_SOFTTOKEN_CONTROL, "create", "--label", "TYPED",
                "--reader", "2", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    const char* answers[] = {"11112222\n", "11112222\n", "3333\n", "3333\n"};
    std::size_t answered = 0, prompts = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[512];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        // Answer each prompt once it has appeared.
        std::size_t count = 0;
        for (std::size_t pos = 0; (pos = seen.find("PIN: ", pos)) != std::string::npos; ++pos)
            ++count;
        prompts = count;
        if (answered < prompts && answered < 4) {
            std::this_thread::sleep_for(Ms(50));  // let the command turn echo off first
            ASSERT_GT(::write(master, answers[answered], std::strlen(answers[answered])), 0);
            ++answered;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_EQ(prompts, 4u) << seen;
    EXPECT_EQ(seen.find("11112222"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("3333"), std::string::npos) << seen;
    CK_SESSION_HANDLE s = Open(2);
    EXPECT_EQ(Login(s, CKU_USER, "3333"), CKR_OK);
}

TEST_F(SoftTokenAttackTest, CapacityIsLimitedToWhatCanBeReadAgain) {
    EXPECT_EQ(RunControl(store_->path(), {"set", serial_, "--capacity", "1073741825"}).exit_code,
              2);
    EXPECT_EQ(RunControl(store_->path(), {"set", serial_, "--capacity", "4294967296"}).exit_code,
              2);
    EXPECT_EQ(RunControl(store_->path(), {"set", serial_, "--capacity", "1073741824"}).exit_code,
              0);
    EXPECT_EQ(RunControl(store_->path(), {"create", "--label", "HUGE", "--capacity", "2147483648"},
                         PinEnvironment())
                  .exit_code,
              2);
}

// ---------------------------------------------------------------- re-initialization

// The vendor initialization carries no SO PIN check; it must not wipe a token that another
// application is logged in to. This application's own sessions end first, as the manager needs.
TEST_F(SoftTokenAttackTest, VendorInitializationWaitsForOtherApplicationsLogins) {
    char label[33];
    std::memset(label, ' ', 32);
    std::memcpy(label, "WIPED", 5);
    label[32] = '\0';
    TarnelInitTokenRecord record{};
    record.version = 1;
    record.label = label;
    record.so_pin = "12345678";
    record.user_pin = "123456";
    record.so_pin_attempts = 10;
    record.user_pin_attempts = 10;
    record.third_attempts = 10;

    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(60);
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        ::setenv("TARNEL_SOFTTOKEN_DIR", store_->path().c_str(), 1);
        ::execl(TARNEL_SOFTTOKEN_HELPER_PATH, TARNEL_SOFTTOKEN_HELPER_PATH, "login-and-hold",
                kUserPin, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    char buf[64] = {};
    ASSERT_GT(::read(from_child[0], buf, sizeof buf - 1), 0);
    ASSERT_EQ(std::string(buf).rfind("ready", 0), 0u) << buf;

    CK_SESSION_HANDLE mine = Open();
    ASSERT_EQ(Login(mine, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(x_->E_InitToken(1, &record), CKR_SESSION_EXISTS);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(f_->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 10), "TEST TOKEN");

    ::close(to_child[1]);  // the other application ends, and its login with it
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(from_child[0]);
    mine = Open();
    ASSERT_EQ(Login(mine, CKU_USER, kUserPin), CKR_OK);  // our own login does not stand in the way
    EXPECT_EQ(x_->E_InitToken(1, &record), CKR_OK);
    ASSERT_EQ(f_->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 5), "WIPED");
    // Renaming stays open without a login, as the manager's rename relies on.
    EXPECT_EQ(x_->E_SetTokenLabel(1, 1, 0, 0, "RENAMED"), CKR_OK);
}

// ---------------------------------------------------------------- hostile store files

enum class Plant { kFifo, kSymlink, kSparse2G };

struct PlantCase {
    const char* name;
    const char* file;  // TOKEN stands for the token's file
    Plant plant;
    CK_RV token_rv;  // what C_GetTokenInfo(1) answers afterwards
};

class HostileFileTest : public SoftTokenTest, public ::testing::WithParamInterface<PlantCase> {};

// A FIFO, a link or a huge sparse file in place of a store file neither hangs an application,
// nor is followed, nor costs its size in memory; the library and the command both finish.
TEST_P(HostileFileTest, NeitherHangsNorFollowsNorAllocates) {
    const auto& c = GetParam();
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    std::string name = c.file;
    std::string path = name == "TOKEN" ? TokenFile(serial_) : store_->path() + "/" + name;
    TempDir elsewhere;
    ASSERT_EQ(
        Sh("cp '" + path + "' '" + elsewhere.path() + "/copy' 2>/dev/null; rm -f '" + path + "'"),
        0);
    switch (c.plant) {
        case Plant::kFifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Plant::kSymlink:
            ASSERT_EQ(::symlink((elsewhere.path() + "/copy").c_str(), path.c_str()), 0);
            break;
        case Plant::kSparse2G:
            ASSERT_EQ(Sh("truncate -s 2000000000 '" + path + "'"), 0);
            break;
    }
    auto r = RunHelper(store_->path(), {"token"});
    ASSERT_EQ(r.exit_code, 0) << r.output;  // not killed by the time limit
    EXPECT_NE(r.output.find("token 0x" +
                            [&] {
                                char hex[32];
                                std::snprintf(hex, sizeof hex, "%lx", c.token_rv);
                                return std::string(hex);
                            }()),
              std::string::npos)
        << r.output;
    EXPECT_LT(r.max_rss_kb, 256 * 1024) << "the file's size was allocated";
    auto list = RunControl(store_->path(), {"list"});
    EXPECT_GE(list.exit_code, 0) << list.output;
    EXPECT_LT(list.max_rss_kb, 256 * 1024);
    ::unlink(path.c_str());
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, HostileFileTest,
    ::testing::Values(
        PlantCase{"fifo_token", "TOKEN", Plant::kFifo, CKR_DEVICE_ERROR},
        PlantCase{"fifo_readers", "readers", Plant::kFifo, CKR_TOKEN_NOT_PRESENT},
        PlantCase{"fifo_changes", "changes", Plant::kFifo, CKR_OK},
        PlantCase{"fifo_lock", "lock", Plant::kFifo, CKR_OK},
        PlantCase{"symlink_token", "TOKEN", Plant::kSymlink, CKR_DEVICE_ERROR},
        PlantCase{"symlink_readers", "readers", Plant::kSymlink, CKR_TOKEN_NOT_PRESENT},
        PlantCase{"sparse_token", "TOKEN", Plant::kSparse2G, CKR_DEVICE_ERROR},
        PlantCase{"sparse_readers", "readers", Plant::kSparse2G, CKR_TOKEN_NOT_PRESENT}),
    [](const auto& info) { return std::string(info.param.name); });

// The change counter file cut short, emptied or replaced while the library uses it.
TEST_F(SoftTokenAttackTest, ACutChangeCounterDoesNotCrashTheApplication) {
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(CreateData(s, "before"), CKR_OK);
    const std::string changes = store_->path() + "/changes";
    for (const char* cut : {"truncate -s 0", "truncate -s 3", "rm -f"}) {
        ASSERT_EQ(Sh(std::string(cut) + " '" + changes + "'"), 0);
        CK_ULONG count = 0;
        EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK) << cut;
        EXPECT_EQ(CreateData(s, cut), CKR_OK) << cut;
        CK_TOKEN_INFO info{};
        EXPECT_EQ(f_->C_GetTokenInfo(1, &info), CKR_OK) << cut;
    }
    // Another process still sees the changes.
    ASSERT_EQ(RunControl(store_->path(), {"remove", "1"}).exit_code, 0);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
}

// ---------------------------------------------------------------- store folders

struct FolderCase {
    const char* name;
    const char* setup;  // shell commands; STORE and PARENT stand for the folders
    bool needs_root;
};

class StoreFolderTest : public SoftTokenTest, public ::testing::WithParamInterface<FolderCase> {};

// A store folder that another user owns or may change is refused, with a message, by the
// command and by the library (which then offers no token).
TEST_P(StoreFolderTest, FoldersOthersCanChangeAreRefused) {
    const auto& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    TempDir parent;
    std::string store = parent.path() + "/store";
    ASSERT_EQ(Sh("cp -a '" + store_->path() + "' '" + store + "'"), 0);
    std::string setup = c.setup;
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"STORE", store}, {"PARENT", parent.path()}}) {
        for (std::size_t pos; (pos = setup.find(key)) != std::string::npos;)
            setup.replace(pos, key.size(), "'" + value + "'");
    }
    ASSERT_EQ(Sh(setup), 0);
    auto list = RunControl(store, {"list"});
    EXPECT_EQ(list.exit_code, 1) << list.output;
    EXPECT_NE(list.output.find("refusing"), std::string::npos) << list.output;
    auto token = RunHelper(store, {"token"});
    EXPECT_NE(token.output.find("token 0xe0"), std::string::npos) << token.output;
    EXPECT_NE(token.output.find("refusing"), std::string::npos) << token.output;
    Sh("chown -R 0 '" + parent.path() + "'; chmod -R u+rwx '" + parent.path() + "'");
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, StoreFolderTest,
    ::testing::Values(FolderCase{"owned_by_another_user", "chown 65534 STORE", true},
                      FolderCase{"open_to_others", "chmod 0755 STORE", false},
                      FolderCase{"tokens_owned_by_another_user", "chown 65534 STORE/tokens", true},
                      FolderCase{"in_a_folder_others_may_change", "chmod 0777 PARENT", false},
                      FolderCase{"in_a_folder_of_another_user", "chown 65534 PARENT", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- reader table

TEST_F(SoftTokenAttackTest, ADamagedReaderTableCanBeReplacedAndCreateLeavesNothingBehind) {
    const std::string store = store_->path();
    // Creating into an occupied reader fails before anything is written.
    auto r = RunControl(store, {"create", "--label", "SECOND", "--reader", "1"}, PinEnvironment());
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_EQ(Sh("test $(ls '" + store + "/tokens' | wc -l) -eq 1"), 0);

    WriteFile(store + "/readers", "garbage");
    r = RunControl(store, {"insert", serial_, "1"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find("readers N --force"), std::string::npos) << r.output;
    r = RunControl(store, {"list"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find(serial_), std::string::npos) << r.output;
    EXPECT_NE(RunControl(store, {"readers", "3"}).exit_code, 0);
    ASSERT_EQ(RunControl(store, {"readers", "3", "--force"}).exit_code, 0);
    ASSERT_EQ(RunControl(store, {"insert", serial_, "3"}).exit_code, 0);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(3, &info), CKR_OK);
}

// ---------------------------------------------------------------- requests and exits

// Lengths above what RAND_bytes takes in one call (an int) are filled to the end.
TEST_F(SoftTokenAttackTest, GenerateRandomFillsBuffersBeyondTwoGigabytes) {
    long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || static_cast<double>(pages) * page < 5e9)
        GTEST_SKIP() << "needs 5 GB of free memory";
    const std::size_t len = (1ULL << 31) + 4096;
    void* mem = ::mmap(nullptr, len, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* p = static_cast<CK_BYTE*>(mem);
    CK_SESSION_HANDLE s = Open();
    EXPECT_EQ(f_->C_GenerateRandom(s, p, len), CKR_OK);
    int zero_tail = 0;
    for (std::size_t i = len - 4096; i < len; ++i) zero_tail += p[i] == 0;
    EXPECT_LT(zero_tail, 100) << "the end of the buffer was not filled";
    ::munmap(mem, len);
}

// A process that ends without C_Finalize while threads wait in the library exits cleanly, also
// while another process changes the store.
TEST_F(SoftTokenAttackTest, ExitWithoutFinalizeWhileThreadsWaitIsClean) {
    for (int round = 0; round < 6; ++round) {
        std::thread changer([&] {
            std::this_thread::sleep_for(Ms(100 + 40 * round));
            RunControl(store_->path(), {"set", serial_, "--label", "L" + std::to_string(round)});
        });
        auto r =
            RunHelper(store_->path(), {"exit-while-waiting", std::to_string(150 + 40 * round)});
        changer.join();
        EXPECT_EQ(r.exit_code, 0) << "round " << round << ": " << r.output;
    }
}

}  // namespace
}  // namespace tarnel::softtoken::testing
