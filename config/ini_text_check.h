// Checks that an INI text reads completely: every line is blank, a comment, a section header or a
// key/value pair, and nothing in it is skipped or joined by the parser (a line feed or carriage
// return inside a line, text after a header, a line without "="). A text that passes reads as
// written; one that fails would be read as a different configuration.
#pragma once

#include <QString>
#include <QStringView>
#include <optional>

namespace tarnel {

struct IniTextProblem {
    int line = 0;     // one-based line number as a text editor counts lines
    QString message;  // what is wrong with that line, in English
};

// The first problem of text, or nullopt when it reads completely.
std::optional<IniTextProblem> FindIniTextProblem(QStringView text);

}  // namespace tarnel
