// Test support for the software token: temporary stores, the dlopen'ed library, child commands.
#include "tests/softtoken/softtoken_test_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tarnel::softtoken::testing {
namespace {

// The dlopen handle and the two function tables the library hands out. Loaded() fills all three
// together and keeps them for the life of the process.
struct Library {
    void* handle = nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    AuxFunctionList* extensions = nullptr;
};

Library& Loaded() {
    // A function-local static is initialized once, even with several threads. If the lambda
    // throws, the static is not counted as initialized, so the next call tries the load again.
    static Library lib = [] {
        Library l;
        // RTLD_NOW resolves every symbol at load time, so an unresolved symbol fails here rather
        // than at a later call. RTLD_LOCAL keeps the library's symbols out of the global
        // namespace.
        l.handle = ::dlopen(TARNEL_SOFTTOKEN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!l.handle) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(l.handle, "C_GetFunctionList"));
        auto aux =
            reinterpret_cast<TarnelFnGetAuxFunctionList>(::dlsym(l.handle, "E_GetAuxFunctionList"));
        // Both entry points must exist and both must answer CKR_OK. Otherwise the load counts as
        // failed and throws.
        if (!get || !aux || get(&l.functions) != CKR_OK || aux(&l.extensions) != CKR_OK)
            throw std::runtime_error("the library does not export its tables");
        return l;
    }();
    return lib;
}

// Runs the program with the store folder and the extra variables in its environment (never on
// its command line), standard input from /dev/null, and collects standard output and error.
CommandResult Run(const std::string& program, const std::string& store,
                  const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // On a pipe or fork failure this is returned as it stands: exit code -1 and empty output.
    CommandResult r;
    int fds[2];
    if (::pipe(fds) != 0) return r;
    pid_t pid = ::fork();
    if (pid < 0) return r;
    if (pid == 0) {
        // A command that hangs is killed rather than hanging the test.
        ::alarm(60);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::setenv("TARNEL_SOFTTOKEN_DIR", store.c_str(), 1);
        // putenv keeps the pointer rather than a copy, which holds here because the child execs or
        // exits without returning. A later "NAME=value" replaces an earlier one with the same
        // name.
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::array<char, 4096> buf;
    ssize_t n;
    // Reads until end-of-file and retries on EINTR. Any other read error stops the loop and keeps
    // the output gathered so far. Draining before wait4 keeps a child that fills the pipe from
    // blocking forever.
    while ((n = ::read(fds[0], buf.data(), buf.size())) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        r.output.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // On Linux ru_maxrss is given in kilobytes.
    r.max_rss_kb = usage.ru_maxrss;
    return r;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // Uses TMPDIR when it is set and not empty, otherwise /tmp.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/softtoken-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer
    // rather than the string's own storage.
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> PinEnvironment() {
    return {std::string("TARNEL_NEW_SO_PIN=") + kSoPin, std::string("TARNEL_NEW_PIN=") + kUserPin};
}

CK_FUNCTION_LIST* Functions() {
    // The first call loads the library and can throw.
    return Loaded().functions;
}
AuxFunctionList* Extensions() {
    return Loaded().extensions;
}
std::string LibraryPath() {
    return TARNEL_SOFTTOKEN_LIBRARY;
}

CommandResult RunControl(const std::string& store, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    return Run(TARNEL_SOFTTOKEN_CONTROL, store, args, env);
}

CommandResult RunHelper(const std::string& store, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
    return Run(TARNEL_SOFTTOKEN_HELPER, store, args, env);
}

void SoftTokenTest::SetUp() {
    // A derived fixture may set store_ before SetUp, and its folder is then used as given.
    if (!store_) store_ = std::make_unique<TempDir>();
    ::setenv("TARNEL_SOFTTOKEN_DIR", store_->path().c_str(), 1);
    f_ = Functions();
    x_ = Extensions();
    // The token is made by a child process before C_Initialize, so the library finds it when it
    // initializes.
    if (create_default_token_) serial_ = CreateToken();
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
}

void SoftTokenTest::TearDown() {
    // The result is ignored, so finalizing after a failed C_Initialize adds no second failure.
    f_->C_Finalize(nullptr);
    ::unsetenv("TARNEL_SOFTTOKEN_DIR");
}

std::string SoftTokenTest::CreateToken(const std::vector<std::string>& extra, int reader,
                                       const std::string& label) {
    std::vector<std::string> args = {"create", "--label", label};
    if (reader > 0) {
        args.push_back("--reader");
        // With reader 0 or below, no --reader option is passed.
        args.push_back(std::to_string(reader));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = RunControl(store_->path(), args, PinEnvironment());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The serial is the first output line. When there is no newline, find returns npos and the
    // whole output is used.
    std::string serial = r.output.substr(0, r.output.find('\n'));
    return serial;
}

CK_SESSION_HANDLE SoftTokenTest::Open(CK_SLOT_ID slot, bool rw) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    // PKCS#11 requires CKF_SERIAL_SESSION on every open.
    CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
    EXPECT_EQ(f_->C_OpenSession(slot, flags, nullptr, nullptr, &s), CKR_OK);
    return s;
}

CK_RV SoftTokenTest::Login(CK_SESSION_HANDLE s, CK_USER_TYPE user, const std::string& pin) {
    // The PIN is passed with its length and needs no terminator. The cast only matches the C
    // signature.
    return f_->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                       pin.size());
}

void SoftTokenTest::Restart() {
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
}

std::vector<CK_OBJECT_HANDLE> SoftTokenTest::FindAll(CK_SESSION_HANDLE s,
                                                     std::vector<CK_ATTRIBUTE> templ) {
    std::vector<CK_OBJECT_HANDLE> out;
    EXPECT_EQ(f_->C_FindObjectsInit(s, templ.data(), templ.size()), CKR_OK);
    CK_OBJECT_HANDLE buf[7];
    CK_ULONG n = 0;
    while (f_->C_FindObjects(s, buf, 7, &n) == CKR_OK && n > 0) out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    return out;
}

CK_RV SoftTokenTest::CreateData(CK_SESSION_HANDLE s, const std::string& label, bool priv,
                                std::size_t value_size, CK_OBJECT_HANDLE* out) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL p = priv ? CK_TRUE : CK_FALSE;
    // The value is value_size copies of 'v'. For example, 16 gives "vvvvvvvvvvvvvvvv".
    std::string value(value_size, 'v');
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &p, sizeof p},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
        {CKA_VALUE, value.data(), value.size()},
    };
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    CK_RV rv = f_->C_CreateObject(s, t, 5, &h);
    // *out is written even when creation fails, holding CK_INVALID_HANDLE unless the library set
    // the handle.
    if (out) *out = h;
    return rv;
}

std::string SoftTokenTest::ReadText(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
    CK_ATTRIBUTE a = {t, nullptr, 0};
    // A first call with a null pValue returns only the length. The second call fills a buffer of
    // that size. A failure in either call yields "<error>".
    if (f_->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return "<error>";
    std::string v(a.ulValueLen, '\0');
    a.pValue = v.data();
    if (f_->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return "<error>";
    return v;
}

std::string SoftTokenTest::TokenFile(const std::string& serial) const {
    return store_->path() + "/tokens/" + serial + ".token";
}

}  // namespace tarnel::softtoken::testing
