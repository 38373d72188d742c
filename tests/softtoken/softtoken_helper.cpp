// A second application for the software token's multi-process tests: it loads the library with
// dlopen and makes one kind of change to the token in reader 1, printing a line after each step
// so the test knows what was committed when it kills the process.
//
// Usage: softtoken_helper [--fault fsize|nodac] COMMAND ARGS. --fault fsize forbids writing any
// byte to a file (RLIMIT_FSIZE 0, SIGXFSZ ignored); --fault nodac drops the capabilities that let
// root write into folders without write permission.
#include <dlfcn.h>
#include <linux/capability.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "token/vendor_extensions.h"

namespace {

// A helper process for the software token's multi-process tests: it loads the token library at run
// time, optionally damages its own ability to write files, then runs one COMMAND against the token
// in reader 1. Every outcome goes to stdout as a short line, made unbuffered after loading, so a
// test that kills the process mid-command can tell from the last line which step finished. Exit
// codes: 1 is a failed call reported by Fail, 2 is bad usage, 3 is a library or input problem, and
// 4 is a fault that could not be applied.
CK_FUNCTION_LIST* f = nullptr;
// Filled by E_GetAuxFunctionList in main; used for the vendor calls (retry info, label, token
// init, extended slot wait).
AuxFunctionList* x = nullptr;

// C_Login takes a non-const, non-terminated buffer, so the string's bytes are cast and its size is
// passed as the length.
CK_RV Login(CK_SESSION_HANDLE s, CK_USER_TYPE user, const std::string& pin) {
    return f->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                      pin.size());
}

// Prints "error WHAT 0xRV" for the test to parse and gives exit code 1; destroy-label passes 0 for
// a failed search and import-containers passes the container index.
int Fail(const char* what, CK_RV rv) {
    std::printf("error %s 0x%lx\n", what, rv);
    return 1;
}

// Applied before the library is loaded, so every file write the token makes runs under the fault;
// an unknown fault name returns false.
bool InjectFault(const std::string& fault) {
    if (fault == "fsize") {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = {0, 0};
        return ::setrlimit(RLIMIT_FSIZE, &none) == 0;
    }
    if (fault == "nodac") {
        // Version 3 of the capability interface uses two data words; bits 0–31 are in data[0],
        // which holds all three dropped capabilities.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0) return false;
        const unsigned drop =
            (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
        // Only the effective set is cleared, so these capabilities stop applying to later file
        // access.
        data[0].effective &= ~drop;
        return ::syscall(SYS_capset, &header, data) == 0;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The fault options are taken off by moving argv forward by two, so COMMAND is always argv[1]
    // below.
    if (argc >= 3 && std::string(argv[1]) == "--fault") {
        if (!InjectFault(argv[2])) return 4;
        argv += 2;
        argc -= 2;
    }
    if (argc < 2) return 2;
    void* lib = ::dlopen(TARNEL_SOFTTOKEN_LIBRARY, RTLD_NOW);
    if (!lib) return 3;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
    auto aux = reinterpret_cast<TarnelFnGetAuxFunctionList>(::dlsym(lib, "E_GetAuxFunctionList"));
    if (!get || !aux || get(&f) != CKR_OK || aux(&x) != CKR_OK) return 3;
    if (f->C_Initialize(nullptr) != CKR_OK) return 3;
    // Unbuffered output keeps every printed line even when the process dies from SIGKILL or is
    // killed by the test.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::string cmd = argv[1];
    std::string a1 = argc > 2 ? argv[2] : "";
    std::string a2 = argc > 3 ? argv[3] : "";
    if (cmd == "token") {  // what the application sees in reader 1
        CK_TOKEN_INFO info;
        CK_RV rv = f->C_GetTokenInfo(1, &info);
        std::printf("token 0x%lx\n", rv);
        return 0;
    }
    if (cmd == "retries") {  // the retry counters of the token in reader 1
        std::uint8_t r[8] = {};
        CK_RV rv = x->E_GetPinRetryInfo(1, r);
        if (rv != CKR_OK) return Fail("retries", rv);
        // Byte pairs are printed as so r[1]/r[0] and user r[3]/r[2], exactly in the order the
        // library filled the array.
        std::printf("so %d/%d user %d/%d\n", r[1], r[0], r[3], r[2]);
        return 0;
    }
    // Both threads loop on blocking waits with flags 0; main then returns after ARG milliseconds,
    // so process exit happens while the two threads are still inside the library.
    if (cmd == "exit-while-waiting") {  // leaves without C_Finalize while two threads wait
        std::thread([] {
            CK_SLOT_ID slot;
            for (;;) f->C_WaitForSlotEvent(0, &slot, nullptr);
        }).detach();
        std::thread([] {
            CK_SLOT_ID slot;
            CK_ULONG event;
            std::uint32_t reserved;
            for (;;) x->E_WaitForSlotEvent(0, &slot, &event, &reserved, nullptr);
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a1)));
        std::printf("exiting\n");
        return 0;
    }
    // All later commands share this read-write session on reader 1.
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
    if (rv != CKR_OK) return Fail("open", rv);

    if (cmd == "guess") {  // user|so|setpin PIN...: one line "rv 0x.." per PIN
        // Candidate PINs start at argv[3], because argv[2] is the mode.
        for (int i = 3; i < argc; ++i) {
            std::string pin = argv[i];
            if (a1 == "setpin") {
                // For setpin each candidate is tried as the old PIN, with "123456" as the new one.
                std::string same = "123456";
                rv = f->C_SetPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size(),
                                 reinterpret_cast<CK_UTF8CHAR_PTR>(same.data()), same.size());
            } else {
                rv = Login(s, a1 == "so" ? CKU_SO : CKU_USER, pin);
                // Logging out after a success lets the next candidate be tried as a fresh login.
                if (rv == CKR_OK) f->C_Logout(s);
            }
            std::printf("rv 0x%lx\n", rv);
        }
    } else if (cmd == "login-and-hold") {  // logs in, then waits for standard input to close
        rv = Login(s, CKU_USER, a1);
        if (rv != CKR_OK) return Fail("login", rv);
        std::printf("ready\n");
        char c;
        // Keeps the session logged in until the test closes or breaks the pipe; read returns 0 or
        // -1 then.
        while (::read(0, &c, 1) > 0) {
        }
    } else if (cmd == "create-objects") {  // PREFIX COUNT
        int n = std::stoi(a2);
        // Objects are persistent (CKA_TOKEN true) and labelled PREFIX-0, PREFIX-1, …; "created i"
        // is printed only after object i is committed.
        for (int i = 0; i < n; ++i) {
            std::string label = a1 + "-" + std::to_string(i);
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_BBOOL yes = CK_TRUE;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_TOKEN, &yes, sizeof yes},
                                {CKA_LABEL, label.data(), label.size()}};
            CK_OBJECT_HANDLE h;
            rv = f->C_CreateObject(s, t, 3, &h);
            if (rv != CKR_OK) return Fail("create", rv);
            std::printf("created %d\n", i);
        }
    } else if (cmd == "wrong-logins") {  // COUNT
        int n = std::stoi(a1);
        for (int i = 0; i < n; ++i) {
            rv = Login(s, CKU_USER, "000000");
            // A locked PIN ends the loop quietly and still leads to "done"; any result other than
            // incorrect, including CKR_OK, is reported as an error.
            if (rv == CKR_PIN_LOCKED) break;
            if (rv != CKR_PIN_INCORRECT) return Fail("login", rv);
            std::printf("failed %d\n", i);
        }
    } else if (cmd == "destroy-label") {  // LABEL
        CK_ATTRIBUTE t[] = {{CKA_LABEL, a1.data(), a1.size()}};
        CK_OBJECT_HANDLE h;
        CK_ULONG count = 0;
        f->C_FindObjectsInit(s, t, 1);
        f->C_FindObjects(s, &h, 1, &count);
        f->C_FindObjectsFinal(s);
        // Exactly one match is required; the rv of the search calls is not checked, so a failed
        // search also shows up as count 0.
        if (count != 1) return Fail("find", 0);
        rv = f->C_DestroyObject(s, h);
        if (rv != CKR_OK) return Fail("destroy", rv);
    } else if (cmd == "set-label") {  // LABEL
        rv = x->E_SetTokenLabel(1, 1, 0, 0, a1.c_str());
        if (rv != CKR_OK) return Fail("label", rv);
    } else if (cmd == "change-pin") {  // OLD NEW
        rv = f->C_SetPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(a1.data()), a1.size(),
                         reinterpret_cast<CK_UTF8CHAR_PTR>(a2.data()), a2.size());
        if (rv != CKR_OK) return Fail("setpin", rv);
    } else if (cmd == "init-pin") {  // SO-PIN NEW
        rv = Login(s, CKU_SO, a1);
        if (rv != CKR_OK) return Fail("so login", rv);
        rv = f->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(a2.data()), a2.size());
        if (rv != CKR_OK) return Fail("initpin", rv);
    } else if (cmd == "init-token") {
        // Closes every session on reader 1, including s, before the token is reinitialised.
        f->C_CloseAllSessions(1);
        char label[33];
        // Space-padded to 32 characters, as a PKCS#11 token label is, with a terminator after the
        // padding.
        std::memset(label, ' ', 32);
        std::memcpy(label, "REINITIALIZED", 13);
        label[32] = '\0';
        TarnelInitTokenRecord r{};
        r.version = 1;
        r.label = label;
        r.so_pin = "12345678";
        r.user_pin = "123456";
        r.so_pin_attempts = 10;
        r.user_pin_attempts = 10;
        r.third_attempts = 10;
        rv = x->E_InitToken(1, &r);
        if (rv != CKR_OK) return Fail("init", rv);
    } else if (cmd == "import-containers") {
        // PREFIX COUNT BLOB-FILE CERTIFICATE-FILE [new|replace [kill-after-key|
        // kill-after-certificate]]: new containers, or the key pair and certificate replaced in
        // existing ones. Prints "key N" after each import, "certificate N" once its certificate
        // is set; the process kills itself after the given step of the first container.
        rv = Login(s, CKU_USER, "123456");
        if (rv != CKR_OK) return Fail("login", rv);
        // A missing or unreadable file yields an empty string, which the check below turns into
        // exit code 3.
        auto read = [](const char* path) {
            std::string b;
            if (FILE* fp = std::fopen(path, "rb")) {
                int c;
                while ((c = std::fgetc(fp)) != EOF) b.push_back(static_cast<char>(c));
                std::fclose(fp);
            }
            return b;
        };
        if (argc < 6) return 2;
        auto blob = read(argv[4]);
        auto cert = read(argv[5]);
        auto acquire = reinterpret_cast<TarnelFnCPAcquireContext>(::dlsym(lib, "CPAcquireContext"));
        auto import = reinterpret_cast<TarnelFnCPImportKey>(::dlsym(lib, "CPImportKey"));
        auto set = reinterpret_cast<TarnelFnCPSetKeyParam>(::dlsym(lib, "CPSetKeyParam"));
        auto release = reinterpret_cast<TarnelFnCPReleaseContext>(::dlsym(lib, "CPReleaseContext"));
        if (!acquire || !import || !set || !release || blob.empty() || cert.empty()) return 3;
        const std::string mode = argc > 6 ? argv[6] : "new";
        const std::string kill_at = argc > 7 ? argv[7] : "";
        if (mode != "new" && mode != "replace") return 2;
        // new creates each container; replace passes 0 and opens an existing one.
        const std::uint32_t flags = mode == "new" ? TARNEL_CRYPT_NEWKEYSET : 0;
        auto step = [&](const std::string& name, int i, bool ok) {
            if (!ok) return false;
            std::printf("%s %d\n", name.c_str(), i);
            // SIGKILL comes right after the matching line, so the first container's step kills the
            // process and later containers are never reached.
            if (kill_at == "kill-after-" + name) ::raise(SIGKILL);
            return true;
        };
        const int n = std::stoi(a2);
        for (int i = 0; i < n; ++i) {
            const std::string path =
                "\\\\.\\Tarnel Meridian Virtual Reader 1\\" + a1 + "-" + std::to_string(i);
            TarnelHCryptProv prov = 0;
            TarnelHCryptKey key = 0;
            // Short-circuit order: acquire, import key, set certificate, release; a failure at any
            // point stops the chain and reports index i.
            if (!acquire(&prov, path.c_str(), flags, nullptr) ||
                !step("key", i,
                      import(prov, reinterpret_cast<const std::uint8_t*>(blob.data()),
                             static_cast<std::uint32_t>(blob.size()), 0, 0, &key)) ||
                !step("certificate", i,
                      set(prov, key, TARNEL_KP_CERTIFICATE,
                          reinterpret_cast<const std::uint8_t*>(cert.data()), 0)) ||
                !release(prov, 0))
                return Fail("import", i);
            std::printf("imported %d\n", i);
        }
    } else {
        return 2;
    }
    // Only paths that reach this point call C_Finalize; every early return leaves without it.
    std::printf("done\n");
    f->C_Finalize(nullptr);
    return 0;
}
