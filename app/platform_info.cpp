// Platform probes. The version classes describe Windows releases; this build runs on Linux, where
// no version query applies and the record stays zero.
#include "app/platform_info.h"

namespace tarnel {

const PlatformInfo& PlatformInfo::Current() {
    static const PlatformInfo info{};
    return info;
}

std::uint32_t PlatformInfo::Classify(std::uint32_t id, std::uint32_t major, std::uint32_t minor,
                                     char sp) {
    if (id == 0) return 1;
    if (id == 2) {
        if (major <= 4) return 2;
        if (major == 5) return minor == 0 ? 8 : minor == 1 ? 9 : 10;
        if (major == 6 && minor <= 3) return 11 + minor;
        if (major == 10) return 15;
        return 0;
    }
    if (id == 1 && major == 4) {
        if (minor == 0) return (sp == 'B' || sp == 'C') ? 4 : 3;
        if (minor == 10) return sp == 'A' ? 6 : 5;
        if (minor == 90) return 7;
    }
    return 0;
}

bool IsWindows9x() {
    const auto c = PlatformInfo::Current().version_class;
    return c >= 3 && c <= 7;
}
bool IsNt4OrOlder() {
    return PlatformInfo::Current().version_class == 2;
}
bool IsWindows98() {
    return PlatformInfo::Current().version_class == 5;
}
bool IsWindows8OrLater() {
    return PlatformInfo::Current().version_class > 12;
}
bool Is64BitWindows() {
    return PlatformInfo::Current().is_64bit;
}

}  // namespace tarnel
