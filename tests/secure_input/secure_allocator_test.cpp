// Locked memory for secrets: releasing one secret must leave every other live secret locked. The
// kernel's view is the observable: /proc/self/smaps marks locked mappings with the "lo" flag.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "token/secure_buffer.h"

using namespace tarnel;

namespace {

// Whether the page holding addr belongs to a mapping the kernel keeps locked in memory.
bool IsLocked(const void* addr) {
    const auto a = reinterpret_cast<std::uintptr_t>(addr);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > 20) {
            inside = a >= from && a < to;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) {
            std::istringstream flags(line.substr(8));
            std::string flag;
            while (flags >> flag)
                if (flag == "lo") return true;
            return false;
        }
    }
    return false;
}

}  // namespace

TEST(SecureAllocator, ReleasingASecretKeepsTheOthersLocked) {
    // Secrets of the sizes PINs, keys and key blobs have, allocated back to back so that the
    // heap would place several of them on one page.
    const std::size_t sizes[] = {6, 16, 32, 64, 100, 300, 1000, 5000, 8};
    std::vector<std::optional<SecureBuffer>> secrets;
    for (int round = 0; round < 8; ++round)
        for (std::size_t size : sizes) secrets.emplace_back(std::in_place, size);
    // Under a low RLIMIT_MEMLOCK only the first secrets get locked; those are the ones to watch.
    std::vector<bool> locked;
    for (const auto& s : secrets)
        locked.push_back(IsLocked(s->data()) && IsLocked(s->data() + s->size() - 1));
    if (std::count(locked.begin(), locked.end(), true) < 4)
        GTEST_SKIP() << "this process may not lock memory (RLIMIT_MEMLOCK)";

    for (std::size_t i = 0; i < secrets.size(); i += 2) secrets[i].reset();
    for (std::size_t i = 1; i < secrets.size(); i += 2) {
        if (!locked[i]) continue;
        const SecureBuffer& s = *secrets[i];
        EXPECT_TRUE(IsLocked(s.data())) << "secret " << i << " of " << s.size() << " bytes";
        EXPECT_TRUE(IsLocked(s.data() + s.size() - 1)) << "end of secret " << i;
    }
}

TEST(SecureAllocator, GrowingASecretKeepsItAndItsNeighbourLocked) {
    // Each growth step releases the previous, smaller copy.
    SecureBuffer neighbour(std::string_view("neighbour"));
    SecureBuffer growing;
    growing.push_back('0');
    if (!IsLocked(neighbour.data())) GTEST_SKIP() << "this process may not lock memory";
    for (int i = 1; i < 3000; ++i) growing.push_back(static_cast<std::uint8_t>('0' + i % 10));
    EXPECT_TRUE(IsLocked(growing.data()));
    EXPECT_TRUE(IsLocked(neighbour.data()));
    EXPECT_EQ(neighbour.view(), "neighbour");
}
