// Fuzzes the PEM/Base64 decoder with an exactly sized output buffer (poisoned past its end by
// the sanitizer), checking that the result never exceeds the capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cert/pem_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the capacity: the reader's own (length * 3 / 4 + 1) or a short one.
    const std::size_t text_size = size - 1;
    const std::size_t full = text_size / 4 * 3 + text_size % 4 * 3 / 4 + 1;
    const std::size_t capacity = data[0] & 1 ? full : full * data[0] / 256;
    std::vector<std::uint8_t> out(capacity);
    const long n = tarnel::DecodePemOrBase64(reinterpret_cast<const char*>(data + 1), text_size,
                                             out.data(), out.size());
    if (n > 0 && static_cast<std::size_t>(n) > capacity) std::abort();
    return 0;
}
