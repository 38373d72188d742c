// Line-by-line check of INI text against what the parser accepts.
#include "config/ini_text_check.h"

#include <vector>

#include "config/ini_document.h"

namespace tarnel {
namespace {

// The line number a text editor shows for offset: CR LF, a lone LF and a lone CR each end a line.
int EditorLine(QStringView text, qsizetype offset) {
    int line = 1;
    for (qsizetype i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == u'\n') {
            ++line;
        } else if (text[i] == u'\r' && (i + 1 >= text.size() || text[i + 1] != u'\n')) {
            ++line;
        }
    }
    return line;
}

bool IsControl(QChar c) {
    // Tab, CR and LF are allowed; every other unit below 0x20, NUL included, and DEL count as
    // binary. Catching NUL here matters because Parse would silently stop at it.
    return (c.unicode() < 0x20 && c != u'\t' && c != u'\r' && c != u'\n') || c.unicode() == 0x7F;
}

}  // namespace

std::optional<IniTextProblem> FindIniTextProblem(QStringView text) {
    // This scan runs before parsing, so a control character is reported even on a line the parser
    // would reject anyway.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (IsControl(text[i])) {
            return IniTextProblem{EditorLine(text, i),
                                  QStringLiteral("holds a control character (binary data)")};
        }
    }
    IniDocument doc;
    std::vector<IniLine> lines;
    // The parse result is not checked; on failure the failing line is last in lines, so the loop
    // below reaches it as kFailed.
    doc.Parse(text, &lines);
    for (const IniLine& l : lines) {
        // begin and end exclude the parser's line end, so any LF or CR inside this slice is one
        // the parser read as part of the line.
        const QStringView line = text.sliced(l.begin, l.end - l.begin);
        if (const qsizetype lf = line.indexOf(u'\n'); lf >= 0) {
            return IniTextProblem{
                EditorLine(text, l.begin + lf),
                QStringLiteral("mixed line ends: a line feed without a carriage return joins this "
                               "line to the next, as the text also has CR LF line ends")};
        }
        if (const qsizetype cr = line.indexOf(u'\r'); cr >= 0) {
            return IniTextProblem{
                EditorLine(text, l.begin + cr),
                QStringLiteral(
                    "a carriage return without a line feed joins this line to the next")};
        }
        // Problems are numbered by editor line counting, not by l.number.
        const int number = EditorLine(text, l.begin);
        switch (l.kind) {
            case IniLine::Kind::kFailed:
                switch (doc.FailedError()) {
                    case IniParseError::kKeyBeforeSection:
                        return IniTextProblem{number, QStringLiteral("a key before any [section]")};
                    case IniParseError::kDuplicateKey:
                        return IniTextProblem{number,
                                              QStringLiteral("a key repeated in its section")};
                    case IniParseError::kEmptySectionName:
                    // A failed line with no recorded error gets the empty-name message as well.
                    case IniParseError::kNone:
                        return IniTextProblem{number,
                                              QStringLiteral("an empty section name \"[]\"")};
                }
                break;
            case IniLine::Kind::kIgnored:
                return IniTextProblem{
                    number, QStringLiteral(
                                "neither a [section], a key=value pair nor a comment (ignored)")};
            case IniLine::Kind::kSection: {
                // The last "]" closes the header. Only blanks or a ";"/"#" comment may follow it.
                const qsizetype close = line.lastIndexOf(u']');
                if (close < 0)
                    return IniTextProblem{number, QStringLiteral("no \"]\" ends the section name")};
                const QStringView after = line.sliced(close + 1).trimmed();
                if (!after.isEmpty() && after[0] != u';' && after[0] != u'#') {
                    return IniTextProblem{
                        number, QStringLiteral("text after the section header (ignored)")};
                }
                break;
            }
            // Empty, comment and key lines need no further check.
            default:
                break;
        }
    }
    return std::nullopt;
}

}  // namespace tarnel
