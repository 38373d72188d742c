// RC4 key schedule and key stream generation.
#include "secure_input/rc4.h"

#include <openssl/crypto.h>

#include <array>
#include <utility>

namespace tarnel {

void Rc4Transform(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* in,
                  std::uint8_t* out, std::size_t size) {
    std::array<std::uint8_t, 256> state;
    for (std::size_t i = 0; i < state.size(); ++i) state[i] = static_cast<std::uint8_t>(i);
    if (keySize > 0) {
        std::uint8_t j = 0;
        for (std::size_t i = 0; i < state.size(); ++i) {
            j = static_cast<std::uint8_t>(j + state[i] + key[i % keySize]);
            std::swap(state[i], state[j]);
        }
    }
    std::uint8_t i = 0;
    std::uint8_t j = 0;
    for (std::size_t n = 0; n < size; ++n) {
        i = static_cast<std::uint8_t>(i + 1);
        j = static_cast<std::uint8_t>(j + state[i]);
        std::swap(state[i], state[j]);
        out[n] = in[n] ^ state[static_cast<std::uint8_t>(state[i] + state[j])];
    }
    // The state is derived from the key; leave nothing of it on the stack.
    OPENSSL_cleanse(state.data(), state.size());
}

}  // namespace tarnel
