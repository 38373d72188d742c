// Command-line parsing and the single-instance names.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include "app/instance_names.h"

namespace tarnel {
namespace {

// One row of the close-switch table: the argument list handed to ParseCommandLine and the
// close_request value it must yield.
struct CloseSwitchCase {
    QStringList args;
    bool close_request;
};

// Parameterised over CloseSwitchCase rows, so each argument list runs and reports as a test of its
// own.
class CloseSwitchTest : public ::testing::TestWithParam<CloseSwitchCase> {};

TEST_P(CloseSwitchTest, OnlyTheExactSwitchAsksToClose) {
    const auto& c = GetParam();
    EXPECT_EQ(ParseCommandLine(c.args).close_request, c.close_request);
}

// The rows show that only an argument equal to "-t" sets close_request, at any place after the
// first entry; another case, extra characters or a leading space leave it false.
INSTANTIATE_TEST_SUITE_P(Cases, CloseSwitchTest,
                         ::testing::Values(CloseSwitchCase{{"manager"}, false},
                                           CloseSwitchCase{{"manager", "-t"}, true},
                                           CloseSwitchCase{{"manager", "x", "-t"}, true},
                                           CloseSwitchCase{{"manager", "-T"}, false},
                                           CloseSwitchCase{{"manager", "-tx"}, false},
                                           CloseSwitchCase{{"manager", " -t"}, false},
                                           // The program path itself is never taken as a switch.
                                           CloseSwitchCase{{"-t"}, false}));

// Both "--option value" and "--option=value" are accepted, the flag options take no value, and a
// line that parses leaves error empty.
TEST(CommandLineTest, OptionsWithValues) {
    const CommandLine c = ParseCommandLine(
        {"m", "--module", "/lib/x.so", "--screenshot=/tmp/a.png", "--list", "--help"});
    EXPECT_EQ(c.module_path, "/lib/x.so");
    EXPECT_EQ(c.screenshot_file, "/tmp/a.png");
    EXPECT_TRUE(c.list);
    EXPECT_TRUE(c.help);
    EXPECT_TRUE(c.error.isEmpty());
    // A module path that looks like the switch is still the module path.
    EXPECT_FALSE(ParseCommandLine({"m", "--module", "-t"}).close_request);
}

// An option that needs a value but ends the list sets a non-empty error rather than an empty path.
TEST(CommandLineTest, MissingValueIsAnError) {
    EXPECT_FALSE(ParseCommandLine({"m", "--module"}).error.isEmpty());
    EXPECT_FALSE(ParseCommandLine({"m", "--screenshot"}).error.isEmpty());
    EXPECT_TRUE(CommandLineUsage().contains("--list"));
}

// The runtime folder is set and the suffix cleared first so the expected names are fixed: two
// names are built from the GUID with fixed tails, and the lock file and server name are placed
// under XDG_RUNTIME_DIR.
TEST(InstanceNamesTest, NamesComeFromTheGuidAndLiveInTheRuntimeFolder) {
    qputenv("XDG_RUNTIME_DIR", "/run/user/4242");
    qunsetenv("TARNEL_INSTANCE_SUFFIX");
    const QString guid = "23870D4D-C3D5-45b6-9215-23F2FEA19331";
    InstanceNames n = MakeInstanceNames(guid);
    EXPECT_EQ(n.mutex_name, "23870D4D-C3D5-45b6-9215-23F2FEA19331-token-Manager");
    EXPECT_EQ(n.message_name, "23870D4D-C3D5-45b6-9215-23F2FEA19331_Manager_ins");
    EXPECT_EQ(n.lock_file, "/run/user/4242/" + n.mutex_name + ".lock");
    EXPECT_EQ(n.server_name, "/run/user/4242/" + n.message_name);

    // With TARNEL_INSTANCE_SUFFIX set, its value ends both names; it is unset again so later tests
    // get the plain names.
    qputenv("TARNEL_INSTANCE_SUFFIX", "-test7");
    n = MakeInstanceNames(guid);
    EXPECT_TRUE(n.mutex_name.endsWith("-token-Manager-test7"));
    EXPECT_TRUE(n.server_name.endsWith("_Manager_ins-test7"));
    qunsetenv("TARNEL_INSTANCE_SUFFIX");
}

}  // namespace
}  // namespace tarnel
