// Listing cost of the token tree: a token holding 1,000 certificates, each with its RSA key pair,
// listed in the certificate and in the container layout, on SoftHSM2 and on the software token.
// A counting function list reports the PKCS#11 calls per object; `pkcs11-tool -O` is timed on
// the same SoftHSM2 token for comparison.
//
// SoftHSM2 does not know the vendor container class and attribute, so its objects carry no
// container name (the container layout then puts them all into the placeholder container and
// matches key pairs across it). The software token gets a container object per key pair and the
// container name on every object.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QStandardItemModel>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "browser/token_tree.h"
#include "config/policy_settings.h"
#include "tests/browser/fake_pkcs11.h"
#include "token/pkcs11_module.h"
#include "token/slot_monitor.h"
#include "token/vendor_extensions.h"

namespace fs = std::filesystem;
using tarnel::TokenTree;

namespace {

// Each certificate brings three objects (certificate, public key, private key), and on the
// software token a fourth, its container, so the tokens hold 3,000 or 4,000 objects and
// `calls_per_object` divides by that.
constexpr int kCertificates = 1000;
// Bind matches this label by its leading bytes followed by a space, because PKCS#11 token labels
// are padded with spaces to 32 bytes: "BENCH" then padding matches, "BENCHMARK" does not.
constexpr char kLabel[] = "BENCH";
constexpr char kUserPin[] = "123456";
constexpr char kSoPin[] = "12345678";
// A fixed library path: where it is absent, Bind fails and every SoftHSM2 benchmark is skipped
// with the recorded error.
constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";

// ---- counting function list ------------------------------------------------------------------

CK_FUNCTION_LIST* g_real = nullptr;
// Incremented by every call that goes through a counting list; ListTokenObjects reads it around
// each listing. g_real above is the list those calls are forwarded to and must be set before the
// first counted call, since Forward dereferences it.
std::atomic<long> g_calls{0};

// Each instantiation is a distinct plain function with no state, so it can sit in a C function
// table; Args must repeat the member's parameter types exactly or the assignment in
// MakeCountingList does not compile.
template <auto Member, typename... Args>
CK_RV Forward(Args... args) {
    ++g_calls;
    return (g_real->*Member)(args...);
}

// Starts from a copy of the whole real list, so every function not replaced below (login, object
// creation, finalize) goes straight to the module uncounted; only the ten slot, session, search
// and attribute functions are counted.
CK_FUNCTION_LIST MakeCountingList(CK_FUNCTION_LIST* real) {
    CK_FUNCTION_LIST list = *real;
    list.C_GetSlotList =
        Forward<&CK_FUNCTION_LIST::C_GetSlotList, CK_BBOOL, CK_SLOT_ID*, CK_ULONG*>;
    list.C_GetSlotInfo = Forward<&CK_FUNCTION_LIST::C_GetSlotInfo, CK_SLOT_ID, CK_SLOT_INFO*>;
    list.C_GetTokenInfo = Forward<&CK_FUNCTION_LIST::C_GetTokenInfo, CK_SLOT_ID, CK_TOKEN_INFO*>;
    list.C_OpenSession = Forward<&CK_FUNCTION_LIST::C_OpenSession, CK_SLOT_ID, CK_FLAGS, void*,
                                 CK_NOTIFY, CK_SESSION_HANDLE*>;
    list.C_CloseSession = Forward<&CK_FUNCTION_LIST::C_CloseSession, CK_SESSION_HANDLE>;
    list.C_GetSessionInfo =
        Forward<&CK_FUNCTION_LIST::C_GetSessionInfo, CK_SESSION_HANDLE, CK_SESSION_INFO*>;
    list.C_FindObjectsInit =
        Forward<&CK_FUNCTION_LIST::C_FindObjectsInit, CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG>;
    list.C_FindObjects = Forward<&CK_FUNCTION_LIST::C_FindObjects, CK_SESSION_HANDLE,
                                 CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG*>;
    list.C_FindObjectsFinal = Forward<&CK_FUNCTION_LIST::C_FindObjectsFinal, CK_SESSION_HANDLE>;
    list.C_GetAttributeValue = Forward<&CK_FUNCTION_LIST::C_GetAttributeValue, CK_SESSION_HANDLE,
                                       CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG>;
    return list;
}

// ---- certificates ---------------------------------------------------------------------------

struct PkeyFree {
    // Lets PkeyPtr release OpenSSL keys with EVP_PKEY_free when it goes out of scope.
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

using Bytes = std::vector<CK_BYTE>;

// Fills n fresh random bytes from OpenSSL; n is passed to RAND_bytes as an int.
Bytes RandomBytes(std::size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

// An RSA public key with a random 1024-bit odd modulus: listing never checks the key, and
// generating a thousand real keys would dominate the set-up.
PkeyPtr PublicKeyFor(const Bytes& modulus) {
    // Reads exactly 128 big-endian bytes, so the modulus must be at least that long; MakePairs
    // always gives 128.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(modulus.data(), 128, nullptr), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
    BN_set_word(e.get(), 65537);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
    return PkeyPtr(key);
}

// One certificate with its key pair: id ("id-N") is shared by the certificate and both keys so
// they pair up, certificate and subject are DER encodings, label is "User N".
struct BenchPair {
    Bytes id, modulus, certificate, subject;
    std::string label;
};

// A single 2048-bit key signs all the certificates; each call draws new random moduli, so two
// calls never give the same keys.
std::vector<BenchPair> MakePairs() {
    PkeyPtr ca(EVP_RSA_gen(2048));
    std::vector<BenchPair> pairs;
    for (int i = 0; i < kCertificates; ++i) {
        BenchPair p;
        p.label = "User " + std::to_string(i);
        p.modulus = RandomBytes(128);
        // Setting the top bit makes the number a full 1024 bits and the lowest bit makes it odd: a
        // first byte of 0x12 becomes 0x92.
        p.modulus[0] |= 0x80;
        p.modulus[127] |= 1;
        const std::string id = "id-" + std::to_string(i);
        p.id.assign(id.begin(), id.end());
        PkeyPtr key = PublicKeyFor(p.modulus);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        // The version is zero-based, so 2 makes an X.509 v3 certificate; serial numbers run from 1
        // to 1,000.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), i + 1);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        // Valid from now for 86,400 × 365 seconds, one year.
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(p.label.c_str()), -1, -1,
                                   0);
        X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Bench CA"), -1, -1, 0);
        X509_set_pubkey(cert.get(), key.get());
        X509_sign(cert.get(), ca.get(), EVP_sha256());
        // The first call with a null pointer only returns the length; the second writes and
        // advances `out`, which is why `out` is reset before the subject is encoded.
        p.certificate.resize(static_cast<std::size_t>(i2d_X509(cert.get(), nullptr)));
        unsigned char* out = p.certificate.data();
        i2d_X509(cert.get(), &out);
        p.subject.resize(
            static_cast<std::size_t>(i2d_X509_NAME(X509_get_subject_name(cert.get()), nullptr)));
        out = p.subject.data();
        i2d_X509_NAME(X509_get_subject_name(cert.get()), &out);
        pairs.push_back(std::move(p));
    }
    return pairs;
}

// ---- a token with the objects ---------------------------------------------------------------

struct BenchToken {
    // Owns one bound module: copying is deleted because two copies would finalize and close the
    // same library twice.
    BenchToken() = default;
    BenchToken(const BenchToken&) = delete;
    BenchToken& operator=(const BenchToken&) = delete;
    // Finalizes before dlclose, since the function list points into the library; a kept folder
    // survives for later runs.
    ~BenchToken() {
        if (real != nullptr) real->C_Finalize(nullptr);
        if (library != nullptr) dlclose(library);
        std::error_code ec;
        if (!folder.empty() && !keep) fs::remove_all(folder, ec);
    }

    // Empty on success; every benchmark checks it and skips with its text instead of running.
    std::string error;  // set when the token could not be made
    fs::path folder;
    bool keep = false;  // the folder outlives the run
    void* library = nullptr;
    CK_FUNCTION_LIST* real = nullptr;
    // A copy of the real list with the counting functions in place; the tree reads through this
    // one, set-up through `real`.
    CK_FUNCTION_LIST counting{};
    CK_SLOT_ID slot = 0;
    // Objects created or, for a reused folder, found; the divisor of `calls_per_object`.
    long objects = 0;
};

// Reads the /proc link to this executable; when that fails the path is empty and the software
// token files are then looked up relative to the working folder.
fs::path ExecutableFolder() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// Covers only children that have been waited for; std::system waits, so the difference around one
// Run is that run's CPU, the shell included.
double ChildCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the command through the shell with all output discarded; arguments are joined unquoted, so
// none may contain spaces. Nonzero means it could not run or exited with failure.
int Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Logs in as the user because private keys can only be created in a logged-in session; returns
// false at the first object the module refuses.
bool CreateObjects(BenchToken& t, bool with_containers) {
    CK_SESSION_HANDLE s = 0;
    if (t.real->C_OpenSession(t.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) !=
        CKR_OK)
        return false;
    if (t.real->C_Login(s, CKU_USER, (CK_UTF8CHAR*)kUserPin, std::strlen(kUserPin)) != CKR_OK)
        return false;
    // The attribute templates point at these locals and at the loop's strings, which all live
    // until C_CreateObject returns.
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE, pub_class = CKO_PUBLIC_KEY,
                    priv_class = CKO_PRIVATE_KEY, box_class = TARNEL_CKO_CONTAINER;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BYTE exponent[] = {1, 0, 1};
    const auto pairs = MakePairs();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const BenchPair& p = pairs[i];
        std::string box = "box-" + std::to_string(i);
        // Alternates per pair (index 0 false, 1 true), so half the public keys can encrypt and
        // half the private keys can decrypt.
        CK_BBOOL odd = (i % 2) ? CK_TRUE : CK_FALSE;
        Bytes private_exponent = RandomBytes(128);
        // Takes the template by value, so the container name is appended to this object only; with
        // containers every object of the pair, the container included, carries "box-N".
        auto create = [&](std::vector<CK_ATTRIBUTE> templ) {
            if (with_containers)
                templ.push_back({TARNEL_CKA_CONTAINER_NAME, box.data(), box.size()});
            CK_OBJECT_HANDLE h = 0;
            const CK_RV rv = t.real->C_CreateObject(s, templ.data(), templ.size(), &h);
            if (rv == CKR_OK) ++t.objects;
            return rv == CKR_OK;
        };
        void* label = const_cast<char*>(p.label.data());
        // The container object comes first and carries nothing but its class, the token flag and
        // the name.
        if (with_containers &&
            !create({{CKA_CLASS, &box_class, sizeof box_class}, {CKA_TOKEN, &yes, sizeof yes}}))
            return false;
        if (!create({{CKA_CLASS, &cert_class, sizeof cert_class},
                     {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                     {CKA_TOKEN, &yes, sizeof yes},
                     {CKA_PRIVATE, &no, sizeof no},
                     {CKA_LABEL, label, p.label.size()},
                     {CKA_ID, (void*)p.id.data(), p.id.size()},
                     {CKA_SUBJECT, (void*)p.subject.data(), p.subject.size()},
                     {CKA_VALUE, (void*)p.certificate.data(), p.certificate.size()}}))
            return false;
        if (!create({{CKA_CLASS, &pub_class, sizeof pub_class},
                     {CKA_KEY_TYPE, &rsa, sizeof rsa},
                     {CKA_TOKEN, &yes, sizeof yes},
                     {CKA_PRIVATE, &no, sizeof no},
                     {CKA_LABEL, label, p.label.size()},
                     {CKA_ID, (void*)p.id.data(), p.id.size()},
                     {CKA_MODULUS, (void*)p.modulus.data(), p.modulus.size()},
                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                     {CKA_VERIFY, &yes, sizeof yes},
                     {CKA_ENCRYPT, &odd, sizeof odd}}))
            return false;
        // The private exponent is random bytes, like the modulus; it is marked private and
        // sensitive as a real key would be.
        if (!create({{CKA_CLASS, &priv_class, sizeof priv_class},
                     {CKA_KEY_TYPE, &rsa, sizeof rsa},
                     {CKA_TOKEN, &yes, sizeof yes},
                     {CKA_PRIVATE, &yes, sizeof yes},
                     {CKA_SENSITIVE, &yes, sizeof yes},
                     {CKA_LABEL, label, p.label.size()},
                     {CKA_ID, (void*)p.id.data(), p.id.size()},
                     {CKA_MODULUS, (void*)p.modulus.data(), p.modulus.size()},
                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                     {CKA_PRIVATE_EXPONENT, private_exponent.data(), private_exponent.size()},
                     {CKA_SIGN, &yes, sizeof yes},
                     {CKA_DECRYPT, &odd, sizeof odd}}))
            return false;
    }
    t.real->C_Logout(s);
    t.real->C_CloseSession(s);
    return true;
}

// Loads the module, initializes it and takes the first present token whose label matches; the
// counting list is built only once that slot is found. Fields set before a failure are released by
// the destructor.
bool Bind(BenchToken& t, const std::string& module) {
    t.library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (t.library == nullptr) return false;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(t.library, "C_GetFunctionList"));
    if (get == nullptr || get(&t.real) != CKR_OK) return false;
    if (t.real->C_Initialize(nullptr) != CKR_OK) return false;
    // Room for 64 slots; a module reporting more fails C_GetSlotList and so Bind.
    CK_SLOT_ID ids[64];
    CK_ULONG n = 64;
    if (t.real->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK) return false;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_TOKEN_INFO info{};
        if (t.real->C_GetTokenInfo(ids[i], &info) == CKR_OK &&
            std::memcmp(info.label, kLabel, std::strlen(kLabel)) == 0 &&
            info.label[std::strlen(kLabel)] == ' ') {
            t.slot = ids[i];
            t.counting = MakeCountingList(t.real);
            return true;
        }
    }
    return false;
}

// Counts the token objects a logged-in session sees.
long CountObjects(BenchToken& t) {
    // Used when a kept SoftHSM2 folder is reused, so the divisor matches objects made by an
    // earlier run. The login result is ignored; searches run in batches of 64 until one comes back
    // empty, and a failed session gives 0.
    CK_SESSION_HANDLE s = 0;
    if (t.real->C_OpenSession(t.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return 0;
    t.real->C_Login(s, CKU_USER, (CK_UTF8CHAR*)kUserPin, std::strlen(kUserPin));
    long n = 0;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE templ[] = {{CKA_TOKEN, &yes, sizeof yes}};
    if (t.real->C_FindObjectsInit(s, templ, 1) == CKR_OK) {
        CK_OBJECT_HANDLE h[64];
        CK_ULONG got = 0;
        while (t.real->C_FindObjects(s, h, 64, &got) == CKR_OK && got > 0) n += got;
        t.real->C_FindObjectsFinal(s);
    }
    t.real->C_Logout(s);
    t.real->C_CloseSession(s);
    return n;
}

// The SoftHSM2 token lives in a temporary folder, or, with BROWSER_BENCH_SOFTHSM_DIR set, in
// that folder, where it is kept and reused by later runs (making its objects takes minutes).
BenchToken& SoftHsm() {
    // Made once per process and shared by all SoftHSM2 benchmarks; failures go to `error` instead
    // of stopping the run, and the token is released at exit.
    static const std::unique_ptr<BenchToken> token = [] {
        auto token = std::make_unique<BenchToken>();
        BenchToken& t = *token;
        if (const char* keep = std::getenv("BROWSER_BENCH_SOFTHSM_DIR")) {
            t.folder = keep;
            t.keep = true;
        } else {
            char pattern[] = "/tmp/browser-bench-softhsm-XXXXXX";
            t.folder = mkdtemp(pattern);
        }
        const fs::path conf = t.folder / "softhsm2.conf";
        // An existing configuration means a kept folder already holds the token and its objects,
        // so initialization and creation are skipped and the objects counted instead.
        const bool reuse = fs::exists(conf);
        // Set before Bind, because SoftHSM2 reads this variable when the library is initialized.
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        if (!reuse) {
            fs::create_directories(t.folder / "tokens");
            std::ofstream(conf) << "directories.tokendir = " << (t.folder / "tokens").string()
                                << "\nobjectstore.backend = file\nlog.level = ERROR\n";
            // `--free` takes the first free slot; the PINs are the ones later used for login.
            if (Run(std::string("softhsm2-util --init-token --free --label ") + kLabel +
                    " --so-pin " + kSoPin + " --pin " + kUserPin) != 0) {
                t.error = "softhsm2-util --init-token failed";
                return token;
            }
        }
        if (!Bind(t, kSoftHsmModule))
            t.error = "SoftHSM2 could not be bound";
        else if (reuse)
            t.objects = CountObjects(t);
        else if (!CreateObjects(t, false))
            t.error = "SoftHSM2 refused the objects";
        return token;
    }();
    return *token;
}

// The module and its control program must sit next to this executable; each process makes a fresh
// token in a temporary folder, with containers, so it holds 4,000 objects.
BenchToken& SoftToken() {
    static const std::unique_ptr<BenchToken> token = [] {
        auto token = std::make_unique<BenchToken>();
        BenchToken& t = *token;
        const fs::path bin = ExecutableFolder();
        const fs::path module = bin / "libTarnelMeridianPKCS11.so";
        const fs::path control = bin / "tarnel-softtoken";
        if (!fs::exists(module) || !fs::exists(control)) {
            t.error = "software token not built";
            return token;
        }
        char pattern[] = "/tmp/browser-bench-softtoken-XXXXXX";
        t.folder = mkdtemp(pattern);
        // Set before both the control program and Bind, so that both use this folder.
        setenv("TARNEL_SOFTTOKEN_DIR", t.folder.c_str(), 1);
        if (Run(control.string() + " create --label " + kLabel + " --so-pin " + kSoPin +
                " --user-pin " + kUserPin + " --reader 1 --capacity 1000000000") != 0)
            t.error = "tarnel-softtoken create failed";
        else if (!Bind(t, module.string()))
            t.error = "software token could not be bound";
        else if (!CreateObjects(t, true))
            t.error = "software token refused the objects";
        return token;
    }();
    return *token;
}

// ---- the tree around the counting list -----------------------------------------------------

class NoOwner : public tarnel::TokenTreeOwner {
public:
    // An owner that does nothing, so the tree can be built with no window.
    void CloseOwnedDialogs() override {}
    void UpdateButtons() override {}
    int ShowSelectedItemDetails() override { return 1; }
};

// A view with nothing selected: selection and expansion requests are dropped.
class NoView : public tarnel::TokenTreeView {
public:
    QStandardItem* SelectedItem() const override { return nullptr; }
    void SelectItem(QStandardItem*) override {}
    void ExpandItem(QStandardItem*) override {}
};

// Enumeration, login and the first rebuild happen outside the timed loop; each iteration lists the
// token's objects again. Example: 30,000 counted calls over one run of 3,000 objects gives
// `calls_per_object` 10.
void ListTokenObjects(benchmark::State& state, BenchToken& (*token)(), bool container_layout) {
    BenchToken& t = token();
    if (!t.error.empty()) {
        state.SkipWithError(t.error.c_str());
        return;
    }
    // Set on every benchmark, because each token has its own real list and Forward uses whichever
    // is current.
    g_real = t.real;
    // Points the module at the counting list, so every counted call made by the monitor and the
    // tree passes through Forward.
    tarnel::Pkcs11Module module;  // not loaded: the monitor and the tree use its list as given
    module.functions = &t.counting;
    tarnel::PolicySettings policy(nullptr);
    policy.displaySimple = true;
    policy.enumerateBeforeLogin = true;
    policy.certUpdateNoticeDays = 30;
    NoOwner owner;
    NoView view;
    auto monitor = std::make_unique<tarnel::SlotMonitor>(module, nullptr);
    monitor->Enumerate();
    tarnel::SlotEntry* entry = monitor->FindEntry(t.slot);
    // A logged-in session, so that private keys are listed too.
    CK_SESSION_HANDLE s = 0;
    t.real->C_OpenSession(t.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
    t.real->C_Login(s, CKU_USER, (CK_UTF8CHAR*)kUserPin, std::strlen(kUserPin));
    // Hands the logged-in session to the monitor and marks the entry logged in, so the tree treats
    // the token as logged in and lists its private keys.
    monitor->SetSession(entry, s, 2);
    monitor->MarkLoggedIn(entry, 0);
    TokenTree tree(module, *monitor, policy, owner, view);
    tree.RefreshTokenTree(tarnel::kRefreshRebuild, 0);

    long calls = 0, runs = 0;
    for (auto _ : state) {
        const long before = g_calls.load();
        tree.ListTokenObjects(t.slot, container_layout);
        calls += g_calls.load() - before;
        ++runs;
    }
    state.counters["objects"] = static_cast<double>(t.objects);
    state.counters["calls_per_object"] =
        runs ? static_cast<double>(calls) / runs / static_cast<double>(t.objects) : 0;
    // Read from the slot entry after listing; 0 when the slot was not found.
    state.counters["certificates"] = entry ? entry->cert_count.load() : 0;
    t.real->C_Logout(s);
    monitor->MarkLoggedOut(entry, 0);
}

// The same objects in the in-process fake module of the tests: the tree's own cost (reading
// through a module that answers at once, building items, decoding certificates).
BenchToken& FakeModule() {
    // Kept outside the token so it outlives it; slot 1 gets a certificate, public and private key
    // per pair, without containers, labels on keys or subjects, 3,000 objects in all.
    static tarnel::testing::FakePkcs11 fake;
    static const std::unique_ptr<BenchToken> token = [] {
        using tarnel::testing::BoolBytes;
        using tarnel::testing::FakeObject;
        using tarnel::testing::ToBytes;
        using tarnel::testing::UlongBytes;
        auto token = std::make_unique<BenchToken>();
        token->slot = 1;
        fake.AddToken(1, kLabel);
        int i = 0;
        for (const BenchPair& p : MakePairs()) {
            const CK_BBOOL odd = (i++ % 2) ? CK_TRUE : CK_FALSE;
            fake.AddObject(1, FakeObject{}
                                  .Set(CKA_CLASS, UlongBytes(CKO_CERTIFICATE))
                                  .Set(CKA_TOKEN, BoolBytes(true))
                                  .Set(CKA_LABEL, ToBytes(p.label))
                                  .Set(CKA_ID, p.id)
                                  .Set(CKA_VALUE, p.certificate));
            fake.AddObject(1, FakeObject{}
                                  .Set(CKA_CLASS, UlongBytes(CKO_PUBLIC_KEY))
                                  .Set(CKA_TOKEN, BoolBytes(true))
                                  .Set(CKA_KEY_TYPE, UlongBytes(CKK_RSA))
                                  .Set(CKA_ID, p.id)
                                  .Set(CKA_MODULUS, p.modulus)
                                  .Set(CKA_VERIFY, BoolBytes(true))
                                  .Set(CKA_ENCRYPT, BoolBytes(odd)));
            fake.AddObject(1, FakeObject{}
                                  .Set(CKA_CLASS, UlongBytes(CKO_PRIVATE_KEY))
                                  .Set(CKA_TOKEN, BoolBytes(true))
                                  .Set(CKA_KEY_TYPE, UlongBytes(CKK_RSA))
                                  .Set(CKA_ID, p.id)
                                  .Set(CKA_MODULUS, p.modulus)
                                  .Set(CKA_SIGN, BoolBytes(true))
                                  .Set(CKA_DECRYPT, BoolBytes(odd)));
            token->objects += 3;
        }
        token->real = fake.functions();
        token->counting = MakeCountingList(token->real);
        return token;
    }();
    return *token;
}

// Each layout is run on each token by passing the token's getter; MinTime(2) repeats the listing
// for at least two seconds.
void BM_FakeModuleCertificateLayout(benchmark::State& s) {
    ListTokenObjects(s, FakeModule, false);
}
void BM_FakeModuleContainerLayout(benchmark::State& s) {
    ListTokenObjects(s, FakeModule, true);
}

void BM_SoftHsmCertificateLayout(benchmark::State& s) {
    ListTokenObjects(s, SoftHsm, false);
}
void BM_SoftHsmContainerLayout(benchmark::State& s) {
    ListTokenObjects(s, SoftHsm, true);
}
void BM_SoftTokenCertificateLayout(benchmark::State& s) {
    ListTokenObjects(s, SoftToken, false);
}
void BM_SoftTokenContainerLayout(benchmark::State& s) {
    ListTokenObjects(s, SoftToken, true);
}

// `pkcs11-tool -O` on the same SoftHSM2 token, logged in so that it sees the same objects; the
// whole run of the program (load, initialize, log in, list) is timed.
void BM_Pkcs11ToolListObjects(benchmark::State& state) {
    // Calling SoftHsm here also makes the filled token, which is how the startup benchmark creates
    // and keeps it through this benchmark's filter.
    BenchToken& t = SoftHsm();
    if (!t.error.empty()) {
        state.SkipWithError(t.error.c_str());
        return;
    }
    const std::string command = std::string("pkcs11-tool --module ") + kSoftHsmModule +
                                " --token-label " + kLabel + " --login --pin " + kUserPin + " -O";
    double cpu_seconds = 0;
    long runs = 0;
    for (auto _ : state) {
        // Wall time comes from the clock, CPU time from the children's usage before and after the
        // run.
        const auto start = std::chrono::steady_clock::now();
        const double cpu_before = ChildCpuSeconds();
        if (Run(command) != 0) {
            state.SkipWithError("pkcs11-tool failed");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpu_seconds += ChildCpuSeconds() - cpu_before;
        ++runs;
    }
    state.counters["objects"] = static_cast<double>(t.objects);
    // CPU time of the pkcs11-tool process (user + system), comparable with the CPU column.
    state.counters["child_cpu_ms"] = runs ? cpu_seconds * 1000 / runs : 0;
}

BENCHMARK(BM_FakeModuleCertificateLayout)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FakeModuleContainerLayout)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SoftHsmCertificateLayout)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SoftHsmContainerLayout)->Unit(benchmark::kMillisecond)->MinTime(2);
// Manual time and five iterations, since each iteration starts a whole process.
BENCHMARK(BM_Pkcs11ToolListObjects)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SoftTokenCertificateLayout)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SoftTokenContainerLayout)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

// Provides main, which parses the benchmark flags, such as the filter, and runs the registered
// benchmarks.
BENCHMARK_MAIN();
