// Importing a PFX (2048-bit RSA key pair and a chain of three certificates, "All certificate(s)")
// into the software token the way the import workflow does: load, duplicate search, check mode,
// write. Counters give the PKCS#11 and provider calls per import ("calls" in all), the time spent
// inside the module ("module_ms"), the phases, and whether the key went through the provider.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cert/cert_importer.h"
#include "cert/personal_store.h"

namespace {

using Clock = std::chrono::steady_clock;

CK_FUNCTION_LIST* g_real = nullptr;
CK_FUNCTION_LIST g_counting;
std::map<std::string, long> g_calls;
double g_module_seconds = 0;

// Counts one call and the time it spends in the module.
template <typename Fn, typename... Args>
CK_RV Count(const char* name, Fn fn, Args... args) {
    // g_calls is an ordered map keyed by entry-point name, so the per-call counters come out
    // sorted by name. The count is taken before the call, so failing calls are counted too.
    ++g_calls[name];
    const auto start = Clock::now();
    const CK_RV rv = fn(args...);
    // Provider calls add to this same total, so module_ms covers PKCS#11 and provider time
    // together.
    g_module_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return rv;
}

// Builds g_counting as a copy of the module's function list, then swaps in counting wrappers for
// twelve entry points. Every other entry, such as C_Login or C_Initialize, still points straight
// into the module and is neither counted nor timed. g_real must already be set, because the copy
// dereferences it. The wrappers are captureless lambdas so they convert to plain PKCS#11 function
// pointers, which is why they reach the real functions only through the globals.
void MakeCountingList() {
    g_counting = *g_real;
    g_counting.C_GetSlotInfo = [](CK_SLOT_ID s, CK_SLOT_INFO* i) {
        return Count("C_GetSlotInfo", g_real->C_GetSlotInfo, s, i);
    };
    g_counting.C_GetTokenInfo = [](CK_SLOT_ID s, CK_TOKEN_INFO* i) {
        return Count("C_GetTokenInfo", g_real->C_GetTokenInfo, s, i);
    };
    g_counting.C_GetMechanismList = [](CK_SLOT_ID s, CK_MECHANISM_TYPE* l, CK_ULONG* n) {
        return Count("C_GetMechanismList", g_real->C_GetMechanismList, s, l, n);
    };
    g_counting.C_GetMechanismInfo = [](CK_SLOT_ID s, CK_MECHANISM_TYPE t, CK_MECHANISM_INFO* i) {
        return Count("C_GetMechanismInfo", g_real->C_GetMechanismInfo, s, t, i);
    };
    g_counting.C_OpenSession = [](CK_SLOT_ID s, CK_FLAGS f, void* a, CK_NOTIFY n,
                                  CK_SESSION_HANDLE* h) {
        return Count("C_OpenSession", g_real->C_OpenSession, s, f, a, n, h);
    };
    g_counting.C_CloseSession = [](CK_SESSION_HANDLE h) {
        return Count("C_CloseSession", g_real->C_CloseSession, h);
    };
    g_counting.C_FindObjectsInit = [](CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n) {
        return Count("C_FindObjectsInit", g_real->C_FindObjectsInit, h, t, n);
    };
    g_counting.C_FindObjects = [](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* o, CK_ULONG m,
                                  CK_ULONG* n) {
        return Count("C_FindObjects", g_real->C_FindObjects, h, o, m, n);
    };
    g_counting.C_FindObjectsFinal = [](CK_SESSION_HANDLE h) {
        return Count("C_FindObjectsFinal", g_real->C_FindObjectsFinal, h);
    };
    g_counting.C_GetAttributeValue = [](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* t,
                                        CK_ULONG n) {
        return Count("C_GetAttributeValue", g_real->C_GetAttributeValue, h, o, t, n);
    };
    g_counting.C_CreateObject = [](CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n,
                                   CK_OBJECT_HANDLE* o) {
        return Count("C_CreateObject", g_real->C_CreateObject, h, t, n, o);
    };
    g_counting.C_DestroyObject = [](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
        return Count("C_DestroyObject", g_real->C_DestroyObject, h, o);
    };
}

// The provider entry points, timed like the PKCS#11 calls.
TarnelFnCPAcquireContext g_acquire = nullptr;
TarnelFnCPImportKey g_import_key = nullptr;
TarnelFnCPSetKeyParam g_set_key_param = nullptr;
TarnelFnCPGetUserKey g_get_user_key = nullptr;
TarnelFnCPReleaseContext g_release = nullptr;

template <typename Fn, typename... Args>
int CountProvider(const char* name, Fn fn, Args... args) {
    ++g_calls[name];
    const auto start = Clock::now();
    const int ok = fn(args...);
    g_module_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return ok;
}

// Stands in for dlsym when the importer resolves provider functions. For the five known names it
// stores the real pointer in its global and returns a counting wrapper, and the unary plus turns
// each lambda into a plain function pointer. Any other name gets the real pointer back uncounted,
// and a name the library lacks yields nullptr before any wrapping.
void* CountingLookup(void* library, const char* name) {
    void* real = dlsym(library, name);
    const std::string n = name;
    if (!real) return nullptr;
    if (n == "CPAcquireContext") {
        g_acquire = reinterpret_cast<TarnelFnCPAcquireContext>(real);
        return reinterpret_cast<void*>(
            +[](TarnelHCryptProv* p, const char* c, uint32_t f, void* v) {
                return CountProvider("CPAcquireContext", g_acquire, p, c, f, v);
            });
    }
    if (n == "CPImportKey") {
        g_import_key = reinterpret_cast<TarnelFnCPImportKey>(real);
        return reinterpret_cast<void*>(+[](TarnelHCryptProv p, const uint8_t* b, uint32_t l,
                                           TarnelHCryptKey k, uint32_t f, TarnelHCryptKey* o) {
            return CountProvider("CPImportKey", g_import_key, p, b, l, k, f, o);
        });
    }
    if (n == "CPSetKeyParam") {
        g_set_key_param = reinterpret_cast<TarnelFnCPSetKeyParam>(real);
        return reinterpret_cast<void*>(
            +[](TarnelHCryptProv p, TarnelHCryptKey k, uint32_t w, const uint8_t* d, uint32_t f) {
                return CountProvider("CPSetKeyParam", g_set_key_param, p, k, w, d, f);
            });
    }
    if (n == "CPGetUserKey") {
        g_get_user_key = reinterpret_cast<TarnelFnCPGetUserKey>(real);
        return reinterpret_cast<void*>(+[](TarnelHCryptProv p, uint32_t s, TarnelHCryptKey* k) {
            return CountProvider("CPGetUserKey", g_get_user_key, p, s, k);
        });
    }
    if (n == "CPReleaseContext") {
        g_release = reinterpret_cast<TarnelFnCPReleaseContext>(real);
        return reinterpret_cast<void*>(+[](TarnelHCryptProv p, uint32_t f) {
            return CountProvider("CPReleaseContext", g_release, p, f);
        });
    }
    return real;
}

// Sets up one software token in a temporary directory, opens a read-write session on slot 1 and
// logs in as the user. Any failed step returns early and leaves ok false, and every benchmark then
// skips.
struct Token {
    QTemporaryDir dir;
    void* library = nullptr;
    CK_SESSION_HANDLE session = 0;
    std::vector<std::uint8_t> pfx;
    bool ok = false;

    Token() {
        // Both variables are set before the control tool runs and before the module is loaded, so
        // both work inside the temporary directory.
        qputenv("TARNEL_SOFTTOKEN_DIR", dir.filePath("store").toUtf8());
        qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
        QProcess p;
        p.start(QStringLiteral(SOFTTOKEN_CONTROL),
                {"create", "--label", "BENCH", "--so-pin", "12345678", "--user-pin", "123456",
                 "--reader", "1", "--capacity", "1000000000"});
        // The controller gets up to sixty seconds. A timeout or a nonzero exit leaves the token
        // unusable.
        if (!p.waitForFinished(60000) || p.exitCode() != 0) return;
        library = dlopen(SOFTTOKEN_MODULE, RTLD_NOW);
        auto get = library
                       ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"))
                       : nullptr;
        if (!get || get(&g_real) != CKR_OK || g_real->C_Initialize(nullptr) != CKR_OK) return;
        if (g_real->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &session) != CKR_OK) {
            return;
        }
        CK_UTF8CHAR pin[] = "123456";
        // Login goes through g_real and happens before the counting list exists, so it never shows
        // up in the counters.
        if (g_real->C_Login(session, CKU_USER, pin, 6) != CKR_OK) return;
        std::ifstream in(TARNEL_CERT_FIXTURES "/user-chain.pfx", std::ios::binary);
        pfx.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Must come after g_real is filled in by C_GetFunctionList. ok also requires the fixture
        // to be non-empty, so a missing file leaves it false.
        MakeCountingList();
        ok = !pfx.empty();
    }

    // Removes every token object (between iterations, not timed).
    void Clear() {
        // Matches every object with CKA_TOKEN true. It uses g_real directly, so the clean-up adds
        // nothing to the counters.
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t{CKA_TOKEN, &yes, 1};
        std::vector<CK_OBJECT_HANDLE> all;
        g_real->C_FindObjectsInit(session, &t, 1);
        CK_OBJECT_HANDLE h;
        CK_ULONG n = 0;
        while (g_real->C_FindObjects(session, &h, 1, &n) == CKR_OK && n == 1) all.push_back(h);
        g_real->C_FindObjectsFinal(session);
        for (CK_OBJECT_HANDLE o : all) g_real->C_DestroyObject(session, o);
    }
};

// A function-local static, so the token is built on the first benchmark that asks for it. The
// session and login are then shared by all three benchmarks for the rest of the process.
Token& TheToken() {
    static Token token;
    return token;
}

// Times only parsing the PFX with its password, with no token calls.
void BM_LoadPfx(benchmark::State& state) {
    Token& t = TheToken();
    if (!t.ok) return state.SkipWithError("no software token");
    for (auto _ : state) {
        tarnel::CertImporter importer;
        benchmark::DoNotOptimize(
            importer.LoadCertificateFile(t.pfx.data(), t.pfx.size(), true, "secret", 6));
    }
}
BENCHMARK(BM_LoadPfx)->Unit(benchmark::kMillisecond);

void BM_ImportPfxWithChain(benchmark::State& state) {
    Token& t = TheToken();
    if (!t.ok) return state.SkipWithError("no software token");
    // The benchmark library may call this function several times while it settles on an iteration
    // count. Resetting here makes the counters describe only the current run.
    g_calls.clear();
    g_module_seconds = 0;
    double load_seconds = 0, duplicate_seconds = 0, check_seconds = 0, write_seconds = 0;
    bool importer_used_provider = false;
    for (auto _ : state) {
        state.PauseTiming();
        // Every iteration starts from an empty token, so the duplicate search never finds the
        // previous iteration's objects.
        t.Clear();
        state.ResumeTiming();
        tarnel::CertImporter importer;
        const auto start = Clock::now();
        importer.LoadCertificateFile(t.pfx.data(), t.pfx.size(), true, "secret", 6);
        load_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        importer.BindLibrary(&g_counting, nullptr,
                             [&t](const char* name) { return CountingLookup(t.library, name); });
        importer.set_import_all(true);
        // The lap clock starts after loading, binding and set_import_all. Each lap then charges
        // the time since the previous lap to one phase.
        auto lap = [last = Clock::now()](double* into) mutable {
            const auto now = Clock::now();
            *into += std::chrono::duration<double>(now - last).count();
            last = now;
        };
        // SkipWithError does not leave the loop body, so the later phases still run and are still
        // timed.
        if (importer.FindDuplicateOfSource(1) != 0) state.SkipWithError("duplicate");
        lap(&duplicate_seconds);
        // This is the check pass, with no container name and the final flag true. The real write
        // then reuses the container name that this pass left in last_write(), so the two calls
        // must stay in this order.
        if (importer.WriteToToken(1, t.session, 0, nullptr, 1, true, nullptr, 0, true) != 0)
            state.SkipWithError("check");
        lap(&check_seconds);
        if (importer.WriteToToken(1, t.session, 0, importer.last_write().container_name.c_str(), 1,
                                  true, nullptr, 0, false) != 0) {
            state.SkipWithError("write");
        }
        lap(&write_seconds);
        // Only the last iteration's value is reported.
        importer_used_provider = importer.last_write().used_provider;
    }
    state.counters["duplicate_ms"] =
        duplicate_seconds * 1000 / static_cast<double>(state.iterations());
    state.counters["check_ms"] = check_seconds * 1000 / static_cast<double>(state.iterations());
    state.counters["write_ms"] = write_seconds * 1000 / static_cast<double>(state.iterations());
    const double n = static_cast<double>(state.iterations());
    state.counters["load_ms"] = load_seconds * 1000 / n;
    state.counters["module_ms"] = g_module_seconds * 1000 / n;
    long total = 0;
    for (const auto& [name, calls] : g_calls) {
        // Each counter is the average per import. For example, 40 C_FindObjects calls over 10
        // iterations report 4.
        state.counters[name] = static_cast<double>(calls) / n;
        total += calls;
    }
    // The total adds up every counted PKCS#11 and provider call, giving the per-import "calls"
    // figure.
    state.counters["calls"] = static_cast<double>(total) / n;
    state.counters["provider"] = importer_used_provider ? 1 : 0;
}
BENCHMARK(BM_ImportPfxWithChain)->Unit(benchmark::kMillisecond);

// The personal store's share of an import: two small files, each written and synced.
void BM_AddToPersonalStore(benchmark::State& state) {
    Token& t = TheToken();
    if (!t.ok) return state.SkipWithError("no software token");
    std::ifstream in(TARNEL_CERT_FIXTURES "/user.der", std::ios::binary);
    const std::vector<std::uint8_t> der((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
    tarnel::KeyProviderInfo info;
    info.container = QStringLiteral("\\\\.\\Reader\\Bench");
    info.provider = QStringLiteral("TarnelCSP V1.0");
    for (auto _ : state) benchmark::DoNotOptimize(tarnel::AddToPersonalStore(der, info));
}
BENCHMARK(BM_AddToPersonalStore)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs all registered benchmarks.
BENCHMARK_MAIN();
