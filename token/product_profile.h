// The product profile: one constant 5448-byte record compiled into the program that holds every
// product-specific name (single-instance GUID, PKCS#11 library file, provider name, PIN limits,
// vendor registry key, language folder, configuration file). Strings are NUL-terminated UTF-16LE
// in fixed arrays, integers little-endian; the typed accessors below read the record's bytes.
#pragma once

#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnel {

class ProductProfile {
public:
    static constexpr std::size_t kSize = 5448;

    // Byte offsets and array lengths (in UTF-16 code units) of the fields.
    struct Field {
        std::size_t offset;
        std::size_t chars;
    };
    static constexpr Field kProductGuid{0, 40};
    static constexpr std::size_t kRecordSizeOffset = 80;
    static constexpr std::size_t kRecordVersionOffset = 84;
    static constexpr Field kInstanceGuid{102, 40};
    static constexpr Field kProviderGuid{182, 60};
    static constexpr Field kCspName{302, 260};
    static constexpr Field kPkcs11Library{822, 260};
    static constexpr std::size_t kDefaultTimeoutOffset = 1344;
    static constexpr Field kLibraryDescription{1350, 32};
    static constexpr Field kLibraryManufacturer{1414, 97};
    static constexpr Field kTokenManufacturer{1608, 33};
    static constexpr Field kDefaultTokenLabel{1674, 33};
    static constexpr Field kTokenModel{1740, 17};
    static constexpr std::size_t kMinUserPinOffset = 1776;
    static constexpr std::size_t kMaxUserPinOffset = 1780;
    static constexpr std::size_t kMinSoPinOffset = 1784;
    static constexpr std::size_t kMaxSoPinOffset = 1788;
    static constexpr std::size_t kFourByteCodeOffset = 1804;
    static constexpr Field kVendorRegistryKey{1808, 260};
    static constexpr Field kCspLanguageFolder{2328, 260};
    static constexpr Field kCertDaemonLanguageFolder{2848, 260};
    static constexpr Field kManagerLanguageFolder{3368, 260};
    static constexpr Field kConfigFileName{3888, 260};
    static constexpr Field kManagerExecutable{4408, 260};
    static constexpr Field kKeyStorageProvider{4928, 260};

    // The record of this build.
    static const ProductProfile& Instance();

    // A profile over arbitrary record bytes (tests, branding).
    explicit ProductProfile(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

    const std::uint8_t* data() const { return bytes_.data(); }

    // Reads a string field up to its NUL or the end of its array, never beyond.
    QString String(Field f) const;
    std::uint32_t U32(std::size_t offset) const;

    QString InstanceGuid() const { return String(kInstanceGuid); }
    QString CspName() const { return String(kCspName); }
    // File name of the PKCS#11 library, loaded by bare name through the loader's search order.
    QString Pkcs11LibraryName() const { return String(kPkcs11Library); }
    std::uint32_t DefaultTokenTimeoutMs() const { return U32(kDefaultTimeoutOffset); }
    QString TokenManufacturer() const { return String(kTokenManufacturer); }
    QString DefaultTokenLabel() const { return String(kDefaultTokenLabel); }
    QString TokenModel() const { return String(kTokenModel); }
    std::uint32_t MinUserPinLength() const { return U32(kMinUserPinOffset); }
    std::uint32_t MaxUserPinLength() const { return U32(kMaxUserPinOffset); }
    std::uint32_t MinSoPinLength() const { return U32(kMinSoPinOffset); }
    std::uint32_t MaxSoPinLength() const { return U32(kMaxSoPinOffset); }
    QString VendorRegistryKey() const { return String(kVendorRegistryKey); }
    QString ManagerLanguageFolder() const { return String(kManagerLanguageFolder); }
    QString ConfigFileName() const { return String(kConfigFileName); }

private:
    std::array<std::uint8_t, kSize> bytes_;
};

}  // namespace tarnel
