// The software token's store pieces on their own: checksummed files, record encoding, object
// creation rules and PIN sealing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "softtoken/object_rules.h"
#include "softtoken/pin_crypto.h"
#include "softtoken/store_file.h"
#include "softtoken/token_admin.h"
#include "softtoken/token_model.h"
#include "softtoken/token_store.h"
#include "token/vendor_extensions.h"

namespace tarnel::softtoken {
namespace {

// Fixture giving each test its own fresh directory under /tmp, created with mkdtemp and removed
// with rm -rf afterwards, so files written by one test never meet another.
class StoreFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/softtoken-store-XXXXXX";
        // mkdtemp fills in the XXXXXX of templ in place, so after this line templ holds the path
        // of the directory it created.
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        // The single quotes keep the path one shell word, and a zero exit status from system means
        // rm succeeded.
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir_;
};

TEST_F(StoreFileTest, WritesPrivateFilesAndDetectsDamageAndForeignKinds) {
    std::string path = dir_ + "/f";
    // A file that does not exist yields an empty optional. Damage, checked below, raises
    // StoreError instead.
    EXPECT_FALSE(ReadStoreFile(path, StoreFileKind::kToken).has_value());
    Bytes payload = {1, 2, 3, 4, 5};
    WriteStoreFile(path, StoreFileKind::kToken, 7, payload);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: the file must be readable and writable by its owner
    // alone, 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto content = ReadStoreFile(path, StoreFileKind::kToken);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->generation, 7u);
    EXPECT_EQ(content->payload, payload);
    EXPECT_EQ(PeekStoreFileGeneration(path), 7u);
    // The file records its kind, so a token file read as a readers file is refused with StoreError
    // even though its bytes are intact.
    EXPECT_THROW(ReadStoreFile(path, StoreFileKind::kReaders), StoreError);

    // Every single flipped byte is noticed.
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes, so every position is tried below, including any header
    // and checksum.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::string bad = data;
        // Only the lowest bit at offset i is flipped. For a file of N bytes this makes N
        // separately damaged copies, each written over the original and each expected to throw.
        bad[i] ^= 0x01;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        EXPECT_THROW(ReadStoreFile(path, StoreFileKind::kToken), StoreError) << "byte " << i;
    }
    // No temporary file is left behind.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);
}

// A payload larger than its kind allows is refused before anything is written, so whatever is
// written can be read again; the largest allowed one round-trips.
TEST_F(StoreFileTest, WritesOnlyWhatCanBeReadAgain) {
    std::string path = dir_ + "/readers";
    Bytes small = {1, 2, 3};
    WriteStoreFile(path, StoreFileKind::kReaders, 1, small);
    // One byte over kMaxReadersPayload raises StoreFullError. The next line then checks that the
    // generation-1 contents survived the refused write.
    EXPECT_THROW(WriteStoreFile(path, StoreFileKind::kReaders, 2, Bytes(kMaxReadersPayload + 1)),
                 StoreFullError);
    EXPECT_EQ(ReadStoreFile(path, StoreFileKind::kReaders)->payload, small);
    // Exactly kMaxReadersPayload bytes, all 7, is the boundary case that must still round-trip.
    WriteStoreFile(path, StoreFileKind::kReaders, 3, Bytes(kMaxReadersPayload, 7));
    EXPECT_EQ(ReadStoreFile(path, StoreFileKind::kReaders)->payload.size(), kMaxReadersPayload);
}

// With TARNEL_SOFTTOKEN_DIR, XDG_DATA_HOME and HOME all unset, DefaultDir must not give a
// /tmp/.local path. Two answers are accepted: a /tmp folder named by effective uid, or a path
// under a home directory owned by the current user.
TEST(StoreFolderTest, WithoutHomeTheStoreIsInTheUsersOwnHomeNotInTmp) {
    // getenv may return null. In that case HOME is saved as an empty string and is not set again
    // afterwards.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::unsetenv("TARNEL_SOFTTOKEN_DIR");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    std::string dir = TokenStore::DefaultDir();
    // HOME is restored straight after DefaultDir, before any assertion can end the test early and
    // leave it unset.
    if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
    // rfind(prefix, 0) == 0 is a starts-with test, so this requires that dir does not start with
    // /tmp/.local.
    EXPECT_NE(dir.rfind("/tmp/.local", 0), 0u) << dir;
    struct stat st {};
    // If the suffix is absent, find returns npos and substr keeps the whole string, so home is
    // then dir itself.
    std::string home = dir.substr(0, dir.find("/.local/share/tarnel-softtoken"));
    if (dir.rfind("/tmp/", 0) == 0) {
        // For example, effective uid 1000 must give /tmp/tarnel-softtoken-1000.
        EXPECT_EQ(dir, "/tmp/tarnel-softtoken-" + std::to_string(::geteuid()));
    } else {
        ASSERT_EQ(::stat(home.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_uid, ::geteuid()) << dir;
    }
}

// Builds a token initialized with SO PIN 12345678 and user PIN 123456, plus one object with two
// attributes and 40 bytes of sealed data. The record, capacity and PIN tests all share it.
TokenRecord SampleToken() {
    TokenRecord t;
    t.serial = "ABCDEF0123456789";
    t.label = "SAMPLE";
    InitParameters p;
    p.label = "SAMPLE";
    p.so_pin = SecureBuffer(std::string_view("12345678"));
    p.user_pin = SecureBuffer(std::string_view("123456"));
    SecureBuffer key;
    // InitializeToken fills in the user_pin and so_pin records of t that the PIN tests later check
    // against.
    InitializeToken(t, p, key);
    StoredObject o;
    o.id = 5;
    o.revision = 2;
    o.attributes[CKA_LABEL] = Bytes{'x', 'y'};
    o.attributes[TARNEL_CKA_CONTAINER_NAME] = Bytes{'c'};
    // sealed_types names the one attribute held inside sealed. The 40 bytes of 9 are filler and
    // are never opened here.
    o.sealed_types = {CKA_PRIVATE_EXPONENT};
    o.sealed = Bytes(40, 9);
    t.objects.push_back(o);
    return t;
}

TEST(TokenRecordTest, RoundTripsAndRejectsEveryTruncation) {
    TokenRecord t = SampleToken();
    Bytes encoded = EncodeToken(t);
    TokenRecord back = DecodeToken(encoded, kStoreFormatVersion);
    EXPECT_EQ(back.serial, t.serial);
    EXPECT_EQ(back.label, "SAMPLE");
    EXPECT_EQ(back.user_pin.verifier, t.user_pin.verifier);
    ASSERT_EQ(back.objects.size(), 1u);
    EXPECT_EQ(back.objects[0].attributes, t.objects[0].attributes);
    EXPECT_EQ(back.objects[0].sealed, t.objects[0].sealed);
    // Every proper prefix, from 0 bytes up to size minus one, must throw FormatError. None may
    // decode as a shorter valid token.
    for (std::size_t n = 0; n < encoded.size(); ++n) {
        Bytes cut(encoded.begin(), encoded.begin() + n);
        EXPECT_THROW(DecodeToken(cut, kStoreFormatVersion), FormatError) << n;
    }
}

// A token filled to the largest capacity, with the objects that encode worst (many empty
// attributes), still encodes to a file its readers accept.
TEST(TokenRecordTest, AFullTokenOfTheLargestCapacityFitsInAFile) {
    TokenRecord t = SampleToken();
    t.objects.clear();
    StoredObject o;
    // Attribute types 0 to 199, each with an empty value, so per-attribute overhead dominates the
    // encoding.
    for (CK_ATTRIBUTE_TYPE a = 0; a < 200; ++a) o.attributes[a] = Bytes();
    o.sealed_types = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2};
    o.sealed = Bytes(3 * 12 + 28);  // the smallest sealing of three empty components
    for (int i = 0; i < 50; ++i) t.objects.push_back(o);
    // This is the number of encoded bytes per byte of UsedMemory for this worst-case mix. Scaled
    // to kMaxTokenCapacity plus 64 KiB of slack, it must stay under kMaxTokenPayload.
    double per_byte = static_cast<double>(EncodeToken(t).size()) / t.UsedMemory();
    EXPECT_LT(per_byte * kMaxTokenCapacity + 64 * 1024, static_cast<double>(kMaxTokenPayload));
    t.capacity = 1ULL << 40;  // written by an older version
    // A stored capacity of 2^40 comes back clamped to kMaxTokenCapacity after a round trip.
    EXPECT_EQ(DecodeToken(EncodeToken(t), kStoreFormatVersion).capacity, kMaxTokenCapacity);
}

TEST(PinCryptoTest, OnlyTheRightPinUnwrapsTheTokenKey) {
    TokenRecord t = SampleToken();
    SecureBuffer user_key, so_key;
    // A wrong PIN returns false. The right one below returns true and writes the unwrapped key
    // into the out parameter.
    EXPECT_FALSE(CheckPin(t.user_pin, "654321", PinContext(t, false), &user_key));
    ASSERT_TRUE(CheckPin(t.user_pin, "123456", PinContext(t, false), &user_key));
    ASSERT_TRUE(CheckPin(t.so_pin, "12345678", PinContext(t, true), &so_key));
    EXPECT_EQ(user_key.size(), 32u);
    // Both PINs must yield the same 32-byte key.
    EXPECT_TRUE(user_key == so_key);  // one token key, wrapped twice
    // A verifier copied onto another token does not open it.
    TokenRecord other = SampleToken();
    other.user_pin = t.user_pin;
    // Only the serial differs from t, yet the copied verifier fails, so what CheckPin accepts
    // depends on the token's serial through PinContext.
    other.serial = "0000000000000000";
    SecureBuffer k;
    EXPECT_FALSE(CheckPin(other.user_pin, "123456", PinContext(other, false), &k));
}

TEST(PinCryptoTest, DamagedHashParametersAreRejectedNotRun) {
    struct Case {
        PinKdf kdf;
        std::uint32_t cost, r, p;
    };
    // Each case gives the correct PIN but broken stored KDF parameters, and CheckPin must return
    // false for every one.
    const Case cases[] = {
        {PinKdf::kPbkdf2, 0xFFFFFFFFu, 0, 0},  // negative as an int: PBKDF2 would fail and throw
        {PinKdf::kPbkdf2, 0x7FFFFFFFu, 0, 0},  // would take hours
        {PinKdf::kPbkdf2, 0, 0, 0},
        {PinKdf::kScrypt, 1u << 30, 8, 1},  // 128 GiB of memory
        {PinKdf::kScrypt, 3000, 8, 1},      // not a power of two
        {PinKdf::kScrypt, 1u << 14, 0, 1},
        {PinKdf::kScrypt, 1u << 14, 8, 0},
        {PinKdf::kScrypt, 1u << 14, 8, 1000},
    };
    for (const auto& c : cases) {
        // A fresh token per case, so one case's altered parameters cannot carry into the next.
        TokenRecord t = SampleToken();
        t.user_pin.kdf = c.kdf;
        t.user_pin.iterations = c.cost;
        t.user_pin.block_size = c.r;
        t.user_pin.parallelism = c.p;
        SecureBuffer k;
        EXPECT_FALSE(CheckPin(t.user_pin, "123456", PinContext(t, false), &k)) << c.cost;
    }
}

// One template to build: its class, whether CKA_KEY_TYPE is added, one optional extra attribute,
// and the CK_RV that BuildObject must return.
struct BuildCase {
    const char* name;
    CK_OBJECT_CLASS cls;
    bool with_key_type;
    CK_ATTRIBUTE_TYPE extra;  // 0: none
    CK_RV want;
};

class BuildObjectTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildObjectTest, ChecksTemplates) {
    const auto& c = GetParam();
    CK_OBJECT_CLASS cls = c.cls;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_CERTIFICATE_TYPE ct = CKC_X_509;
    Bytes blob = {1, 2, 3};
    CK_BBOOL yes = CK_TRUE;
    // The template points at locals of this function, which stay alive until BuildObject returns
    // at the end.
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls}};
    if (c.with_key_type) t.push_back({CKA_KEY_TYPE, &kt, sizeof kt});
    // Certificates get a type and a 3-byte value, and public and private keys get a modulus and
    // exponent. Each valid case is therefore complete, and each bad case fails only for the reason
    // its name gives.
    if (cls == CKO_CERTIFICATE) {
        t.push_back({CKA_CERTIFICATE_TYPE, &ct, sizeof ct});
        t.push_back({CKA_VALUE, blob.data(), blob.size()});
    }
    if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) {
        t.push_back({CKA_MODULUS, blob.data(), blob.size()});
        t.push_back({CKA_PUBLIC_EXPONENT, blob.data(), blob.size()});
    }
    // A CK_BBOOL is one byte. Giving CKA_TOKEN a length of 3 is the bad_bool_length case.
    if (c.extra == CKA_TOKEN)
        t.push_back({CKA_TOKEN, &blob, 3});  // wrong length
    else if (c.extra)
        t.push_back({c.extra, &yes, 1});
    StoredObject o;
    SecretAttributes secrets;
    EXPECT_EQ(BuildObject(t.data(), t.size(), o, secrets), c.want);
}

// The lambda turns each case's name into its test name, for example
// Templates/BuildObjectTest.ChecksTemplates/data.
INSTANTIATE_TEST_SUITE_P(
    Templates, BuildObjectTest,
    ::testing::Values(
        BuildCase{"data", CKO_DATA, false, 0, CKR_OK},
        BuildCase{"container", TARNEL_CKO_CONTAINER, false, 0, CKR_OK},
        BuildCase{"certificate", CKO_CERTIFICATE, false, 0, CKR_OK},
        BuildCase{"public_key", CKO_PUBLIC_KEY, true, 0, CKR_OK},
        BuildCase{"key_without_type", CKO_PUBLIC_KEY, false, 0, CKR_TEMPLATE_INCOMPLETE},
        BuildCase{"secret_key_class", CKO_SECRET_KEY, false, 0, CKR_ATTRIBUTE_VALUE_INVALID},
        BuildCase{"bad_bool_length", CKO_DATA, false, CKA_TOKEN, CKR_ATTRIBUTE_VALUE_INVALID},
        BuildCase{"attribute_of_other_class", CKO_DATA, false, CKA_SIGN,
                  CKR_ATTRIBUTE_TYPE_INVALID},
        BuildCase{"computed_attribute", CKO_PRIVATE_KEY, true, CKA_LOCAL, CKR_ATTRIBUTE_READ_ONLY},
        BuildCase{"vendor_name_on_any_object", CKO_DATA, false, TARNEL_CKA_FRIENDLY_NAME, CKR_OK}),
    [](const auto& info) { return std::string(info.param.name); });

// One component as SealSecrets lays it out: 8-byte type and 4-byte length in host order, then
// the bytes. `length` may claim more bytes than follow.
Bytes SealedPart(std::uint64_t type, std::uint32_t length, const Bytes& value) {
    // Example: type 5, length 3 and value {1, 2, 3} give a 15-byte piece, a 12-byte header
    // followed by the three bytes.
    Bytes b(12);
    std::memcpy(b.data(), &type, 8);
    std::memcpy(b.data() + 8, &length, 4);
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

Bytes Joined(std::initializer_list<Bytes> pieces) {
    Bytes b;
    for (const auto& p : pieces) b.insert(b.end(), p.begin(), p.end());
    return b;
}

using Components = std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>;

// Calls Next until it returns false, copying each component's type and bytes as it goes.
Components ReadAll(SealedComponents& parts) {
    Components got;
    while (parts.Next())
        got.emplace_back(parts.type(), Bytes(parts.data(), parts.data() + parts.size()));
    return got;
}

// A sealed key's plain text is read component by component; a header cut short or a length past
// the end stops the reading and the whole is not complete (the key is refused).
TEST(SealedComponentsTest, ReadsWholeComponentsAndRefusesBrokenLayouts) {
    const Bytes exponent = {1, 2, 3};
    const Bytes prime = {4, 5};
    // Two well-formed components of 12+3 and 12+2 bytes, 29 bytes in all.
    const Bytes two =
        Joined({SealedPart(CKA_PRIVATE_EXPONENT, 3, exponent), SealedPart(CKA_PRIME_1, 2, prime)});
    struct Case {
        const char* name;
        Bytes plain;
        Components want;  // what is read before the reading stops
        bool complete;
    };
    // truncated_header keeps 11 of the first 12 header bytes. The case after it appends 5 zero
    // bytes, too few for another header. length_overrun claims 4 bytes where 3 follow, and the
    // largest claim tests 0xffffffff.
    const Case cases[] = {
        {"empty", {}, {}, true},
        {"two_components", two, {{CKA_PRIVATE_EXPONENT, exponent}, {CKA_PRIME_1, prime}}, true},
        {"empty_value", SealedPart(CKA_VALUE, 0, {}), {{CKA_VALUE, {}}}, true},
        {"truncated_header", Bytes(two.begin(), two.begin() + 11), {}, false},
        {"truncated_header_after_a_component",
         Joined({two, Bytes(5, 0)}),
         {{CKA_PRIVATE_EXPONENT, exponent}, {CKA_PRIME_1, prime}},
         false},
        {"length_overrun", SealedPart(CKA_PRIVATE_EXPONENT, 4, exponent), {}, false},
        {"largest_length_overrun",
         SealedPart(CKA_PRIVATE_EXPONENT, 0xffffffffu, exponent),
         {},
         false},
        {"length_overrun_after_a_component",
         Joined({SealedPart(CKA_PRIVATE_EXPONENT, 3, exponent), SealedPart(CKA_PRIME_1, 3, prime)}),
         {{CKA_PRIVATE_EXPONENT, exponent}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecureBuffer plain(c.plain.data(), c.plain.size());
        SealedComponents parts(plain);
        EXPECT_EQ(ReadAll(parts), c.want);
        EXPECT_EQ(parts.Complete(), c.complete);
        // Once Next has returned false, further calls must keep returning false.
        EXPECT_FALSE(parts.Next()) << "reading goes on after it stopped";
    }
}

// What SealSecrets seals opens to the same components, in their order.
TEST(SealedComponentsTest, ReadsWhatSealSecretsWrote) {
    // Any random key will do, since the test only checks that sealing then opening gives back the
    // same components.
    SecureBuffer key = RandomSecret(kTokenKeySize);
    StoredObject o;
    o.id = 7;
    SecretAttributes secrets;
    secrets.emplace_back(CKA_PRIVATE_EXPONENT, SecureBuffer(std::string_view("exponent")));
    secrets.emplace_back(CKA_PRIME_1, SecureBuffer(std::string_view("p")));
    // Sealed under key, bound to serial "SERIAL" and o.id 7. Open below must be given the matching
    // SealContext("SERIAL", 7).
    SealSecrets(o, secrets, key, "SERIAL");
    // sealed_types lists the types in the order they were given in secrets.
    EXPECT_EQ(o.sealed_types, (std::vector<CK_ATTRIBUTE_TYPE>{CKA_PRIVATE_EXPONENT, CKA_PRIME_1}));
    SecureBuffer plain;
    ASSERT_TRUE(Open(key, o.sealed, SealContext("SERIAL", o.id), plain));
    SealedComponents parts(plain);
    EXPECT_EQ(ReadAll(parts),
              (Components{{CKA_PRIVATE_EXPONENT, Bytes{'e', 'x', 'p', 'o', 'n', 'e', 'n', 't'}},
                          {CKA_PRIME_1, Bytes{'p'}}}));
    EXPECT_TRUE(parts.Complete());
}

}  // namespace
}  // namespace tarnel::softtoken
