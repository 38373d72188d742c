// Parsing, lookup and serialization of INI text.
#include "config/ini_document.h"

#include <QFile>
#include <QStringConverter>
#include <algorithm>
#include <limits>

#include "config/code_page.h"

namespace tarnel {
namespace {

// CR counts as a blank, so a stray CR at the start of a line or at either end of a key is dropped
// like a space.
bool IsBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\r';
}

QStringView TrimStart(QStringView s) {
    qsizetype i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    return s.mid(i);
}

}  // namespace

// Orders by raw UTF-16 code units with no locale or case folding, a shorter prefix first: Z sorts
// before a (0x5A < 0x61) and PIN before PINs.
bool CodeUnitLess::operator()(const QString& a, const QString& b) const {
    const qsizetype n = std::min(a.size(), b.size());
    const char16_t* pa = reinterpret_cast<const char16_t*>(a.constData());
    const char16_t* pb = reinterpret_cast<const char16_t*>(b.constData());
    for (qsizetype i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) return pa[i] < pb[i];
    }
    return a.size() < b.size();
}

QString TrimBlanks(const QString& s) {
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && IsBlank(s[begin])) ++begin;
    if (begin == end) return s;
    while (end > begin && IsBlank(s[end - 1])) --end;
    return s.mid(begin, end - begin);
}

// Turns the escapes \r, \n and \t into CR, LF and tab, while a doubled backslash before r, n or t
// is parked in a U+0001 placeholder and restored. For example a\nb becomes a, LF, b, while a\\nb
// survives the replacements and loses one backslash in the final pass, giving a\nb with a literal
// backslash.
QString UnescapeIniValue(const QString& value) {
    // Steps in this order. Replacing the first occurrence again and again from the start gives the
    // same result as one left-to-right pass here, because no replacement can form a new match.
    static const QString kPlaceholder(QChar(0x0001));
    QString v = value;
    v.replace(QStringLiteral("\\\\r"), kPlaceholder);
    v.replace(QStringLiteral("\\r"), QStringLiteral("\r"));
    v.replace(kPlaceholder, QStringLiteral("\\\\r"));
    v.replace(QStringLiteral("\\\\n"), kPlaceholder);
    v.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    v.replace(kPlaceholder, QStringLiteral("\\\\n"));
    v.replace(QStringLiteral("\\\\t"), kPlaceholder);
    v.replace(QStringLiteral("\\t"), QStringLiteral("\t"));
    v.replace(kPlaceholder, QStringLiteral("\\\\t"));
    // The last step restarts from the start after each replacement, so every run of two or more
    // backslashes shrinks to one.
    QString out;
    out.reserve(v.size());
    // A backslash is dropped whenever the character before it in v is also a backslash, so three
    // backslashes in a row leave one.
    for (qsizetype i = 0; i < v.size(); ++i) {
        if (v[i] == u'\\' && i > 0 && v[i - 1] == u'\\') continue;
        out.append(v[i]);
    }
    return out;
}

QString IniSection::GetString(const QString& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? kMissingValue : it->second;
}

// Only the string 1 after trimming blanks is true; true, yes and 01 all read as false.
bool IniSection::GetBool(const QString& key) const {
    return TrimBlanks(GetString(key)) == u"1";
}

// Leading white space and one sign are taken, digits are read up to the first non-digit, and the
// rest is ignored: '  -12abc' gives -12 and 'abc' gives 0.
int ParseDecimalPrefix(const QString& text) {
    qsizetype i = 0;
    // Like the C library's conversion: leading white space, an optional sign, then digits.
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // The running value stops at INT_MAX + 1 so a minus sign can still reach INT_MIN exactly; the
    // clamp then caps the positive side, so 99999999999 gives 2147483647 and -99999999999 gives
    // -2147483648.
    constexpr long long kLimit = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
    long long n = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        n = std::min(n * 10 + (text[i].unicode() - u'0'), kLimit);
    }
    if (negative) n = -n;
    n = std::clamp<long long>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    return static_cast<int>(n);
}

int IniSection::GetInt(const QString& key) const {
    return ParseDecimalPrefix(TrimBlanks(GetString(key)));
}

bool IniSection::Insert(const QString& key, const QString& value) {
    // emplace leaves an existing key untouched and reports false, so the first value stays and
    // Parse turns the repeat into kDuplicateKey.
    return values_.emplace(key, value).second;
}

bool IniDocument::DecodeFileBytes(const QByteArray& bytes, QString* text) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    // A big-endian mark is refused; every other input decodes and returns true, with the text cut
    // at the first NUL.
    if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) return false;
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        // UTF-16LE after the mark, up to the first NUL unit; an odd last byte pairs with a zero.
        QString out;
        out.reserve((n - 2) / 2);
        for (qsizetype i = 2; i < n; i += 2) {
            const char16_t unit = static_cast<char16_t>(b[i] | ((i + 1 < n ? b[i + 1] : 0) << 8));
            if (unit == 0) break;
            out.append(QChar(unit));
        }
        *text = out;
        return true;
    }
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        const QByteArrayView rest = QByteArrayView(bytes).sliced(3);
        const qsizetype nul = rest.indexOf('\0');
        *text = MultiByteToWide(nul < 0 ? rest : rest.first(nul), kCodePageUtf8);
        return true;
    }
    const qsizetype nul = bytes.indexOf('\0');
    const QByteArrayView all(bytes);
    *text = MultiByteToWide(nul < 0 ? all : all.first(nul), kCodePageAnsi);
    return true;
}

bool IniDocument::LoadFile(const QString& path) {
    QFile file(path);
    // The bytes read are checked against the limit again, one past it, so the limit holds even
    // when more is read than the reported size. An empty text, from an empty file or one starting
    // with NUL, counts as failure.
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return false;
    if (file.size() > kMaxFileBytes) return false;
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    file.close();
    if (bytes.size() > kMaxFileBytes) return false;
    QString text;
    if (!DecodeFileBytes(bytes, &text) || text.isEmpty()) return false;
    return Parse(text);
}

// Parsing stops at the first error and returns false, keeping the sections and keys read before
// it; failed_line_ then holds the 1-based line number, and lines, when given, ends with the
// failing line.
bool IniDocument::Parse(QStringView text, std::vector<IniLine>* lines) {
    Clear();
    failed_line_ = 0;
    failed_error_ = IniParseError::kNone;
    if (lines) lines->clear();
    if (const qsizetype nul = text.indexOf(QChar(0)); nul >= 0) text = text.first(nul);

    IniSection* current = nullptr;
    qsizetype pos = 0;
    // Once no CR LF remains, none can appear later: remember that to keep the scan linear.
    bool crlf_left = true;
    int line_number = 0;
    while (pos < text.size()) {
        IniLine info;
        info.begin = pos;
        // A CR LF anywhere ahead ends the line even past a lone LF, so in a, LF, b, CR, LF the
        // first line is a, LF, b; LF alone ends lines only once no CR LF is left.
        qsizetype crlf = crlf_left ? text.indexOf(u"\r\n", pos) : -1;
        if (crlf < 0) crlf_left = false;
        if (crlf >= 0) {
            info.end = crlf;
            pos = crlf + 2;
        } else if (const qsizetype lf = text.indexOf(u'\n', pos); lf >= 0) {
            info.end = lf;
            pos = lf + 1;
        } else {
            info.end = text.size();
            pos = text.size();
        }
        info.next = pos;
        info.number = ++line_number;
        const QStringView line = text.sliced(info.begin, info.end - info.begin);
        auto record = [&](IniLine::Kind kind) {
            if (!lines) return;
            info.kind = kind;
            lines->push_back(std::move(info));
        };
        auto fail = [&](IniParseError error) {
            failed_line_ = line_number;
            failed_error_ = error;
            record(IniLine::Kind::kFailed);
            return false;
        };

        const QStringView body = TrimStart(line);
        if (body.isEmpty()) {
            record(IniLine::Kind::kEmpty);
            continue;
        }
        if (body[0] == u';' || body[0] == u'#') {
            record(IniLine::Kind::kComment);
            continue;
        }
        if (body[0] == u'[') {
            const QStringView rest = body.mid(1);
            // The last ] closes the name and anything after it is dropped; with no ] the rest of
            // the line is the name: [a]b] gives a]b and [abc gives abc.
            const qsizetype close = rest.lastIndexOf(u']');
            const QString name = (close < 0 ? rest : rest.first(close)).toString();
            current = GetOrCreateSection(name);
            if (!current) return fail(IniParseError::kEmptySectionName);
            info.section = name;
            record(IniLine::Kind::kSection);
            continue;
        }
        const qsizetype eq = body.indexOf(u'=');
        if (eq < 0) {
            record(IniLine::Kind::kIgnored);
            continue;
        }
        if (!current) return fail(IniParseError::kKeyBeforeSection);
        // The key is trimmed but the value keeps its blanks, so k = v stores the value ' v'.
        const QString key = TrimBlanks(body.first(eq).toString());
        const QString value = UnescapeIniValue(body.mid(eq + 1).toString());
        if (!current->Insert(key, value)) return fail(IniParseError::kDuplicateKey);
        // value_begin is the value's offset in text: for '  k = v' at offset 0, end is 7 and body
        // is 'k = v' with = at 2, so 7 - (5 - 2 - 1) = 5, the space after =.
        info.value_begin = info.end - (body.size() - eq - 1);
        info.section = current->Name();
        info.key = key;
        record(IniLine::Kind::kKeyValue);
    }
    return true;
}

// With no buffer it returns the length needed, one NUL included; too small a capacity writes
// nothing and returns 0. Each section adds its name plus 4 for [, ] and CR LF, each entry its key
// and value plus 3: section A holding k=v needs 1 + 5 + 5 = 11.
qsizetype IniDocument::Serialize(char16_t* buffer, qsizetype capacity) const {
    if (sections_.empty()) return 0;
    qsizetype needed = 1;
    for (const auto& [name, section] : sections_) {
        needed += name.size() + 4;
        for (const auto& [key, value] : section->Entries()) needed += key.size() + value.size() + 3;
    }
    if (!buffer) return needed;
    if (capacity < needed) return 0;
    char16_t* out = buffer;
    auto put = [&out](QStringView s) {
        std::copy(s.utf16(), s.utf16() + s.size(), out);
        out += s.size();
    };
    for (const auto& [name, section] : sections_) {
        put(u"[");
        put(name);
        put(u"]\r\n");
        for (const auto& [key, value] : section->Entries()) {
            put(key);
            put(u"=");
            put(value);
            put(u"\r\n");
        }
    }
    *out = 0;
    return needed;
}

QString IniDocument::ToText() const {
    // Serialize runs once to size the string and once to fill it; the trailing NUL it writes is
    // chopped off.
    const qsizetype needed = Serialize();
    if (needed == 0) return {};
    QString text(needed, Qt::Uninitialized);
    Serialize(reinterpret_cast<char16_t*>(text.data()), needed);
    text.chop(1);
    return text;
}

IniSection* IniDocument::FindSection(const QString& name) const {
    auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : it->second.get();
}

IniSection* IniDocument::GetOrCreateSection(const QString& name) {
    // An empty name gives null, which Parse reports as kEmptySectionName; an existing name returns
    // the same section, so keys under a repeated header join it and a repeated key fails.
    if (name.isEmpty()) return nullptr;
    auto& slot = sections_[name];
    if (!slot) slot = std::make_unique<IniSection>(name);
    return slot.get();
}

}  // namespace tarnel
