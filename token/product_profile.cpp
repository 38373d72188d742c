// The product profile record of this build, assembled byte by byte at static initialization.
#include "token/product_profile.h"

#include <string_view>

namespace tarnel {
namespace {

using Bytes = std::array<std::uint8_t, ProductProfile::kSize>;

// Stores each code unit little-endian, low byte first, and stops after f.chars units, so a longer
// string is cut short. For example, u'T' (0x0054) at offset 302 gives b[302]=0x54 and b[303]=0x00.
// A shorter string is NUL-terminated by the zero bytes left after it.
void PutString(Bytes& b, ProductProfile::Field f, std::u16string_view s) {
    for (std::size_t i = 0; i < s.size() && i < f.chars; ++i) {
        b[f.offset + 2 * i] = static_cast<std::uint8_t>(s[i] & 0xFF);
        b[f.offset + 2 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
    }
}

void PutU32(Bytes& b, std::size_t offset, std::uint32_t v) {
    // Little-endian: 0x100 at offset 84 becomes the bytes 00 01 00 00 at offsets 84 to 87.
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes BuildRecord() {
    using P = ProductProfile;
    // Zero-initialised, so every byte not written below stays zero.
    Bytes b{};
    PutString(b, P::kProductGuid, u"08C0534E-9A1F-4BDF-81C4-F7814F14388F");
    // The record stores its own length, 5448.
    PutU32(b, P::kRecordSizeOffset, static_cast<std::uint32_t>(P::kSize));
    PutU32(b, P::kRecordVersionOffset, 0x100);
    PutString(b, P::kInstanceGuid, u"23870D4D-C3D5-45b6-9215-23F2FEA19331");
    PutString(b, P::kProviderGuid, u"6C3D95F6-8868-4F7B-A390-897A6265C497_KORVEXA");
    PutString(b, P::kCspName, u"TarnelCSP V1.0");
    PutString(b, P::kPkcs11Library, u"libTarnelMeridianPKCS11.so");
    PutU32(b, P::kDefaultTimeoutOffset, 0);
    b[1348] = 0x01;
    b[1349] = 0x00;
    PutString(b, P::kLibraryDescription, u"Tarnel PKCS#11 Library.");
    PutString(b, P::kLibraryManufacturer, u"Halvorn Datasystems Ltd");
    PutString(b, P::kTokenManufacturer, u"Halvorn Datasystems Ltd");
    PutString(b, P::kDefaultTokenLabel, u"TARNEL MERIDIAN");
    PutString(b, P::kTokenModel, u"Tnarel Meridian");
    PutU32(b, P::kMinUserPinOffset, 4);
    PutU32(b, P::kMaxUserPinOffset, 16);
    PutU32(b, P::kMinSoPinOffset, 4);
    PutU32(b, P::kMaxSoPinOffset, 16);
    PutU32(b, 1792, 0);
    PutU32(b, 1796, 0);
    PutU32(b, 1800, 1);
    b[P::kFourByteCodeOffset + 1] = 0x36;
    PutString(b, P::kVendorRegistryKey, u"Software\\HDL\\Tarnel Meridian");
    PutString(b, P::kCspLanguageFolder, u"lang\\tkcsp");
    PutString(b, P::kCertDaemonLanguageFolder, u"lang\\tkcertd");
    PutString(b, P::kManagerLanguageFolder, u"lang\\tkmgr");
    PutString(b, P::kConfigFileName, u"nCard4101.ini");
    PutString(b, P::kManagerExecutable, u"TARNEL_Meridian_Token_Manager.exe");
    PutString(b, P::kKeyStorageProvider, u"TarnelMeridian Key Storage Provider V1.0");
    return b;
}

}  // namespace

const ProductProfile& ProductProfile::Instance() {
    // Built once, on the first call; every later call returns the same object.
    static const ProductProfile profile(BuildRecord());
    return profile;
}

// A field whose first code unit is zero yields an empty string.
QString ProductProfile::String(Field f) const {
    QString out;
    // Reads at most f.chars units even if no NUL appears; for kTokenModel {1740, 17} that is bytes
    // 1740 to 1773.
    for (std::size_t i = 0; i < f.chars; ++i) {
        const std::size_t at = f.offset + 2 * i;
        // Keeps both bytes of a unit inside the record when a Field runs past its end.
        if (at + 1 >= kSize) break;
        const char16_t c = static_cast<char16_t>(bytes_[at] | (bytes_[at + 1] << 8));
        if (c == 0) break;
        out.append(QChar(c));
    }
    return out;
}

std::uint32_t ProductProfile::U32(std::size_t offset) const {
    // An offset without four bytes left returns 0; for example, 5445 + 4 = 5449 > 5448.
    if (offset + 4 > kSize) return 0;
    return static_cast<std::uint32_t>(bytes_[offset]) |
           (static_cast<std::uint32_t>(bytes_[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes_[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes_[offset + 3]) << 24);
}

}  // namespace tarnel
