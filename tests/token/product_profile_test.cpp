// The product profile record: byte layout and bounded string reads.
#include "token/product_profile.h"

#include <gtest/gtest.h>

using tarnel::ProductProfile;

TEST(ProductProfile, FieldsAtTheirOffsets) {
    // Instance() is the built-in profile, and each field is read at its fixed offset in that
    // record.
    const auto& p = ProductProfile::Instance();
    EXPECT_EQ(p.U32(ProductProfile::kRecordSizeOffset), 5448u);
    EXPECT_EQ(p.U32(ProductProfile::kRecordVersionOffset), 0x100u);
    EXPECT_EQ(p.String(ProductProfile::kProductGuid), "08C0534E-9A1F-4BDF-81C4-F7814F14388F");
    EXPECT_EQ(p.InstanceGuid(), "23870D4D-C3D5-45b6-9215-23F2FEA19331");
    EXPECT_EQ(p.Pkcs11LibraryName(), "libTarnelMeridianPKCS11.so");
    EXPECT_EQ(p.CspName(), "TarnelCSP V1.0");
    EXPECT_EQ(p.TokenModel(), "Tnarel Meridian");
    EXPECT_EQ(p.VendorRegistryKey(), "Software\\HDL\\Tarnel Meridian");
    EXPECT_EQ(p.ManagerLanguageFolder(), "lang\\tkmgr");
    EXPECT_EQ(p.ConfigFileName(), "nCard4101.ini");
    EXPECT_EQ(p.String(ProductProfile::kKeyStorageProvider),
              "TarnelMeridian Key Storage Provider V1.0");
    EXPECT_EQ(p.MinUserPinLength(), 4u);
    EXPECT_EQ(p.MaxUserPinLength(), 16u);
    EXPECT_EQ(p.MinSoPinLength(), 4u);
    EXPECT_EQ(p.MaxSoPinLength(), 16u);
    // Dividing by 60000 checks only that the default time-out is under one minute.
    EXPECT_EQ(p.DefaultTokenTimeoutMs() / 60000, 0u);
    // UTF-16LE: the first character of the library name, then its high byte.
    EXPECT_EQ(p.data()[822], 'l');
    EXPECT_EQ(p.data()[823], 0);
    EXPECT_EQ(p.data()[1348], 1);
    EXPECT_EQ(p.data()[1805], 0x36);
    EXPECT_EQ(p.U32(1800), 1u);
}

TEST(ProductProfile, StringWithoutTerminatorStopsAtArrayEnd) {
    std::array<std::uint8_t, ProductProfile::kSize> bytes{};
    // Fill the 17-character model array completely, and put a character right after it.
    for (std::size_t i = 0; i < ProductProfile::kTokenModel.chars; ++i)
        bytes[ProductProfile::kTokenModel.offset + 2 * i] = 'M';
    // This 'X' sits in the character pair just past the field's last one. The read must stop at
    // chars, so it does not appear in the result.
    bytes[ProductProfile::kTokenModel.offset + 2 * ProductProfile::kTokenModel.chars] = 'X';
    ProductProfile p(bytes);
    // The bytes outside the field are zero and every high byte is zero, so each 'M' reads back as
    // one character.
    EXPECT_EQ(p.TokenModel(), QString(17, QChar('M')));
}
