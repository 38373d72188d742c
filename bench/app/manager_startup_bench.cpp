// Whole-process timings of the manager against independent yardsticks, each pair run in turn in
// every iteration so that both see the same machine load:
// - `tarnel-pki-manager --list --module libsofthsm2.so` against `pkcs11-tool -O` on the same
//   SoftHSM2 token (1,000 certificates with their key pairs; 2,000 objects visible without a
//   login). The token is made once by browser_list_bench's filled-token helper and kept in the
//   build folder (or MANAGER_BENCH_SOFTHSM_DIR); making it takes minutes.
// - `tarnel-pki-manager --screenshot` on the demo software token against an empty Qt dialog that
//   saves itself the same way. The time to the first painted frame is taken when the program
//   creates its PNG file (after the first paint and the grab, before encoding), seen through
//   inotify; the whole run (encoding, shutdown) is reported as well. The plain rows run both
//   programs offscreen, where only their own work counts; the "OnDisplay" rows run them on a
//   private X server (Xvfb), as a desktop shows them: each also connects to the display, maps
//   its window and paints once the server exposes it, and on a display the manager's
//   --screenshot draws the window a second time for the grab.
// "ratio" is the manager's wall time divided by the yardstick's, "cpu_ratio" the same for CPU
// time (on a loaded machine wall time includes waiting for a processor), "frame_ratio" the
// same for the time to the first frame. The iteration time is the manager's (to the first frame
// where it is watched).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr char kLabel[] = "BENCH";

struct Timing {
    double wall = -1;    // seconds; negative when the program could not run or failed
    double cpu = 0;      // user + system seconds of the child
    double created = 0;  // seconds until the watched file was created (0 when not watched)
};

// Runs a program with its output discarded and times it. With `watched` (a file that must not
// exist yet), also the moment the program creates that file.
Timing TimedRun(const std::vector<std::string>& args, const fs::path& watched = {}) {
    int notify = -1;
    if (!watched.empty()) {
        fs::remove(watched);
        notify = inotify_init1(IN_CLOEXEC);
        if (notify < 0 || inotify_add_watch(notify, watched.parent_path().c_str(), IN_CREATE) < 0) {
            return {};
        }
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {};
    double created = 0;
    if (notify >= 0) {
        // The program creates the file once its window has painted and been grabbed.
        alignas(inotify_event) char buffer[4096];
        pollfd fd{notify, POLLIN, 0};
        while (created == 0 && poll(&fd, 1, 60000) == 1) {
            const ssize_t n = read(notify, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len && watched.filename() == event->name) {
                    created =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count();
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        close(notify);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return {};
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    const auto to_seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {seconds, to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime), created};
}

// Sums of the manager's and the yardstick's timings over a benchmark's iterations.
struct Pair {
    Timing manager{0, 0};
    Timing yardstick{0, 0};

    bool Add(benchmark::State& state, const Timing& m, const Timing& y) {
        if (m.wall < 0 || y.wall < 0) {
            state.SkipWithError("a run failed");
            return false;
        }
        state.SetIterationTime(m.created > 0 ? m.created : m.wall);
        manager.wall += m.wall;
        manager.cpu += m.cpu;
        manager.created += m.created;
        yardstick.wall += y.wall;
        yardstick.cpu += y.cpu;
        yardstick.created += y.created;
        return true;
    }

    // Means in milliseconds and the ratios of the manager to the yardstick (wall and CPU time;
    // on a loaded machine the wall time also holds the time spent waiting for a processor).
    void Report(benchmark::State& state, const std::string& yardstick_name) const {
        const auto avg = [](double seconds) {
            return benchmark::Counter(seconds * 1000, benchmark::Counter::kAvgIterations);
        };
        state.counters["manager_ms"] = avg(manager.wall);
        state.counters["manager_cpu_ms"] = avg(manager.cpu);
        state.counters[yardstick_name + "_ms"] = avg(yardstick.wall);
        state.counters[yardstick_name + "_cpu_ms"] = avg(yardstick.cpu);
        state.counters["ratio"] = yardstick.wall > 0 ? manager.wall / yardstick.wall : 0;
        state.counters["cpu_ratio"] = yardstick.cpu > 0 ? manager.cpu / yardstick.cpu : 0;
        if (manager.created > 0 && yardstick.created > 0) {
            state.counters["manager_frame_ms"] = avg(manager.created);
            state.counters[yardstick_name + "_frame_ms"] = avg(yardstick.created);
            state.counters["frame_ratio"] = manager.created / yardstick.created;
        }
    }
};

// A private environment for the manager: offscreen, its own runtime and configuration folders.
const fs::path& Scratch() {
    static const fs::path folder = [] {
        char pattern[] = "/tmp/manager-bench-XXXXXX";
        fs::path f = mkdtemp(pattern);
        fs::create_directories(f / "run");
        fs::permissions(f / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_RUNTIME_DIR", (f / "run").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (f / "xdg").c_str(), 1);
        setenv("XDG_DATA_HOME", (f / "data").c_str(), 1);
        setenv("TARNEL_SOFTTOKEN_DIR", (f / "store").c_str(), 1);
        return f;
    }();
    return folder;
}

// The filled SoftHSM2 token's folder; empty when it could not be made.
std::string FilledSoftHsm() {
    static const std::string conf = []() -> std::string {
        const char* chosen = std::getenv("MANAGER_BENCH_SOFTHSM_DIR");
        const fs::path folder = chosen ? chosen : SOFTHSM2_FILLED_DIR;
        if (!fs::exists(folder / "softhsm2.conf")) {
            fs::create_directories(folder);
            setenv("BROWSER_BENCH_SOFTHSM_DIR", folder.c_str(), 1);
            if (TimedRun({BROWSER_LIST_BENCH, "--benchmark_filter=BM_Pkcs11ToolListObjects"}).wall <
                0)
                return {};
        }
        return (folder / "softhsm2.conf").string();
    }();
    return conf;
}

void BM_ListVersusPkcs11Tool(benchmark::State& state) {
    Scratch();
    const std::string conf = FilledSoftHsm();
    if (conf.empty()) {
        state.SkipWithError("the filled SoftHSM2 token could not be made");
        return;
    }
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    Pair pair;
    for (auto _ : state) {
        const Timing m = TimedRun({MANAGER, "--list", "--module", SOFTHSM2_LIBRARY});
        const Timing t =
            TimedRun({"pkcs11-tool", "--module", SOFTHSM2_LIBRARY, "--token-label", kLabel, "-O"});
        if (!pair.Add(state, m, t)) return;
    }
    pair.Report(state, "pkcs11_tool");
}

// The manager's --screenshot against the yardstick dialog, with extra arguments for it.
void FirstFrame(benchmark::State& state, const std::vector<std::string>& yardstick_args,
                const std::string& yardstick_name) {
    const fs::path& scratch = Scratch();
    if (!fs::exists(scratch / "store") && TimedRun({SOFTTOKEN_CONTROL, "demo"}).wall < 0) {
        state.SkipWithError("tarnel-softtoken demo failed");
        return;
    }
    const fs::path shot = scratch / "frames" / "manager.png";
    const fs::path empty_shot = scratch / "frames" / "empty.png";
    fs::create_directories(shot.parent_path());
    std::vector<std::string> yardstick{EMPTY_DIALOG, empty_shot.string()};
    yardstick.insert(yardstick.end(), yardstick_args.begin(), yardstick_args.end());
    Pair pair;
    for (auto _ : state) {
        const Timing m = TimedRun({MANAGER, "--screenshot", shot.string()}, shot);
        const Timing e = TimedRun(yardstick, empty_shot);
        if (!pair.Add(state, m, e)) return;
    }
    pair.Report(state, yardstick_name);
}

// An empty dialog paints before Qt has started its font system; the manager cannot.
void BM_FirstFrameVersusEmptyDialog(benchmark::State& state) {
    FirstFrame(state, {}, "empty_dialog");
}
void BM_FirstFrameVersusOneLabelDialog(benchmark::State& state) {
    FirstFrame(state, {"--label"}, "label_dialog");
}

// A private X server (Xvfb) for the frame as a desktop shows it: there each program also
// connects to the display, maps its window and paints once the server exposes it. Stopped when
// the benchmark ends.
class PrivateDisplay {
public:
    static const PrivateDisplay& Instance() {
        static const PrivateDisplay display;
        return display;
    }
    // ":N", or empty when no server could be started.
    const std::string& name() const { return name_; }

    ~PrivateDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

private:
    PrivateDisplay() {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        // The server writes its display number to descriptor 3 once it takes connections.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                              "1280x1024x24", "-nolisten",  "tcp", nullptr};
        const int rc =
            posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        if (rc != 0) pid_ = -1;
        std::string number;
        pollfd fd{ready[0], POLLIN, 0};
        char c = 0;
        while (pid_ > 0 && poll(&fd, 1, 10000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        if (!number.empty()) name_ = ":" + number;
    }

    pid_t pid_ = -1;
    std::string name_;
};

// The same pair on the private display, through Qt's X11 platform.
void FirstFrameOnDisplay(benchmark::State& state, const std::vector<std::string>& yardstick_args,
                         const std::string& yardstick_name) {
    Scratch();
    const std::string& display = PrivateDisplay::Instance().name();
    if (display.empty()) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    FirstFrame(state, yardstick_args, yardstick_name);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("DISPLAY");
}
void BM_FirstFrameOnDisplayVersusEmptyDialog(benchmark::State& state) {
    FirstFrameOnDisplay(state, {}, "empty_dialog");
}
void BM_FirstFrameOnDisplayVersusOneLabelDialog(benchmark::State& state) {
    FirstFrameOnDisplay(state, {"--label"}, "label_dialog");
}

BENCHMARK(BM_ListVersusPkcs11Tool)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_FirstFrameVersusEmptyDialog)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);
BENCHMARK(BM_FirstFrameVersusOneLabelDialog)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);
BENCHMARK(BM_FirstFrameOnDisplayVersusEmptyDialog)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);
BENCHMARK(BM_FirstFrameOnDisplayVersusOneLabelDialog)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
