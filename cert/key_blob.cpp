// RSA keys to and from CryptoAPI PUBLICKEYBLOB / PRIVATEKEYBLOB byte layouts.
#include "cert/key_blob.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

namespace tarnel {

namespace {

// Stores v least significant byte first, so 0xA400 becomes the bytes 00 A4 00 00; every 32-bit
// field of both blob layouts is written this way.
void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reverses PutU32: p[0] gives the lowest eight bits, so the bytes 00 A4 00 00 read back as 0xA400.
std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Returns null when the key has no such parameter, and leaves any queued OpenSSL error for the
// caller to clear. The returned number is cleared when released.
BignumPtr GetNumber(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
    return BignumPtr(bn);
}

// Field widths in bytes for one modulus bit length, kept together so the export and import sides
// size the numbers identically.
struct Sizes {
    std::size_t full;  // modulus and private exponent
    std::size_t half;  // primes, exponents, coefficient
};

// Rounds up so that odd bit lengths still fit: 2048 bits gives full 256 and half 128, and 2049
// bits gives full 257 and half 129.
Sizes SizesFor(std::uint32_t bits) {
    return {(bits + 7) / 8, (bits + 15) / 16};
}

// Writes the blob header and the RSA key header into the first 20 bytes.
void PutHeaders(std::uint8_t* p, std::uint8_t type, std::uint32_t key_algorithm,
                std::uint32_t magic, std::uint32_t bits, std::uint32_t public_exponent) {
    // Byte 0 is the type, 1 the version and 2 and 3 are zero. The algorithm id is at 4, the magic
    // at 8, the bit length at 12 and the exponent at 16, which adds up to the 20 header bytes.
    p[0] = type;
    p[1] = kKeyBlobVersion;
    p[2] = 0;
    p[3] = 0;
    PutU32(p + 4, key_algorithm);
    PutU32(p + 8, magic);
    PutU32(p + 12, bits);
    PutU32(p + 16, public_exponent);
}

// A null key counts as not RSA, so the exporters need no separate null test.
bool IsRsa(const EVP_PKEY* key) {
    return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

// Reads the public exponent as a 32-bit value.
bool PublicExponent(const EVP_PKEY* key, std::uint32_t* out) {
    // Zero and exponents wider than 32 bits are refused because the header keeps the exponent in
    // one 32-bit field.
    BignumPtr e = GetNumber(key, OSSL_PKEY_PARAM_RSA_E);
    if (!e || BN_num_bits(e.get()) > 32 || BN_is_zero(e.get())) return false;
    std::uint8_t le[4] = {};
    // BN_bn2lebinpad returns the pad length on success, so any other value means the number did
    // not fit. For 65537 the bytes are 01 00 01 00.
    if (BN_bn2lebinpad(e.get(), le, 4) != 4) return false;
    *out = GetU32(le);
    return true;
}

// Validates type, version and magic and returns the bit length and exponent.
bool ReadHeaders(const std::uint8_t* blob, std::size_t length, std::uint8_t type,
                 std::uint32_t magic, std::uint32_t* bits, std::uint32_t* exponent) {
    // Bytes 4 to 7, the algorithm id, are never compared, so a blob made for signing or for key
    // exchange reads back the same way.
    if (!blob || length < kKeyBlobHeaderSize) return false;
    if (blob[0] != type || blob[1] != kKeyBlobVersion || GetU32(blob + 8) != magic) return false;
    *bits = GetU32(blob + 12);
    *exponent = GetU32(blob + 16);
    // The bounds keep the later int casts small: 65536 bits gives full 8192 bytes, so a private
    // blob stays under 50 KB.
    return *bits >= 64 && *bits <= 65536 && *exponent != 0;
}

// Every number must already be pushed to bld, because the parameters are taken from it once, here.
// The selection chooses a public-only key or a full key pair.
EvpPkeyPtr BuildKey(OSSL_PARAM_BLD* bld, int selection) {
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
    if (!params) return nullptr;
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return EvpPkeyPtr(key);
}

}  // namespace

// The modulus is padded little-endian to full bytes after the header, so a 2048-bit key gives 20 +
// 256 = 276 bytes.
bool ExportRsaPublicKeyBlob(const EVP_PKEY* key, std::vector<std::uint8_t>* out,
                            std::uint32_t key_algorithm) {
    if (!out || !IsRsa(key)) return false;
    BignumPtr n = GetNumber(key, OSSL_PKEY_PARAM_RSA_N);
    std::uint32_t e = 0;
    if (!n || !PublicExponent(key, &e)) {
        ERR_clear_error();
        return false;
    }
    // The bit length is taken from the modulus itself, so the header always matches the number
    // written after it.
    const std::uint32_t bits = static_cast<std::uint32_t>(BN_num_bits(n.get()));
    const Sizes s = SizesFor(bits);
    out->assign(kKeyBlobHeaderSize + s.full, 0);
    PutHeaders(out->data(), kPublicKeyBlobType, key_algorithm, kRsa1Magic, bits, e);
    if (BN_bn2lebinpad(n.get(), out->data() + kKeyBlobHeaderSize, static_cast<int>(s.full)) < 0) {
        // The vector is emptied on failure so that a caller never gets a header without its
        // modulus.
        out->clear();
        return false;
    }
    return true;
}

bool ExportRsaPrivateKeyBlob(const EVP_PKEY* key, SecureBuffer* out, std::uint32_t key_algorithm) {
    if (!out || !IsRsa(key)) return false;
    // Wiped before any check, so every false return after this point leaves no numbers from an
    // earlier call.
    out->Wipe();
    BignumPtr n = GetNumber(key, OSSL_PKEY_PARAM_RSA_N);
    std::uint32_t e = 0;
    if (!n || !PublicExponent(key, &e)) {
        ERR_clear_error();
        return false;
    }
    // Only two-prime keys fit the blob: a third factor means the key cannot be expressed.
    BignumPtr third = GetNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR3);
    // For an ordinary two-prime key this lookup fails and queues an error; the queue is cleared
    // whether or not a third factor was found.
    ERR_clear_error();
    if (third) return false;

    const std::uint32_t bits = static_cast<std::uint32_t>(BN_num_bits(n.get()));
    const Sizes s = SizesFor(bits);
    struct Field {
        const char* name;
        std::size_t size;
    };
    // The order and widths follow the private blob layout: n, p, q, dP, dQ, qInv and then d.
    const Field fields[] = {
        {OSSL_PKEY_PARAM_RSA_N, s.full},         {OSSL_PKEY_PARAM_RSA_FACTOR1, s.half},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, s.half},   {OSSL_PKEY_PARAM_RSA_EXPONENT1, s.half},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, s.half}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, s.half},
        {OSSL_PKEY_PARAM_RSA_D, s.full},
    };
    // For 2048 bits: 20 + 256 + 5 × 128 + 256 = 1172 bytes.
    std::size_t total = kKeyBlobHeaderSize;
    for (const Field& f : fields) total += f.size;
    out->resize(total);
    PutHeaders(out->data(), kPrivateKeyBlobType, key_algorithm, kRsa2Magic, bits, e);
    std::size_t offset = kKeyBlobHeaderSize;
    // Each number is padded little-endian into its own field. A prime longer than half bytes makes
    // BN_bn2lebinpad fail, and the whole export then fails.
    for (const Field& f : fields) {
        BignumPtr value = GetNumber(key, f.name);
        if (!value ||
            BN_bn2lebinpad(value.get(), out->data() + offset, static_cast<int>(f.size)) < 0) {
            ERR_clear_error();
            out->Wipe();
            return false;
        }
        offset += f.size;
    }
    return true;
}

EvpPkeyPtr RsaKeyFromPublicKeyBlob(const std::uint8_t* blob, std::size_t length) {
    std::uint32_t bits = 0, e = 0;
    if (!ReadHeaders(blob, length, kPublicKeyBlobType, kRsa1Magic, &bits, &e)) return nullptr;
    const Sizes s = SizesFor(bits);
    // The length must be exact, so trailing bytes are refused: a 2048-bit header needs exactly 276
    // bytes.
    if (length != kKeyBlobHeaderSize + s.full) return nullptr;
    // The modulus is read as written. Its real bit length can be below the header's when the top
    // bytes are zero, and that is not compared.
    BignumPtr n(BN_lebin2bn(blob + kKeyBlobHeaderSize, static_cast<int>(s.full), nullptr));
    BignumPtr bn_e(BN_new());
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!n || !bn_e || !bld || !BN_set_word(bn_e.get(), e) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
        ERR_clear_error();
        return nullptr;
    }
    return BuildKey(bld.get(), EVP_PKEY_PUBLIC_KEY);
}

EvpPkeyPtr RsaKeyFromPrivateKeyBlob(const std::uint8_t* blob, std::size_t length) {
    std::uint32_t bits = 0, e = 0;
    if (!ReadHeaders(blob, length, kPrivateKeyBlobType, kRsa2Magic, &bits, &e)) return nullptr;
    const Sizes s = SizesFor(bits);
    // For 2048 bits: 20 + 2 × 256 + 5 × 128 = 1172 bytes, the same size that
    // ExportRsaPrivateKeyBlob produces.
    if (length != kKeyBlobHeaderSize + 2 * s.full + 5 * s.half) return nullptr;
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                           OSSL_PKEY_PARAM_RSA_D};
    // The widths follow names entry by entry, in the order that ExportRsaPrivateKeyBlob writes.
    const std::size_t sizes[] = {s.full, s.half, s.half, s.half, s.half, s.half, s.full};
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    BignumPtr bn_e(BN_new());
    if (!bld || !bn_e || !BN_set_word(bn_e.get(), e) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
        return nullptr;
    }
    // The builder keeps pointers to the numbers until the parameters are made.
    BignumPtr numbers[7];
    std::size_t offset = kKeyBlobHeaderSize;
    for (int i = 0; i < 7; ++i) {
        // Each number gets its own secure allocation, so that the secret numbers are kept apart
        // from ordinary memory when a secure heap is set up.
        numbers[i].reset(BN_secure_new());
        if (!numbers[i] ||
            !BN_lebin2bn(blob + offset, static_cast<int>(sizes[i]), numbers[i].get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), names[i], numbers[i].get())) {
            ERR_clear_error();
            return nullptr;
        }
        offset += sizes[i];
    }
    // A null key here leaves check null, so one test below covers both a failed build and a failed
    // check.
    EvpPkeyPtr key = BuildKey(bld.get(), EVP_PKEY_KEYPAIR);
    // The numbers must belong together (n = p * q, d and the CRT values match); a damaged blob
    // would otherwise give a key that signs garbage.
    EvpPkeyCtxPtr check(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

}  // namespace tarnel
