// The software token's cryptographic functions through dlopen: key pair generation, signatures
// checked by OpenSSL, decryption of what OpenSSL encrypted, digests, the two-call length rule,
// object copies, the return codes of bad input and of calls before C_Initialize, unsealed keys
// held in locked memory for the login only, and key generation threads only where allowed.
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "softtoken_test_support.h"

// Threads started in this process. The test program exports this wrapper (ENABLE_EXPORTS), so
// the library's thread starts come here before they reach the C library.
static std::atomic<int> g_threads_started{0};

// Counts every thread start in the process, including those of the test itself, and then hands the
// call on unchanged. The thread-start test reads the counter before and after key generation to
// see whether the library started threads.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the next pthread_create after this one in the lookup order, which is the C
    // library's. The function-local static resolves it once, on the first call.
    static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    g_threads_started.fetch_add(1);
    return next(thread, attr, start, arg);
}

namespace tarnel::softtoken::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Deleter so that Pkey releases the key with EVP_PKEY_free when it goes out of scope.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
// Deleter so that PkeyCtx releases the context with EVP_PKEY_CTX_free, on every return path of the
// helpers below.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// DER curve parameters passed as CKA_EC_PARAMS. PublicKey compares a key's CKA_EC_PARAMS with
// kP256 to choose the OpenSSL group name.
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// The second curve, used by the length test, whose ECDSA signatures are 96 bytes.
const Bytes kP384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};

// Fixture whose SetUp opens s_ and logs in as the user, so each test starts with a logged-in
// session. Its helpers read attributes back and rebuild public keys for OpenSSL.
class SoftTokenCryptoTest : public SoftTokenTest {
protected:
    void SetUp() override {
        // The base SetUp must run first, because Open and Login use the function list it prepares.
        SoftTokenTest::SetUp();
        s_ = Open();
        ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
    }

    // The public template carries the modulus size, and both templates carry CKA_TOKEN. extra_priv
    // is appended to the private template, which lets callers add refusals such as CKA_SIGN false.
    // bits and tok are locals, so the attribute pointers stay valid only for this call.
    CK_RV GenerateRsa(CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv, CK_ULONG bits = 2048,
                      bool token = false, std::vector<CK_ATTRIBUTE> extra_priv = {}) {
        CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL tok = token ? CK_TRUE : CK_FALSE;
        std::vector<CK_ATTRIBUTE> pt = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                        {CKA_TOKEN, &tok, sizeof tok}};
        std::vector<CK_ATTRIBUTE> st = {{CKA_TOKEN, &tok, sizeof tok}};
        st.insert(st.end(), extra_priv.begin(), extra_priv.end());
        // With the defaults this makes a 2048-bit session key pair, which disappears when its
        // session or the login ends.
        return f_->C_GenerateKeyPair(s_, &m, pt.data(), pt.size(), st.data(), st.size(), &pub,
                                     &priv);
    }
    // params points into the caller's vector. The const_cast exists only because CK_ATTRIBUTE
    // holds a non-const pointer.
    CK_RV GenerateEc(const Bytes& params, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv,
                     bool token = false) {
        CK_MECHANISM m = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL tok = token ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE pt[] = {
            {CKA_EC_PARAMS, const_cast<std::uint8_t*>(params.data()), params.size()},
            {CKA_TOKEN, &tok, sizeof tok}};
        CK_ATTRIBUTE st[] = {{CKA_TOKEN, &tok, sizeof tok}};
        return f_->C_GenerateKeyPair(s_, &m, pt, 2, st, 1, &pub, &priv);
    }
    // Uses the two-call length rule: a first call with a null pValue learns the length, and a
    // second call fills a buffer of that size. On any failure of the first call, for example a
    // sensitive attribute, it returns an empty vector. A zero-length attribute also comes back
    // empty.
    Bytes Attr(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
        CK_ATTRIBUTE a = {t, nullptr, 0};
        if (f_->C_GetAttributeValue(s_, o, &a, 1) != CKR_OK) return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(f_->C_GetAttributeValue(s_, o, &a, 1), CKR_OK);
        return v;
    }
    // ~0UL stands for a missing attribute or one whose width is not sizeof(CK_ULONG), so these
    // cases fail a comparison instead of reading stray bytes.
    CK_ULONG Ulong(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
        Bytes v = Attr(o, t);
        CK_ULONG x = ~0UL;
        if (v.size() == sizeof x) std::memcpy(&x, v.data(), sizeof x);
        return x;
    }
    // The public key as OpenSSL sees it, from the token's public values alone.
    Pkey PublicKey(CK_OBJECT_HANDLE pub) {
        // The builder collects the key's public values, which are then turned into one OSSL_PARAM
        // array for EVP_PKEY_fromdata.
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        BIGNUM *n = nullptr, *e = nullptr;
        // The key type decides the branch. Anything that is not RSA is handled as EC.
        const bool rsa = Ulong(pub, CKA_KEY_TYPE) == CKK_RSA;
        Bytes point;
        if (rsa) {
            Bytes nb = Attr(pub, CKA_MODULUS), eb = Attr(pub, CKA_PUBLIC_EXPONENT);
            // BN_bin2bn reads the token's big-endian bytes as unsigned integers.
            n = BN_bin2bn(nb.data(), static_cast<int>(nb.size()), nullptr);
            e = BN_bin2bn(eb.data(), static_cast<int>(eb.size()), nullptr);
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        } else {
            Bytes wrapped = Attr(pub, CKA_EC_POINT);
            // For P-256 the attribute is 67 bytes: a two-byte tag-and-length header followed by
            // the 65-byte point. The header is dropped here, which only works while the length
            // fits the short form.
            point.assign(wrapped.begin() + 2, wrapped.end());  // DER OCTET STRING, short form
            // Any parameters other than kP256 are taken to be P-384. These are the only two curves
            // the tests generate.
            const char* group = Attr(pub, CKA_EC_PARAMS) == kP256 ? "P-256" : "P-384";
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                             point.size());
        }
        // The BIGNUMs must stay alive until this call, which builds the array; they are freed
        // below only after it.
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "EC", nullptr));
        EVP_PKEY* key = nullptr;
        EVP_PKEY_fromdata_init(ctx.get());
        // If the values are rejected, key stays null and the returned Pkey is empty. Callers check
        // for this with ASSERT_TRUE.
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(n);
        BN_free(e);
        return Pkey(key);
    }

    CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
};

// Maps the token's digest mechanisms to OpenSSL digest names. Every other value, CKM_SHA512
// included, falls to the default "SHA512".
const char* HashName(CK_MECHANISM_TYPE t) {
    switch (t) {
        case CKM_SHA_1:
            return "SHA1";
        case CKM_SHA224:
            return "SHA224";
        case CKM_SHA256:
            return "SHA256";
        case CKM_SHA384:
            return "SHA384";
        default:
            return "SHA512";
    }
}

// One signature mechanism, with how OpenSSL has to check what the token signed.
struct SignCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    // Selects the EC key pair instead of the RSA one, and the r||s to DER conversion before
    // verifying.
    bool ec;
    CK_MECHANISM_TYPE hash;  // the hash OpenSSL applies to verify; 0 for raw input
    int padding;             // RSA padding OpenSSL verifies with
    // The mechanism takes a CK_RSA_PKCS_PSS_PARAMS, with salt length 20 on both sides.
    bool pss;
};

// Sixteen cases: eleven RSA and five ECDSA. SignCaseNamed finds them by their name field.
const SignCase kSignCases[] = {
    {"RSA_PKCS", CKM_RSA_PKCS, false, 0, RSA_PKCS1_PADDING, false},
    {"RSA_X_509", CKM_RSA_X_509, false, 0, RSA_NO_PADDING, false},
    {"SHA1_RSA_PKCS", CKM_SHA1_RSA_PKCS, false, CKM_SHA_1, RSA_PKCS1_PADDING, false},
    {"SHA224_RSA_PKCS", CKM_SHA224_RSA_PKCS, false, CKM_SHA224, RSA_PKCS1_PADDING, false},
    {"SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS, false, CKM_SHA256, RSA_PKCS1_PADDING, false},
    {"SHA384_RSA_PKCS", CKM_SHA384_RSA_PKCS, false, CKM_SHA384, RSA_PKCS1_PADDING, false},
    {"SHA512_RSA_PKCS", CKM_SHA512_RSA_PKCS, false, CKM_SHA512, RSA_PKCS1_PADDING, false},
    {"RSA_PKCS_PSS", CKM_RSA_PKCS_PSS, false, CKM_SHA256, RSA_PKCS1_PSS_PADDING, true},
    {"SHA1_RSA_PKCS_PSS", CKM_SHA1_RSA_PKCS_PSS, false, CKM_SHA_1, RSA_PKCS1_PSS_PADDING, true},
    {"SHA256_RSA_PKCS_PSS", CKM_SHA256_RSA_PKCS_PSS, false, CKM_SHA256, RSA_PKCS1_PSS_PADDING,
     true},
    {"SHA512_RSA_PKCS_PSS", CKM_SHA512_RSA_PKCS_PSS, false, CKM_SHA512, RSA_PKCS1_PSS_PADDING,
     true},
    {"ECDSA", CKM_ECDSA, true, 0, 0, false},
    {"ECDSA_SHA1", CKM_ECDSA_SHA1, true, CKM_SHA_1, 0, false},
    {"ECDSA_SHA256", CKM_ECDSA_SHA256, true, CKM_SHA256, 0, false},
    {"ECDSA_SHA384", CKM_ECDSA_SHA384, true, CKM_SHA384, 0, false},
    {"ECDSA_SHA512", CKM_ECDSA_SHA512, true, CKM_SHA512, 0, false},
};

// Chooses the MGF1 variant that matches the hash. Every other value, including 0 and CKM_SHA224,
// gets the SHA-512 MGF; none of the PSS cases uses those.
CK_MECHANISM_TYPE MgfOf(CK_MECHANISM_TYPE hash) {
    switch (hash) {
        case CKM_SHA_1:
            return CKG_MGF1_SHA1;
        case CKM_SHA256:
            return CKG_MGF1_SHA256;
        case CKM_SHA384:
            return CKG_MGF1_SHA384;
        default:
            return CKG_MGF1_SHA512;
    }
}

// One-shot digest into a buffer of EVP_MAX_MD_SIZE, trimmed to the real length, for example 32
// bytes for SHA-256.
Bytes Hash(CK_MECHANISM_TYPE hash, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(HashName(hash)),
               nullptr);
    out.resize(n);
    return out;
}

// OpenSSL's verdict on a token signature.
bool OpenSslVerifies(EVP_PKEY* key, const SignCase& c, const Bytes& input, const Bytes& sig) {
    // EVP_PKEY_verify checks a digest or raw block against a signature. So the input is first
    // brought into the form OpenSSL expects for the mechanism.
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_verify_init(ctx.get());
    Bytes tbs = input, s = sig;
    if (c.ec) {
        // r || s to DER.
        const std::size_t half = sig.size() / 2;
        ECDSA_SIG* es = ECDSA_SIG_new();
        ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), static_cast<int>(half), nullptr),
                       BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr));
        unsigned char* der = nullptr;
        int len = i2d_ECDSA_SIG(es, &der);
        s.assign(der, der + len);
        OPENSSL_free(der);
        ECDSA_SIG_free(es);
        // The hashing ECDSA mechanisms sign a digest of the data, so OpenSSL is given that digest.
        // Raw CKM_ECDSA input is already a digest and stays as it is.
        if (c.hash) tbs = Hash(c.hash, input);
    } else {
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), c.padding);
        if (c.hash) {
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbyname(HashName(c.hash)));
            // CKM_RSA_PKCS_PSS signs a digest supplied by the caller, so its input is passed
            // through. The SHA*_RSA_PKCS* mechanisms hash the data inside the token, so the digest
            // is computed here.
            if (c.mechanism != CKM_RSA_PKCS_PSS) tbs = Hash(c.hash, input);
        }
        // Matches the sLen of 20 that the test puts in CK_RSA_PKCS_PSS_PARAMS.
        if (c.pss) EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 20);
        if (c.padding == RSA_NO_PADDING) {
            // Raw RSA recovers a full modulus-length block, so the input is padded on the left
            // with zeros to that length. A 100-byte input and a 256-byte signature get 156 zero
            // bytes.
            tbs.insert(tbs.begin(), sig.size() - tbs.size(), 0);
        }
    }
    return EVP_PKEY_verify(ctx.get(), s.data(), s.size(), tbs.data(), tbs.size()) == 1;
}

// One RSA and one P-256 key pair serve every case. Each case is signed in one call and in parts,
// checked by OpenSSL, verified by the token, and then verified again after one bit is flipped.
TEST_F(SoftTokenCryptoTest, EverySignatureMechanismSignsWhatOpenSslVerifiesSingleAndInParts) {
    CK_OBJECT_HANDLE rsa_pub, rsa_priv, ec_pub, ec_priv;
    ASSERT_EQ(GenerateRsa(rsa_pub, rsa_priv), CKR_OK);
    ASSERT_EQ(GenerateEc(kP256, ec_pub, ec_priv), CKR_OK);
    Pkey rsa_key = PublicKey(rsa_pub), ec_key = PublicKey(ec_pub);
    ASSERT_TRUE(rsa_key && ec_key);
    for (const auto& c : kSignCases) {
        SCOPED_TRACE(c.name);
        // Built for every case, but only passed to the token for PSS mechanisms.
        CK_RSA_PKCS_PSS_PARAMS pss = {c.hash, MgfOf(c.hash), 20};
        // Only PSS mechanisms get a parameter block. The other mechanisms receive none, because
        // the token refuses parameters where none belong.
        CK_MECHANISM m = {c.mechanism, c.pss ? &pss : nullptr, c.pss ? sizeof pss : 0};
        // Raw mechanisms take a digest (or a block); the others any data.
        Bytes input = c.mechanism == CKM_RSA_PKCS_PSS ? Hash(CKM_SHA256, {1, 2, 3})
                      : c.mechanism == CKM_ECDSA      ? Hash(CKM_SHA256, {4, 5, 6})
                                                      : Bytes(100, 0x5A);
        // The ec flag chooses between the P-256 pair and the 2048-bit RSA pair.
        CK_OBJECT_HANDLE priv = c.ec ? ec_priv : rsa_priv, pub = c.ec ? ec_pub : rsa_pub;
        for (bool parts : {false, true}) {
            // Raw mechanisms have no multi-part form here: a digest or block is signed as a whole.
            // Those cases therefore repeat the single call even when parts is true.
            const bool raw = c.hash == 0 || c.mechanism == CKM_RSA_PKCS_PSS;
            ASSERT_EQ(f_->C_SignInit(s_, &m, priv), CKR_OK);
            // 600 bytes holds any signature here: 256 bytes for RSA-2048, 64 for P-256. The length
            // is trimmed after signing.
            Bytes sig(600);
            CK_ULONG len = sig.size();
            if (parts && !raw) {
                // The 100-byte input goes in as 40 bytes and then 60, so the token must keep state
                // across updates.
                ASSERT_EQ(f_->C_SignUpdate(s_, input.data(), 40), CKR_OK);
                ASSERT_EQ(f_->C_SignUpdate(s_, input.data() + 40, input.size() - 40), CKR_OK);
                ASSERT_EQ(f_->C_SignFinal(s_, sig.data(), &len), CKR_OK);
            } else {
                ASSERT_EQ(f_->C_Sign(s_, input.data(), input.size(), sig.data(), &len), CKR_OK);
            }
            sig.resize(len);
            EXPECT_TRUE(OpenSslVerifies(c.ec ? ec_key.get() : rsa_key.get(), c, input, sig));
            ASSERT_EQ(f_->C_VerifyInit(s_, &m, pub), CKR_OK);
            if (parts && !raw) {
                ASSERT_EQ(f_->C_VerifyUpdate(s_, input.data(), input.size()), CKR_OK);
                EXPECT_EQ(f_->C_VerifyFinal(s_, sig.data(), sig.size()), CKR_OK);
            } else {
                EXPECT_EQ(f_->C_Verify(s_, input.data(), input.size(), sig.data(), sig.size()),
                          CKR_OK);
            }
            // Flipping one bit in the middle must make the token refuse. A new C_VerifyInit is
            // needed because the earlier verification ended its operation.
            sig[sig.size() / 2] ^= 1;
            ASSERT_EQ(f_->C_VerifyInit(s_, &m, pub), CKR_OK);
            EXPECT_EQ(f_->C_Verify(s_, input.data(), input.size(), sig.data(), sig.size()),
                      CKR_SIGNATURE_INVALID);
        }
    }
}

struct CryptCase {
    const char* name;
    int padding;
    CK_MECHANISM_TYPE hash;  // OAEP
    const char* label;
};

// For each padding, OpenSSL encrypts with the token's public values and the token decrypts the
// result. The token then encrypts the same plaintext and decrypts it again.
TEST_F(SoftTokenCryptoTest, DecryptsWhatOpenSslEncryptsAndEncryptsWhatItDecrypts) {
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_EQ(GenerateRsa(pub, priv), CKR_OK);
    Pkey key = PublicKey(pub);
    const CryptCase cases[] = {{"PKCS1", RSA_PKCS1_PADDING, 0, nullptr},
                               {"OAEP-SHA1", RSA_PKCS1_OAEP_PADDING, CKM_SHA_1, nullptr},
                               {"OAEP-SHA256-label", RSA_PKCS1_OAEP_PADDING, CKM_SHA256, "abc"},
                               {"X509", RSA_NO_PADDING, 0, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Raw RSA takes a block as long as the 256-byte modulus. The leading zero keeps its value
        // below any 2048-bit modulus. Padded modes use 32 bytes.
        Bytes plain(c.padding == RSA_NO_PADDING ? 256 : 32, 0x42);
        if (c.padding == RSA_NO_PADDING) plain[0] = 0;
        PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        EVP_PKEY_encrypt_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), c.padding);
        // Used only for OAEP. The label length comes from strlen, and a null label gives length 0.
        CK_RSA_PKCS_OAEP_PARAMS oaep = {c.hash, MgfOf(c.hash), CKZ_DATA_SPECIFIED,
                                        const_cast<char*>(c.label),
                                        c.label ? std::strlen(c.label) : 0};
        CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
        if (c.padding == RSA_PKCS1_OAEP_PADDING) {
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_get_digestbyname(HashName(c.hash)));
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_get_digestbyname(HashName(c.hash)));
            // set0 takes ownership of the label it is given, so a copy is passed instead of the
            // string literal.
            if (c.label)
                EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(),
                                                 OPENSSL_memdup(c.label, std::strlen(c.label)),
                                                 static_cast<int>(std::strlen(c.label)));
            m = {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
        } else if (c.padding == RSA_NO_PADDING) {
            m = {CKM_RSA_X_509, nullptr, 0};
        }
        // 256 bytes is the ciphertext size for a 2048-bit key, and OpenSSL writes the real length
        // to clen.
        Bytes cipher(256);
        std::size_t clen = cipher.size();
        ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), cipher.data(), &clen, plain.data(), plain.size()), 1);
        ASSERT_EQ(f_->C_DecryptInit(s_, &m, priv), CKR_OK);
        CK_ULONG len = 0;
        // A null output is a length query that leaves the decryption active. The reported length
        // may be above the plaintext size, hence the GE check below. The second call then trims
        // len to the real length.
        ASSERT_EQ(f_->C_Decrypt(s_, cipher.data(), clen, nullptr, &len), CKR_OK);
        EXPECT_GE(len, plain.size());
        Bytes out(len);
        ASSERT_EQ(f_->C_Decrypt(s_, cipher.data(), clen, out.data(), &len), CKR_OK);
        out.resize(len);
        EXPECT_EQ(out, plain);
        // And the token's own encryption comes back.
        ASSERT_EQ(f_->C_EncryptInit(s_, &m, pub), CKR_OK);
        len = cipher.size();
        ASSERT_EQ(f_->C_Encrypt(s_, plain.data(), plain.size(), cipher.data(), &len), CKR_OK);
        // A new C_DecryptInit is needed because the successful C_Decrypt above ended that
        // operation.
        ASSERT_EQ(f_->C_DecryptInit(s_, &m, priv), CKR_OK);
        out.assign(256, 0);
        CK_ULONG olen = out.size();
        ASSERT_EQ(f_->C_Decrypt(s_, cipher.data(), len, out.data(), &olen), CKR_OK);
        out.resize(olen);
        EXPECT_EQ(out, plain);
    }
}

// A PKCS#1 v1.5 ciphertext with broken padding decrypts like any other: to a message that is the
// same for the same ciphertext, with no error to tell an attacker the padding was wrong.
TEST_F(SoftTokenCryptoTest, BadPkcs1PaddingIsNoOracle) {
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_EQ(GenerateRsa(pub, priv), CKR_OK);
    // Raw RSA encryption turns any chosen 256-byte block into a ciphertext. This lets the test
    // build blocks whose PKCS#1 padding is wrong on purpose.
    CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    // Blocks that are not 00 02 PS 00 M: wrong type, no separator, separator too early.
    Bytes blocks[3] = {Bytes(256, 0x11), Bytes(256, 0x11), Bytes(256, 0x11)};
    // Block 0 has block type 1 instead of 2, with a separator at byte 200.
    blocks[0][0] = 0;
    blocks[0][1] = 1;
    blocks[0][200] = 0;
    // Block 1 has type 2 but no zero byte after the header, so there is no separator.
    blocks[1][0] = 0;
    blocks[1][1] = 2;
    // Block 2's separator at byte 5 leaves three padding bytes, fewer than the eight that PKCS#1
    // v1.5 requires.
    blocks[2][0] = 0;
    blocks[2][1] = 2;
    blocks[2][5] = 0;
    for (auto& block : blocks) {
        Bytes cipher(256);
        CK_ULONG clen = cipher.size();
        ASSERT_EQ(f_->C_EncryptInit(s_, &raw, pub), CKR_OK);
        ASSERT_EQ(f_->C_Encrypt(s_, block.data(), block.size(), cipher.data(), &clen), CKR_OK);
        Bytes first;
        // Each ciphertext is decrypted twice, and both results must be the same bytes. 245 is the
        // largest message a 256-byte modulus carries with the 11 bytes of v1.5 padding.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(f_->C_DecryptInit(s_, &pkcs, priv), CKR_OK);
            Bytes out(256);
            CK_ULONG len = out.size();
            ASSERT_EQ(f_->C_Decrypt(s_, cipher.data(), clen, out.data(), &len), CKR_OK);
            out.resize(len);
            EXPECT_LE(len, 245u);
            if (round == 0) first = out;
            EXPECT_EQ(out, first);
        }
    }
}

// Each digest is taken in one call and in two parts, and compared with OpenSSL's digest of the
// same 1000 bytes.
TEST_F(SoftTokenCryptoTest, DigestsMatchOpenSslSingleAndInParts) {
    Bytes data(1000);
    // The byte values wrap modulo 256. For example, i = 40 gives 280, which is stored as 24.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    for (auto t : {CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512}) {
        SCOPED_TRACE(HashName(t));
        CK_MECHANISM m = {t, nullptr, 0};
        const Bytes want = Hash(t, data);
        ASSERT_EQ(f_->C_DigestInit(s_, &m), CKR_OK);
        CK_ULONG len = 0;
        // A null output asks for the length and keeps the operation, so the same C_Digest can be
        // repeated with a buffer.
        ASSERT_EQ(f_->C_Digest(s_, data.data(), data.size(), nullptr, &len), CKR_OK);
        ASSERT_EQ(len, want.size());
        Bytes out(len);
        ASSERT_EQ(f_->C_Digest(s_, data.data(), data.size(), out.data(), &len), CKR_OK);
        EXPECT_EQ(out, want);
        ASSERT_EQ(f_->C_DigestInit(s_, &m), CKR_OK);
        ASSERT_EQ(f_->C_DigestUpdate(s_, data.data(), 300), CKR_OK);
        ASSERT_EQ(f_->C_DigestUpdate(s_, data.data() + 300, 700), CKR_OK);
        // A one-byte buffer is too small. The call reports the needed length and keeps the
        // operation, which lets the next C_DigestFinal complete it.
        len = 1;
        ASSERT_EQ(f_->C_DigestFinal(s_, out.data(), &len), CKR_BUFFER_TOO_SMALL);
        ASSERT_EQ(len, want.size());
        ASSERT_EQ(f_->C_DigestFinal(s_, out.data(), &len), CKR_OK);
        EXPECT_EQ(out, want);
    }
}

// The P-384 key makes signatures of 96 bytes, r and s at 48 bytes each.
TEST_F(SoftTokenCryptoTest, LengthQueriesAndShortBuffersKeepTheOperation) {
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_EQ(GenerateEc(kP384, pub, priv), CKR_OK);
    CK_MECHANISM m = {CKM_ECDSA_SHA256, nullptr, 0};
    Bytes data(50, 1), sig(200);
    ASSERT_EQ(f_->C_SignInit(s_, &m, priv), CKR_OK);
    // A second init while signing is refused, and the first operation stays in place, since the
    // C_Sign calls below succeed.
    EXPECT_EQ(f_->C_SignInit(s_, &m, priv), CKR_OPERATION_ACTIVE);
    CK_ULONG len = 0;
    ASSERT_EQ(f_->C_Sign(s_, data.data(), data.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 96u);
    len = 10;
    ASSERT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 96u);
    ASSERT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &len), CKR_OK);
    // The successful C_Sign ended the operation, so a repeat finds none.
    EXPECT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &len),
              CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(f_->C_VerifyInit(s_, &m, pub), CKR_OK);
    EXPECT_EQ(f_->C_Verify(s_, data.data(), data.size(), sig.data(), 96), CKR_OK);
    // Other operations run beside each other; none is saveable.
    ASSERT_EQ(f_->C_SignInit(s_, &m, priv), CKR_OK);
    CK_ULONG state_len = 0;
    EXPECT_EQ(f_->C_GetOperationState(s_, nullptr, &state_len), CKR_STATE_UNSAVEABLE);
    // A logout ends the operations that hold an unsealed key.
    ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
    len = sig.size();
    EXPECT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &len),
              CKR_OPERATION_NOT_INITIALIZED);
}

struct BadCase {
    const char* name;
    CK_RV expected;
};

// Each case holds its return code, computed when the array is built. A braced list evaluates its
// elements in order, so the calls run top to bottom on the one session s_. The logout case is last
// because it ends the login that the others need.
TEST_F(SoftTokenCryptoTest, BadInputGetsAReturnCode) {
    CK_OBJECT_HANDLE pub, priv, ec_pub, ec_priv, nosign_pub, nosign_priv;
    ASSERT_EQ(GenerateRsa(pub, priv), CKR_OK);
    ASSERT_EQ(GenerateEc(kP256, ec_pub, ec_priv), CKR_OK);
    CK_BBOOL no = CK_FALSE;
    // A second RSA pair whose private key has CKA_SIGN false.
    ASSERT_EQ(GenerateRsa(nosign_pub, nosign_priv, 1024, false, {{CKA_SIGN, &no, sizeof no}}),
              CKR_OK);
    Bytes data(300, 7), out(512);
    CK_ULONG len = out.size();
    // SHA-1 parameters for a SHA-256 PSS mechanism.
    CK_RSA_PKCS_PSS_PARAMS pss_mismatch = {CKM_SHA_1, CKG_MGF1_SHA1, 20};
    // A 400-byte salt cannot fit in a 256-byte modulus alongside a 32-byte hash.
    CK_RSA_PKCS_PSS_PARAMS pss_salt = {CKM_SHA256, CKG_MGF1_SHA256, 400};
    // An MGF value the test expects the token not to know.
    CK_RSA_PKCS_PSS_PARAMS pss_mgf = {CKM_SHA256, 0x77, 20};
    // A source value other than CKZ_DATA_SPECIFIED, which the test expects to be refused.
    CK_RSA_PKCS_OAEP_PARAMS oaep_source = {CKM_SHA256, CKG_MGF1_SHA256, 5, nullptr, 0};
    auto init_sign = [&](CK_MECHANISM_TYPE t, void* p, CK_ULONG n, CK_OBJECT_HANDLE k) {
        CK_MECHANISM m = {t, p, n};
        return f_->C_SignInit(s_, &m, k);
    };
    // Signs the first size bytes of the 300-byte data with the RSA key, and resets len to the full
    // output size first.
    auto sign_all = [&](CK_MECHANISM_TYPE t, CK_ULONG size) {
        CK_MECHANISM m = {t, nullptr, 0};
        CK_RV rv = f_->C_SignInit(s_, &m, priv);
        if (rv != CKR_OK) return rv;
        len = out.size();
        return f_->C_Sign(s_, data.data(), size, out.data(), &len);
    };

    // Another token's session, and a key that went with its session.
    CK_OBJECT_HANDLE other_pub, other_priv;
    // Generates a key pair in a second session and closes that session. With no CKA_TOKEN in the
    // templates the keys are session objects, so other_priv no longer names a key.
    CK_SESSION_HANDLE s2 = Open();
    {
        CK_MECHANISM m = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE pt[] = {
            {CKA_EC_PARAMS, const_cast<std::uint8_t*>(kP256.data()), kP256.size()}};
        ASSERT_EQ(f_->C_GenerateKeyPair(s2, &m, pt, 1, nullptr, 0, &other_pub, &other_priv),
                  CKR_OK);
        ASSERT_EQ(f_->C_CloseSession(s2), CKR_OK);
    }
    CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};

    // In the sign_all cases, 246 bytes exceeds the 245 that RSA_PKCS allows with a 256-byte
    // modulus, and 257 exceeds raw RSA's 256. The ciphertext length of 255 is not the modulus
    // length. The 63-byte signature is one byte short of P-256's 64. 0xFFFFFF is a handle the test
    // takes to be unassigned. The "C_SignFinal without C_SignInit" case depends on the failed
    // C_Sign with a null length just before it having ended that operation.
    const std::pair<BadCase, CK_RV> cases[] = {
        {{"PSS hash differs from mechanism", CKR_MECHANISM_PARAM_INVALID},
         init_sign(CKM_SHA256_RSA_PKCS_PSS, &pss_mismatch, sizeof pss_mismatch, priv)},
        {{"PSS salt too long", CKR_MECHANISM_PARAM_INVALID},
         init_sign(CKM_SHA256_RSA_PKCS_PSS, &pss_salt, sizeof pss_salt, priv)},
        {{"PSS unknown MGF", CKR_MECHANISM_PARAM_INVALID},
         init_sign(CKM_RSA_PKCS_PSS, &pss_mgf, sizeof pss_mgf, priv)},
        {{"PSS parameter length lies", CKR_MECHANISM_PARAM_INVALID},
         init_sign(CKM_RSA_PKCS_PSS, &pss_mgf, sizeof pss_mgf - 1, priv)},
        {{"PSS without parameters", CKR_MECHANISM_PARAM_INVALID},
         init_sign(CKM_RSA_PKCS_PSS, nullptr, 0, priv)},
        {{"parameters where none belong", CKR_MECHANISM_PARAM_INVALID},
         init_sign(CKM_SHA256_RSA_PKCS, &pss_salt, sizeof pss_salt, priv)},
        {{"OAEP unknown source", CKR_MECHANISM_PARAM_INVALID},
         [&] {
             // Only decryption accepts OAEP, so the unknown source is tried through C_DecryptInit.
             CK_MECHANISM m = {CKM_RSA_PKCS_OAEP, &oaep_source, sizeof oaep_source};
             return f_->C_DecryptInit(s_, &m, priv);
         }()},
        {{"OAEP for signing", CKR_MECHANISM_INVALID},
         init_sign(CKM_RSA_PKCS_OAEP, &oaep_source, sizeof oaep_source, priv)},
        {{"vendor mechanism", CKR_MECHANISM_INVALID},
         init_sign(TARNEL_CKM_VENDOR_2B, nullptr, 0, priv)},
        {{"ECDSA with an RSA key", CKR_KEY_TYPE_INCONSISTENT},
         init_sign(CKM_ECDSA, nullptr, 0, priv)},
        {{"signing with a public key", CKR_KEY_TYPE_INCONSISTENT},
         init_sign(CKM_ECDSA, nullptr, 0, ec_pub)},
        {{"key without CKA_SIGN", CKR_KEY_FUNCTION_NOT_PERMITTED},
         init_sign(CKM_RSA_PKCS, nullptr, 0, nosign_priv)},
        {{"EC key decrypting", CKR_KEY_FUNCTION_NOT_PERMITTED},
         [&] {
             CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
             return f_->C_DecryptInit(s_, &m, ec_priv);
         }()},
        {{"key of a closed session", CKR_KEY_HANDLE_INVALID},
         f_->C_SignInit(s_, &ecdsa, other_priv)},
        {{"not a key", CKR_KEY_HANDLE_INVALID}, f_->C_SignInit(s_, &ecdsa, 0xFFFFFF)},
        {{"RSA_PKCS data too long", CKR_DATA_LEN_RANGE}, sign_all(CKM_RSA_PKCS, 246)},
        {{"RSA_X_509 data too long", CKR_DATA_LEN_RANGE}, sign_all(CKM_RSA_X_509, 257)},
        {{"RSA_X_509 block above the modulus", CKR_DATA_INVALID},
         [&] {
             // 256 bytes of 0xFF as an integer exceed any 2048-bit modulus.
             Bytes ff(256, 0xFF);
             CK_MECHANISM m = {CKM_RSA_X_509, nullptr, 0};
             f_->C_SignInit(s_, &m, priv);
             len = out.size();
             return f_->C_Sign(s_, ff.data(), ff.size(), out.data(), &len);
         }()},
        {{"ciphertext length lies", CKR_ENCRYPTED_DATA_LEN_RANGE},
         [&] {
             CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
             f_->C_DecryptInit(s_, &m, priv);
             len = out.size();
             return f_->C_Decrypt(s_, data.data(), 255, out.data(), &len);
         }()},
        {{"signature length lies", CKR_SIGNATURE_LEN_RANGE},
         [&] {
             f_->C_VerifyInit(s_, &ecdsa, ec_pub);
             return f_->C_Verify(s_, data.data(), 32, out.data(), 63);
         }()},
        {{"null output length", CKR_ARGUMENTS_BAD},
         [&] {
             f_->C_SignInit(s_, &ecdsa, ec_priv);
             return f_->C_Sign(s_, data.data(), 32, out.data(), nullptr);
         }()},
        {{"C_SignFinal without C_SignInit", CKR_OPERATION_NOT_INITIALIZED},
         f_->C_SignFinal(s_, out.data(), &len)},
        {{"C_VerifyFinal without C_VerifyInit", CKR_OPERATION_NOT_INITIALIZED},
         f_->C_VerifyFinal(s_, out.data(), 64)},
        {{"C_DigestUpdate without C_DigestInit", CKR_OPERATION_NOT_INITIALIZED},
         f_->C_DigestUpdate(s_, data.data(), 3)},
        {{"C_SignInit with a null mechanism", CKR_ARGUMENTS_BAD},
         f_->C_SignInit(s_, nullptr, priv)},
        {{"unknown session", CKR_SESSION_HANDLE_INVALID}, f_->C_SignInit(9999, &ecdsa, ec_priv)},
        {{"private key after logout", CKR_USER_NOT_LOGGED_IN},
         [&] {
             f_->C_Logout(s_);
             return f_->C_SignInit(s_, &ecdsa, ec_priv);
         }()},
    };
    // Reports each mismatch under its case name. Later cases still run because EXPECT_EQ does not
    // stop the test.
    for (const auto& [c, got] : cases) EXPECT_EQ(got, c.expected) << c.name;
}

// Checks the attributes a generated key is given, that a token key survives Restart while a
// session key does not, and the return codes for faulty generation templates.
TEST_F(SoftTokenCryptoTest, GeneratedKeysCarryTheStandardAttributesAndTemplateErrorsAreRefused) {
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_EQ(GenerateRsa(pub, priv, 1024, true), CKR_OK);
    EXPECT_EQ(Ulong(pub, CKA_MODULUS_BITS), 1024u);
    EXPECT_EQ(Attr(pub, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
    EXPECT_EQ(Attr(priv, CKA_MODULUS), Attr(pub, CKA_MODULUS));
    EXPECT_EQ(Ulong(priv, CKA_KEY_GEN_MECHANISM), CKM_RSA_PKCS_KEY_PAIR_GEN);
    // Each of these flags must read back as one CK_TRUE byte on the private key.
    for (auto t : {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_SENSITIVE,
                   CKA_PRIVATE, CKA_TOKEN})
        EXPECT_EQ(Attr(priv, t), Bytes{CK_TRUE}) << t;
    CK_ATTRIBUTE secret = {CKA_PRIVATE_EXPONENT, nullptr, 0};
    // The private exponent is sensitive. Even a length query is refused.
    EXPECT_EQ(f_->C_GetAttributeValue(s_, priv, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
    // A token key outlives the application; a session key does not.
    CK_OBJECT_HANDLE ec_pub, ec_priv;
    ASSERT_EQ(GenerateEc(kP256, ec_pub, ec_priv), CKR_OK);
    EXPECT_EQ(Attr(ec_priv, CKA_TOKEN), Bytes{CK_FALSE});
    EXPECT_EQ(Attr(ec_priv, CKA_EC_POINT), Attr(ec_pub, CKA_EC_POINT));
    // 67 bytes: a 65-byte P-256 point plus the two-byte header that PublicKey removes.
    EXPECT_EQ(Attr(ec_pub, CKA_EC_POINT).size(), 67u);
    // Afterwards the session is reopened and the login is redone. Only the 1024-bit token RSA key
    // remains a private key, and the session EC key is not found.
    Restart();
    s_ = Open();
    ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    auto keys = FindAll(s_, {{CKA_CLASS, &cls, sizeof cls}});
    ASSERT_EQ(keys.size(), 1u);
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(f_->C_SignInit(s_, &m, keys[0]), CKR_OK);

    CK_MECHANISM rsa = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM ec = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    // small is below the size the test expects the token to accept. wrong_class puts a secret-key
    // class into a private-key template.
    CK_ULONG bits = 2048, small = 512, wrong_class = CKO_SECRET_KEY;
    // An exponent whose last big-endian byte is 0, so it is even.
    std::uint8_t even[] = {1, 0, 0};
    // A modulus supplied in the template conflicts with one being generated. Only the first byte
    // is set; the rest is zero.
    std::uint8_t modulus[256] = {0xC1};
    Bytes brainpool = {0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07};
    struct TemplateCase {
        const char* name;
        CK_MECHANISM* mechanism;
        std::vector<CK_ATTRIBUTE> pub;
        std::vector<CK_ATTRIBUTE> priv;
        CK_RV expected;
    };
    const TemplateCase cases[] = {
        {"no modulus size", &rsa, {}, {}, CKR_TEMPLATE_INCOMPLETE},
        {"modulus too small",
         &rsa,
         {{CKA_MODULUS_BITS, &small, sizeof small}},
         {},
         CKR_KEY_SIZE_RANGE},
        {"modulus size of the wrong width",
         &rsa,
         {{CKA_MODULUS_BITS, &bits, 4}},
         {},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"even public exponent",
         &rsa,
         {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, even, sizeof even}},
         {},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"modulus given",
         &rsa,
         {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_MODULUS, modulus, sizeof modulus}},
         {},
         CKR_TEMPLATE_INCONSISTENT},
        {"wrong class",
         &rsa,
         {{CKA_MODULUS_BITS, &bits, sizeof bits}},
         {{CKA_CLASS, &wrong_class, sizeof wrong_class}},
         CKR_TEMPLATE_INCONSISTENT},
        {"no curve", &ec, {}, {}, CKR_TEMPLATE_INCOMPLETE},
        {"curve the token does not offer",
         &ec,
         {{CKA_EC_PARAMS, brainpool.data(), brainpool.size()}},
         {},
         CKR_CURVE_NOT_SUPPORTED},
    };
    // The templates are copied because data() of a const vector yields const pointers, which
    // C_GenerateKeyPair cannot take.
    for (const auto& c : cases) {
        CK_OBJECT_HANDLE a, b;
        auto pt = c.pub;
        auto st = c.priv;
        EXPECT_EQ(f_->C_GenerateKeyPair(s_, c.mechanism, pt.data(), pt.size(), st.data(), st.size(),
                                        &a, &b),
                  c.expected)
            << c.name;
    }
    // Key generation needs a login, so after this logout it is refused.
    ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
    CK_ULONG size = 2048;
    CK_ATTRIBUTE pt[] = {{CKA_MODULUS_BITS, &size, sizeof size}};
    CK_OBJECT_HANDLE a, b;
    EXPECT_EQ(f_->C_GenerateKeyPair(s_, &rsa, pt, 1, nullptr, 0, &a, &b), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SoftTokenCryptoTest, CopiesKeepTheKeyAndOnlyRaiseSensitivity) {
    CK_OBJECT_HANDLE pub, priv;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    // A non-sensitive, extractable token key, so that the copy can raise sensitivity.
    ASSERT_EQ(GenerateRsa(pub, priv, 1024, true,
                          {{CKA_SENSITIVE, &no, sizeof no}, {CKA_EXTRACTABLE, &yes, sizeof yes}}),
              CKR_OK);
    std::string label = "copy";
    // The copy becomes a session object and gets a new label. Raising CKA_SENSITIVE is allowed
    // during the copy.
    CK_ATTRIBUTE copy_t[] = {{CKA_LABEL, label.data(), label.size()},
                             {CKA_TOKEN, &no, sizeof no},
                             {CKA_SENSITIVE, &yes, sizeof yes}};
    CK_OBJECT_HANDLE copy;
    ASSERT_EQ(f_->C_CopyObject(s_, priv, copy_t, 3, &copy), CKR_OK);
    EXPECT_EQ(ReadText(s_, copy, CKA_LABEL), "copy");
    EXPECT_EQ(Attr(copy, CKA_SENSITIVE), Bytes{CK_TRUE});
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data(20, 3), sig(128);
    CK_ULONG len = sig.size();
    ASSERT_EQ(f_->C_SignInit(s_, &m, copy), CKR_OK);
    // The copy still signs what the original public key verifies, so it holds the same key
    // material.
    ASSERT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &len), CKR_OK);
    ASSERT_EQ(f_->C_VerifyInit(s_, &m, pub), CKR_OK);
    EXPECT_EQ(f_->C_Verify(s_, data.data(), data.size(), sig.data(), len), CKR_OK);
    // Back down is refused; so is copying an uncopyable object.
    CK_ATTRIBUTE down[] = {{CKA_SENSITIVE, &no, sizeof no}};
    CK_OBJECT_HANDLE again;
    // Lowering sensitivity is refused, and so is changing the key material.
    EXPECT_EQ(f_->C_CopyObject(s_, copy, down, 1, &again), CKR_ATTRIBUTE_READ_ONLY);
    CK_ATTRIBUTE modulus[] = {{CKA_MODULUS, data.data(), data.size()}};
    EXPECT_EQ(f_->C_CopyObject(s_, copy, modulus, 1, &again), CKR_ATTRIBUTE_READ_ONLY);
    CK_ATTRIBUTE uncopyable[] = {{CKA_COPYABLE, &no, sizeof no}};
    // The uncopyable copy of the public key may be made, but it cannot be copied again.
    ASSERT_EQ(f_->C_CopyObject(s_, pub, uncopyable, 1, &again), CKR_OK);
    EXPECT_EQ(f_->C_CopyObject(s_, again, nullptr, 0, &copy), CKR_ACTION_PROHIBITED);
}

// Sessions of several threads sign and verify at once with one key (the computation runs
// outside the module's lock): every signature is right.
TEST_F(SoftTokenCryptoTest, ThreadsSignAtOnceWithOneKey) {
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_EQ(GenerateRsa(pub, priv, 1024, true), CKR_OK);
    std::vector<std::thread> threads;
    // One counter per thread, each written by its own thread only and read after join.
    std::vector<int> good(3, 0);
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE s;
            // Each thread opens its own session on slot 1. If opening fails, its counter stays 0
            // and the check below fails.
            if (f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return;
            CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
            Bytes data(32, static_cast<std::uint8_t>(t)), sig(128);
            for (int i = 0; i < 30; ++i) {
                CK_ULONG len = sig.size();
                // A failed sign is skipped without counting, so any failure shows as a count below
                // 30.
                if (f_->C_SignInit(s, &m, priv) != CKR_OK ||
                    f_->C_Sign(s, data.data(), data.size(), sig.data(), &len) != CKR_OK)
                    continue;
                if (f_->C_VerifyInit(s, &m, pub) == CKR_OK &&
                    f_->C_Verify(s, data.data(), data.size(), sig.data(), len) == CKR_OK)
                    ++good[t];
            }
            f_->C_CloseSession(s);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 3; ++t) EXPECT_EQ(good[t], 30) << t;
}

// Kilobytes of memory this process holds locked (VmLck), -1 when the system does not say.
long LockedKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Whether a page this process locks shows in VmLck (RLIMIT_MEMLOCK may forbid locking, and
// AddressSanitizer turns mlock into a no-op).
bool LockingShows() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    const long before = LockedKb();
    // before >= 0 makes sure VmLck was readable at all. Otherwise a missing line could not show
    // any growth.
    const bool locked = ::mlock(p, page) == 0 && before >= 0 && LockedKb() > before;
    ::munlock(p, page);
    ::munmap(p, page);
    return locked;
}

// Looks up a case in kSignCases by name and throws for a name that is not there.
const SignCase& SignCaseNamed(const std::string& name) {
    for (const auto& c : kSignCases)
        if (name == c.name) return c;
    throw std::invalid_argument(name);
}

// A private key's unsealed components are kept for the login in locked memory: the first
// operation with each key locks more, and whatever ends the login (C_Logout, C_CloseAllSessions,
// C_Finalize) unlocks all of it. Signatures stay right over many operations and new logins.
TEST_F(SoftTokenCryptoTest, UnsealedKeysStayInLockedMemoryUntilTheLoginEnds) {
    if (!LockingShows())
        GTEST_SKIP() << "this process cannot lock memory (RLIMIT_MEMLOCK, or a sanitizer runtime "
                        "that ignores mlock)";
    CK_OBJECT_HANDLE rsa_pub, rsa_priv, ec_pub, ec_priv;
    ASSERT_EQ(GenerateRsa(rsa_pub, rsa_priv, 2048, true), CKR_OK);
    ASSERT_EQ(GenerateEc(kP256, ec_pub, ec_priv, true), CKR_OK);
    Pkey rsa_key = PublicKey(rsa_pub), ec_key = PublicKey(ec_pub);
    ASSERT_TRUE(rsa_key && ec_key);
    // One P-256 key and one RSA-2048 key, each with the signature case OpenSSL checks it by.
    const struct {
        const SignCase& sign;
        CK_KEY_TYPE type;
        EVP_PKEY* pub;
    } keys[] = {{SignCaseNamed("ECDSA_SHA256"), CKK_EC, ec_key.get()},
                {SignCaseNamed("SHA256_RSA_PKCS"), CKK_RSA, rsa_key.get()}};
    // Three ways to end a login, tried in this order. C_Finalize goes last because the loop
    // reopens a session at the start of each round.
    const struct {
        const char* name;
        std::function<CK_RV()> end;
    } endings[] = {
        {"C_Logout", [&] { return f_->C_Logout(s_); }},
        {"C_CloseAllSessions", [&] { return f_->C_CloseAllSessions(1); }},
        {"C_Finalize", [&] { return f_->C_Finalize(nullptr); }},
    };
    // The baseline is taken logged out, so it leaves out what a login holds locked.
    ASSERT_EQ(f_->C_Logout(s_), CKR_OK);
    const long logged_out = LockedKb();
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        // A new session each round, because C_CloseAllSessions and C_Finalize invalidate the old
        // one.
        s_ = Open();
        ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
        long locked = LockedKb();
        for (const auto& k : keys) {
            SCOPED_TRACE(k.sign.name);
            CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
            CK_KEY_TYPE type = k.type;
            // Class and key type together pick the single token key of that type.
            const auto found =
                FindAll(s_, {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}});
            ASSERT_EQ(found.size(), 1u);
            CK_MECHANISM m = {k.sign.mechanism, nullptr, 0};
            int good = 0;
            for (int i = 0; i < 25; ++i) {
                Bytes data(40, static_cast<std::uint8_t>(i)), sig(512);
                CK_ULONG len = sig.size();
                if (f_->C_SignInit(s_, &m, found[0]) != CKR_OK ||
                    f_->C_Sign(s_, data.data(), data.size(), sig.data(), &len) != CKR_OK)
                    continue;
                sig.resize(len);
                good += OpenSslVerifies(k.pub, k.sign, data, sig);
            }
            EXPECT_EQ(good, 25);
            const long now = LockedKb();
            // The first use of each key must lock more memory than before. locked then moves
            // forward, so the second key is measured on its own.
            EXPECT_GT(now, locked) << "the unsealed key is not in locked memory";
            locked = now;
        }
        // The ending has to bring locked memory back to the logged-out baseline.
        ASSERT_EQ(ending.end(), CKR_OK);
        // C_Finalize also lets go of what the library locks while initialized.
        EXPECT_LE(LockedKb(), logged_out) << "memory of the login stays locked after it ended";
    }
    // Destroying a key lets go of its unsealed copy at once, within the login.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    s_ = Open();
    ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
    // The baseline after login and before any use of a key.
    const long before_use = LockedKb();
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    const auto private_keys = FindAll(s_, {{CKA_CLASS, &cls, sizeof cls}});
    ASSERT_EQ(private_keys.size(), 2u);
    int signed_with = 0;  // each key signs with the mechanism of its type
    // Each key is tried with both mechanisms. Only the one matching its type initializes, so two
    // signatures are expected, one per key.
    for (CK_OBJECT_HANDLE h : private_keys) {
        for (const auto& k : keys) {
            CK_MECHANISM m = {k.sign.mechanism, nullptr, 0};
            Bytes data(40, 7), sig(512);
            CK_ULONG len = sig.size();
            if (f_->C_SignInit(s_, &m, h) != CKR_OK) continue;
            signed_with += f_->C_Sign(s_, data.data(), data.size(), sig.data(), &len) == CKR_OK;
        }
    }
    EXPECT_EQ(signed_with, 2);
    EXPECT_GT(LockedKb(), before_use);
    for (CK_OBJECT_HANDLE h : private_keys) ASSERT_EQ(f_->C_DestroyObject(s_, h), CKR_OK);
    // Destroying both keys within the login must unlock their unsealed copies right away.
    EXPECT_LE(LockedKb(), before_use) << "a destroyed key stays unsealed in memory";
}

// RSA key generation runs searches on threads of its own only when the application allows the
// library to start threads; either way the key signs what OpenSSL verifies with its public
// values.
TEST_F(SoftTokenCryptoTest, RsaGenerationStartsThreadsOnlyWhenTheApplicationAllowsThem) {
    // With fewer than two hardware threads the library is not expected to start threads even where
    // allowed.
    const bool several = std::thread::hardware_concurrency() >= 2;
    const struct {
        const char* name;
        bool with_args;
        CK_FLAGS flags;
        bool threads;
    } cases[] = {
        {"no arguments", false, 0, several},
        {"operating system locks", true, CKF_OS_LOCKING_OK, several},
        {"no threads", true, CKF_LIBRARY_CANT_CREATE_OS_THREADS, false},
        {"no threads, operating system locks", true,
         CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK, false},
    };
    const SignCase& sign = SignCaseNamed("SHA256_RSA_PKCS");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reinitializes the library with its own arguments. The arguments are zeroed, so
        // no mutex callbacks are given and only the flags differ.
        ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
        CK_C_INITIALIZE_ARGS args{};
        args.flags = c.flags;
        ASSERT_EQ(f_->C_Initialize(c.with_args ? &args : nullptr), CKR_OK);
        s_ = Open();
        ASSERT_EQ(Login(s_, CKU_USER, kUserPin), CKR_OK);
        // Snapshot before generation. Only generation happens between this line and the check
        // below.
        const int started = g_threads_started.load();
        CK_OBJECT_HANDLE pub, priv;
        ASSERT_EQ(GenerateRsa(pub, priv, 2048), CKR_OK);
        // A thread start must happen exactly when the case allows threads.
        EXPECT_EQ(g_threads_started.load() > started, c.threads);
        Pkey key = PublicKey(pub);
        ASSERT_TRUE(key);
        CK_MECHANISM m = {sign.mechanism, nullptr, 0};
        Bytes data(50, 0x33), sig(256);
        CK_ULONG len = sig.size();
        ASSERT_EQ(f_->C_SignInit(s_, &m, priv), CKR_OK);
        ASSERT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &len), CKR_OK);
        sig.resize(len);
        EXPECT_TRUE(OpenSslVerifies(key.get(), sign, data, sig));
    }
}

// The vendor mechanisms appear in the list with no function flags. OAEP offers encryption and
// decryption but not signing.
TEST_F(SoftTokenCryptoTest, MechanismListAnnouncesVendorMechanismsWithoutFunctions) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(f_->C_GetMechanismInfo(1, TARNEL_CKM_VENDOR_24, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0u);
    ASSERT_EQ(f_->C_GetMechanismInfo(1, TARNEL_CKM_VENDOR_2B, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0u);
    ASSERT_EQ(f_->C_GetMechanismInfo(1, CKM_RSA_PKCS_OAEP, &info), CKR_OK);
    EXPECT_EQ(info.flags & (CKF_SIGN | CKF_ENCRYPT | CKF_DECRYPT), CKF_ENCRYPT | CKF_DECRYPT);
    CK_ULONG seed_len = 4;
    std::uint8_t seed[4] = {1, 2, 3, 4};
    // The fixture's logged-in session accepts a seed.
    EXPECT_EQ(f_->C_SeedRandom(s_, seed, seed_len), CKR_OK);
}

// Before C_Initialize every function answers CKR_CRYPTOKI_NOT_INITIALIZED, whatever its
// arguments; C_Initialize refuses a reserved pointer.
TEST_F(SoftTokenCryptoTest, CallsBeforeInitializeAreRefusedFirst) {
    // The library is finalized first, so every call below meets an uninitialized library.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    // dummy supplies non-null pointers where a reserved pointer must be null. C_Finalize(&dummy)
    // still answers not-initialized, so that check comes before argument checks.
    int dummy = 0;
    // The arguments are null or invalid on purpose. The expected code shows that the
    // initialization check precedes all argument checks.
    const std::pair<const char*, CK_RV> calls[] = {
        {"C_Finalize", f_->C_Finalize(&dummy)},
        {"C_GetInfo", f_->C_GetInfo(nullptr)},
        {"C_GetSlotList", f_->C_GetSlotList(CK_FALSE, nullptr, nullptr)},
        {"C_InitToken", f_->C_InitToken(1, nullptr, 0, nullptr)},
        {"C_SignInit", f_->C_SignInit(1, nullptr, 1)},
        {"C_Sign", f_->C_Sign(1, nullptr, 0, nullptr, nullptr)},
        {"C_DigestInit", f_->C_DigestInit(1, nullptr)},
        {"C_GenerateKeyPair",
         f_->C_GenerateKeyPair(1, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr)},
        {"C_WrapKey", f_->C_WrapKey(1, nullptr, 1, 1, nullptr, nullptr)},
        {"C_GetFunctionStatus", f_->C_GetFunctionStatus(1)},
        {"C_WaitForSlotEvent", f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr)},
        {"C_GetOperationState", f_->C_GetOperationState(1, nullptr, nullptr)},
        {"E_SetTokenLabel", x_->E_SetTokenLabel(1, 1, 0, 0, nullptr)},
        {"E_WaitForSlotEvent",
         x_->E_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr, nullptr, nullptr)},
    };
    for (const auto& [name, rv] : calls) EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED) << name;
    CK_C_INITIALIZE_ARGS args{};
    args.pReserved = &dummy;
    // A non-null pReserved is refused, and the library stays uninitialized.
    EXPECT_EQ(f_->C_Initialize(&args), CKR_ARGUMENTS_BAD);
    // The test ends with the library initialized again.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
}

}  // namespace
}  // namespace tarnel::softtoken::testing
