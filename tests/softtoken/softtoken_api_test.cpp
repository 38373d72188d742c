// The software token through its PKCS#11 and vendor tables, loaded with dlopen: slots, token
// information, session and login states, retry counters, objects and their visibility, memory,
// write protection, persistence, damaged files and the vendor extension slots.
#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "tests/softtoken/softtoken_test_support.h"

namespace tarnel::softtoken::testing {
namespace {

// PKCS#11 text fields are fixed-width and padded with blanks, not NUL-terminated. This copies n
// bytes and strips trailing spaces, so a 32-byte label "TEST TOKEN" followed by 22 blanks compares
// equal to "TEST TOKEN".
std::string Field(const CK_UTF8CHAR* p, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions cannot appear in a function that
// returns a value. On failure the zeroed info is returned and the caller's own checks fail.
CK_TOKEN_INFO TokenInfo(CK_FUNCTION_LIST* f, CK_SLOT_ID slot = 1) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f->C_GetTokenInfo(slot, &info), CKR_OK);
    return info;
}

CK_STATE State(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
    return info.state;
}

// Fills the 8-byte retry record. In these tests index 3 holds the user PIN tries left and index 1
// the SO PIN tries, as the vendor initialisation test shows with 5 and 3.
std::array<std::uint8_t, 8> Retries(AuxFunctionList* x, CK_SLOT_ID slot = 1) {
    std::array<std::uint8_t, 8> r{};
    EXPECT_EQ(x->E_GetPinRetryInfo(slot, r.data()), CKR_OK);
    return r;
}

using SoftTokenApiTest = SoftTokenTest;

// The usual two-call protocol: a null list returns the count, and a too-small count returns
// CKR_BUFFER_TOO_SMALL together with the needed count. With CK_TRUE only slots holding a token are
// listed, so empty slot 2 drops out.
TEST_F(SoftTokenApiTest, SlotListFollowsTheBufferProtocolAndReportsTheToken) {
    CK_ULONG count = 0;
    ASSERT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    CK_SLOT_ID ids[2];
    count = 1;
    EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, ids, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(f_->C_GetSlotList(CK_FALSE, ids, &count), CKR_OK);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 2u);
    count = 2;
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
    EXPECT_EQ(count, 1u);

    CK_SLOT_INFO slot{};
    ASSERT_EQ(f_->C_GetSlotInfo(1, &slot), CKR_OK);
    // Masks the flags so that any other slot flags do not affect the comparison.
    EXPECT_EQ(slot.flags & (CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT),
              CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    ASSERT_EQ(f_->C_GetSlotInfo(2, &slot), CKR_OK);
    EXPECT_FALSE(slot.flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(2, &info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(f_->C_GetSlotInfo(3, &slot), CKR_SLOT_ID_INVALID);

    info = TokenInfo(f_);
    EXPECT_EQ(Field(info.label, 32), "TEST TOKEN");
    EXPECT_EQ(Field(info.manufacturerID, 32), "Halvorn Datasystems Ltd");
    EXPECT_EQ(Field(info.serialNumber, 16), serial_);
    CK_FLAGS want = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_RNG;
    EXPECT_EQ(info.flags & want, want);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    // The freshly created token holds no objects, so all of its 65536 bytes of public memory are
    // free.
    EXPECT_EQ(info.ulTotalPublicMemory, 65536u);
    EXPECT_EQ(info.ulFreePublicMemory, 65536u);
}

// The login belongs to the token, not to a session. Opening or closing sessions changes every
// session's state, and an SO login is refused while a read-only session exists.
TEST_F(SoftTokenApiTest, SessionStatesFollowTheApplicationsLogin) {
    CK_SESSION_HANDLE ro = Open(1, false);
    CK_SESSION_HANDLE rw = Open(1, true);
    EXPECT_EQ(State(f_, ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(State(f_, rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f_->C_Logout(rw), CKR_USER_NOT_LOGGED_IN);

    ASSERT_EQ(Login(ro, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(State(f_, ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(State(f_, rw), CKS_RW_USER_FUNCTIONS);  // the login is shared by all sessions
    EXPECT_EQ(Login(rw, CKU_USER, kUserPin), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(Login(rw, CKU_SO, kSoPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    ASSERT_EQ(f_->C_Logout(rw), CKR_OK);
    EXPECT_EQ(State(f_, ro), CKS_RO_PUBLIC_SESSION);

    EXPECT_EQ(Login(rw, CKU_SO, kSoPin), CKR_SESSION_READ_ONLY_EXISTS);
    ASSERT_EQ(f_->C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(Login(rw, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(State(f_, rw), CKS_RW_SO_FUNCTIONS);
    CK_SESSION_HANDLE s;
    EXPECT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s),
              CKR_SESSION_READ_WRITE_SO_EXISTS);
    // Without CKF_SERIAL_SESSION the open is refused as a parallel session, checked here while the
    // SO is still logged in.
    EXPECT_EQ(f_->C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &s),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);

    // Closing the last session ends the login.
    ASSERT_EQ(f_->C_CloseSession(rw), CKR_OK);
    CK_SESSION_INFO gone{};
    EXPECT_EQ(f_->C_GetSessionInfo(rw, &gone), CKR_SESSION_HANDLE_INVALID);
    // Open with no arguments gives a read/write session on slot 1, as the state it reports shows.
    s = Open();
    EXPECT_EQ(State(f_, s), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f_->C_CloseAllSessions(1), CKR_OK);
    EXPECT_EQ(f_->C_CloseSession(s), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SoftTokenApiTest, WrongPinsCountDownLockAndSurviveARestart) {
    // The library is finalised before the control tool removes the token from reader 1 and creates
    // a new one with 3 user tries. It is then initialised again so that the new token is loaded.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    RunControl(store_->path(), {"remove", "1"});
    serial_ = CreateToken({"--user-tries", "3"});
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = Open();

    EXPECT_EQ(Login(s, CKU_USER, "12"), CKR_PIN_LEN_RANGE);  // not counted
    EXPECT_EQ(Retries(x_)[3], 3);
    EXPECT_EQ(Login(s, CKU_USER, "654321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Retries(x_)[3], 2);
    // After one wrong PIN, 2 of 3 tries remain and the count-low flag is set. At 1 remaining the
    // final-try flag replaces it, and at 0 the token reports locked.
    EXPECT_TRUE(TokenInfo(f_).flags & CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);  // a correct PIN restores the counter
    EXPECT_EQ(Retries(x_)[3], 3);
    EXPECT_FALSE(TokenInfo(f_).flags & CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(f_->C_Logout(s), CKR_OK);

    EXPECT_EQ(Login(s, CKU_USER, "654321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(s, CKU_USER, "654321"), CKR_PIN_INCORRECT);
    EXPECT_TRUE(TokenInfo(f_).flags & CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(Login(s, CKU_USER, "654321"), CKR_PIN_INCORRECT);
    EXPECT_TRUE(TokenInfo(f_).flags & CKF_USER_PIN_LOCKED);
    EXPECT_EQ(Login(s, CKU_USER, kUserPin), CKR_PIN_LOCKED);

    // The counter is kept in the token file, so it is still 0 after the restart and the correct
    // PIN stays refused.
    Restart();
    s = Open();
    EXPECT_EQ(Retries(x_)[3], 0);
    EXPECT_EQ(Login(s, CKU_USER, kUserPin), CKR_PIN_LOCKED);
    // The security officer unblocks with a new user PIN.
    ASSERT_EQ(Login(s, CKU_SO, kSoPin), CKR_OK);
    // C_InitPIN in an SO session sets a new user PIN and restores the user counter to its full 3.
    std::string fresh = "246810";
    ASSERT_EQ(f_->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(fresh.data()), fresh.size()),
              CKR_OK);
    ASSERT_EQ(f_->C_Logout(s), CKR_OK);
    EXPECT_EQ(Retries(x_)[3], 3);
    EXPECT_EQ(Login(s, CKU_USER, fresh), CKR_OK);
}

// C_SetPIN checks the old PIN first and then the new PIN's length, and it needs a read/write
// session. After the change and a restart, only the new PIN logs in, and the private object made
// under the old PIN is still found.
TEST_F(SoftTokenApiTest, SetPinChecksTheOldPinAndKeepsPrivateObjectsReadable) {
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(CreateData(s, "secret", true), CKR_OK);
    auto pin = [](const char* p) {
        return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p));
    };
    EXPECT_EQ(f_->C_SetPIN(s, pin("999999"), 6, pin("111111"), 6), CKR_PIN_INCORRECT);
    EXPECT_EQ(f_->C_SetPIN(s, pin(kUserPin), 6, pin("111"), 3), CKR_PIN_LEN_RANGE);
    CK_SESSION_HANDLE ro = Open(1, false);
    EXPECT_EQ(f_->C_SetPIN(ro, pin(kUserPin), 6, pin("111111"), 6), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(f_->C_SetPIN(s, pin(kUserPin), 6, pin("111111"), 6), CKR_OK);
    Restart();
    s = Open();
    EXPECT_EQ(Login(s, CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    ASSERT_EQ(Login(s, CKU_USER, "111111"), CKR_OK);
    CK_BBOOL yes = CK_TRUE;
    // ulValueLen is 1, the size of a CK_BBOOL.
    EXPECT_EQ(FindAll(s, {{CKA_PRIVATE, &yes, 1}}).size(), 1u);
}

// Creating a private object needs a user login, but a public object can be made in a read/write
// public session. After logout the private object's handle answers as invalid rather than as
// access denied, so its existence is not revealed.
TEST_F(SoftTokenApiTest, PrivateObjectsStayInvisibleUntilTheUserLogsIn) {
    CK_SESSION_HANDLE s = Open();
    CK_OBJECT_HANDLE pub, priv;
    EXPECT_EQ(CreateData(s, "hidden", true), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(CreateData(s, "open", false, 16, &pub), CKR_OK);  // R/W public session may
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(CreateData(s, "hidden", true, 16, &priv), CKR_OK);
    EXPECT_EQ(FindAll(s, {}).size(), 2u);
    ASSERT_EQ(f_->C_Logout(s), CKR_OK);

    auto visible = FindAll(s, {});
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0], pub);
    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    EXPECT_EQ(f_->C_GetAttributeValue(s, priv, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(f_->C_DestroyObject(s, priv), CKR_OBJECT_HANDLE_INVALID);

    CK_SESSION_HANDLE ro = Open(1, false);
    EXPECT_EQ(CreateData(ro, "ro"), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(f_->C_DestroyObject(ro, pub), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(FindAll(s, {}).size(), 2u);
    EXPECT_EQ(ReadText(s, priv, CKA_LABEL), "hidden");
}

// CKA_TOKEN false makes a session object. A read-only session may create one, another session of
// the application sees and reads it, and it uses no token memory, since free memory is unchanged.
// It disappears when its session closes.
TEST_F(SoftTokenApiTest, SessionObjectsLiveOnlyWithTheirSession) {
    CK_SESSION_HANDLE ro = Open(1, false);
    CK_SESSION_HANDLE other = Open(1, false);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    std::string label = "scratch";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &no, sizeof no},
                        {CKA_LABEL, label.data(), label.size()}};
    CK_OBJECT_HANDLE h;
    ASSERT_EQ(f_->C_CreateObject(ro, t, 3, &h), CKR_OK);  // read-only sessions may
    CK_ULONG free_before = TokenInfo(f_).ulFreePublicMemory;
    EXPECT_EQ(FindAll(other, {{CKA_TOKEN, &no, 1}}), std::vector<CK_OBJECT_HANDLE>{h});
    std::string renamed = "renamed";
    CK_ATTRIBUTE set = {CKA_LABEL, renamed.data(), renamed.size()};
    ASSERT_EQ(f_->C_SetAttributeValue(ro, h, &set, 1), CKR_OK);
    EXPECT_EQ(ReadText(other, h, CKA_LABEL), "renamed");
    EXPECT_EQ(TokenInfo(f_).ulFreePublicMemory, free_before);
    ASSERT_EQ(f_->C_CloseSession(ro), CKR_OK);
    CK_ATTRIBUTE read = {CKA_LABEL, nullptr, 0};
    EXPECT_EQ(f_->C_GetAttributeValue(other, h, &read, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_TRUE(FindAll(other, {}).empty());
    // This session object is made in the surviving session and is dropped by the restart.
    ASSERT_EQ(f_->C_CreateObject(other, t, 3, &h), CKR_OK);
    Restart();
    EXPECT_TRUE(FindAll(Open(), {}).empty());  // never written to the token
}

// Searches compare attribute bytes exactly. The container carries the container name too, so a
// name search returns both the container and object a. Results are compared as ordered vectors, so
// the expected lists are in creation order: c, a, b.
TEST_F(SoftTokenApiTest, FindTemplatesMatchVendorAttributesAndClasses) {
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_CLASS container = TARNEL_CKO_CONTAINER;
    std::string name = "Key Exchange 1";
    CK_ATTRIBUTE ct[] = {{CKA_CLASS, &container, sizeof container},
                         {TARNEL_CKA_CONTAINER_NAME, name.data(), name.size()}};
    CK_OBJECT_HANDLE c;
    ASSERT_EQ(f_->C_CreateObject(s, ct, 2, &c), CKR_OK);
    CK_OBJECT_HANDLE a, b;
    ASSERT_EQ(CreateData(s, "a", false, 16, &a), CKR_OK);
    ASSERT_EQ(CreateData(s, "b", false, 16, &b), CKR_OK);
    CK_ATTRIBUTE set[] = {{TARNEL_CKA_CONTAINER_NAME, name.data(), name.size()}};
    ASSERT_EQ(f_->C_SetAttributeValue(s, a, set, 1), CKR_OK);
    std::string friendly = "Alice";
    CK_ATTRIBUTE fn[] = {{TARNEL_CKA_FRIENDLY_NAME, friendly.data(), friendly.size()}};
    ASSERT_EQ(f_->C_SetAttributeValue(s, b, fn, 1), CKR_OK);

    CK_OBJECT_CLASS data = CKO_DATA;
    std::string other = "none";
    struct Case {
        std::vector<CK_ATTRIBUTE> templ;
        std::vector<CK_OBJECT_HANDLE> want;
    } cases[] = {
        {{{TARNEL_CKA_CONTAINER_NAME, name.data(), name.size()}}, {c, a}},
        {{{CKA_CLASS, &container, sizeof container}}, {c}},
        {{{CKA_CLASS, &data, sizeof data}, {TARNEL_CKA_CONTAINER_NAME, name.data(), name.size()}},
         {a}},
        {{{TARNEL_CKA_FRIENDLY_NAME, friendly.data(), friendly.size()}}, {b}},
        {{{TARNEL_CKA_CONTAINER_NAME, other.data(), other.size()}}, {}},
        {{}, {c, a, b}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(FindAll(s, cases[i].templ), cases[i].want) << "case " << i;

    // A search in progress blocks a second one, and one object per call works as well.
    ASSERT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    // A second C_FindObjectsInit on the same session is refused while the first search is still
    // open.
    EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OPERATION_ACTIVE);
    CK_OBJECT_HANDLE one;
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_FindObjects(s, &one, 1, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    // After C_FindObjectsFinal the search is gone, and further C_FindObjects calls report it was
    // never started.
    EXPECT_EQ(f_->C_FindObjects(s, &one, 1, &n), CKR_OPERATION_NOT_INITIALIZED);
}

// One read can mix outcomes. A null buffer gets the modulus length, 256. The private exponent of a
// key created without CKA_SENSITIVE false is unavailable, and so is an attribute type the token
// does not know. The CKA_SENSITIVE buffer is still filled. The call returns
// CKR_ATTRIBUTE_SENSITIVE even though an unknown type is also present; alone, that type gives
// CKR_ATTRIBUTE_TYPE_INVALID.
TEST_F(SoftTokenApiTest, AttributeReadsFollowTheTwoPassRulesAndHideKeyComponents) {
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    std::vector<std::uint8_t> modulus(256, 0xA5), exponent = {1, 0, 1};
    // A recognisable value for the private component, searched for below in the raw token file.
    std::string secret = "PRIVATE-EXPONENT-MARKER-0123456789";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &kt, sizeof kt},
                        {CKA_MODULUS, modulus.data(), modulus.size()},
                        {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                        {CKA_PRIVATE_EXPONENT, secret.data(), secret.size()}};
    CK_OBJECT_HANDLE key;
    ASSERT_EQ(f_->C_CreateObject(s, t, 5, &key), CKR_OK);

    std::uint8_t small[4];
    CK_BBOOL sensitive = CK_FALSE;
    CK_ATTRIBUTE read[] = {{CKA_MODULUS, nullptr, 0},
                           {CKA_PRIVATE_EXPONENT, nullptr, 0},
                           {0x7FFFFFF0UL, nullptr, 0},
                           {CKA_SENSITIVE, &sensitive, 1}};
    EXPECT_EQ(f_->C_GetAttributeValue(s, key, read, 4), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(read[0].ulValueLen, 256u);
    EXPECT_EQ(read[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(read[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(sensitive, CK_TRUE);  // the valid ones are still filled
    CK_ATTRIBUTE unknown = {0x7FFFFFF0UL, nullptr, 0};
    EXPECT_EQ(f_->C_GetAttributeValue(s, key, &unknown, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    CK_ATTRIBUTE tiny = {CKA_MODULUS, small, sizeof small};
    // A 4-byte buffer cannot hold the 256-byte modulus. The length is set to
    // CK_UNAVAILABLE_INFORMATION rather than the needed size.
    EXPECT_EQ(f_->C_GetAttributeValue(s, key, &tiny, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tiny.ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // A key imported as extractable and not sensitive gives its component back, decrypted.
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    // The first key's attributes are reused, with CKA_SENSITIVE false and CKA_EXTRACTABLE true
    // added, so the private component may be read back.
    CK_ATTRIBUTE open_key[] = {
        t[0], t[1], t[2], t[3], t[4], {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}};
    CK_OBJECT_HANDLE readable;
    ASSERT_EQ(f_->C_CreateObject(s, open_key, 7, &readable), CKR_OK);
    EXPECT_EQ(ReadText(s, readable, CKA_PRIVATE_EXPONENT), secret);

    // Only label, ID and the vendor names may change.
    CK_OBJECT_CLASS other = CKO_DATA;
    CK_ATTRIBUTE change_class = {CKA_CLASS, &other, sizeof other};
    EXPECT_EQ(f_->C_SetAttributeValue(s, key, &change_class, 1), CKR_ATTRIBUTE_READ_ONLY);
    std::string id = "\x01\x02";
    CK_ATTRIBUTE change_id = {CKA_ID, id.data(), id.size()};
    EXPECT_EQ(f_->C_SetAttributeValue(s, key, &change_id, 1), CKR_OK);
    EXPECT_EQ(ReadText(s, key, CKA_ID), id);

    // The component is encrypted at rest: its bytes are nowhere in the token file.
    std::ifstream in(TokenFile(serial_), std::ios::binary);
    // Reads the whole token file as bytes.
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(file.empty());
    // The marker must not appear anywhere in the file, so the component is not stored in plain
    // form.
    EXPECT_EQ(file.find(secret), std::string::npos);
}

// The token is rebuilt with a capacity of 2000. Each 400-byte filler must lower the reported free
// memory until creation fails with CKR_DEVICE_MEMORY, and at least 3 must fit. Destroying one
// filler frees enough room for another.
TEST_F(SoftTokenApiTest, AFullTokenAnswersDeviceMemoryAndFreesOnDestroy) {
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    RunControl(store_->path(), {"remove", "1"});
    serial_ = CreateToken({"--capacity", "2000"});
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = Open();
    std::vector<CK_OBJECT_HANDLE> made;
    CK_RV rv = CKR_OK;
    CK_ULONG last_free = TokenInfo(f_).ulFreePublicMemory;
    while (made.size() < 20) {
        CK_OBJECT_HANDLE h;
        rv = CreateData(s, "filler", false, 400, &h);
        if (rv != CKR_OK) break;
        made.push_back(h);
        CK_ULONG now = TokenInfo(f_).ulFreePublicMemory;
        EXPECT_LT(now, last_free);
        last_free = now;
    }
    EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
    EXPECT_GE(made.size(), 3u);
    // The count still equals the number of accepted fillers.
    EXPECT_EQ(FindAll(s, {}).size(), made.size());  // the refused object was not stored
    ASSERT_EQ(f_->C_DestroyObject(s, made.back()), CKR_OK);
    EXPECT_EQ(CreateData(s, "filler", false, 400), CKR_OK);
}

// With the token created write-protected, login still succeeds, but both the standard object
// creation and the vendor label change are refused.
TEST_F(SoftTokenApiTest, AWriteProtectedTokenRefusesChangesButAllowsLogin) {
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    RunControl(store_->path(), {"remove", "1"});
    serial_ = CreateToken({"--write-protect"});
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(TokenInfo(f_).flags & CKF_WRITE_PROTECTED);
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(CreateData(s, "x"), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(x_->E_SetTokenLabel(1, 1, 0, 0, "NEW"), CKR_TOKEN_WRITE_PROTECTED);
}

TEST_F(SoftTokenApiTest, ObjectsLabelsAndPinsPersistAcrossFinalize) {
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    // i % 2 makes keep1 and keep3 private, leaving keep0, keep2 and keep4 public.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(CreateData(s, "keep" + std::to_string(i), i % 2), CKR_OK);
    ASSERT_EQ(x_->E_SetTokenLabel(1, 1, 0, 0, "RENAMED"), CKR_OK);
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    // A second finalise, and any call before initialising, is rejected; likewise a second
    // initialise.
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f_->C_GetTokenInfo(1, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(Field(TokenInfo(f_).label, 32), "RENAMED");
    s = Open();
    EXPECT_EQ(FindAll(s, {}).size(), 3u);  // keep1 and keep3 are private
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    auto all = FindAll(s, {});
    ASSERT_EQ(all.size(), 5u);
    // all[4] is keep4, so objects reloaded from the file come back in creation order.
    EXPECT_EQ(ReadText(s, all[4], CKA_LABEL), "keep4");
}

// A damaged or foreign token file makes the token answer CKR_DEVICE_ERROR, never a crash.
std::uint32_t FileVersion(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[12] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // Bytes 8 to 11 of the header are read as a little-endian 32-bit number. Byte 11 is cast first
    // because a promoted byte shifted left by 24 can overflow a signed int when its top bit is
    // set. The zeroed header gives 0 for a missing or short file.
    return header[8] | header[9] << 8 | header[10] << 16 |
           static_cast<std::uint32_t>(header[11]) << 24;
}

// A token file of the first format (PBKDF2 PIN hashes) is read as it is; its PINs work, wrong
// ones count, and the next right PIN writes it in today's format with today's PIN hash.
TEST_F(SoftTokenApiTest, AFileOfTheFirstFormatIsReadAndUpgraded) {
    // A fixture file in the first format is copied into the store and inserted into reader 2. It
    // reads as version 1 until the first correct user PIN, after which it is version 2. One wrong
    // PIN leaves 9 tries, and the later correct login shows 10 again.
    const std::string serial = "8B4568A3CC004BDC";
    const std::string file = TokenFile(serial);
    ASSERT_EQ(
        std::system(
            ("cp '" TARNEL_SOFTTOKEN_TEST_DATA "/" + serial + ".token' '" + file + "'").c_str()),
        0);
    ASSERT_EQ(RunControl(store_->path(), {"insert", serial, "2"}).exit_code, 0);
    ASSERT_EQ(FileVersion(file), 1u);
    CK_TOKEN_INFO info = TokenInfo(f_, 2);
    EXPECT_EQ(Field(info.label, 32), "TARNEL MERIDIAN");
    CK_SESSION_HANDLE s = Open(2);
    EXPECT_EQ(Login(s, CKU_USER, "654321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Retries(x_, 2)[3], 9);
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(FileVersion(file), 2u);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    EXPECT_FALSE(FindAll(s, {{CKA_CLASS, &cls, sizeof cls}}).empty());
    ASSERT_EQ(f_->C_Logout(s), CKR_OK);
    Restart();
    s = Open(2);
    EXPECT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);  // with the new hash
    EXPECT_EQ(Retries(x_, 2)[3], 10);
    ASSERT_EQ(f_->C_Logout(s), CKR_OK);
    EXPECT_EQ(Login(s, CKU_SO, kSoPin), CKR_OK);  // the SO PIN, still hashed the old way
}

// Each parameter damages the default token's file in a different way before the library loads it
// again.
class DamagedStoreTest : public SoftTokenTest, public ::testing::WithParamInterface<int> {};

TEST_P(DamagedStoreTest, TokenAnswersDeviceError) {
    // Finalised first so the file is edited while the library is not using it.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    std::string path = TokenFile(serial_);
    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
    io.close();
    switch (GetParam()) {
        case 0:
            // Flips one bit of the middle byte.
            data[data.size() / 2] ^= 0x40;
            break;  // one flipped bit
        case 1:
            data.resize(data.size() - 40);
            break;  // truncated
        case 2:
            data = "[token]\nlabel=foreign\n";
            break;  // not ours
        case 3:
            data.resize(20);
            break;  // shorter than a header
    }
    // Rewrites the file from scratch with the damaged contents.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_INFO slot{};
    ASSERT_EQ(f_->C_GetSlotInfo(1, &slot), CKR_OK);
    // The slot still reports a token present; only calls that need the token's contents answer
    // CKR_DEVICE_ERROR.
    EXPECT_TRUE(slot.flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(1, &info), CKR_DEVICE_ERROR);
    CK_SESSION_HANDLE s;
    EXPECT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_DEVICE_ERROR);
    std::uint8_t retries[8] = {};
    EXPECT_EQ(x_->E_GetPinRetryInfo(1, retries), CKR_DEVICE_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedStoreTest, ::testing::Values(0, 1, 2, 3));

// The vendor initialisation erases all objects and sets every parameter from the record. The
// timeout of 5 * 60000 ms is read back as 300000. The SO and user try counts appear at retry
// indexes 1 and 3, and only the new PINs log in.
TEST_F(SoftTokenApiTest, VendorInitTokenErasesAndSetsEveryParameter) {
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(CreateData(s, "old"), CKR_OK);
    ASSERT_EQ(f_->C_CloseAllSessions(1), CKR_OK);
    char label[33];
    std::memset(label, ' ', 32);
    std::memcpy(label, "FRESH", 5);
    // The label is padded with blanks to 32 characters and then NUL-terminated at index 32.
    label[32] = '\0';
    TarnelInitTokenRecord r{};
    r.version = 1;
    r.label = label;
    r.so_pin = "87654321";
    r.user_pin = "4321";
    r.so_pin_attempts = 5;
    r.user_pin_attempts = 3;
    r.third_attempts = 6;
    r.timeout_ms = 5 * 60000;
    r.global_key = "global";
    r.global_key_length = 6;
    ASSERT_EQ(x_->E_InitToken(1, &r), CKR_OK);
    EXPECT_EQ(Field(TokenInfo(f_).label, 32), "FRESH");
    auto retries = Retries(x_);
    EXPECT_EQ(retries[1], 5);
    EXPECT_EQ(retries[3], 3);
    std::uint32_t timeout = 0;
    ASSERT_EQ(x_->E_GetTokenTimeout(1, &timeout), CKR_OK);
    EXPECT_EQ(timeout, 300000u);
    s = Open();
    EXPECT_TRUE(FindAll(s, {}).empty());
    EXPECT_EQ(Login(s, CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    ASSERT_EQ(Login(s, CKU_USER, "4321"), CKR_OK);
    ASSERT_EQ(f_->C_Logout(s), CKR_OK);
    ASSERT_EQ(Login(s, CKU_SO, "87654321"), CKR_OK);

    // Invalid calls are then refused: a 2-digit user PIN is below the minimum length of 4, a null
    // record is a bad argument, and slot 2 holds no token.
    r.user_pin = "12";
    EXPECT_EQ(x_->E_InitToken(1, &r), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(x_->E_InitToken(1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(x_->E_InitToken(2, &r), CKR_TOKEN_NOT_PRESENT);
}

// C_InitToken is refused while any session is open. A wrong SO PIN counts down the SO counter
// (index 1) to 9. Success renames the token, erases its objects and clears the user PIN, so a user
// login then reports it as not initialised.
TEST_F(SoftTokenApiTest, StandardInitTokenNeedsTheSoPinAndNoSessions) {
    std::string label(32, ' ');
    label.replace(0, 4, "NEXT");
    auto so = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kSoPin));
    auto lbl = reinterpret_cast<CK_UTF8CHAR_PTR>(label.data());
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(CreateData(s, "old"), CKR_OK);
    EXPECT_EQ(f_->C_InitToken(1, so, 8, lbl), CKR_SESSION_EXISTS);
    ASSERT_EQ(f_->C_CloseSession(s), CKR_OK);
    std::string wrong = "00000000";
    EXPECT_EQ(f_->C_InitToken(1, reinterpret_cast<CK_UTF8CHAR_PTR>(wrong.data()), 8, lbl),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(Retries(x_)[1], 9);
    ASSERT_EQ(f_->C_InitToken(1, so, 8, lbl), CKR_OK);
    CK_TOKEN_INFO info = TokenInfo(f_);
    EXPECT_EQ(Field(info.label, 32), "NEXT");
    EXPECT_FALSE(info.flags & CKF_USER_PIN_INITIALIZED);
    s = Open();
    EXPECT_TRUE(FindAll(s, {}).empty());
    EXPECT_EQ(Login(s, CKU_USER, kUserPin), CKR_USER_PIN_NOT_INITIALIZED);
}

TEST_F(SoftTokenApiTest, ExtensionSlotsReportCardVersionMechanismsAndReservedSlots) {
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    RunControl(store_->path(), {"remove", "1"});
    serial_ = CreateToken({"--card-version", "0x30001", "--vendor-mechanisms", "0x80000024",
                           "--rsa-bits", "1024-4096"});
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // The extended info buffer starts with the two bytes the test sets. The card version is copied
    // out with memcpy, which avoids an unaligned read, and is read in native byte order.
    std::uint8_t ex[TARNEL_TOKEN_INFO_EX_SIZE] = {1, 1};
    ASSERT_EQ(x_->E_GetTokenInfoEx(1, ex), CKR_OK);
    std::uint32_t version;
    std::memcpy(&version, ex + TARNEL_TOKEN_INFO_EX_CARD_VERSION_OFFSET, 4);
    EXPECT_EQ(version, 0x30001u);

    CK_ULONG n = 0;
    // The two-call pattern: first ask for the count, then fill a vector of that size.
    ASSERT_EQ(f_->C_GetMechanismList(1, nullptr, &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> mechs(n);
    ASSERT_EQ(f_->C_GetMechanismList(1, mechs.data(), &n), CKR_OK);
    auto has = [&](CK_MECHANISM_TYPE m) {
        return std::find(mechs.begin(), mechs.end(), m) != mechs.end();
    };
    EXPECT_TRUE(has(TARNEL_CKM_VENDOR_24));
    EXPECT_FALSE(has(TARNEL_CKM_VENDOR_2B));
    for (auto m : {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_X_509, CKM_SHA256_RSA_PKCS,
                   CKM_EC_KEY_PAIR_GEN, CKM_ECDSA})
        EXPECT_TRUE(has(m)) << m;
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(f_->C_GetMechanismInfo(1, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_OK);
    // The key size range comes from --rsa-bits 1024-4096 given at creation.
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 4096u);
    EXPECT_EQ(f_->C_GetMechanismInfo(1, TARNEL_CKM_VENDOR_2B, &info), CKR_MECHANISM_INVALID);

    EXPECT_EQ(x_->E_Reserved4(), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(x_->E_Reserved5(), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(x_->E_Reserved8(), CKR_FUNCTION_NOT_SUPPORTED);
}

// The timeout is 800 ms. The session query at 500 ms is activity and restarts the clock. At 1000
// ms only 500 ms have passed since then, so the token has not timed out. At 1900 ms, 1400 ms have
// passed, the login is dropped, and one idle-timeout event is queued. A second poll finds no
// event, and a new login clears the timed-out state.
TEST_F(SoftTokenApiTest, IdleTimeOutDropsTheLoginAndIsReported) {
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    RunControl(store_->path(), {"remove", "1"});
    serial_ = CreateToken({"--timeout-ms", "800"});
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    // state starts at 7 so that reading 0 proves the call wrote it.
    std::uint32_t state = 7, len = 4;
    ASSERT_EQ(x_->E_GetTokenState(1, TARNEL_TOKEN_STATE_TIMED_OUT, &state, &len), CKR_OK);
    EXPECT_EQ(state, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(State(f_, s), CKS_RW_USER_FUNCTIONS);  // activity restarts the clock
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Asking for the state is no activity, but 500 ms is still within the time-out.
    ASSERT_EQ(x_->E_GetTokenState(1, TARNEL_TOKEN_STATE_TIMED_OUT, &state, &len), CKR_OK);
    EXPECT_EQ(state, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    ASSERT_EQ(x_->E_GetTokenState(1, TARNEL_TOKEN_STATE_TIMED_OUT, &state, &len), CKR_OK);
    EXPECT_NE(state, 0u);
    EXPECT_EQ(State(f_, s), CKS_RW_PUBLIC_SESSION);
    CK_SLOT_ID slot = 0;
    CK_ULONG code = 0;
    std::uint32_t reserved;
    ASSERT_EQ(x_->E_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &code, &reserved, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(code, static_cast<CK_ULONG>(TARNEL_EVENT_IDLE_TIMEOUT));
    EXPECT_EQ(x_->E_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &code, &reserved, nullptr),
              CKR_NO_EVENT);
    ASSERT_EQ(Login(s, CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(x_->E_GetTokenState(1, TARNEL_TOKEN_STATE_TIMED_OUT, &state, &len), CKR_OK);
    EXPECT_EQ(state, 0u);
}

// The control tool sets 100 readers numbered from 0, so the slots are 0 to 99, slot 100 is invalid
// and the token's reader becomes slot 0. A request for 101 readers is refused.
TEST_F(SoftTokenApiTest, ReadersCanStartFromSlotZeroAndGrowToAHundred) {
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(RunControl(store_->path(), {"readers", "100", "--first-id", "0"}).exit_code, 0);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 100u);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(0, &info), CKR_OK);  // the token's reader is now slot 0
    EXPECT_EQ(f_->C_GetTokenInfo(100, &info), CKR_SLOT_ID_INVALID);
    EXPECT_NE(RunControl(store_->path(), {"readers", "101"}).exit_code, 0);
}

}  // namespace
}  // namespace tarnel::softtoken::testing

namespace tarnel::softtoken::testing {
namespace {

class DemoTokenTest : public SoftTokenTest {
protected:
    // No default token is made. The control tool fills a new store with the demo token in reader 2
    // before the base SetUp runs.
    void SetUp() override {
        create_default_token_ = false;
        store_ = std::make_unique<TempDir>();
        auto r = RunControl(store_->path(), {"demo", "--reader", "2"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        SoftTokenTest::SetUp();
    }
};

TEST_F(DemoTokenTest, HoldsKeyPairsInNamedContainersWithMatchingIds) {
    CK_TOKEN_INFO info{};
    ASSERT_EQ(f_->C_GetTokenInfo(2, &info), CKR_OK);
    // The first 15 bytes of the label are compared directly, without trimming the padding.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 15), "TARNEL MERIDIAN");
    CK_SESSION_HANDLE s = Open(2);
    ASSERT_EQ(Login(s, CKU_USER, "123456"), CKR_OK);
    CK_OBJECT_CLASS container = TARNEL_CKO_CONTAINER;
    auto containers = FindAll(s, {{CKA_CLASS, &container, sizeof container}});
    ASSERT_EQ(containers.size(), 2u);
    // For each container, its name finds the container itself plus a certificate, a public key and
    // a private key. The three key objects share one CKA_ID.
    for (auto c : containers) {
        std::string name = ReadText(s, c, TARNEL_CKA_CONTAINER_NAME);
        ASSERT_FALSE(name.empty());
        auto members = FindAll(s, {{TARNEL_CKA_CONTAINER_NAME, name.data(), name.size()}});
        std::set<CK_OBJECT_CLASS> classes;
        std::set<std::string> ids;
        for (auto m : members) {
            CK_OBJECT_CLASS cls;
            CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
            ASSERT_EQ(f_->C_GetAttributeValue(s, m, &a, 1), CKR_OK);
            classes.insert(cls);
            if (cls != TARNEL_CKO_CONTAINER) ids.insert(ReadText(s, m, CKA_ID));
        }
        EXPECT_EQ(classes, (std::set<CK_OBJECT_CLASS>{CKO_CERTIFICATE, CKO_PUBLIC_KEY,
                                                      CKO_PRIVATE_KEY, TARNEL_CKO_CONTAINER}))
            << name;
        EXPECT_EQ(ids.size(), 1u) << name;
    }
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE, data = CKO_DATA;
    EXPECT_EQ(FindAll(s, {{CKA_CLASS, &cert, sizeof cert}}).size(), 5u);
    EXPECT_EQ(FindAll(s, {{CKA_CLASS, &data, sizeof data}}).size(), 1u);
    ASSERT_EQ(f_->C_Logout(s), CKR_OK);
    EXPECT_EQ(Login(s, CKU_SO, "12345678"), CKR_OK);
}

}  // namespace
}  // namespace tarnel::softtoken::testing
