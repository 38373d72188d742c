// SealedText: sealing and unsealing the real characters of a secure edit.
#include "secure_input/sealed_text.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include "secure_input/rc4.h"

namespace tarnel {

SealedText::SealedText() {
    // The key only has to stay constant for this instance; a random one keeps instances apart.
    // Should the generator fail, the zero key still hides the characters from a casual scan.
    (void)::mlock(key_.data(), key_.size());
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) key_.fill(0);
}

SealedText::~SealedText() {
    OPENSSL_cleanse(key_.data(), key_.size());
    (void)::munlock(key_.data(), key_.size());
}

void SealedText::Seal() {
    if (plain_.empty()) {
        sealed_.Wipe();
        return;
    }
    SecureBuffer next(plain_.byteSize());
    Rc4Transform(key_.data(), key_.size(), plain_.bytes(), next.data(), next.size());
    sealed_ = std::move(next);
    plain_.Wipe();
}

void SealedText::Unseal() {
    if (sealed_.empty()) return;
    SecureBuffer clear(sealed_.size());
    Rc4Transform(key_.data(), key_.size(), sealed_.data(), clear.data(), clear.size());
    plain_.Assign(reinterpret_cast<const char16_t*>(clear.data()), clear.size() / sizeof(char16_t));
}

void SealedText::Clear() {
    plain_.Wipe();
    sealed_.Wipe();
}

}  // namespace tarnel
