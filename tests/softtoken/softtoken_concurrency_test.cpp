// The library driven from several threads at once, as applications do: one thread blocked in
// E_WaitForSlotEvent and another in C_WaitForSlotEvent, one hammering token information and
// object searches, and one moving the token in and out of its reader and renaming it through the
// store. Every call must answer with a code that fits the token's state at that moment, both
// waits must see the changes, and C_Finalize must release both waits promptly. Built with
// -fsanitize=thread, this is also the workload that shows unguarded state in the library.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "softtoken/token_store.h"
#include "tests/softtoken/softtoken_test_support.h"

namespace tarnel::softtoken::testing {
namespace {

using Ms = std::chrono::milliseconds;

// Codes a call may answer while the token comes and goes; anything else is a fault.
struct Unexpected {
    std::mutex mu;
    std::vector<std::string> calls;

    void Check(const char* call, CK_RV rv, std::initializer_list<CK_RV> allowed) {
        if (std::find(allowed.begin(), allowed.end(), rv) != allowed.end()) return;
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back(std::string(call) + " -> " + std::to_string(rv));
    }
};

// The reader table changed by a writer of the store, as another process would change it.
void SetReader(TokenStore& store, const std::string& serial) {
    auto lock = store.Lock();
    ReaderTable readers = store.LoadReaders();
    readers.inserted[0] = serial;
    store.SaveReaders(readers);
}

void Rename(TokenStore& store, const std::string& serial, const std::string& label) {
    auto lock = store.Lock();
    auto token = store.LoadToken(serial);
    ASSERT_TRUE(token.has_value());
    token->label = label;
    store.SaveToken(*token);
}

using SoftTokenConcurrencyTest = SoftTokenTest;

TEST_F(SoftTokenConcurrencyTest, CallsWaitsAndStoreChangesOnSeveralThreads) {
    {
        CK_SESSION_HANDLE s = Open();
        ASSERT_EQ(CreateData(s, "shared"), CKR_OK);
        ASSERT_EQ(f_->C_CloseSession(s), CKR_OK);
    }
    Unexpected unexpected;
    std::atomic<bool> stop{false};

    auto aux_wait = std::async(std::launch::async, [&] {
        std::set<CK_ULONG> codes;
        for (;;) {
            CK_SLOT_ID slot = 0;
            CK_ULONG code = 0;
            std::uint32_t reserved = 0;
            CK_RV rv = x_->E_WaitForSlotEvent(0, &slot, &code, &reserved, nullptr);
            if (rv != CKR_OK) return std::make_pair(rv, codes);
            if (slot == 1) codes.insert(code);
        }
    });
    auto standard_wait = std::async(std::launch::async, [&] {
        int slot_one = 0;
        for (;;) {
            CK_SLOT_ID slot = 0;
            CK_RV rv = f_->C_WaitForSlotEvent(0, &slot, nullptr);
            if (rv != CKR_OK) return std::make_pair(rv, slot_one);
            if (slot == 1) ++slot_one;
        }
    });
    auto reader = std::async(std::launch::async, [&] {
        int searches_with_object = 0;
        while (!stop) {
            CK_TOKEN_INFO info{};
            unexpected.Check("C_GetTokenInfo", f_->C_GetTokenInfo(1, &info),
                             {CKR_OK, CKR_TOKEN_NOT_PRESENT});
            CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
            CK_RV rv = f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
            unexpected.Check("C_OpenSession", rv, {CKR_OK, CKR_TOKEN_NOT_PRESENT});
            if (rv != CKR_OK) continue;
            // A removal between two calls ends the session: every later call may say so.
            rv = f_->C_FindObjectsInit(s, nullptr, 0);
            unexpected.Check("C_FindObjectsInit", rv, {CKR_OK, CKR_SESSION_HANDLE_INVALID});
            CK_OBJECT_HANDLE found[4];
            CK_ULONG n = 0;
            while (rv == CKR_OK) {
                rv = f_->C_FindObjects(s, found, 4, &n);
                unexpected.Check("C_FindObjects", rv, {CKR_OK, CKR_SESSION_HANDLE_INVALID});
                if (rv != CKR_OK || n == 0) break;
                ++searches_with_object;
                for (CK_ULONG i = 0; i < n; ++i) {
                    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
                    unexpected.Check(
                        "C_GetAttributeValue", f_->C_GetAttributeValue(s, found[i], &label, 1),
                        {CKR_OK, CKR_SESSION_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID});
                }
            }
            unexpected.Check("C_FindObjectsFinal", f_->C_FindObjectsFinal(s),
                             {CKR_OK, CKR_SESSION_HANDLE_INVALID});
            unexpected.Check("C_CloseSession", f_->C_CloseSession(s),
                             {CKR_OK, CKR_SESSION_HANDLE_INVALID});
        }
        return searches_with_object;
    });
    // Declared after the threads so that it runs first on every way out: without it, a failed
    // assertion would leave the threads running and the futures' destructors waiting for them.
    struct Release {
        std::atomic<bool>& stop;
        CK_FUNCTION_LIST* f;
        ~Release() {
            stop = true;
            f->C_Finalize(nullptr);
        }
    } release{stop, f_};

    TokenStore store(store_->path());
    for (int round = 0; round < 8 && !HasFatalFailure(); ++round) {
        Rename(store, serial_, "ROUND " + std::to_string(round));
        std::this_thread::sleep_for(Ms(12));
        SetReader(store, "");
        std::this_thread::sleep_for(Ms(12));
        SetReader(store, serial_);
        std::this_thread::sleep_for(Ms(12));
    }
    stop = true;
    const int searches_with_object = reader.get();

    const auto finalized = std::chrono::steady_clock::now();
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(aux_wait.wait_for(Ms(1000)), std::future_status::ready);
    ASSERT_EQ(standard_wait.wait_for(Ms(1000)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - finalized, Ms(1000));

    EXPECT_TRUE(unexpected.calls.empty()) << ::testing::PrintToString(unexpected.calls);
    EXPECT_GT(searches_with_object, 0);
    auto [aux_rv, codes] = aux_wait.get();
    EXPECT_EQ(aux_rv, CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_TRUE(codes.count(TARNEL_EVENT_TOKEN_REMOVED));
    EXPECT_TRUE(codes.count(TARNEL_EVENT_TOKEN_INSERTED));
    EXPECT_TRUE(codes.count(TARNEL_EVENT_LABEL_CHANGED));
    auto [standard_rv, slot_one] = standard_wait.get();
    EXPECT_EQ(standard_rv, CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_GT(slot_one, 0);
}

}  // namespace
}  // namespace tarnel::softtoken::testing
