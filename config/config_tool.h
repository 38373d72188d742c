// The administrator's command tarnel-config: decrypts, encrypts and explains the encrypted
// configuration file. Kept apart from main() so that tests can run it in-process.
#pragma once

#include <QStringList>
#include <QTextStream>

namespace tarnel {

// Exit statuses: 0 success, 1 a file that is not a valid configuration (or cannot be written),
// 2 wrong usage. args excludes the program name.
int RunConfigTool(const QStringList& args, QTextStream& out, QTextStream& err);

}  // namespace tarnel
