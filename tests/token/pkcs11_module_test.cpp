// Loading and binding a PKCS#11 module: failures with their reasons, modules with and without the
// vendor table, loading by bare name through the run path, and the slot-0 mapping.
#include "token/pkcs11_module.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "tests/token/token_test_support.h"
#include "token/product_profile.h"
#include "token/vendor_calls.h"

namespace tarnel {
namespace {

using test::FakeModule;

// A profile that names another library file.
ProductProfile ProfileNaming(const char* library) {
    // Copies the built-in profile's bytes and zeroes the whole library-name field, which is two
    // bytes per character, low byte first. Each character then goes into the low byte of its pair
    // and the high bytes stay zero, so "ab" becomes 'a',0,'b',0 followed by zeros. The name must
    // have at most field.chars characters to stay inside the field.
    std::array<std::uint8_t, ProductProfile::kSize> bytes;
    std::memcpy(bytes.data(), ProductProfile::Instance().data(), bytes.size());
    const auto field = ProductProfile::kPkcs11Library;
    std::memset(bytes.data() + field.offset, 0, field.chars * 2);
    for (std::size_t i = 0; library[i]; ++i) bytes[field.offset + 2 * i] = library[i];
    return ProductProfile(bytes);
}

TEST(Pkcs11ModuleLoad, FailuresKeepTheStepAndTheLoaderReason) {
    // Paths that are no regular file: dlopen would block on a FIFO until someone writes to it.
    // The FIFO is held open for writing and gets a header's worth of junk before each case, so
    // that a loader that opens it anyway fails instead of hanging the test.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string fifo = dir.filePath("module.fifo").toStdString();
    const std::string fifo_link = dir.filePath("libfifo.so").toStdString();
    const std::string folder = dir.filePath("libfolder.so").toStdString();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // O_RDWR lets the open succeed with no reader on the other end, and O_NONBLOCK keeps it from
    // waiting. The descriptor stays open until the end of the test, so the FIFO always has a
    // writer.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // The link case checks that the regular-file test looks at the link's target and not at the
    // link itself.
    ASSERT_EQ(::symlink(fifo.c_str(), fifo_link.c_str()), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    struct Case {
        const char* name;
        // The bare-name overload takes the library name from the profile, so these cases go
        // through ProfileNaming.
        const char* profile_library;  // loaded by bare name when set
        const char* path;             // else this path
        std::function<void(const FakeModule&)> setup;
        // This is the exact expected failure_step(), while reason_part only has to appear
        // somewhere in failure_reason().
        const char* step;
        const char* reason_part;
    };
    const Case cases[] = {
        {"missing library", "libTarnelNoSuchModule.so", nullptr, nullptr, "dlopen",
         "libTarnelNoSuchModule.so"},
        {"missing path", nullptr, "/nonexistent/libnothing.so", nullptr, "dlopen",
         "/nonexistent/libnothing.so"},
        {"FIFO", nullptr, fifo.c_str(), nullptr, "dlopen", "not a regular file"},
        {"symbolic link to a FIFO", nullptr, fifo_link.c_str(), nullptr, "dlopen",
         "not a regular file"},
        {"folder", nullptr, folder.c_str(), nullptr, "dlopen", "not a regular file"},
        {"no C_GetFunctionList", nullptr, FAKE_MODULE_NOLIST, nullptr, "C_GetFunctionList",
         "C_GetFunctionList"},
        {"E_GetAuxFunctionList fails", nullptr, FAKE_MODULE,
         [](const FakeModule& f) {
             // The setup runs on a FakeModule opened on the same path before the load, so the
             // vendor call answers CKR_DEVICE_ERROR when the loader makes it.
             f.Fn<FakeSetAuxResultFn>("fake_set_aux_result")(CKR_DEVICE_ERROR);
         },
         "E_GetAuxFunctionList", "CKR_DEVICE_ERROR (0x30)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the two FIFO cases get junk. The write is non-blocking, so a full pipe makes the
        // assertion fail instead of stalling the test.
        if (c.path && (c.path == fifo || c.path == fifo_link)) {
            const std::string junk(1024, 'x');  // more than the loader reads for a header
            ASSERT_EQ(::write(writer, junk.data(), junk.size()), 1024);
        }
        // A fake is opened only for cases that have a setup, so the C_Initialize count below is
        // checked only for those cases.
        std::optional<FakeModule> fake;
        if (c.setup) {
            fake.emplace(c.path);
            c.setup(*fake);
        }
        Pkcs11Module module;
        const bool ok = c.profile_library
                            ? LoadPkcs11Module(module, ProfileNaming(c.profile_library))
                            : LoadPkcs11Module(module, ProductProfile::Instance(), c.path);
        // Every failure, whatever its step, leaves the module unloaded with both table pointers
        // null.
        EXPECT_FALSE(ok);
        EXPECT_FALSE(module.loaded());
        EXPECT_EQ(module.functions, nullptr);
        EXPECT_EQ(module.extensions, nullptr);
        EXPECT_EQ(module.failure_step(), c.step);
        EXPECT_NE(module.failure_reason().find(c.reason_part), std::string::npos)
            << module.failure_reason();
        EXPECT_TRUE(module.FailureText().startsWith(QString(c.step) + ": "));
        if (fake) {
            // The vendor-table failure comes before initialization, so C_Initialize is never
            // reached.
            EXPECT_EQ(fake->Calls("C_Initialize"), 0u);
        }
    }
    ::close(writer);
}

TEST(Pkcs11ModuleLoad, SymbolicLinkToARegularFileLoads) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string link = dir.filePath("libalias.so").toStdString();
    ASSERT_EQ(::symlink(FAKE_MODULE, link.c_str()), 0);
    FakeModule fake(FAKE_MODULE);
    Pkcs11Module module;
    // A link to a regular file passes the file check and loads normally, including one
    // C_Initialize.
    EXPECT_TRUE(LoadPkcs11Module(module, ProductProfile::Instance(), QString::fromStdString(link)))
        << module.FailureText().toStdString();
    EXPECT_EQ(fake.Calls("C_Initialize"), 1u);
}

TEST(Pkcs11ModuleLoad, BareNameIsFoundThroughTheRunPathAndReleasedInOrder) {
    FakeModule fake(FAKE_MODULE);
    Pkcs11Module module;
    ASSERT_TRUE(LoadPkcs11Module(module, ProfileNaming(FAKE_MODULE_NAME)))
        << module.FailureText().toStdString();
    EXPECT_TRUE(module.loaded());
    EXPECT_TRUE(module.failure_step().empty());
    ASSERT_NE(module.functions, nullptr);
    ASSERT_NE(module.extensions, nullptr);
    EXPECT_FALSE(module.slot_ids_shifted());
    EXPECT_EQ(module.initialize_result(), CKR_OK);
    EXPECT_EQ(fake.Calls("C_Initialize"), 1u);
    // When the module is found by bare name, C_Initialize gets a null argument. Compare the
    // CKF_OS_LOCKING_OK flags that a module named by path receives further down.
    EXPECT_EQ(fake.Fn<FakeInitializeFlagsFn>("fake_initialize_flags")(), -1);  // null argument

    // The monitor binds its own copy of the tables from the same handle.
    CK_FUNCTION_LIST* functions = nullptr;
    AuxFunctionList* extensions = nullptr;
    // BindTables resolves both tables again from the loaded handle and returns the same pointers
    // the loader stored.
    EXPECT_EQ(module.BindTables(&functions, &extensions), CKR_OK);
    EXPECT_EQ(functions, module.functions);
    EXPECT_EQ(extensions, module.extensions);

    // Finalize is idempotent: the second call does not reach C_Finalize again.
    module.Finalize();
    module.Finalize();
    EXPECT_EQ(fake.Calls("C_Finalize"), 1u);
    // Unload after Finalize does not finalize again, and a second Unload does nothing.
    module.Unload();
    module.Unload();
    EXPECT_FALSE(module.loaded());
    EXPECT_EQ(module.functions, nullptr);
    EXPECT_EQ(fake.Calls("C_Finalize"), 1u);
}

TEST(Pkcs11ModuleLoad, ModuleWithoutVendorTableLoadsWithNullTable) {
    FakeModule fake(FAKE_MODULE_NOAUX);
    Pkcs11Module module;
    ASSERT_TRUE(LoadPkcs11Module(module, ProductProfile::Instance(), FAKE_MODULE_NOAUX));
    EXPECT_NE(module.functions, nullptr);
    EXPECT_EQ(module.extensions, nullptr);
    // A module named by path is asked to lock for itself: the monitor thread calls it too.
    EXPECT_EQ(fake.Fn<FakeInitializeFlagsFn>("fake_initialize_flags")(),
              static_cast<long>(CKF_OS_LOCKING_OK));
    // The pointer is pre-set to a non-null value so that the check below proves BindExtensions
    // writes null, not just leaves the value alone.
    AuxFunctionList* extensions = reinterpret_cast<AuxFunctionList*>(&module);
    EXPECT_EQ(module.BindExtensions(&extensions), CKR_OK);
    EXPECT_EQ(extensions, nullptr);
    // Unloading an initialized module finalizes it first.
    module.Unload();
    EXPECT_EQ(fake.Calls("C_Finalize"), 1u);
}

// The fake reports slots 0 and 1. Because manager slot 0 means "no slot", the loader shifts every
// id by one and installs a forwarding table, so module slot 0 is seen as 1 and module slot 1 as 2.
class SlotZeroMapping : public ::testing::Test {
protected:
    void SetUp() override {
        fake_.SetSlots({{0, true}, {1, false}});
        // These are the time-out and card version of module slot 0, which GetTokenTimeout reads
        // back below through manager slot 1.
        fake_.Fn<FakeSetSlotValuesFn>("fake_set_slot_values")(0, 45000, 0x30001);
        ASSERT_TRUE(LoadPkcs11Module(module_, ProductProfile::Instance(), FAKE_MODULE));
        ASSERT_TRUE(module_.slot_ids_shifted());
        f_ = module_.functions;
    }
    // fake_ is declared before module_, so it is constructed first and destroyed last, after
    // module_ has released the library.
    FakeModule fake_{FAKE_MODULE};
    Pkcs11Module module_;
    CK_FUNCTION_LIST* f_ = nullptr;
};

TEST_F(SlotZeroMapping, SlotIdsShiftByOneInBothDirections) {
    CK_SLOT_ID slot_ids[4] = {};
    CK_ULONG n = 4;
    // The module's ids 0 and 1 come out as 1 and 2.
    ASSERT_EQ(f_->C_GetSlotList(CK_FALSE, slot_ids, &n), CKR_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(slot_ids[0], 1u);
    EXPECT_EQ(slot_ids[1], 2u);

    CK_SLOT_INFO info{};
    ASSERT_EQ(f_->C_GetSlotInfo(1, &info), CKR_OK);
    // The id is shifted on the way in too: manager slot 1 reaches the module as 0.
    EXPECT_EQ(fake_.LastSlot(), 0u);
    EXPECT_TRUE(info.flags & CKF_TOKEN_PRESENT);
    // Manager slot 0 is "no slot" and never reaches the module.
    EXPECT_EQ(f_->C_GetSlotInfo(0, &info), CKR_SLOT_ID_INVALID);

    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    CK_SESSION_INFO session_info{};
    ASSERT_EQ(f_->C_GetSessionInfo(session, &session_info), CKR_OK);
    // Ids in results are shifted back as well: the module reports slot 0 and the caller sees 1.
    EXPECT_EQ(session_info.slotID, 1u);
    EXPECT_EQ(f_->C_CloseSession(session), CKR_OK);

    CK_ULONG mechanisms = 0;
    EXPECT_EQ(f_->C_GetMechanismList(2, nullptr, &mechanisms), CKR_OK);
    EXPECT_EQ(fake_.LastSlot(), 1u);

    std::uint32_t timeout = 0;
    // Calls into the vendor table are shifted like the standard ones: manager 1 reaches the module
    // as 0.
    ASSERT_EQ(GetTokenTimeout(module_, 1, &timeout), CKR_OK);
    EXPECT_EQ(timeout, 45000u);
    EXPECT_EQ(fake_.LastSlot(), 0u);
    std::uint8_t record[TARNEL_TOKEN_INFO_EX_SIZE] = {1, 1};
    ASSERT_EQ(GetTokenInfoEx(module_, 1, record), CKR_OK);
    // SetTokenLabel is given the extensions table directly and is still shifted (2 becomes 1),
    // because module_.extensions is itself the forwarding table.
    EXPECT_EQ(SetTokenLabel(module_.extensions, 2, "X"), CKR_OK);
    EXPECT_EQ(fake_.LastSlot(), 1u);

    // An event for module slot 0 must come out as slot 1.
    fake_.PushEvent(0, TARNEL_EVENT_TOKEN_INSERTED);
    CK_SLOT_ID slot = 0;
    CK_ULONG event = 0;
    std::uint32_t reserved = 0;
    ASSERT_EQ(module_.extensions->E_WaitForSlotEvent(0, &slot, &event, &reserved, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);

    // The monitor's own copy is the forwarding table too, and so is C_GetFunctionList's answer.
    CK_FUNCTION_LIST* functions = nullptr;
    AuxFunctionList* extensions = nullptr;
    ASSERT_EQ(module_.BindTables(&functions, &extensions), CKR_OK);
    EXPECT_EQ(functions, module_.functions);
    EXPECT_EQ(extensions, module_.extensions);
    CK_FUNCTION_LIST* again = nullptr;
    // C_GetFunctionList through the forwarding table returns the forwarding table, not the
    // module's own table.
    ASSERT_EQ(f_->C_GetFunctionList(&again), CKR_OK);
    EXPECT_EQ(again, f_);
}

TEST_F(SlotZeroMapping, ASecondModuleNumberingFromZeroIsRefusedWhileTheFirstIsBound) {
    FakeModule second(FAKE_MODULE_SECOND);
    // The second module also numbers from 0, so it needs the same mapping the first one already
    // holds.
    second.SetSlots({{0, true}});
    Pkcs11Module other;
    EXPECT_FALSE(LoadPkcs11Module(other, ProductProfile::Instance(), FAKE_MODULE_SECOND));
    EXPECT_EQ(other.failure_step(), "slot mapping");
    // The refused module is finalized once, which undoes its initialization before the load
    // reports failure.
    EXPECT_EQ(second.Calls("C_Finalize"), 1u);

    // Once the first is released, the second binds.
    module_.Unload();
    EXPECT_TRUE(LoadPkcs11Module(other, ProductProfile::Instance(), FAKE_MODULE_SECOND));
    EXPECT_TRUE(other.slot_ids_shifted());
}

// With no slot 0, no shift is needed, so the tables are the module's own and ids pass through
// unchanged: 2 stays 2.
TEST(SlotIdsWithoutZero, TablesAreTheModulesOwn) {
    FakeModule fake(FAKE_MODULE);
    Pkcs11Module module;
    ASSERT_TRUE(LoadPkcs11Module(module, ProductProfile::Instance(), FAKE_MODULE));
    EXPECT_FALSE(module.slot_ids_shifted());
    CK_SLOT_INFO info{};
    EXPECT_EQ(module.functions->C_GetSlotInfo(2, &info), CKR_OK);
    EXPECT_EQ(fake.LastSlot(), 2u);
}

}  // namespace
}  // namespace tarnel
