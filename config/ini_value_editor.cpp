// In-place editing of INI values by the positions the parser reports.
#include "config/ini_value_editor.h"

#include <algorithm>
#include <map>

#include "config/ini_document.h"
#include "config/ini_text_check.h"

namespace tarnel {
namespace {

bool IsBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\r';
}

struct Splice {
    qsizetype begin;
    qsizetype length;  // units replaced
    QString insert;
    std::size_t order;  // splices at one position keep the order of the edits
};

// The line end for a line added at the very end of text, after a last line that has none. Lines
// split at lone line feeds only once no CR LF follows, so a text whose tail already uses lone line
// feeds keeps them.
QString LineEndAtEnd(QStringView text) {
    const qsizetype last_crlf = text.lastIndexOf(u"\r\n");
    if (last_crlf < 0) return QStringLiteral("\n");
    return text.sliced(last_crlf + 2).contains(u'\n') ? QStringLiteral("\n")
                                                      : QStringLiteral("\r\n");
}

// Whether after reads as before with each edited key set to its new value.
bool ReadsAsEdited(const IniDocument& before, const IniDocument& after,
                   const std::vector<IniValueEdit>& applied) {
    if (before.AllSections().size() != after.AllSections().size()) return false;
    for (const auto& entry : before.AllSections()) {
        const QString& name = entry.first;
        const IniSection* old_section = entry.second.get();
        const IniSection* new_section = after.FindSection(name);
        if (!new_section) return false;
        IniSection expected(name);
        for (const auto& [key, value] : old_section->Entries()) expected.SetString(key, value);
        for (const IniValueEdit& e : applied) {
            if (e.section == name) expected.SetString(e.key, e.value);
        }
        if (expected.Entries().size() != new_section->Entries().size()) return false;
        for (const auto& [key_, value] : expected.Entries()) {
            const QString& key = key_;
            const QString stored = new_section->GetString(key);
            const bool edited = std::any_of(applied.begin(), applied.end(), [&](const auto& e) {
                return e.section == name && e.key == key;
            });
            // An edited value keeps the blanks the administrator put around it.
            if (edited ? TrimBlanks(stored) != value : stored != value) return false;
        }
    }
    return true;
}

}  // namespace

std::optional<QString> EditIniValues(QStringView text, const std::vector<IniValueEdit>& edits) {
    if (FindIniTextProblem(text)) return std::nullopt;
    IniDocument before;
    std::vector<IniLine> lines;
    if (!before.Parse(text, &lines)) return std::nullopt;

    // The line of each key, and the last header or key line of each section.
    std::map<std::pair<QString, QString>, const IniLine*> key_lines;
    std::map<QString, const IniLine*> section_ends;
    for (const IniLine& l : lines) {
        if (l.kind == IniLine::Kind::kKeyValue) key_lines[{l.section, l.key}] = &l;
        if (l.kind == IniLine::Kind::kKeyValue || l.kind == IniLine::Kind::kSection) {
            section_ends[l.section] = &l;
        }
    }

    std::vector<Splice> splices;
    std::vector<IniValueEdit> applied;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const IniValueEdit& e = edits[i];
        if (!before.FindSection(e.section)) continue;
        // A key named twice takes its last value.
        if (std::any_of(
                edits.begin() + static_cast<std::ptrdiff_t>(i) + 1, edits.end(),
                [&](const IniValueEdit& o) { return o.section == e.section && o.key == e.key; })) {
            continue;
        }
        const std::size_t order = splices.size();
        if (auto it = key_lines.find({e.section, e.key}); it != key_lines.end()) {
            const IniLine& l = *it->second;
            qsizetype begin = l.value_begin;
            qsizetype end = l.end;
            while (begin < end && IsBlank(text[begin])) ++begin;
            while (end > begin && IsBlank(text[end - 1])) --end;
            if (begin == end) {
                // Only blanks: the value replaces them.
                begin = l.value_begin;
                end = l.end;
            }
            splices.push_back({begin, end - begin, e.value, order});
        } else {
            const IniLine& last = *section_ends.at(e.section);
            const QString line = e.key + u'=' + e.value;
            if (last.next > last.end) {
                splices.push_back({last.next, 0,
                                   line + text.sliced(last.end, last.next - last.end).toString(),
                                   order});
            } else {
                splices.push_back({last.end, 0, LineEndAtEnd(text) + line, order});
            }
        }
        applied.push_back(e);
    }

    // From the end backwards, so that earlier positions stay valid; at one position the later
    // edit goes in first and ends up after the earlier one.
    std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
        return a.begin != b.begin ? a.begin > b.begin : a.order > b.order;
    });
    QString result = text.toString();
    for (const Splice& s : splices) result.replace(s.begin, s.length, s.insert);

    IniDocument after;
    if (FindIniTextProblem(result) || !after.Parse(result) ||
        !ReadsAsEdited(before, after, applied)) {
        return std::nullopt;
    }
    return result;
}

}  // namespace tarnel
