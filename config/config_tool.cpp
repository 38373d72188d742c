// tarnel-config: decrypt, encrypt and show the encrypted configuration file.
#include "config/config_tool.h"

#include <QFile>
#include <functional>

#include "config/code_page.h"
#include "config/config_cipher.h"
#include "config/ini_document.h"
#include "config/ini_text_check.h"
#include "config/policy_settings.h"

namespace tarnel {
namespace {

// Printed to out with status 0 for a lone --help or -h, and to err with status 2 through Usage for
// every other argument list RunConfigTool does not accept.
constexpr char kUsage[] =
    "Usage: tarnel-config decrypt FILE      print the text of an encrypted configuration\n"
    "       tarnel-config encrypt [--force] IN OUT\n"
    "                                       encrypt the INI text file IN into OUT\n"
    "       tarnel-config show FILE         print the policy the manager applies from FILE\n"
    "\n"
    "FILE and OUT are encrypted configuration files (nCard4101.ini in the installation folder).\n"
    "IN is INI text: UTF-8 or UTF-16LE with a byte-order mark, else the locale's encoding.\n"
    "encrypt refuses IN when the manager would read it as another configuration than written\n"
    "(a line it skips or joins, mixed line ends, binary data, an already encrypted file) and\n"
    "names the line; --force encrypts it anyway. OUT must be a regular file or a new path.\n"
    "Exit status: 0 done, 1 not a valid configuration or not written, 2 wrong usage.\n";

int Usage(QTextStream& err) {
    err << kUsage;
    return 2;
}

// Removes every ampersand, not only the first, so a caption such as &Delete prints as Delete in
// the button lists of Show.
QString StripAmpersand(const char* caption) {
    return QString::fromLatin1(caption).remove(u'&');
}

// Sections the manager does not read, so that a misspelt name does not pass unnoticed.
void NoteUnknownSections(const IniDocument& doc, QTextStream& err) {
    for (const auto& [name, section] : doc.AllSections()) {
        // The test is exact QString equality, so a section that differs from a known name only in
        // letter case is noted too; the note goes to err from Encrypt and to out from Show.
        if (name != kSectionOthers && name != kSectionPin && name != kSectionFunctions &&
            name != kSectionApplications) {
            err << "tarnel-config: note: section [" << name
                << "] is not read by the manager (it reads [Others], [PIN], [Fucntions], "
                   "[Applications])\n";
        }
    }
}

// Prints the decrypted text as it is, with no newline added; any read status other than kOk is
// described on err and gives exit status 1.
int Decrypt(const QString& path, QTextStream& out, QTextStream& err) {
    QString text;
    const ConfigReadStatus status = ReadConfigFileStatus(path, &text);
    if (status != ConfigReadStatus::kOk) {
        err << "tarnel-config: " << path << ": " << DescribeConfigReadStatus(status) << "\n";
        return 1;
    }
    out << text;
    return 0;
}

// Whether bytes are exactly the encoding of text that DecodeFileBytes chose: no NUL cut it
// short and nothing was replaced for being invalid in that encoding.
bool DecodesExactly(const QByteArray& bytes, const QString& text) {
    // Re-encodes text in the encoding DecodeFileBytes picked from the mark and compares it with
    // the original bytes. A NUL shortens the text and a replaced byte changes it, so either one
    // makes them differ: locale bytes a, NUL, b decode to a, which re-encodes to one byte instead
    // of three. An odd-length UTF-16LE file never matches, because the rebuilt bytes are always
    // even in count.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    if (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        QByteArray again("\xFF\xFE", 2);
        for (QChar c : text) {
            again.append(static_cast<char>(c.unicode() & 0xFF));
            again.append(static_cast<char>(c.unicode() >> 8));
        }
        return again == bytes;
    }
    if (bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        return "\xEF\xBB\xBF" + WideToMultiByte(text, kCodePageUtf8) == bytes;
    }
    return WideToMultiByte(text, kCodePageAnsi) == bytes;
}

// The checks run in this order before OUT is touched: IN is readable, is not already ciphertext,
// decodes and fits the size limit, holds exact text with no line the manager reads differently,
// and gives a ciphertext the manager can read back.
int Encrypt(const QString& in_path, const QString& out_path, bool force, QTextStream& err) {
    QFile in(in_path);
    if (!in.open(QIODevice::ReadOnly)) {
        err << "tarnel-config: " << in_path << ": cannot be opened\n";
        return 1;
    }
    // One byte past IniDocument::kMaxFileBytes is read so that the size test below can tell an
    // over-long file from one exactly at the limit.
    const QByteArray bytes = in.read(IniDocument::kMaxFileBytes + 1);
    in.close();
    // Checked before anything is written: with IN and OUT swapped, the plain text in OUT stays.
    if (!force && DecryptConfigData(bytes, nullptr) == ConfigReadStatus::kOk) {
        err << "tarnel-config: " << in_path
            << ": is already encrypted (an encrypted configuration); give the INI text first and "
               "the file to write second (--force encrypts it anyway)\n";
        return 1;
    }
    QString text;
    if (bytes.size() > IniDocument::kMaxFileBytes || !IniDocument::DecodeFileBytes(bytes, &text)) {
        err << "tarnel-config: " << in_path
            << ": unsupported text (UTF-16 big-endian or too large); save it as UTF-8\n";
        return 1;
    }
    // The manager reads the text only up to a NUL and replaces bytes its encoding cannot decode.
    QString problem;
    if (!DecodesExactly(bytes, text)) {
        problem = QStringLiteral(
            "is binary data, not INI text (a NUL byte, or bytes that are not text in the "
            "locale's encoding)");
    } else if (const auto p = FindIniTextProblem(text)) {
        problem = QStringLiteral(
                      "line %1: %2; the manager would read another configuration than "
                      "written")
                      .arg(p->line)
                      .arg(p->message);
    }
    // With --force the problem becomes a warning on err and encryption goes on; without it the
    // first problem found ends the command with status 1.
    if (!problem.isEmpty()) {
        if (!force) {
            err << "tarnel-config: " << in_path << ": " << problem
                << " (--force encrypts it anyway)\n";
            return 1;
        }
        err << "tarnel-config: warning: " << in_path << ": " << problem << "\n";
    }
    IniDocument doc;
    // The parse result is not checked here; the document is used only by NoteUnknownSections
    // below.
    doc.Parse(text);
    // The manager reads at most 20480 bytes; refuse what it could not read back.
    const QByteArray cipher = EncryptConfigText(text);
    // Padding always adds 1 to 8 bytes, so n ANSI bytes become (n / 8) * 8 + 8: n = 20473 gives
    // exactly 20480 and passes, n = 20480 gives 20488 and is refused. Decrypting also applies the
    // default capacity, which refuses a text of 20480 or more UTF-16 units.
    if (cipher.size() > kConfigFileMaxBytes ||
        DecryptConfigData(cipher, nullptr) != ConfigReadStatus::kOk) {
        err << "tarnel-config: " << in_path
            << ": too long for the manager, which reads at most 20480 bytes\n";
        return 1;
    }
    NoteUnknownSections(doc, err);
    // The text is encrypted again inside WriteConfigFileStatus; cipher above only proved that the
    // result fits and reads back.
    const ConfigWriteStatus status = WriteConfigFileStatus(out_path, text);
    if (status != ConfigWriteStatus::kOk) {
        err << "tarnel-config: " << out_path << ": " << DescribeConfigWriteStatus(status) << "\n";
        return 1;
    }
    return 0;
}

// One line of the Show report: the policy field, where the manager reads it, and how its value is
// printed. section is held by reference, so each row must name a string that lives at least as
// long as the row.
struct SettingRow {
    const char* field;
    const QString& section;
    const char* key;
    std::function<QString(const PolicySettings&)> value;
};

QString Bool(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

int Show(const QString& path, QTextStream& out, QTextStream& err) {
    // On a load failure the file is read once more, only to name the reason on err.
    PolicySettings policy(nullptr);
    if (!policy.LoadFile(path)) {
        err << "tarnel-config: " << path << ": "
            << DescribeConfigReadStatus(ReadConfigFileStatus(path, nullptr)) << "\n";
        return 1;
    }
    const IniDocument& doc = policy.Document();
    out << "configuration: " << path << "\n";
    // When parsing stopped early only the failing line is reported; otherwise the decrypted text
    // is read again to look for lines the manager skips or joins.
    if (!policy.ParsedWhole()) {
        out << "note: reading stops at line " << doc.FailedLine()
            << " (not valid INI); the manager applies only what comes before it\n";
    } else if (QString text; ReadConfigFile(path, &text)) {
        // Lines the manager skips or joins: it reads another configuration than the text shows.
        if (const auto problem = FindIniTextProblem(text)) {
            out << "note: line " << problem->line << ": " << problem->message
                << "; the manager reads the file differently from how it looks\n";
        }
    }
    NoteUnknownSections(doc, out);

    const bool functions_present = doc.FindSection(kSectionFunctions) != nullptr;
    // The negative widths 22, 7 and 8 left-align the columns; the mask is printed as at least
    // three zero-padded hex digits, so a mask of 5 shows as 0x005.
    out << QStringLiteral("%1 %2 %3 %4\n")
               .arg(QStringLiteral("functionMask"), -22)
               .arg(QStringLiteral("0x%1").arg(policy.functionMask, 3, 16, QChar(u'0')), -7)
               .arg(functions_present ? QStringLiteral("file") : QStringLiteral("default"), -8)
               .arg(functions_present ? QStringLiteral("[Fucntions]")
                                      : QStringLiteral("[Fucntions] absent: login only"));
    QStringList shown;
    QStringList hidden;
    // Each button goes to shown when its bit is set in the mask and to hidden otherwise, labelled
    // with its caption without ampersands and its control id.
    for (const FunctionButton& b : kFunctionButtons) {
        const QString name =
            QStringLiteral("%1 (%2)").arg(StripAmpersand(b.caption)).arg(b.controlId);
        (policy.functionMask & b.bit ? shown : hidden) << name;
    }
    out << "  buttons shown:  " << shown.join(QStringLiteral(", ")) << "\n";
    out << "  buttons hidden: "
        << (hidden.isEmpty() ? QStringLiteral("none") : hidden.join(QStringLiteral(", "))) << "\n";

    // Two rows name display_mode. Every value comes from the policy already loaded; the file
    // column records only whether the key exists.
    const SettingRow rows[] = {
        {"displayDetailed", kSectionOthers, "display_mode",
         [](const PolicySettings& p) { return Bool(p.displayDetailed); }},
        {"displaySimple", kSectionOthers, "display_mode",
         [](const PolicySettings& p) { return Bool(p.displaySimple); }},
        {"duplicateCertAllowed", kSectionOthers, "duplicate_cert_mgr",
         [](const PolicySettings& p) { return Bool(p.duplicateCertAllowed); }},
        {"enumerateBeforeLogin", kSectionOthers, "enum_before_login",
         [](const PolicySettings& p) { return Bool(p.enumerateBeforeLogin); }},
        {"certUpdateNoticeDays", kSectionOthers, "cert_update_note",
         [](const PolicySettings& p) { return QString::number(p.certUpdateNoticeDays); }},
        {"languageId", kSectionPin, "lang_id",
         [](const PolicySettings& p) { return QString::number(p.languageId); }},
        {"softKeyboardOffered", kSectionPin, "soft_keyboard_mgr",
         [](const PolicySettings& p) { return Bool(p.softKeyboardOffered); }},
        {"secureDesktop", kSectionPin, "sec_desktop_mgr",
         [](const PolicySettings& p) { return Bool(p.secureDesktop); }},
        {"strengthCheckOffered", kSectionPin, "intensity_check",
         [](const PolicySettings& p) { return Bool(p.strengthCheckOffered); }},
        {"loginBeforeDelete", kSectionPin, "required_if_delete_mgr",
         [](const PolicySettings& p) { return Bool(p.loginBeforeDelete); }},
        {"loginBeforeRename", kSectionPin, "required_if_change_name_mgr",
         [](const PolicySettings& p) { return Bool(p.loginBeforeRename); }},
        {"importCertChain", kSectionApplications, "import_cert_chain",
         [](const PolicySettings& p) { return Bool(p.importCertChain); }},
    };
    for (const SettingRow& row : rows) {
        const IniSection* section = doc.FindSection(row.section);
        const QString key = QString::fromLatin1(row.key);
        // A row counts as from the file only when both its section and its key exist; the stored
        // string after = is then shown beside the value the policy holds.
        const bool from_file = section && section->Contains(key);
        QString where = QStringLiteral("[%1] %2").arg(row.section, key);
        if (from_file) {
            where += u'=' + section->GetString(key);
        } else {
            where += section ? QStringLiteral(": key absent") : QStringLiteral(": section absent");
        }
        out << QStringLiteral("%1 %2 %3 %4\n")
                   .arg(QString::fromLatin1(row.field), -22)
                   .arg(row.value(policy), -7)
                   .arg(from_file ? QStringLiteral("file") : QStringLiteral("default"), -8)
                   .arg(where);
    }
    return 0;
}

}  // namespace

int RunConfigTool(const QStringList& args, QTextStream& out, QTextStream& err) {
    // Help is given only as the sole argument; decrypt and show take exactly one file, so decrypt
    // --help is a usage error.
    if (args.size() == 1 && (args[0] == u"--help" || args[0] == u"-h")) {
        out << kUsage;
        return 0;
    }
    if (args.isEmpty()) return Usage(err);
    const QString& command = args[0];
    if (command == u"decrypt" && args.size() == 2) return Decrypt(args[1], out, err);
    if (command == u"encrypt") {
        QStringList files = args.mid(1);
        // Every --force is removed wherever it stands, so encrypt a --force b and encrypt --force
        // a b are both accepted; exactly two paths must remain, IN first.
        const bool force = files.removeAll(QStringLiteral("--force")) > 0;
        if (files.size() == 2) return Encrypt(files[0], files[1], force, err);
    }
    if (command == u"show" && args.size() == 2) return Show(args[1], out, err);
    return Usage(err);
}

}  // namespace tarnel
