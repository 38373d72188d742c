// PKCS#12 decoding: MAC check, safe contents walk, key-to-certificate matching.
#include "cert/pfx_decoder.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "token/secure_buffer.h"

namespace tarnel {

namespace {

// Safe contents may nest; real bundles use one level, hostile ones thousands.
constexpr int kMaxBagDepth = 8;

struct Contents {
    std::vector<X509Ptr> certificates;  // in bag order
    std::vector<EvpPkeyPtr> keys;
};

// A password candidate: nullopt means "no password at all" (distinct from the empty string).
using Candidate = std::optional<SecureBuffer>;

const char* PassOf(const Candidate& c) {
    return c ? (c->empty() ? "" : c->chars()) : nullptr;
}
int PassLenOf(const Candidate& c) {
    return c ? static_cast<int>(c->size()) : 0;
}

enum class WalkResult { kOk, kWrongPassword, kInvalid };

WalkResult WalkBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const Candidate& pass, int depth,
                    Contents* out) {
    if (depth > kMaxBagDepth) return WalkResult::kInvalid;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag: {
                const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
                EvpPkeyPtr key(p8 ? EVP_PKCS82PKEY(p8) : nullptr);
                if (!key) return WalkResult::kInvalid;
                out->keys.push_back(std::move(key));
                break;
            }
            case NID_pkcs8ShroudedKeyBag: {
                Pkcs8Ptr p8(PKCS12_decrypt_skey(bag, PassOf(pass), PassLenOf(pass)));
                if (!p8) return WalkResult::kWrongPassword;
                EvpPkeyPtr key(EVP_PKCS82PKEY(p8.get()));
                if (!key) return WalkResult::kInvalid;
                out->keys.push_back(std::move(key));
                break;
            }
            case NID_certBag: {
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
                X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
                if (!cert) return WalkResult::kInvalid;
                out->certificates.push_back(std::move(cert));
                break;
            }
            case NID_safeContentsBag: {
                WalkResult r = WalkBags(PKCS12_SAFEBAG_get0_safes(bag), pass, depth + 1, out);
                if (r != WalkResult::kOk) return r;
                break;
            }
            default:  // CRL and secret bags carry nothing to import
                break;
        }
    }
    return WalkResult::kOk;
}

WalkResult WalkAuthSafes(PKCS12* p12, const Candidate& pass, Contents* out) {
    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes) return WalkResult::kInvalid;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        SafeBagStackPtr bags;
        switch (OBJ_obj2nid(p7->type)) {
            case NID_pkcs7_data:
                bags.reset(PKCS12_unpack_p7data(p7));
                if (!bags) return WalkResult::kInvalid;
                break;
            case NID_pkcs7_encrypted:
                bags.reset(PKCS12_unpack_p7encdata(p7, PassOf(pass), PassLenOf(pass)));
                if (!bags) return WalkResult::kWrongPassword;
                break;
            default:  // public-key enveloped contents are not supported
                return WalkResult::kInvalid;
        }
        WalkResult r = WalkBags(bags.get(), pass, 1, out);
        if (r != WalkResult::kOk) return r;
    }
    return WalkResult::kOk;
}

// The loaded providers, released at exit before OpenSSL cleans up its own state.
OSSL_PROVIDER* g_default_provider = nullptr;
OSSL_PROVIDER* g_legacy_provider = nullptr;

void UnloadPfxProviders() {
    if (g_legacy_provider) OSSL_PROVIDER_unload(g_legacy_provider);
    if (g_default_provider) OSSL_PROVIDER_unload(g_default_provider);
    g_legacy_provider = g_default_provider = nullptr;
}

}  // namespace

void LoadPfxProviders() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading any provider explicitly stops the default one from loading on its own, so both
        // are loaded. OpenSSL registers its own clean-up when it initialises; ours, registered
        // later, runs first.
        OPENSSL_init_crypto(0, nullptr);
        g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
        g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
        ERR_clear_error();
        std::atexit(UnloadPfxProviders);
    });
}

CK_RV DecodePfx(const std::uint8_t* data, std::size_t length, const char* password,
                std::size_t password_length, std::vector<PfxEntry>* entries) {
    if (!data || !password || !entries) return CKR_ARGUMENTS_BAD;
    entries->clear();
    if (length == 0 || length > static_cast<std::size_t>(LONG_MAX) ||
        password_length > static_cast<std::size_t>(INT_MAX)) {
        return CKR_FUNCTION_FAILED;
    }
    LoadPfxProviders();
    const unsigned char* p = data;
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(length)));
    if (!p12) {
        ERR_clear_error();
        return CKR_FUNCTION_FAILED;
    }

    std::vector<Candidate> candidates;
    if (password_length == 0) {
        candidates.emplace_back(std::nullopt);
        candidates.emplace_back(SecureBuffer());
    } else {
        // The password bytes are UTF-8, the system's 8-bit code page; OpenSSL turns them into the
        // BMPString form that PKCS#12 key derivation uses.
        candidates.emplace_back(SecureBuffer(password, password_length));
    }

    const bool has_mac = PKCS12_mac_present(p12.get()) == 1;
    CK_RV result = CKR_PIN_INCORRECT;
    Contents contents;
    for (const Candidate& pass : candidates) {
        if (has_mac && PKCS12_verify_mac(p12.get(), PassOf(pass), PassLenOf(pass)) != 1) {
            continue;
        }
        contents = Contents();
        const WalkResult r = WalkAuthSafes(p12.get(), pass, &contents);
        if (r == WalkResult::kOk) {
            result = CKR_OK;
            break;
        }
        // With a verified MAC the password is right, so a decryption failure means bad data.
        result = has_mac || r == WalkResult::kInvalid ? CKR_DATA_INVALID : CKR_PIN_INCORRECT;
        if (has_mac) break;
    }
    ERR_clear_error();
    if (result != CKR_OK) return result;

    // Each certificate gets the key whose public half matches its own.
    for (X509Ptr& cert : contents.certificates) {
        PfxEntry entry;
        for (EvpPkeyPtr& key : contents.keys) {
            if (key && X509_check_private_key(cert.get(), key.get()) == 1) {
                entry.key = EvpPkeyPtr(key.get());
                EVP_PKEY_up_ref(key.get());
                break;
            }
        }
        entry.certificate = std::move(cert);
        entries->push_back(std::move(entry));
    }
    ERR_clear_error();
    return CKR_OK;
}

}  // namespace tarnel
