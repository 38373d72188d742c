// ContainerProbe: examines one key container before a single certificate is imported into it,
// to find whether the certificate can be placed beside a matching key pair or would replace a
// certificate of the same key.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnel {

class ContainerProbe {
public:
    static constexpr std::size_t kMaxObjects = 3;

    // Keeps the certificate (DER; Base64 or PEM text is decoded) and its RSA modulus, and the
    // container name (8-bit, with its zero byte; null for none). CKR_ARGUMENTS_BAD for missing
    // input, CKR_DATA_INVALID when the certificate or its modulus cannot be read.
    CK_RV Init(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_FUNCTION_LIST* functions,
               const std::uint8_t* file, std::size_t length, const char* name,
               std::size_t name_length);
    // Searches the container. CKR_CRYPTOKI_NOT_INITIALIZED before a successful Init; any
    // PKCS#11 error ends the examination with that error.
    CK_RV Examine();

    // True when the certificate can go into the container without replacing anything; then
    // *public_key is the matching public key, or 0 when there is none.
    bool CanPlace(CK_OBJECT_HANDLE* public_key) const;
    // True when a certificate, a public key and a private key of the container all carry the
    // certificate's key; *certificate is that certificate.
    bool FindFullMatch(CK_OBJECT_HANDLE* certificate) const;

    bool container_absent() const { return absent_; }
    bool too_many() const { return too_many_; }

private:
    struct Group {
        std::vector<CK_OBJECT_HANDLE> handles;
        int match = -1;  // index of the first object with the certificate's modulus
    };
    CK_RV ExamineClass(CK_OBJECT_CLASS cls, Group* group);

    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = 0;
    CK_FUNCTION_LIST* functions_ = nullptr;
    std::vector<std::uint8_t> certificate_;
    std::vector<std::uint8_t> modulus_;
    std::vector<std::uint8_t> name_;  // empty: no name
    bool initialized_ = false;
    bool examined_ = false;
    bool absent_ = true;
    bool too_many_ = false;
    Group certificates_, public_keys_, private_keys_;
};

}  // namespace tarnel
