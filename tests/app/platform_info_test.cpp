// Platform probes: version classes, and the zero record on this platform.
#include "app/platform_info.h"

#include <gtest/gtest.h>

using tarnel::PlatformInfo;

// On this platform Current() gives an invalid record with class 0, and every Windows check reports
// false.
TEST(PlatformInfo, LinuxRecordIsZero) {
    const auto& info = PlatformInfo::Current();
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(info.version_class, 0u);
    EXPECT_FALSE(tarnel::Is64BitWindows());
    EXPECT_FALSE(tarnel::IsWindows9x());
    EXPECT_FALSE(tarnel::IsNt4OrOlder());
    EXPECT_FALSE(tarnel::IsWindows98());
    EXPECT_FALSE(tarnel::IsWindows8OrLater());
}

TEST(PlatformInfo, VersionClasses) {
    struct Case {
        std::uint32_t id, major, minor;
        char sp;
        std::uint32_t cls;
    };
    // Each row holds a platform ID, a major and minor version, a service-pack letter (0 for none)
    // and the expected class. Letters B and C both give 4, and the last two rows give 0.
    const Case cases[] = {
        {0, 3, 1, 0, 1},   {2, 4, 0, 0, 2},  {1, 4, 0, 0, 3},    {1, 4, 0, 'B', 4},
        {1, 4, 0, 'C', 4}, {1, 4, 10, 0, 5}, {1, 4, 10, 'A', 6}, {1, 4, 90, 0, 7},
        {2, 5, 0, 0, 8},   {2, 5, 1, 0, 9},  {2, 5, 2, 0, 10},   {2, 6, 0, 0, 11},
        {2, 6, 1, 0, 12},  {2, 6, 2, 0, 13}, {2, 6, 3, 0, 14},   {2, 10, 0, 0, 15},
        {3, 10, 0, 0, 0},  {2, 6, 4, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlatformInfo::Classify(c.id, c.major, c.minor, c.sp), c.cls)
            << c.id << " " << c.major << "." << c.minor;
    }
}
