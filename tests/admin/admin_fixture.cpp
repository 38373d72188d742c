// Test support for the token administration.
#include "tests/admin/admin_fixture.h"

#include <array>

#include "token/vendor_calls.h"

namespace tarnel::testing {

namespace {

// The saved lists are globals because each forwarding function is a plain function pointer with no
// state of its own. Install stores the module's real list here so the counting copy can forward to
// it and Uninstall can put it back.
CK_FUNCTION_LIST* g_real = nullptr;
CK_FUNCTION_LIST g_counting{};
AuxFunctionList* g_real_aux = nullptr;
AuxFunctionList g_counting_aux{};
// Both arrays are indexed by the index given to TARNEL_COUNT: 0 to 12 for the standard calls and
// 20 for E_GetPinRetryInfo. An index never installed keeps a null name, so Counts skips it.
std::array<int, 128> g_counts{};
std::array<const char*, 128> g_names{};

template <typename F>
struct Forward;
// The specialization takes the argument types from the list entry's function pointer type, so Call
// has exactly the entry's signature. Each Member/Index pair makes a separate function, which is
// how a stateless pointer knows which counter to bump.
template <typename... A>
struct Forward<CK_RV (*)(A...)> {
    template <auto Member, int Index>
    static CK_RV Call(A... a) {
        ++g_counts[Index];
        // Looks up the real entry through the member pointer at call time, so calls reach whatever
        // g_real holds now.
        return (g_real->*Member)(a...);
    }
};

template <typename F>
struct ForwardAux;
// The same forwarding as Forward, but through g_real_aux, for entries of the extension list.
template <typename... A>
struct ForwardAux<CK_RV (*)(A...)> {
    template <auto Member, int Index>
    static CK_RV Call(A... a) {
        ++g_counts[Index];
        return (g_real_aux->*Member)(a...);
    }
};

// Records the printable name for the index and replaces only that one entry of the counting copy.
#define TARNEL_COUNT(index, name) \
    g_names[index] = #name;       \
    g_counting.name =             \
        &Forward<decltype(CK_FUNCTION_LIST::name)>::template Call<&CK_FUNCTION_LIST::name, index>;

}  // namespace

void CallCounter::Install(Pkcs11Module& module) {
    g_real = module.functions;
    // Copying the whole list first keeps every entry that is not counted pointing at the real
    // function.
    g_counting = *g_real;
    TARNEL_COUNT(0, C_OpenSession)
    TARNEL_COUNT(1, C_CloseSession)
    TARNEL_COUNT(2, C_GetSessionInfo)
    TARNEL_COUNT(3, C_GetSlotInfo)
    TARNEL_COUNT(4, C_GetTokenInfo)
    TARNEL_COUNT(5, C_Login)
    TARNEL_COUNT(6, C_Logout)
    TARNEL_COUNT(7, C_SetPIN)
    TARNEL_COUNT(8, C_InitPIN)
    TARNEL_COUNT(9, C_FindObjectsInit)
    TARNEL_COUNT(10, C_FindObjects)
    TARNEL_COUNT(11, C_GetAttributeValue)
    TARNEL_COUNT(12, C_GetSlotList)
    module.functions = &g_counting;
    // The extension list is replaced only when the module offers one; otherwise E_GetPinRetryInfo
    // calls are not counted.
    if (module.extensions) {
        g_real_aux = module.extensions;
        g_counting_aux = *g_real_aux;
        g_names[20] = "E_GetPinRetryInfo";
        g_counting_aux.E_GetPinRetryInfo =
            &ForwardAux<decltype(AuxFunctionList::E_GetPinRetryInfo)>::template Call<
                &AuxFunctionList::E_GetPinRetryInfo, 20>;
        module.extensions = &g_counting_aux;
    }
}

void CallCounter::Uninstall(Pkcs11Module& module) {
    // Restores a list only while the counting copy is installed, so TearDown can call this even
    // when Install never ran.
    if (module.functions == &g_counting) module.functions = g_real;
    if (module.extensions == &g_counting_aux) module.extensions = g_real_aux;
}

void CallCounter::Reset() {
    // Clears only the counts; the names and the installed lists stay.
    g_counts.fill(0);
}

std::map<std::string, int> CallCounter::Counts() {
    std::map<std::string, int> out;
    for (std::size_t i = 0; i < g_counts.size(); ++i) {
        if (g_counts[i] > 0 && g_names[i]) out[g_names[i]] = g_counts[i];
    }
    return out;
}

void SoftTokenAdminTest::SetUp() {
#ifndef SOFTTOKEN_MODULE
    GTEST_SKIP() << "the software token is not part of this build";
#else
    // Skips rather than fails when the module or the control program is missing from the build
    // output.
    if (::access(SOFTTOKEN_MODULE, R_OK) != 0 || ::access(SOFTTOKEN_CONTROL, X_OK) != 0)
        GTEST_SKIP() << "the software token has not been built";
    ASSERT_TRUE(dir_.isValid());
    ::setenv("TARNEL_SOFTTOKEN_DIR", dir_.path().toLocal8Bit().constData(), 1);
    // Control returns the last output line, which is taken as the demo token's serial; an empty
    // result means the command failed.
    serial_ = Control({"demo", "--reader", "1"});
    ASSERT_FALSE(serial_.empty());
    ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance(), SOFTTOKEN_MODULE))
        << module_.FailureText().toStdString();
    monitor_ = std::make_unique<SlotMonitor>(module_, nullptr);
    ASSERT_EQ(monitor_->Enumerate(), CKR_OK);
    host_ = std::make_unique<TestHost>(module_, *monitor_, ui_);
#endif
}

void SoftTokenAdminTest::TearDown() {
    // Releases in dependency order: the host refers to the monitor and the module. The counting
    // list is removed before Finalize. Finalize runs only when the monitor exists, which is not
    // the case after a skip.
    host_.reset();
    CallCounter::Uninstall(module_);
    if (monitor_) {
        module_.Finalize();
        monitor_.reset();
    }
}

std::string SoftTokenAdminTest::Control(const QStringList& args) {
#ifdef SOFTTOKEN_CONTROL
    QProcess p;
    // `set` checks the demo token's SO PIN before it changes a counter.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The same value as kSoPin.
    env.insert(QStringLiteral("TARNEL_SO_PIN"), QStringLiteral("12345678"));
    p.setProcessEnvironment(env);
    p.start(SOFTTOKEN_CONTROL, args);
    // A timeout after 60 seconds or a nonzero exit records a failure and gives an empty string.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        ADD_FAILURE() << "tarnel-softtoken " << args.join(' ').toStdString() << ": "
                      << p.readAllStandardError().toStdString();
        return {};
    }
    QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    // Keeps only the trimmed last line, e.g. output "line one\nline two\n" gives "line two".
    return out.split('\n').last().trimmed().toStdString();
#else
    (void)args;
    return {};
#endif
}

int SoftTokenAdminTest::TriesLeft(bool so) {
    std::uint8_t record[TARNEL_PIN_RETRY_INFO_SIZE] = {};
    if (GetPinRetryInfo(module_, kSlot, record) != CKR_OK) return -1;
    // Byte 1 of the record for the SO PIN, byte 3 for the user PIN; -1 when the call fails.
    return record[so ? 1 : 3];
}

CK_FLAGS SoftTokenAdminTest::TokenFlags() {
    CK_TOKEN_INFO info{};
    // EXPECT rather than ASSERT because the function returns a value. After a failed call the
    // flags read 0, since info is zero-initialized.
    EXPECT_EQ(module_.functions->C_GetTokenInfo(kSlot, &info), CKR_OK);
    return info.flags;
}

CK_RV SoftTokenAdminTest::CheckPin(CK_USER_TYPE user, const std::string& pin) {
    CK_FUNCTION_LIST* f = module_.functions;
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
    if (rv != CKR_OK) return rv;
    // The login state belongs to the whole application: end any login of the slot first.
    (void)f->C_Logout(s);
    // The result of the login is returned, but the logout and close below still run so no login
    // outlives the check.
    rv = LoginWithPin(f, s, user, pin);
    (void)f->C_Logout(s);
    (void)f->C_CloseSession(s);
    return rv;
}

void SoftTokenAdminTest::PreLogin(CK_USER_TYPE user, const std::string& pin) {
    SlotEntry* entry = monitor_->FindEntry(kSlot);
    ASSERT_NE(entry, nullptr);
    CK_FUNCTION_LIST* f = module_.functions;
    // Reuses the monitor's session for the slot, so the code under test sees the login. A session
    // opened here is handed to the monitor.
    CK_SESSION_HANDLE s = entry->session.load();
    if (!s) {
        ASSERT_EQ(
            f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            CKR_OK);
        monitor_->SetSession(entry, s, 2);
    }
    ASSERT_EQ(LoginWithPin(f, s, user, pin), CKR_OK);
    // Only a user login marks the entry logged in; an SO login leaves the mark unchanged.
    if (user == CKU_USER) monitor_->MarkLoggedIn(entry, 0);
}

}  // namespace tarnel::testing
