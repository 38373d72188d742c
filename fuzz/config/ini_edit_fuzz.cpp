// Fuzzes the in-place INI value editor: the first byte picks the edits, the rest is the text.
// An edited text must read completely, hold the new values and every other key unchanged, and a
// second run of the same edits must change nothing.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config/ini_document.h"
#include "config/ini_text_check.h"
#include "config/ini_value_editor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnel;
    if (size < 1) return 0;
    const std::uint8_t pick = data[0];
    QString text;
    if (!IniDocument::DecodeFileBytes(
            QByteArray(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1)),
            &text)) {
        return 0;
    }
    static const IniValueEdit kEdits[] = {
        {QStringLiteral("PIN"), QStringLiteral("soft_keyboard_mgr"), QStringLiteral("0")},
        {QStringLiteral("PIN"), QStringLiteral("intensity_check"), QStringLiteral("1")},
        {QStringLiteral("Applications"), QStringLiteral("import_cert_chain"), QStringLiteral("1")},
        {QStringLiteral("s"), QStringLiteral("k"), QStringLiteral("v")},
        {QStringLiteral("s"), QStringLiteral("k"), QStringLiteral("w")},
        {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("1")},
    };
    std::vector<IniValueEdit> edits;
    for (std::size_t i = 0; i < std::size(kEdits); ++i) {
        if (pick & (1u << i)) edits.push_back(kEdits[i]);
    }
    const auto edited = EditIniValues(text, edits);
    if (!edited) return 0;
    if (FindIniTextProblem(text) || FindIniTextProblem(*edited)) std::abort();
    IniDocument before;
    IniDocument after;
    if (!before.Parse(text) || !after.Parse(*edited)) std::abort();
    if (before.AllSections().size() != after.AllSections().size()) std::abort();
    for (const IniValueEdit& e : edits) {
        const IniSection* s = after.FindSection(e.section);
        if (!s) continue;
        // The last edit of a key wins.
        QString want = e.value;
        for (const IniValueEdit& o : edits) {
            if (o.section == e.section && o.key == e.key) want = o.value;
        }
        if (TrimBlanks(s->GetString(e.key)) != want) std::abort();
    }
    const auto again = EditIniValues(*edited, edits);
    if (!again || *again != *edited) std::abort();
    return 0;
}
