// Fuzzes IniDocument: the byte-order decoding of a file, the parser, the typed getters and the
// two-call serialization, whose size and text must agree and parse back to the same structure.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarnel::IniDocument;
    QString text;
    if (!IniDocument::DecodeFileBytes(
            QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)), &text)) {
        return 0;
    }
    IniDocument doc;
    const bool ok = doc.Parse(text);
    if (ok != (doc.FailedLine() == 0)) std::abort();
    bool breaks = false;
    for (const auto& [name, section] : doc.AllSections()) {
        if (name.isEmpty()) std::abort();
        for (const auto& [key, value] : section->Entries()) {
            (void)section->GetInt(key);
            (void)section->GetBool(key);
            if (section->GetString(key) != value) std::abort();
            breaks |= value.contains(u"\r\n");
        }
    }
    const qsizetype needed = doc.Serialize();
    if ((needed == 0) != doc.IsEmpty()) std::abort();
    if (needed == 0) return 0;
    std::vector<char16_t> buffer(static_cast<std::size_t>(needed));
    if (doc.Serialize(buffer.data(), needed) != needed || buffer.back() != 0) std::abort();
    // Values are written unescaped, so one holding CR LF splits its line; otherwise the text
    // parses again to the same sections and keys.
    if (breaks) return 0;
    IniDocument again;
    if (!again.Parse(QStringView(buffer.data(), needed - 1))) std::abort();
    if (again.AllSections().size() != doc.AllSections().size()) std::abort();
    for (const auto& [name, section] : doc.AllSections()) {
        const tarnel::IniSection* other = again.FindSection(name);
        if (!other || other->Entries().size() != section->Entries().size()) std::abort();
        for (const auto& [key, value] : section->Entries()) {
            if (!other->Contains(key)) std::abort();
        }
    }
    return 0;
}
