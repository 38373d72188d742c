// The cost of a PIN check: a whole C_Login (the PIN hash, the retry counter written before the
// check and restored after it) through the library, and the PIN hash alone, today's scrypt
// against the PBKDF2 count of format version 1 files.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "softtoken/pin_crypto.h"
#include "softtoken/token_admin.h"

namespace {

// Given to the create command through TARNEL_NEW_PIN and used for every C_Login.
constexpr char kUserPin[] = "123456";

std::string MakeTempDir() {
    std::vector<char> buf{'/', 't', 'm', 'p', '/', 'l', 'o', 'g', 'i',
                          'n', '-', 'X', 'X', 'X', 'X', 'X', 'X', '\0'};
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

// The store, the library and the session are set up on each call of this function, outside the
// timed loop. Setup failures skip the benchmark and return before the loop.
void BM_Login(benchmark::State& state) {
    const std::string store = MakeTempDir();
    ::setenv("TARNEL_SOFTTOKEN_DIR", store.c_str(), 1);
    ::setenv("TARNEL_NEW_SO_PIN", "12345678", 1);
    ::setenv("TARNEL_NEW_PIN", kUserPin, 1);
    // Stdin comes from /dev/null and stdout is discarded. The PINs reach the command only through
    // the environment variables set above.
    std::string cmd = std::string("'") + TARNEL_SOFTTOKEN_CONTROL +
                      "' create --label BENCH --reader 1 >/dev/null </dev/null";
    if (std::system(cmd.c_str()) != 0) {
        state.SkipWithError("tarnel-softtoken create failed");
        return;
    }
    void* lib = ::dlopen(TARNEL_SOFTTOKEN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto get =
        lib ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE s = 0;
    if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK ||
        f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        state.SkipWithError("cannot open the software token");
        return;
    }
    std::string pin = kUserPin;
    // Each iteration logs in and logs out again, so the next C_Login does not find the user
    // already logged in. The logout is timed too.
    for (auto _ : state) {
        if (f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()) !=
            CKR_OK) {
            state.SkipWithError("C_Login failed");
            break;
        }
        f->C_Logout(s);
    }
    f->C_Finalize(nullptr);
    // A failed removal is reported in the row's label, not as an error.
    if (std::system(("rm -rf '" + store + "'").c_str()) != 0) state.SetLabel("store left behind");
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PinHash(benchmark::State& state) {
    using namespace tarnel::softtoken;
    tarnel::SecureBuffer key = RandomSecret(kTokenKeySize);
    PinRecord record = MakePinRecord(kUserPin, key, 10, "bench");
    // Argument 1 switches the record's KDF fields to PBKDF2 with kPinIterations. Argument 0 times
    // the record as MakePinRecord made it.
    if (state.range(0) == 1) {  // the format version 1 hash
        record.kdf = PinKdf::kPbkdf2;
        record.iterations = kPinIterations;
    }
    // The result goes through DoNotOptimize so the check cannot be optimized away.
    for (auto _ : state) benchmark::DoNotOptimize(CheckPin(record, kUserPin, "bench", nullptr));
    state.SetLabel(state.range(0) == 1 ? "PBKDF2-SHA256 30000" : "scrypt N=2^14 r=8 p=1");
}
// Two rows, one per hash: argument 0 and argument 1.
BENCHMARK(BM_PinHash)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
