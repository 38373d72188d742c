// Signatures and key generation through PKCS#11: the software token against SoftHSM2, both in
// this process, each on a fresh token in its own temporary folder. A signature is C_SignInit +
// C_Sign on one logged-in session with a token key (RSA-2048 SHA256-RSA-PKCS, ECDSA P-256
// over a SHA-256 digest); key generation makes a session key pair and destroys it again. After
// the report, a ratio per row compares the two.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The PIN lengths are passed as literal counts wherever these PINs are used: 6 for the user PIN
// and 8 for the SO PIN. Changing a PIN means changing those counts as well.
constexpr char kUserPin[] = "123456";
constexpr char kSoPin[] = "12345678";
// DER bytes passed unchanged as CKA_EC_PARAMS when an EC key pair is generated.
const CK_BYTE kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Every PKCS#11 call in setup and in the timed loops goes through this. Any result other than
// CKR_OK throws, and the message carries the CK_RV in decimal.
void Check(CK_RV rv, const char* what) {
    if (rv != CKR_OK)
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
}

// The PKCS#11 signatures take a non-const CK_UTF8CHAR_PTR, so const is cast away. The module
// receives a pointer into the constant array.
CK_UTF8CHAR_PTR Pin(const char* p) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p));
}

// mkdtemp replaces the trailing XXXXXX in place and creates the folder, so it needs a writable,
// NUL-terminated buffer rather than the string's own storage.
std::string MakeTempDir(const char* tag) {
    std::string templ = std::string("/tmp/") + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

// One loaded PKCS#11 module with one logged-in read-write session. rsa and ec hold the private-key
// handles of the token key pairs. The calls must come in the order Load, OpenAndLogin, MakeKeys,
// because each step uses the function list or the session set by the one before.
struct Module {
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE rsa = 0, ec = 0;

    void Load(const char* path) {
        // RTLD_LOCAL keeps each library's C_ symbols out of the global namespace. Both modules
        // export the same names, and they are reached only through the function list that
        // C_GetFunctionList returns.
        void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
        Check(get(&f), "C_GetFunctionList");
        Check(f->C_Initialize(nullptr), "C_Initialize");
    }
    void OpenAndLogin(CK_SLOT_ID slot) {
        Check(
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            "C_OpenSession");
        // The 6 is the length of kUserPin.
        Check(f->C_Login(session, CKU_USER, Pin(kUserPin), 6), "C_Login");
    }
    // Returns the CK_RV instead of checking it, so both MakeKeys and the timed loop can decide
    // what to do with it. token chooses between token objects and session objects. The public
    // template grows with the key type, which is why it is a vector. The private template is
    // fixed, which is why its count of 4 is written literally. Every attribute points at locals,
    // so they must outlive the C_GenerateKeyPair call.
    CK_RV Generate(bool ec_key, bool token, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
        CK_BBOOL tok = token ? CK_TRUE : CK_FALSE, yes = CK_TRUE;
        CK_ULONG bits = 2048;
        CK_BYTE exponent[] = {1, 0, 1};
        CK_MECHANISM m = {ec_key ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        std::vector<CK_ATTRIBUTE> pt = {{CKA_TOKEN, &tok, sizeof tok},
                                        {CKA_VERIFY, &yes, sizeof yes}};
        if (ec_key) {
            pt.push_back({CKA_EC_PARAMS, const_cast<CK_BYTE*>(kP256), sizeof kP256});
        } else {
            pt.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
            pt.push_back({CKA_PUBLIC_EXPONENT, exponent, sizeof exponent});
        }
        CK_ATTRIBUTE st[] = {{CKA_TOKEN, &tok, sizeof tok},
                             {CKA_PRIVATE, &yes, sizeof yes},
                             {CKA_SENSITIVE, &yes, sizeof yes},
                             {CKA_SIGN, &yes, sizeof yes}};
        return f->C_GenerateKeyPair(session, &m, pt.data(), pt.size(), st, 4, &pub, &priv);
    }
    // Only the private handles are kept, for C_SignInit. The public keys stay on the token under a
    // handle that is overwritten and dropped.
    void MakeKeys() {
        CK_OBJECT_HANDLE pub;
        Check(Generate(false, true, pub, rsa), "RSA key generation");
        Check(Generate(true, true, pub, ec), "EC key generation");
    }
};

Module& SoftToken() {
    // A function-local static is built once, on the first benchmark that asks for it. If the
    // lambda throws, the next call tries again.
    static Module m = [] {
        Module x;
        const std::string dir = MakeTempDir("softtoken-crypto-bench");
        ::setenv("TARNEL_SOFTTOKEN_DIR", dir.c_str(), 1);
        // The control path is wrapped in single quotes for the shell. The command inherits
        // TARNEL_SOFTTOKEN_DIR set just above, and a non-zero exit status aborts setup.
        const std::string cmd = std::string("'") + TARNEL_SOFTTOKEN_CONTROL +
                                "' create --label BENCH --so-pin " + kSoPin + " --user-pin " +
                                kUserPin + " --reader 1 >/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tarnel-softtoken failed");
        x.Load(TARNEL_SOFTTOKEN_LIBRARY);
        // Slot 1 matches the --reader 1 given to the create command.
        x.OpenAndLogin(1);
        x.MakeKeys();
        return x;
    }();
    return m;
}

Module& SoftHsm() {
    static Module m = [] {
        Module x;
        const std::string dir = MakeTempDir("softhsm-crypto-bench");
        const std::string tokens = dir + "/tokens";
        if (::mkdir(tokens.c_str(), 0700) != 0) throw std::runtime_error("mkdir failed");
        // The temporary ofstream is flushed and closed at the end of this statement. That happens
        // before SOFTHSM2_CONF is set and SoftHSM2 is loaded.
        std::ofstream(dir + "/softhsm2.conf") << "directories.tokendir = " << tokens
                                              << "\nobjectstore.backend = file\n"
                                                 "log.level = ERROR\n";
        ::setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
        x.Load(SOFTHSM2_LIBRARY);
        CK_SLOT_ID slots[8];
        CK_ULONG n = 8;
        // CK_FALSE also lists slots without an initialized token. slots[0] is the one C_InitToken
        // initializes, and n is reset to the buffer size before each call because it is in/out.
        Check(x.f->C_GetSlotList(CK_FALSE, slots, &n), "C_GetSlotList");
        char label[32];
        // A PKCS#11 token label is 32 bytes padded with spaces, not NUL-terminated.
        std::memset(label, ' ', sizeof label);
        std::memcpy(label, "BENCH", 5);
        Check(x.f->C_InitToken(slots[0], Pin(kSoPin), 8, reinterpret_cast<CK_UTF8CHAR_PTR>(label)),
              "C_InitToken");
        n = 8;
        // The slot list is read again after initialization, with CK_TRUE, so slots[0] comes from
        // the list of slots holding a token.
        Check(x.f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
        CK_SESSION_HANDLE so;
        Check(x.f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 &so),
              "C_OpenSession");
        // The user PIN can only be set by the SO. The SO session is logged out and closed before
        // OpenAndLogin opens the user session.
        Check(x.f->C_Login(so, CKU_SO, Pin(kSoPin), 8), "C_Login SO");
        Check(x.f->C_InitPIN(so, Pin(kUserPin), 6), "C_InitPIN");
        Check(x.f->C_Logout(so), "C_Logout");
        Check(x.f->C_CloseSession(so), "C_CloseSession");
        x.OpenAndLogin(slots[0]);
        x.MakeKeys();
        return x;
    }();
    return m;
}

void Sign(benchmark::State& state, Module& m, bool ec) {
    CK_MECHANISM mech = {ec ? CKM_ECDSA : CKM_SHA256_RSA_PKCS, nullptr, 0};
    // ECDSA signs a SHA-256 digest (SoftHSM2 offers no hashing ECDSA mechanism).
    CK_BYTE data[64] = {1, 2, 3};
    // ECDSA gets 32 bytes, the size of a SHA-256 digest. SHA256-RSA-PKCS hashes all 64 bytes
    // itself.
    const CK_ULONG size = ec ? 32 : sizeof data;
    CK_BYTE sig[512];
    for (auto _ : state) {
        // Reset on every iteration, because C_Sign replaces len with the signature's length.
        CK_ULONG len = sizeof sig;
        // C_Sign ends the signing operation, so every signature needs its own C_SignInit, and both
        // calls are timed.
        Check(m.f->C_SignInit(m.session, &mech, ec ? m.ec : m.rsa), "C_SignInit");
        Check(m.f->C_Sign(m.session, data, size, sig, &len), "C_Sign");
        benchmark::DoNotOptimize(sig[0]);
    }
    // kIsRate divides the iteration count by the elapsed time, giving signatures per second.
    state.counters["signatures/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Generate(benchmark::State& state, Module& m, bool ec) {
    for (auto _ : state) {
        CK_OBJECT_HANDLE pub, priv;
        // Session key pairs (token false), destroyed right away, so objects do not pile up in the
        // session across iterations.
        Check(m.Generate(ec, false, pub, priv), "C_GenerateKeyPair");
        m.f->C_DestroyObject(m.session, pub);
        m.f->C_DestroyObject(m.session, priv);
    }
    state.counters["keys/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SoftToken_SignRsa2048(benchmark::State& s) {
    Sign(s, SoftToken(), false);
}
void BM_SoftHsm2_SignRsa2048(benchmark::State& s) {
    Sign(s, SoftHsm(), false);
}
void BM_SoftToken_SignEcdsaP256(benchmark::State& s) {
    Sign(s, SoftToken(), true);
}
void BM_SoftHsm2_SignEcdsaP256(benchmark::State& s) {
    Sign(s, SoftHsm(), true);
}
void BM_SoftToken_GenerateRsa2048(benchmark::State& s) {
    Generate(s, SoftToken(), false);
}
void BM_SoftHsm2_GenerateRsa2048(benchmark::State& s) {
    Generate(s, SoftHsm(), false);
}
void BM_SoftToken_GenerateP256(benchmark::State& s) {
    Generate(s, SoftToken(), true);
}
void BM_SoftHsm2_GenerateP256(benchmark::State& s) {
    Generate(s, SoftHsm(), true);
}

BENCHMARK(BM_SoftToken_SignRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoftHsm2_SignRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoftToken_SignEcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoftHsm2_SignEcdsaP256)->Unit(benchmark::kMicrosecond);
// Key generation is timed by the clock on the wall, the wait the application sees: the software
// token may search for RSA primes on several threads at once. RSA key generation time varies
// with the primes found: many iterations even out the luck.
BENCHMARK(BM_SoftToken_GenerateRsa2048)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();
BENCHMARK(BM_SoftHsm2_GenerateRsa2048)->Unit(benchmark::kMillisecond)->MinTime(5)->UseRealTime();
BENCHMARK(BM_SoftToken_GenerateP256)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SoftHsm2_GenerateP256)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The console report, then per row the software token's speed against SoftHSM2's (SoftHSM2's
// wall-clock time per iteration divided by the software token's: above 1 the software token is
// faster), from the mean and the median of the repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // OO_Tabular prints the user counters as table columns.
    RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        // The normal console row comes first. The loop below only collects times for PrintRatios.
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Aggregate rows (mean, median and the like) are skipped, so the mean and median are
            // computed here from the single repetitions.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            // A pointer to member selects which vector of a Row receives the time.
            const std::pair<std::string, std::vector<double> Row::*> tokens[] = {
                {"BM_SoftToken_", &Row::softtoken}, {"BM_SoftHsm2_", &Row::softhsm}};
            // rfind(prefix, 0) == 0 is a starts-with test. Stripping the prefix makes both tokens
            // share one key, so BM_SoftHsm2_SignRsa2048 and BM_SoftToken_SignRsa2048 both go to
            // "SignRsa2048". Both members of a pair use the same time unit, so the ratio has no
            // unit.
            for (const auto& [prefix, times] : tokens)
                if (name.rfind(prefix, 0) == 0)
                    (rows_[name.substr(prefix.size())].*times).push_back(run.GetAdjustedRealTime());
        }
    }

    void PrintRatios() const {
        std::printf("\n%-22s %14s %16s %5s\n", "row", "ratio (mean)", "ratio (median)", "runs");
        for (const auto& [name, row] : rows_) {
            // Rows with only one side are left out, for example when a filter matched only one of
            // the pair. This also keeps Mean from dividing by zero.
            if (row.softtoken.empty() || row.softhsm.empty()) continue;
            // Example: a SoftHSM2 mean of 300 µs against 100 µs prints 3.00x. The runs column
            // counts the software token's runs only.
            std::printf("%-22s %13.2fx %15.2fx %5zu\n", name.c_str(),
                        Mean(row.softhsm) / Mean(row.softtoken),
                        Median(row.softhsm) / Median(row.softtoken), row.softtoken.size());
        }
    }

private:
    struct Row {
        std::vector<double> softtoken, softhsm;
    };
    static double Mean(const std::vector<double>& v) {
        return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    }
    // v is taken by value, so sorting does not reorder the stored times.
    static double Median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t h = v.size() / 2;
        // Example: {3, 1, 2} sorts to {1, 2, 3}, h is 1, and the result is 2. {4, 1, 3, 2} gives h
        // of 2 and (2 + 3) / 2 = 2.5.
        return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
    }
    // The std::map prints the rows in key order.
    std::map<std::string, Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
    // Removes the --benchmark_ flags from argv. Anything left over is rejected on the next line
    // with exit status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed only after every benchmark has run, because each row needs both tokens' times.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
