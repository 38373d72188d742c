// Test support for the software token: a fresh temporary store per test, the library loaded
// with dlopen as any application loads it, and the control command run in a child process.
#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "token/vendor_extensions.h"

namespace tarnel::softtoken::testing {

// A temporary folder, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The library, loaded once per test process.
CK_FUNCTION_LIST* Functions();
AuxFunctionList* Extensions();
std::string LibraryPath();

struct CommandResult {
    int exit_code = -1;   // -1: ended by a signal (also when killed after 60 s)
    std::string output;   // standard output and error together
    long max_rss_kb = 0;  // the largest memory the command held
};
// Runs tarnel-softtoken with the arguments against the store folder; env holds extra
// "NAME=value" variables (PINs go there, never on a command line).
CommandResult RunControl(const std::string& store, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {});
// Runs the test helper program (softtoken_helper) against the store folder.
CommandResult RunHelper(const std::string& store, const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {});

constexpr char kUserPin[] = "123456";
constexpr char kSoPin[] = "12345678";
// TARNEL_NEW_SO_PIN and TARNEL_NEW_PIN for a new token with kSoPin and kUserPin.
std::vector<std::string> PinEnvironment();

// A fixture with a fresh store holding one token ("TEST TOKEN", user PIN 123456, SO PIN
// 12345678) in reader 1, and the library initialized on it.
class SoftTokenTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates a token with extra control-command options, in the given reader.
    std::string CreateToken(const std::vector<std::string>& extra = {}, int reader = 1,
                            const std::string& label = "TEST TOKEN");
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot = 1, bool rw = true);
    CK_RV Login(CK_SESSION_HANDLE s, CK_USER_TYPE user, const std::string& pin);
    // Re-initializes the library (C_Finalize, then C_Initialize).
    void Restart();
    // Objects found by a template, in order.
    std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> templ);
    // Creates a data object with this label (and any extra attributes).
    CK_RV CreateData(CK_SESSION_HANDLE s, const std::string& label, bool priv = false,
                     std::size_t value_size = 16, CK_OBJECT_HANDLE* out = nullptr);
    std::string ReadText(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t);
    std::string TokenFile(const std::string& serial) const;

    bool create_default_token_ = true;
    std::unique_ptr<TempDir> store_;
    std::string serial_;
    CK_FUNCTION_LIST* f_ = nullptr;
    AuxFunctionList* x_ = nullptr;
};

}  // namespace tarnel::softtoken::testing
