// Changes values of an INI text in place. Only the value text of the named keys changes; a key
// absent from its section is added after the section's last key (or its header), with the line
// end of the text around it. Every other unit of the text (comments, blank lines, order, blanks,
// escapes, line ends) stays as it was, and no section is ever created.
#pragma once

#include <QString>
#include <QStringView>
#include <optional>
#include <vector>

namespace tarnel {

struct IniValueEdit {
    QString section;
    QString key;
    QString value;  // stored as written: no escapes, no line ends, no blanks around it
};

// The edited text (equal to text when no edit applies). nullopt when text does not read
// completely (see FindIniTextProblem) or when the edited text would not read back as the old
// one with these values set.
std::optional<QString> EditIniValues(QStringView text, const std::vector<IniValueEdit>& edits);

}  // namespace tarnel
