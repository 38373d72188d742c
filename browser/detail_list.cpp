// Filling the detail list for the selected tree item: token information, container name, and
// the attributes of certificates and keys in the friendly or the detailed presentation.
#include "browser/detail_list.h"

#include <QStandardItem>
#include <vector>

#include "browser/certificate_values.h"
#include "browser/pkcs11_reads.h"
#include "browser/token_text.h"
#include "browser/token_tree.h"
#include "browser/token_tree_item.h"
#include "config/language_manager.h"
#include "config/policy_settings.h"
#include "token/pkcs11_module.h"
#include "token/slot_monitor.h"
#include "token/vendor_extensions.h"

namespace tarnel {

// The translated captions, fetched once per fill.
struct DetailList::Captions {
    // Pairs a caption's text id with its translated text; the id is stored on the Field cell under
    // kCaptionIdRole, so each row keeps the id of the caption it was built from.
    struct Caption {
        int id;
        QString text;
    };
    // Looks up the translation of one caption, passing the English text as the fallback. Each
    // member below calls this in its initializer, so building a Captions object fetches every
    // caption once.
    static Caption Get(int id, const char* english) {
        return {id, TranslateText(id, QString::fromLatin1(english))};
    }
    // Yes and no at the end are value texts, not Field captions, which is why CaptionTexts leaves
    // them out.
    Caption token_name = Get(30013, "Token Name");
    Caption manufacturer = Get(30009, "Manufacuerer");
    Caption model = Get(30014, "Model");
    Caption serial = Get(30015, "Serial Number");
    Caption total_memory = Get(30090, "Total Memory");
    Caption free_memory = Get(30091, "Free Memory");
    Caption max_pin = Get(30016, "Max PIN length");
    Caption min_pin = Get(30017, "Min PIN length");
    Caption hardware = Get(30011, "Hardware Version");
    Caption firmware = Get(30012, "Firmware Version");
    Caption cn = Get(30060, "CN");
    Caption subject_serial = Get(30061, "SerialNumber of Subject");
    Caption container = Get(30008, "Certificate Container");
    Caption container_name = Get(30051, "Container Name");
    Caption certificate_name = Get(30052, "Certificate Name");
    Caption certificate_id = Get(30053, "Certificate ID");
    Caption key_length = Get(30046, "Key Length");
    Caption for_encryption = Get(30022, "available for Encryption");
    Caption for_verification = Get(30023, "available for Verification");
    Caption for_decryption = Get(30024, "available for Decryption");
    Caption for_signature = Get(30025, "available for Signature");
    Caption yes = Get(30026, "Yes");
    Caption no = Get(30027, "No");
};

// One row before it is added to the model; caption_id is 0 for rows built by Fixed.
struct DetailList::Row {
    int caption_id;
    QString caption;
    QString value;
};

namespace {

using Row = DetailList::Row;
using Captions = DetailList::Captions;

// Builds a row with an untranslated Latin-1 caption and id 0; such captions must also be listed in
// CaptionTexts.
Row Fixed(const char* caption, const QString& value) {
    return {0, QString::fromLatin1(caption), value};
}
// Builds a row whose caption and id come from a translated caption.
Row Translated(const Captions::Caption& caption, const QString& value) {
    return {caption.id, caption.text, value};
}

// Turns an empty value into "-", so no Value cell is left blank.
QString OrDash(const QString& text) {
    return text.isEmpty() ? QStringLiteral("-") : text;
}
// Raw attribute bytes as one hex dump line; OrDash shows a dash when the dump is empty.
QString Hex(const AttributeSet& a, CK_ATTRIBUTE_TYPE type) {
    return OrDash(HexDumpLine(a.value(type)));
}
// Decodes the attribute with the local 8-bit codec, for vendor text such as the container name.
QString Ansi(const AttributeSet& a, CK_ATTRIBUTE_TYPE type) {
    return OrDash(QString::fromLocal8Bit(a.bytes(type)));
}
// A key's label: UTF-8 with trailing blanks removed.
QString KeyLabel(const AttributeSet& a) {
    QByteArray bytes = a.bytes(CKA_LABEL);
    while (!bytes.isEmpty() && bytes.back() == ' ') bytes.chop(1);
    return OrDash(QString::fromUtf8(bytes));
}
// Unlike KeyLabel, a certificate label keeps its trailing blanks.
QString CertificateLabel(const AttributeSet& a) {
    return OrDash(QString::fromUtf8(a.bytes(CKA_LABEL)));
}
// An unreadable attribute gives "-", while a value of 0 still shows "0", because only a missing
// optional becomes the dash.
QString Number(const AttributeSet& a, CK_ATTRIBUTE_TYPE type) {
    const auto v = a.ulong_value(type);
    return v ? QString::number(*v) : QStringLiteral("-");
}
// The token reports CK_UNAVAILABLE_INFORMATION when it cannot give a memory figure; that value
// shows as a dash rather than as a large number.
QString Memory(CK_ULONG value) {
    return value == CK_UNAVAILABLE_INFORMATION ? QStringLiteral("-") : QString::number(value);
}

}  // namespace

// Builds a Captions object, so every translated caption is fetched here as well. The second list
// must name every caption passed to Fixed in this file. A Fixed caption missing from it is left
// out when the window sizes the Field column.
QStringList DetailList::CaptionTexts() {
    const Captions c;
    QStringList texts;
    // Takes the 21 Field captions from Captions in a fixed order.
    for (const Captions::Caption* caption : {&c.token_name,
                                             &c.manufacturer,
                                             &c.model,
                                             &c.serial,
                                             &c.total_memory,
                                             &c.free_memory,
                                             &c.max_pin,
                                             &c.min_pin,
                                             &c.hardware,
                                             &c.firmware,
                                             &c.cn,
                                             &c.subject_serial,
                                             &c.container,
                                             &c.container_name,
                                             &c.certificate_name,
                                             &c.certificate_id,
                                             &c.key_length,
                                             &c.for_encryption,
                                             &c.for_verification,
                                             &c.for_decryption,
                                             &c.for_signature})
        texts << caption->text;
    // The fixed captions of the detailed presentations.
    for (const char* fixed : {"ID",
                              "E",
                              "N",
                              "CKA_MODULUS",
                              "CKA_MODULUS_BITS",
                              "CKA_PUBLIC_EXPONENT",
                              "CKA_PRIVATE_EXPONENT",
                              "CKA_PRIME_1",
                              "CKA_PRIME_2",
                              "CKA_EXPONENT_1",
                              "CKA_EXPONENT_2",
                              "CKA_COEFFICIENT",
                              "CKA_SUBJECT",
                              "CKA_ISSUER",
                              "CKA_SERIAL_NUMBER",
                              "CKA_VALUE",
                              "CKA_CERTIFICATE_TYPE",
                              "CKA_TRUSTED",
                              "CKA_SENSITIVE",
                              "CKA_ENCRYPT",
                              "CKA_DECRYPT",
                              "CKA_SIGN",
                              "CKA_SIGN_RECOVER",
                              "CKA_VERIFY",
                              "CKA_VERIFY_RECOVER",
                              "CKA_WRAP",
                              "CKA_UNWRAP",
                              "CKA_EXTRACTABLE",
                              "CKA_ALWAYS_SENSITIVE",
                              "CKA_NEVER_EXTRACTABLE",
                              "CKA_KEY_TYPE",
                              "CKA_ID",
                              "CKA_START_DATE",
                              "CKA_END_DATE",
                              "CKA_DERIVE",
                              "CKA_LOCAL",
                              "CKA_TOKEN",
                              "CKA_PRIVATE",
                              "CKA_MODIFIABLE",
                              "CKA_LABEL",
                              "CKA_CONTAINER_NAME"})
        texts << QString::fromLatin1(fixed);
    return texts;
}

DetailList::DetailList(Pkcs11Module& module, SlotMonitor& monitor, const PolicySettings& policy,
                       TokenTree& tree, TokenTreeView& view)
    : module_(module), monitor_(monitor), policy_(policy), tree_(tree), view_(view) {
    // Sets the two columns once; AddRow always fills both.
    model_.setColumnCount(2);
}

// Reads both columns of each row. This relies on AddRow creating a Field item and a Value item for
// every row.
QList<QPair<QString, QString>> DetailList::Rows() const {
    QList<QPair<QString, QString>> rows;
    for (int r = 0; r < model_.rowCount(); ++r)
        rows.append({model_.item(r, 0)->text(), model_.item(r, 1)->text()});
    return rows;
}

// Inserts at row 0, so each new row goes above all earlier rows. The model takes ownership of both
// items, and neither item can be edited.
void DetailList::AddRow(int caption_id, const QString& caption, const QString& value) {
    auto* field = new QStandardItem(caption);
    field->setEditable(false);
    // The caption id lets the window find a row by caption, whatever language is shown.
    field->setData(caption_id, kCaptionIdRole);
    auto* cell = new QStandardItem(value);
    cell->setEditable(false);
    model_.insertRow(0, QList<QStandardItem*>{field, cell});
}

// Removes every row. Callers clear only after a read has succeeded, so a failed read leaves the
// earlier rows in place.
void DetailList::Clear() {
    model_.removeRows(0, model_.rowCount());
}

// Emits rows given top to bottom; each goes in at the top, so the last one is produced first.
void DetailList::Show(const std::vector<Row>& rows) {
    // Walks the rows backwards because AddRow inserts at the top. With rows {A, B, C}, C goes in
    // first and A last, so A ends at the top.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        AddRow(it->caption_id, it->caption, it->value);
}

// Selecting the slot has a side effect: the monitor's current token follows the item being shown.
CK_SESSION_HANDLE DetailList::SessionOf(CK_SLOT_ID slot) {
    monitor_.SelectSlot(slot);
    SlotEntry* entry = monitor_.FindEntry(slot);
    // The slot's session is read atomically. A slot with no entry gives CK_INVALID_HANDLE, which
    // the attribute reads then receive as their session.
    return entry ? entry->session.load() : CK_INVALID_HANDLE;
}

// Each branch that runs sets result to 1. When no function list is loaded, when the item cannot be
// read, or when its kind is unknown, the function returns result 0 and leaves the list and the
// check box as they were.
DetailFillResult DetailList::ShowSelectedItemDetails(bool detailed) {
    DetailFillResult out;
    if (module_.functions == nullptr) return out;
    QStandardItem* item = view_.SelectedItem();
    const auto value = ReadTokenTreeItem(item);
    if (!value) return out;
    // Built once here and passed to each branch, so a fill fetches its translations only once.
    const Captions captions;

    switch (value->kind) {
        case kImageRoot:
            Clear();
            // The root item gets an empty list, and the view box is disabled.
            out.view = ViewCheckBox::kDisable;
            out.result = 1;
            return out;
        case kImageTokenAlt:
        case kImageToken:
            return ShowToken(item, value->parameter, captions);
        case kImageGroup:
            Clear();
            // A group disables the box only when the simple display is off; otherwise the box is
            // left unchanged.
            if (!policy_.displaySimple) out.view = ViewCheckBox::kDisable;
            out.result = 1;
            return out;
        case kImageContainer: {
            out.view = ViewCheckBox::kDisable;
            Clear();
            Show({Translated(captions.container, item->text())});
            // The container's parent is its token. Calling SessionOf selects that token's slot in
            // the monitor, and the returned session is not used.
            if (const auto token = ReadTokenTreeItem(item->parent())) SessionOf(token->parameter);
            out.result = 1;
            return out;
        }
        case kImagePublicKey:
        case kImagePrivateKey:
            return ShowKey(item, value->kind == kImagePublicKey, value->parameter, detailed,
                           captions);
        case kImageCertificateAlt:
        case kImageCertificate:
        case kImageCertificateNoPair:
            return ShowCertificate(item, value->parameter, detailed, captions);
        default:
            return out;
    }
}

// Fills the token information, then the CN and subject serial number rows from the first
// certificate, then the token name. Each later step adds rows at the top, so the token name ends
// up first.
DetailFillResult DetailList::ShowToken(QStandardItem* item, CK_SLOT_ID slot, const Captions& c) {
    DetailFillResult out;
    CK_FUNCTION_LIST* f = module_.functions;
    // Called before C_GetTokenInfo so the monitor selects this slot even when the information
    // cannot be read.
    const CK_SESSION_HANDLE session = SessionOf(slot);
    CK_TOKEN_INFO info{};
    // A missing or failing C_GetTokenInfo returns result 0 before Clear, so the previous rows
    // stay.
    if (f->C_GetTokenInfo == nullptr || f->C_GetTokenInfo(slot, &info) != CKR_OK) return out;
    out.result = 1;
    Clear();

    QString firmware =
        QStringLiteral("%1.%2").arg(info.firmwareVersion.major).arg(info.firmwareVersion.minor);
    // For one model string, the major version byte is split into nibbles. For example, major 0x12
    // and minor 5 show as "1.2-5" instead of "18.5".
    if (QByteArray(reinterpret_cast<const char*>(info.model), 12) == "KXCOS/QR-24D")
        firmware = QStringLiteral("%1.%2-%3")
                       .arg(info.firmwareVersion.major >> 4)
                       .arg(info.firmwareVersion.major & 15)
                       .arg(info.firmwareVersion.minor);
    // Show keeps this order on screen: manufacturer on top, firmware last.
    const std::vector<Row> information = {
        Translated(c.manufacturer, OrDash(PaddedFieldText(info.manufacturerID))),
        Translated(c.model, OrDash(PaddedFieldText(info.model))),
        Translated(c.serial, OrDash(PaddedFieldText(info.serialNumber))),
        Translated(c.total_memory, Memory(info.ulTotalPublicMemory)),
        Translated(c.free_memory, Memory(info.ulFreePublicMemory)),
        Translated(c.max_pin, QString::number(info.ulMaxPinLen)),
        Translated(c.min_pin, QString::number(info.ulMinPinLen)),
        Translated(c.hardware, QStringLiteral("%1.%2")
                                   .arg(info.hardwareVersion.major)
                                   .arg(info.hardwareVersion.minor)),
        Translated(c.firmware, firmware),
    };
    Show(information);

    // The subject of the token's first certificate gives the CN and subject serial number rows.
    CK_BBOOL yes = CK_TRUE;
    // The template matches token objects whose class is certificate.
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    CK_ATTRIBUTE templ[] = {{CKA_TOKEN, &yes, sizeof yes},
                            {CKA_CLASS, &cert_class, sizeof cert_class}};
    // Stays CK_INVALID_HANDLE unless the search finds an object.
    CK_OBJECT_HANDLE first = CK_INVALID_HANDLE;
    {
        // The braces end the search object's lifetime before attributes of the found object are
        // read.
        ObjectSearch search(f, session, templ);
        // With no certificate, only the information rows are shown. Result is already 1, but the
        // token name row and the item text are skipped, and the view box is left unchanged.
        if (!search.Next(&first)) return out;
    }
    AttributeSet subject_attr(f, session, first, {CKA_SUBJECT});
    // The same early return applies when the subject cannot be read.
    if (subject_attr.first_pass() != CKR_OK) return out;
    const auto subject = subject_attr.value(CKA_SUBJECT);
    const std::size_t length = subject.size();
    std::vector<Row> names;  // in order of occurrence
    // Scans every offset for a 5-byte attribute-type encoding. The bound i + 5 < length keeps the
    // 5 compared bytes inside the subject and leaves at least one byte after them.
    for (std::size_t i = 0; i + 5 < length; ++i) {
        static constexpr CK_BYTE kSerialOid[] = {0x06, 0x03, 0x55, 0x04, 0x05};
        static constexpr CK_BYTE kCnOid[] = {0x06, 0x03, 0x55, 0x04, 0x03};
        // The DER attribute-type encodings named for the subject serial number and the common
        // name.
        const bool serial = std::equal(kSerialOid, kSerialOid + 5, subject.begin() + i);
        const bool cn = std::equal(kCnOid, kCnOid + 5, subject.begin() + i);
        if (!serial && !cn) continue;
        // Byte i + 5 is taken as the string tag and byte i + 6 as a short-form length. When that
        // length byte is past the end, the length is 0.
        const std::size_t text_length = i + 6 < length ? subject[i + 6] : 0;
        // The text starts after the length byte. For example, with i = 10 and a subject of 30
        // bytes, the text starts at 17.
        const std::size_t start = std::min(i + 7, length);
        // Clamps the text to the bytes that remain. In the example, a length byte of 40 gives
        // min(40, 13) = 13 bytes.
        const std::size_t take = std::min(text_length, length - start);
        const QString text = QString::fromLocal8Bit(
            reinterpret_cast<const char*>(subject.data() + start), static_cast<qsizetype>(take));
        names.push_back(Translated(serial ? c.subject_serial : c.cn, OrDash(text)));
    }
    // AddRow inserts each name at the top in turn, so the last name found shows highest, above the
    // information rows.
    for (const Row& row : names) AddRow(row.caption_id, row.caption, row.value);

    // The padded label field becomes text. The row shows a dash when it is empty, but the tree
    // item gets the raw text.
    const QString label = TokenLabelText(info.label);
    AddRow(c.token_name.id, c.token_name.text, OrDash(label));
    // The token's tree item is renamed to the label the token reports now.
    if (item != nullptr) item->setText(label);
    out.view = ViewCheckBox::kDisable;
    return out;
}

DetailFillResult DetailList::ShowKey(QStandardItem* item, bool is_public, CK_OBJECT_HANDLE object,
                                     bool detailed, const Captions& c) {
    DetailFillResult out;
    // This applies only when the read below fails: the box is enabled for a private key, or when
    // the simple display is off; otherwise it is left unchanged. A successful fill enables it at
    // the end either way.
    if (!is_public || !policy_.displaySimple) out.view = ViewCheckBox::kEnable;
    const auto token = ReadTokenTreeItem(TokenTree::TokenItemOf(item));
    // A key with no readable token ancestor uses slot 0.
    const CK_SESSION_HANDLE session = SessionOf(token ? token->parameter : 0);
    CK_FUNCTION_LIST* f = module_.functions;

    if (is_public) {
        AttributeSet a(f, session, object,
                       {CKA_MODULUS,
                        CKA_MODULUS_BITS,
                        CKA_PUBLIC_EXPONENT,
                        TARNEL_CKA_CONTAINER_NAME,
                        CKA_ENCRYPT,
                        CKA_VERIFY,
                        CKA_ID,
                        CKA_TOKEN,
                        CKA_PRIVATE,
                        CKA_MODIFIABLE,
                        CKA_LABEL,
                        CKA_KEY_TYPE,
                        CKA_START_DATE,
                        CKA_END_DATE,
                        CKA_DERIVE,
                        CKA_LOCAL,
                        CKA_SUBJECT,
                        CKA_VERIFY_RECOVER,
                        CKA_WRAP,
                        CKA_TRUSTED});
        // On a failed read, the function returns before Clear, so the previous item's rows stay.
        // Result stays 0.
        if (!a.ok()) return out;
        Clear();
        // The friendly view takes the key length from CKA_MODULUS_BITS. Boolean attributes show as
        // Yes or No, while the detailed view dumps their raw bytes.
        if (!detailed) {
            Show({Translated(c.container_name, Ansi(a, TARNEL_CKA_CONTAINER_NAME)),
                  Fixed("ID", Hex(a, CKA_ID)),
                  Translated(c.key_length, Number(a, CKA_MODULUS_BITS)),
                  Fixed("N", Hex(a, CKA_MODULUS)), Fixed("E", Hex(a, CKA_PUBLIC_EXPONENT)),
                  Translated(c.for_verification, a.flag(CKA_VERIFY) ? c.yes.text : c.no.text),
                  Translated(c.for_encryption, a.flag(CKA_ENCRYPT) ? c.yes.text : c.no.text)});
        } else {
            Show({Fixed("CKA_MODULUS", Hex(a, CKA_MODULUS)),
                  Fixed("CKA_MODULUS_BITS", Number(a, CKA_MODULUS_BITS)),
                  Fixed("CKA_PUBLIC_EXPONENT", Hex(a, CKA_PUBLIC_EXPONENT)),
                  Fixed("CKA_SUBJECT", Hex(a, CKA_SUBJECT)),
                  Fixed("CKA_ENCRYPT", Hex(a, CKA_ENCRYPT)),
                  Fixed("CKA_VERIFY", Hex(a, CKA_VERIFY)),
                  Fixed("CKA_VERIFY_RECOVER", Hex(a, CKA_VERIFY_RECOVER)),
                  Fixed("CKA_WRAP", Hex(a, CKA_WRAP)),
                  Fixed("CKA_TRUSTED", Hex(a, CKA_TRUSTED)),
                  Fixed("CKA_KEY_TYPE", Hex(a, CKA_KEY_TYPE)),
                  Fixed("CKA_ID", Hex(a, CKA_ID)),
                  Fixed("CKA_START_DATE", Hex(a, CKA_START_DATE)),
                  Fixed("CKA_END_DATE", Hex(a, CKA_END_DATE)),
                  Fixed("CKA_DERIVE", Hex(a, CKA_DERIVE)),
                  Fixed("CKA_LOCAL", Hex(a, CKA_LOCAL)),
                  Fixed("CKA_TOKEN", Hex(a, CKA_TOKEN)),
                  Fixed("CKA_PRIVATE", Hex(a, CKA_PRIVATE)),
                  Fixed("CKA_MODIFIABLE", Hex(a, CKA_MODIFIABLE)),
                  Fixed("CKA_LABEL", KeyLabel(a)),
                  Fixed("CKA_CONTAINER_NAME", Ansi(a, TARNEL_CKA_CONTAINER_NAME))});
        }
    } else {
        // The private components are never requested.
        AttributeSet a(f, session, object,
                       {TARNEL_CKA_CONTAINER_NAME,
                        CKA_DECRYPT,
                        CKA_SIGN,
                        CKA_ID,
                        CKA_TOKEN,
                        CKA_PRIVATE,
                        CKA_MODIFIABLE,
                        CKA_LABEL,
                        CKA_KEY_TYPE,
                        CKA_START_DATE,
                        CKA_END_DATE,
                        CKA_DERIVE,
                        CKA_LOCAL,
                        CKA_SUBJECT,
                        CKA_SENSITIVE,
                        CKA_SIGN_RECOVER,
                        CKA_UNWRAP,
                        CKA_EXTRACTABLE,
                        CKA_ALWAYS_SENSITIVE,
                        CKA_NEVER_EXTRACTABLE,
                        CKA_MODULUS,
                        CKA_PUBLIC_EXPONENT});
        if (!a.ok()) return out;
        Clear();
        if (!detailed) {
            // A private key's length comes from the modulus byte count. For example, a 256-byte
            // modulus shows as 2048. An absent modulus shows a dash.
            const auto modulus = a.value(CKA_MODULUS);
            Show({Translated(c.container_name, Ansi(a, TARNEL_CKA_CONTAINER_NAME)),
                  Fixed("ID", Hex(a, CKA_ID)),
                  Translated(c.key_length, modulus.empty() ? QStringLiteral("-")
                                                           : QString::number(modulus.size() * 8)),
                  Translated(c.for_signature, a.flag(CKA_SIGN) ? c.yes.text : c.no.text),
                  Translated(c.for_decryption, a.flag(CKA_DECRYPT) ? c.yes.text : c.no.text)});
        } else {
            // The private RSA components get dash rows, so the detailed list names them without
            // reading them.
            const QString dash = QStringLiteral("-");
            Show({Fixed("CKA_MODULUS", Hex(a, CKA_MODULUS)),
                  Fixed("CKA_PUBLIC_EXPONENT", Hex(a, CKA_PUBLIC_EXPONENT)),
                  Fixed("CKA_PRIVATE_EXPONENT", dash),
                  Fixed("CKA_PRIME_1", dash),
                  Fixed("CKA_PRIME_2", dash),
                  Fixed("CKA_EXPONENT_1", dash),
                  Fixed("CKA_EXPONENT_2", dash),
                  Fixed("CKA_COEFFICIENT", dash),
                  Fixed("CKA_SUBJECT", Hex(a, CKA_SUBJECT)),
                  Fixed("CKA_SENSITIVE", Hex(a, CKA_SENSITIVE)),
                  Fixed("CKA_DECRYPT", Hex(a, CKA_DECRYPT)),
                  Fixed("CKA_SIGN", Hex(a, CKA_SIGN)),
                  Fixed("CKA_SIGN_RECOVER", Hex(a, CKA_SIGN_RECOVER)),
                  Fixed("CKA_UNWRAP", Hex(a, CKA_UNWRAP)),
                  Fixed("CKA_EXTRACTABLE", Hex(a, CKA_EXTRACTABLE)),
                  Fixed("CKA_ALWAYS_SENSITIVE", Hex(a, CKA_ALWAYS_SENSITIVE)),
                  Fixed("CKA_NEVER_EXTRACTABLE", Hex(a, CKA_NEVER_EXTRACTABLE)),
                  Fixed("CKA_KEY_TYPE", Hex(a, CKA_KEY_TYPE)),
                  Fixed("CKA_ID", Hex(a, CKA_ID)),
                  Fixed("CKA_START_DATE", Hex(a, CKA_START_DATE)),
                  Fixed("CKA_END_DATE", Hex(a, CKA_END_DATE)),
                  Fixed("CKA_DERIVE", Hex(a, CKA_DERIVE)),
                  Fixed("CKA_LOCAL", Hex(a, CKA_LOCAL)),
                  Fixed("CKA_TOKEN", Hex(a, CKA_TOKEN)),
                  Fixed("CKA_PRIVATE", Hex(a, CKA_PRIVATE)),
                  Fixed("CKA_MODIFIABLE", Hex(a, CKA_MODIFIABLE)),
                  Fixed("CKA_LABEL", KeyLabel(a)),
                  Fixed("CKA_CONTAINER_NAME", Ansi(a, TARNEL_CKA_CONTAINER_NAME))});
        }
    }
    // Both key kinds end here, and both enable the view box.
    out.view = ViewCheckBox::kEnable;
    out.result = 1;
    return out;
}

// Shows the certificate's DER display name, container and ID, or in detailed mode its raw
// attributes.
DetailFillResult DetailList::ShowCertificate(QStandardItem* item, CK_OBJECT_HANDLE object,
                                             bool detailed, const Captions& c) {
    DetailFillResult out;
    // Set before the read, so the box is enabled even when the attributes cannot be read.
    out.view = ViewCheckBox::kEnable;
    // The grandparent (a token, a container or a group) carries the slot ID.
    QStandardItem* grandparent = item->parent() ? item->parent()->parent() : nullptr;
    const auto holder = ReadTokenTreeItem(grandparent);
    const CK_SESSION_HANDLE session = SessionOf(holder ? holder->parameter : 0);
    AttributeSet a(
        module_.functions, session, object,
        {CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE, TARNEL_CKA_CONTAINER_NAME,
         CKA_LABEL, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_CERTIFICATE_TYPE, CKA_TRUSTED});
    // A failed read returns result 0 and leaves the old rows.
    if (!a.ok()) return out;
    Clear();
    std::vector<Row> rows;
    if (!detailed) {
        // The friendly view adds a row only for an attribute the token returned.
        // CertificateDisplayName summarizes the DER; a value that does not decode gives an empty
        // name, which shows as a dash.
        if (a.has(CKA_VALUE))
            rows.push_back(
                Translated(c.certificate_name, OrDash(CertificateDisplayName(a.value(CKA_VALUE)))));
        if (a.has(TARNEL_CKA_CONTAINER_NAME))
            rows.push_back(Translated(c.container_name, Ansi(a, TARNEL_CKA_CONTAINER_NAME)));
        if (a.has(CKA_ID)) rows.push_back(Translated(c.certificate_id, Hex(a, CKA_ID)));
    } else {
        rows = {Fixed("CKA_SUBJECT", Hex(a, CKA_SUBJECT)),
                Fixed("CKA_ID", Hex(a, CKA_ID)),
                Fixed("CKA_ISSUER", Hex(a, CKA_ISSUER)),
                Fixed("CKA_SERIAL_NUMBER", Hex(a, CKA_SERIAL_NUMBER)),
                Fixed("CKA_VALUE", QStringLiteral("...")),
                Fixed("CKA_CERTIFICATE_TYPE", Hex(a, CKA_CERTIFICATE_TYPE)),
                Fixed("CKA_TRUSTED", Hex(a, CKA_TRUSTED)),
                Fixed("CKA_TOKEN", Hex(a, CKA_TOKEN)),
                Fixed("CKA_PRIVATE", Hex(a, CKA_PRIVATE)),
                Fixed("CKA_MODIFIABLE", Hex(a, CKA_MODIFIABLE)),
                Fixed("CKA_LABEL", CertificateLabel(a)),
                Fixed("CKA_CONTAINER_NAME", Ansi(a, TARNEL_CKA_CONTAINER_NAME))};
    }
    // In the detailed view CKA_VALUE shows "..." rather than a dump of the whole certificate.
    Show(rows);
    out.result = 1;
    return out;
}

}  // namespace tarnel
