// Reading a certificate for the viewer.
#include "cert/certificate_view_model.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <QDateTime>

#include "cert/cert_inspection.h"
#include "cert/openssl_ptr.h"
#include "cert/text_helpers.h"

namespace tarnel {

namespace {

using BioPtr = OpenSslPtr<BIO, BIO_free_all>;

QString BioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? QString::fromUtf8(data, static_cast<qsizetype>(n)).trimmed() : QString();
}

QString NameText(const X509_NAME* name, bool multiline) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // XN_FLAG_ONELINE and XN_FLAG_MULTILINE escape bytes above 0x7F by default, and this flag is
    // masked out so UTF-8 names reach QString::fromUtf8 unchanged. The one-line form feeds the
    // list and the multi-line form feeds the decoded pane.
    X509_NAME_print_ex(bio.get(), name, 0,
                       (multiline ? XN_FLAG_MULTILINE : XN_FLAG_ONELINE) & ~ASN1_STRFLGS_ESC_MSB);
    return BioText(bio.get());
}

QByteArray NameDer(const X509_NAME* name) {
    unsigned char* der = nullptr;
    const int n = i2d_X509_NAME(name, &der);
    QByteArray out(reinterpret_cast<const char*>(der), n > 0 ? n : 0);
    OPENSSL_free(der);
    return out;
}

QString TimeText(const ASN1_TIME* t) {
    struct tm tm = {};
    // A missing or unparsable time gives an empty string, not an invalid date. struct tm counts
    // years from 1900 and months from 0, so tm_mon 11 becomes month 12.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return QString();
    const QDateTime utc(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                        QTime(tm.tm_hour, tm.tm_min, tm.tm_sec), Qt::UTC);
    return utc.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
}

// Bytes become upper-case hex with the separator between them, so 0x0a 0xff gives "0A FF".
QString Hex(const unsigned char* p, std::size_t n, QChar separator = QLatin1Char(' ')) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(p), static_cast<qsizetype>(n))
            .toHex(separator.toLatin1())
            .toUpper());
}

// A known object shows its long name; any other shows its numeric dotted form, cut to the 127
// characters the buffer holds.
QString ObjectName(const ASN1_OBJECT* obj) {
    const int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) return QString::fromLatin1(OBJ_nid2ln(nid));
    char text[128] = {};
    OBJ_obj2txt(text, sizeof text, obj, 1);
    return QString::fromLatin1(text);
}

// OpenSSL returns UINT32_MAX when the key-usage or extended-key-usage extension is absent.
// Extended key usage is read first, and key usage only when that gives no purpose. When neither
// gives one, the list holds the single catch-all entry, so it is never empty.
QStringList Purposes(X509* cert) {
    QStringList out;
    const std::uint32_t ku = X509_get_key_usage(cert);
    const std::uint32_t xku = X509_get_extended_key_usage(cert);
    if (xku != UINT32_MAX) {
        if (xku & XKU_SSL_CLIENT)
            out << QStringLiteral("Proves your identity to a remote computer");
        if (xku & XKU_SSL_SERVER)
            out << QStringLiteral("Ensures the identity of a remote computer");
        if (xku & XKU_SMIME) out << QStringLiteral("Protects e-mail messages");
        if (xku & XKU_CODE_SIGN)
            out << QStringLiteral("Ensures software came from software publisher");
        if (xku & XKU_TIMESTAMP)
            out << QStringLiteral("Allows data to be signed with the current time");
    }
    if (out.isEmpty() && ku != UINT32_MAX) {
        if (ku & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION))
            out << QStringLiteral("Proves your identity and signs data");
        if (ku & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT))
            out << QStringLiteral("Protects data sent to you (encryption)");
        if (ku & KU_KEY_CERT_SIGN) out << QStringLiteral("Issues certificates");
        if (ku & KU_CRL_SIGN) out << QStringLiteral("Signs revocation lists");
    }
    if (out.isEmpty()) out << QStringLiteral("All issuance and application policies");
    return out;
}

}  // namespace

bool CertificateViewModel::Load(const std::vector<std::uint8_t>& der,
                                const std::vector<std::uint8_t>& name_block) {
    *this = CertificateViewModel();
    X509Ptr cert = DecodeCertificate(der.data(), der.size());
    if (!cert) return false;
    // der_ is kept so that BuildPath can decode the certificate again later.
    der_ = der;
    X509* x = cert.get();
    issued_to = GetSimpleDisplayName(der.data(), der.size(), false);
    issued_by = GetSimpleDisplayName(der.data(), der.size(), true);
    valid_from = TimeText(X509_get0_notBefore(x));
    valid_to = TimeText(X509_get0_notAfter(x));
    // A negative result means notAfter has already passed, and a positive one for notBefore means
    // it is still ahead. A time that does not parse gives 0 and leaves its flag false.
    expired = X509_cmp_current_time(X509_get0_notAfter(x)) < 0;
    not_yet_valid = X509_cmp_current_time(X509_get0_notBefore(x)) > 0;
    // Trailing zero bytes are dropped before decoding. A block "Work" followed by two zero bytes
    // gives n 4 and the name Work, and a block of only zeros gives an empty name.
    std::size_t n = name_block.size();
    while (n > 0 && name_block[n - 1] == 0) --n;
    friendly_name = QString::fromUtf8(reinterpret_cast<const char*>(name_block.data()),
                                      static_cast<qsizetype>(n));
    purposes = Purposes(x);

    auto add = [this](QString name, QString value, QByteArray raw, QString decoded) {
        fields.push_back({std::move(name), std::move(value), std::move(raw), std::move(decoded)});
    };
    // The stored version is zero-based, so the value 2 is shown as V3.
    const long version = X509_get_version(x) + 1;
    add(QStringLiteral("Version"), QStringLiteral("V%1").arg(version), QByteArray(),
        QStringLiteral("V%1").arg(version));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    // The serial's content bytes, without their DER tag and length, serve as both the shown hex
    // and the raw bytes.
    add(QStringLiteral("Serial number"), Hex(serial->data, serial->length),
        QByteArray(reinterpret_cast<const char*>(serial->data), serial->length),
        Hex(serial->data, serial->length));
    const X509_ALGOR* sig_alg = nullptr;
    X509_get0_signature(nullptr, &sig_alg, x);
    const ASN1_OBJECT* sig_oid = nullptr;
    X509_ALGOR_get0(&sig_oid, nullptr, nullptr, sig_alg);
    add(QStringLiteral("Signature algorithm"), ObjectName(sig_oid), QByteArray(),
        ObjectName(sig_oid));
    add(QStringLiteral("Issuer"), NameText(X509_get_issuer_name(x), false),
        NameDer(X509_get_issuer_name(x)), NameText(X509_get_issuer_name(x), true));
    add(QStringLiteral("Valid from"), valid_from, QByteArray(), valid_from);
    add(QStringLiteral("Valid to"), valid_to, QByteArray(), valid_to);
    add(QStringLiteral("Subject"), NameText(X509_get_subject_name(x), false),
        NameDer(X509_get_subject_name(x)), NameText(X509_get_subject_name(x), true));

    const EVP_PKEY* key = X509_get0_pubkey(x);
    const ASN1_BIT_STRING* key_bits = X509_get0_pubkey_bitstr(x);
    QString key_text = QStringLiteral("unknown");
    if (key) {
        key_text = QStringLiteral("%1 (%2 Bits)")
                       .arg(QString::fromLatin1(OBJ_nid2sn(EVP_PKEY_get_base_id(key))))
                       .arg(EVP_PKEY_get_bits(key));
    }
    QString key_decoded;
    if (key) {
        BioPtr bio(BIO_new(BIO_s_mem()));
        EVP_PKEY_print_public(bio.get(), key, 0, nullptr);
        key_decoded = BioText(bio.get());
    }
    // The raw bytes are the content of the subjectPublicKeyInfo bit string, while the decoded pane
    // holds OpenSSL's printout of the public key.
    add(QStringLiteral("Public key"), key_text,
        key_bits ? QByteArray(reinterpret_cast<const char*>(key_bits->data), key_bits->length)
                 : QByteArray(),
        key_decoded);
    // Clears any errors queued by the key calls above, so later OpenSSL calls on this thread do
    // not see them.
    ERR_clear_error();

    for (int i = 0; i < X509_get_ext_count(x); ++i) {
        X509_EXTENSION* ext = X509_get_ext(x, i);
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
        BioPtr bio(BIO_new(BIO_s_mem()));
        QString decoded;
        if (X509V3_EXT_print(bio.get(), ext, 0, 0) == 1) decoded = BioText(bio.get());
        ERR_clear_error();
        // When OpenSSL cannot print an extension, or prints nothing, the extension's value octets
        // are shown as hex.
        if (decoded.isEmpty()) decoded = Hex(data->data, data->length);
        QString name = ObjectName(X509_EXTENSION_get_object(ext));
        if (X509_EXTENSION_get_critical(ext)) name += QStringLiteral(" (critical)");
        QString line = decoded;
        // The list column needs a single line, so a multi-line printout such as several
        // alternative names is joined with commas. decoded keeps the original lines.
        line.replace(QLatin1Char('\n'), QStringLiteral(", "));
        add(name, line, QByteArray(reinterpret_cast<const char*>(data->data), data->length),
            decoded);
    }

    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int sha1_length = 0;
    // SHA-1 over the whole DER encoding gives the 20-byte thumbprint, which is shown as 40 hex
    // digits.
    X509_digest(x, EVP_sha1(), sha1, &sha1_length);
    add(QStringLiteral("Thumbprint algorithm"), QStringLiteral("sha1"), QByteArray(),
        QStringLiteral("sha1"));
    add(QStringLiteral("Thumbprint"), Hex(sha1, sha1_length),
        QByteArray(reinterpret_cast<const char*>(sha1), sha1_length), Hex(sha1, sha1_length));
    if (!friendly_name.isEmpty()) {
        add(QStringLiteral("Friendly name"), friendly_name, friendly_name.toUtf8(), friendly_name);
    }
    // Until BuildPath runs, the path holds only this certificate. It counts as complete only when
    // X509_check_issued accepts the certificate as its own issuer.
    path.push_back({issued_to, der_});
    path_complete = X509_check_issued(x, x) == X509_V_OK;
    return true;
}

void CertificateViewModel::BuildPath(const std::vector<std::vector<std::uint8_t>>& candidates) {
    // The path is rebuilt from scratch. If der_ does not decode, as when Load never succeeded, the
    // path stays empty.
    path.clear();
    path_complete = false;
    X509Ptr current = DecodeCertificate(der_.data(), der_.size());
    if (!current) return;
    std::vector<CertificatePathEntry> up;  // the certificate first
    up.push_back({issued_to, der_});
    std::vector<X509Ptr> pool;
    // pool_der holds pointers into candidates at the same index as pool, so they are valid only
    // during this call. A candidate that does not decode is left out of both.
    std::vector<const std::vector<std::uint8_t>*> pool_der;
    for (const auto& c : candidates) {
        if (X509Ptr x = DecodeCertificate(c.data(), c.size())) {
            pool.push_back(std::move(x));
            pool_der.push_back(&c);
        }
    }
    X509* at = current.get();
    // A chain longer than this is a loop or a hostile collection.
    for (int depth = 0; depth < 16; ++depth) {
        // A self-issued certificate ends the chain as complete. Finding no issuer, or running 16
        // steps, leaves path_complete false, and up then holds at most 17 entries.
        if (X509_check_issued(at, at) == X509_V_OK) {
            path_complete = true;
            break;
        }
        X509* issuer = nullptr;
        std::size_t index = 0;
        for (std::size_t i = 0; i < pool.size(); ++i) {
            // A candidate must pass X509_check_issued for the current certificate and have a key
            // that verifies its signature. The first such candidate, in the order of candidates,
            // wins.
            if (X509_check_issued(pool[i].get(), at) == X509_V_OK) {
                EVP_PKEY* key = X509_get0_pubkey(pool[i].get());
                if (key && X509_verify(at, key) == 1) {
                    issuer = pool[i].get();
                    index = i;
                    break;
                }
            }
        }
        ERR_clear_error();
        if (!issuer) break;
        const auto& d = *pool_der[index];
        up.push_back({GetSimpleDisplayName(d.data(), d.size(), false), d});
        at = issuer;
    }
    // up runs from the certificate upward, so reversing it puts the root first and the certificate
    // last.
    path.assign(up.rbegin(), up.rend());
}

}  // namespace tarnel
