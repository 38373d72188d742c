// Process-wide platform probes. Some PIN dialog behaviours depend on the host operating system's
// version; on Linux the record stays zero (class 0, not 64-bit), which selects the default
// behaviour everywhere.
#pragma once

#include <cstdint>

namespace tarnel {

struct PlatformInfo {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint32_t platform_id = 0;
    char service_pack_2nd = 0;  // second character of the service-pack text
    bool extended = false;
    bool valid = false;
    std::uint32_t version_class = 0;
    bool is_64bit = false;

    // The record of this process, filled once.
    static const PlatformInfo& Current();
    // The version class rules, exposed for tests.
    static std::uint32_t Classify(std::uint32_t platform_id, std::uint32_t major,
                                  std::uint32_t minor, char service_pack_2nd);
};

bool IsWindows9x();
bool IsNt4OrOlder();
bool IsWindows98();
bool IsWindows8OrLater();
bool Is64BitWindows();

}  // namespace tarnel
