// IniDocument and IniSection: the in-memory form of INI text used by the encrypted configuration
// file and by the language files. Sections and keys are kept ordered by UTF-16 code units (so
// output order is sorted, not input order); values are unescaped when read and written back as
// stored.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <map>
#include <memory>
#include <vector>

namespace tarnel {

// Returned by IniSection::GetString for an absent key, so callers can tell it from an empty value.
inline const QString kMissingValue = QStringLiteral("DEFAULT_F94174A7C1D94A0E9D57739193CF18CC");

// Orders strings by their UTF-16 code units as unsigned 16-bit values; a prefix sorts first.
struct CodeUnitLess {
    bool operator()(const QString& a, const QString& b) const;
};

// Removes blanks (space, tab, CR) from both ends; a string made only of blanks is returned as is.
QString TrimBlanks(const QString& s);

class IniSection {
public:
    explicit IniSection(QString name) : name_(std::move(name)) {}

    const QString& Name() const { return name_; }
    // The value as stored, or kMissingValue.
    QString GetString(const QString& key) const;
    // True only when the trimmed value is exactly "1".
    bool GetBool(const QString& key) const;
    // The trimmed value's leading signed decimal number (0 without digits; clamped to 32 bits).
    int GetInt(const QString& key) const;
    bool Contains(const QString& key) const { return values_.count(key) != 0; }
    void SetString(const QString& key, const QString& value) { values_[key] = value; }
    void SetBool(const QString& key, bool flag) {
        SetString(key, flag ? QStringLiteral("1") : QStringLiteral("0"));
    }
    // Adds the key; false (old value kept) when it already exists.
    bool Insert(const QString& key, const QString& value);

    using Values = std::map<QString, QString, CodeUnitLess>;
    const Values& Entries() const { return values_; }

private:
    QString name_;
    Values values_;
};

// One line of a parsed text and where it lies, so that the text can be checked and edited in
// place. Offsets count UTF-16 units from the start of the parsed text.
struct IniLine {
    enum class Kind {
        kEmpty,     // nothing, or only blanks
        kComment,   // ";" or "#" first
        kSection,   // "[name]"
        kKeyValue,  // "key=value"
        kIgnored,   // no "=": skipped by the parser
        kFailed,    // the line at which the parse stopped
    };
    Kind kind = Kind::kEmpty;
    int number = 0;              // one-based, as the parser counts lines
    qsizetype begin = 0;         // first unit of the line
    qsizetype end = 0;           // one past its last unit, line end excluded
    qsizetype next = 0;          // one past its line end (== end when it has none)
    qsizetype value_begin = -1;  // key lines: the first unit after the "="
    QString section;             // section and key lines: the section the line belongs to
    QString key;                 // key lines: the trimmed key
};

enum class IniParseError {
    kNone,
    kKeyBeforeSection,  // a key/value line before any section header
    kDuplicateKey,      // a key that already exists in its section
    kEmptySectionName,  // "[]"
};

class IniDocument {
public:
    IniDocument() = default;
    IniDocument(const IniDocument&) = delete;
    IniDocument& operator=(const IniDocument&) = delete;

    // Reads a text file (UTF-16LE with FF FE, UTF-8 with EF BB BF, else the ANSI code page) and
    // parses it. False when the file cannot be opened, is UTF-16BE (FE FF), decodes to nothing,
    // is larger than kMaxFileBytes, or does not parse to its end.
    bool LoadFile(const QString& path);
    // Decodes file bytes by their byte-order mark as LoadFile does; false for FE FF.
    static bool DecodeFileBytes(const QByteArray& bytes, QString* text);
    // Clears the document and parses text (up to its first NUL, if any). False at the first line
    // that is not accepted; what was accepted before it stays. With lines, every line read is
    // listed there, the failing one last.
    bool Parse(QStringView text, std::vector<IniLine>* lines = nullptr);
    // One-based number of the line at which the last Parse stopped; 0 when it succeeded.
    int FailedLine() const { return failed_line_; }
    // Why the last Parse stopped.
    IniParseError FailedError() const { return failed_error_; }

    // Without a buffer: the number of UTF-16 units needed, terminating NUL included (0 for an
    // empty document). With a buffer of at least that capacity: writes the text and its NUL and
    // returns the same count; a smaller buffer gets nothing written and 0 returned.
    qsizetype Serialize(char16_t* buffer = nullptr, qsizetype capacity = 0) const;
    // The serialized text without its terminating NUL.
    QString ToText() const;

    IniSection* FindSection(const QString& name) const;
    // The section, created empty when absent; nullptr for an empty name.
    IniSection* GetOrCreateSection(const QString& name);
    void Clear() { sections_.clear(); }
    bool IsEmpty() const { return sections_.empty(); }

    using Sections = std::map<QString, std::unique_ptr<IniSection>, CodeUnitLess>;
    const Sections& AllSections() const { return sections_; }

    // Files above this size are refused rather than read into memory.
    static constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;

private:
    Sections sections_;
    int failed_line_ = 0;
    IniParseError failed_error_ = IniParseError::kNone;
};

// Reads leading white space, an optional sign and decimal digits; 0 without digits; the result
// is clamped to the 32-bit range.
int ParseDecimalPrefix(const QString& text);

// Applies the value unescaping rules: \r, \n, \t become CR, LF and tab; \\r, \\n, \\t keep a
// literal backslash before the letter; any run of two or more backslashes becomes one.
QString UnescapeIniValue(const QString& value);

}  // namespace tarnel
