// Finding every object of a token holding 2,000 objects and reading CKA_LABEL and CKA_ID of
// each: the software token against SoftHSM2 holding the same objects, in the same run. Both
// stores live in fresh temporary folders.
//
// Filling is not what is measured. The software token's objects are built with the same rules
// C_CreateObject applies and written in one commit; SoftHSM2 needs minutes to take 2,000 objects
// one by one, so its filled token folder is made once, kept in the build folder and copied into
// each run's temporary folder.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "softtoken/object_rules.h"
#include "softtoken/token_admin.h"
#include "softtoken/token_store.h"

namespace {

constexpr int kObjects = 2000;
constexpr char kUserPin[] = "123456";
constexpr char kSoPin[] = "12345678";

std::string MakeTempDir(const char* tag) {
    std::string templ = std::string("/tmp/") + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

void Check(CK_RV rv, const char* what) {
    if (rv != CKR_OK)
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
}

CK_UTF8CHAR_PTR Pin(const char* p) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p));
}

// The creation template of object i: an RSA public key with a label and an ID, the same on both
// tokens.
struct ObjectTemplate {
    std::string label;
    std::uint32_t id;
    std::vector<std::uint8_t> modulus = std::vector<std::uint8_t>(256, 0xC3);
    std::uint8_t exponent[3] = {1, 0, 1};
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::vector<CK_ATTRIBUTE> attrs;

    explicit ObjectTemplate(int i) : label("object " + std::to_string(i)), id(i) {
        std::memcpy(modulus.data() + 1, &id, sizeof id);
        attrs = {{CKA_CLASS, &cls, sizeof cls},
                 {CKA_KEY_TYPE, &type, sizeof type},
                 {CKA_TOKEN, &yes, sizeof yes},
                 {CKA_PRIVATE, &no, sizeof no},
                 {CKA_LABEL, label.data(), label.size()},
                 {CKA_ID, &id, sizeof id},
                 {CKA_MODULUS, modulus.data(), modulus.size()},
                 {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    }
    ObjectTemplate(const ObjectTemplate&) = delete;
    ObjectTemplate& operator=(const ObjectTemplate&) = delete;
};

// Writes the benchmark objects into the software token's store in one commit.
void FillSoftTokenStore(const std::string& dir) {
    using namespace tarnel::softtoken;
    TokenStore store(dir);
    auto lock = store.Lock();
    auto serial = store.LoadReaders().inserted.at(0);
    auto token = store.LoadToken(serial);
    if (!token) throw std::runtime_error("no token in reader 1");
    for (int i = 0; i < kObjects; ++i) {
        ObjectTemplate t(i);
        StoredObject object;
        SecretAttributes secrets;
        Check(BuildObject(t.attrs.data(), t.attrs.size(), object, secrets), "BuildObject");
        Check(AddObject(*token, object, secrets, nullptr), "AddObject");
    }
    store.SaveToken(*token);
}

// One loaded module with a logged-in session on a token holding the benchmark objects.
struct Fixture {
    std::string dir;
    void* handle = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;

    void Load(const char* path) {
        handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
        Check(get(&f), "C_GetFunctionList");
        Check(f->C_Initialize(nullptr), "C_Initialize");
    }

    void Fill() {
        for (int i = 0; i < kObjects; ++i) {
            ObjectTemplate t(i);
            CK_OBJECT_HANDLE h;
            Check(f->C_CreateObject(session, t.attrs.data(), t.attrs.size(), &h), "C_CreateObject");
        }
    }
};

Fixture& SoftToken() {
    static Fixture fx = [] {
        Fixture x;
        x.dir = MakeTempDir("softtoken-bench");
        ::setenv("TARNEL_SOFTTOKEN_DIR", x.dir.c_str(), 1);
        ::setenv("TARNEL_NEW_SO_PIN", kSoPin, 1);
        ::setenv("TARNEL_NEW_PIN", kUserPin, 1);
        std::string cmd = std::string("'") + TARNEL_SOFTTOKEN_CONTROL +
                          "' create --label BENCH --reader 1 --capacity 100000000 >/dev/null "
                          "</dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tarnel-softtoken failed");
        FillSoftTokenStore(x.dir);
        x.Load(TARNEL_SOFTTOKEN_LIBRARY);
        Check(x.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 &x.session),
              "C_OpenSession");
        Check(x.f->C_Login(x.session, CKU_USER, Pin(kUserPin), 6), "C_Login");
        return x;
    }();
    return fx;
}

void Shell(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// Fills a SoftHSM2 token folder with the benchmark objects, through SoftHSM2 itself, in a
// separate process so that this process loads SoftHSM2 only once, on the copy.
void MakeSoftHsmTemplate(const std::string& target) {
    std::string work = MakeTempDir("softhsm-fill");
    Shell("mkdir -p '" + work + "/tokens'");
    std::ofstream(work + "/softhsm2.conf") << "directories.tokendir = " << work
                                           << "/tokens\nobjectstore.backend = file\n"
                                              "log.level = ERROR\n";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("SOFTHSM2_CONF", (work + "/softhsm2.conf").c_str(), 1);
        try {
            Fixture x;
            x.Load(SOFTHSM2_LIBRARY);
            CK_SLOT_ID slots[8];
            CK_ULONG n = 8;
            Check(x.f->C_GetSlotList(CK_FALSE, slots, &n), "C_GetSlotList");
            char label[32];
            std::memset(label, ' ', sizeof label);
            std::memcpy(label, "BENCH", 5);
            Check(x.f->C_InitToken(slots[0], Pin(kSoPin), 8,
                                   reinterpret_cast<CK_UTF8CHAR_PTR>(label)),
                  "C_InitToken");
            n = 8;
            Check(x.f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
            Check(x.f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                     nullptr, &x.session),
                  "C_OpenSession");
            Check(x.f->C_Login(x.session, CKU_SO, Pin(kSoPin), 8), "C_Login SO");
            Check(x.f->C_InitPIN(x.session, Pin(kUserPin), 6), "C_InitPIN");
            Check(x.f->C_Logout(x.session), "C_Logout");
            Check(x.f->C_Login(x.session, CKU_USER, Pin(kUserPin), 6), "C_Login");
            x.Fill();
            x.f->C_Finalize(nullptr);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("filling the SoftHSM2 token failed");
    // Publish the finished folder in one rename, so an interrupted fill is never reused.
    Shell("rm -rf '" + target + ".tmp' && mv '" + work + "/tokens' '" + target + ".tmp' && mv '" +
          target + ".tmp' '" + target + "' && rm -rf '" + work + "'");
}

Fixture& SoftHsm() {
    static Fixture fx = [] {
        const std::string cached = SOFTHSM2_TEMPLATE_DIR;
        if (::access(cached.c_str(), F_OK) != 0) {
            std::fprintf(stderr, "Filling a SoftHSM2 token with %d objects (once; minutes)...\n",
                         kObjects);
            MakeSoftHsmTemplate(cached);
        }
        Fixture x;
        x.dir = MakeTempDir("softhsm-bench");
        Shell("cp -a '" + cached + "' '" + x.dir + "/tokens'");
        std::string conf = x.dir + "/softhsm2.conf";
        std::ofstream(conf) << "directories.tokendir = " << x.dir
                            << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
        ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        x.Load(SOFTHSM2_LIBRARY);
        CK_SLOT_ID slots[8];
        CK_ULONG n = 8;
        Check(x.f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
        if (n == 0) throw std::runtime_error("the SoftHSM2 token is missing");
        Check(x.f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 &x.session),
              "C_OpenSession");
        Check(x.f->C_Login(x.session, CKU_USER, Pin(kUserPin), 6), "C_Login");
        return x;
    }();
    return fx;
}

// Finds every object (in batches of 100) and reads CKA_LABEL and CKA_ID of each.
void FindAndRead(benchmark::State& state, Fixture& fx) {
    std::vector<CK_OBJECT_HANDLE> found;
    found.reserve(kObjects);
    for (auto _ : state) {
        found.clear();
        Check(fx.f->C_FindObjectsInit(fx.session, nullptr, 0), "C_FindObjectsInit");
        CK_OBJECT_HANDLE batch[100];
        CK_ULONG n = 0;
        do {
            Check(fx.f->C_FindObjects(fx.session, batch, 100, &n), "C_FindObjects");
            found.insert(found.end(), batch, batch + n);
        } while (n > 0);
        Check(fx.f->C_FindObjectsFinal(fx.session), "C_FindObjectsFinal");
        std::size_t bytes = 0;
        for (CK_OBJECT_HANDLE h : found) {
            char label[64];
            unsigned char id[16];
            CK_ATTRIBUTE t[] = {{CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}};
            Check(fx.f->C_GetAttributeValue(fx.session, h, t, 2), "C_GetAttributeValue");
            bytes += t[0].ulValueLen + t[1].ulValueLen;
        }
        benchmark::DoNotOptimize(bytes);
        if (found.size() != static_cast<std::size_t>(kObjects))
            state.SkipWithError("wrong object count");
    }
    state.counters["objects"] = static_cast<double>(found.size());
}

void BM_SoftToken_FindAllReadLabelId(benchmark::State& state) {
    FindAndRead(state, SoftToken());
}
void BM_SoftHsm2_FindAllReadLabelId(benchmark::State& state) {
    FindAndRead(state, SoftHsm());
}

BENCHMARK(BM_SoftToken_FindAllReadLabelId)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftHsm2_FindAllReadLabelId)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
