// Command-line parsing.
#include "app/command_line.h"

namespace tarnel {

// Starts at index 1 to skip the program path. Flags are only ever set, never cleared, and a later
// value option replaces an earlier one.
CommandLine ParseCommandLine(const QStringList& arguments) {
    CommandLine result;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        // Takes the next argument as the value even when it looks like an option: "--module
        // --list" sets module_path to "--list". As the last argument, the option sets error
        // instead and leaves the value unchanged. A later missing value replaces the earlier error
        // text.
        auto take_value = [&](QString& out) {
            if (i + 1 < arguments.size()) {
                out = arguments.at(++i);
            } else {
                result.error = QStringLiteral("option %1 needs a value").arg(arg);
            }
        };
        if (arg == QLatin1String("-t")) {
            result.close_request = true;
        } else if (arg == QLatin1String("--list")) {
            result.list = true;
        } else if (arg == QLatin1String("--modules")) {
            result.list_modules = true;
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            result.help = true;
        } else if (arg == QLatin1String("--module")) {
            take_value(result.module_path);
        } else if (arg.startsWith(QLatin1String("--module="))) {
            // 9 is the length of "--module=": "--module=opensc" gives "opensc". An empty value
            // after "=" is accepted without an error.
            result.module_path = arg.mid(9);
        } else if (arg == QLatin1String("--screenshot")) {
            take_value(result.screenshot_file);
        } else if (arg.startsWith(QLatin1String("--screenshot="))) {
            // 13 is the length of "--screenshot=".
            result.screenshot_file = arg.mid(13);
        }
    }
    return result;
}

QString CommandLineUsage() {
    return QStringLiteral(
        "Usage: tarnel-pki-manager [options]\n"
        "\n"
        "Manages PKI tokens (USB keys, smart cards) through PKCS#11.\n"
        "\n"
        "Options:\n"
        "  -t                 ask the running manager to close, then exit\n"
        "  --module PATH      use the PKCS#11 module PATH instead of libTarnelMeridianPKCS11.so\n"
        "  --module NAME      use the module registered with p11-kit under NAME (e.g. opensc)\n"
        "  --modules          list the modules registered with p11-kit (name, file), then exit\n"
        "  --list             print the token tree (one item per line: kind and text), then exit\n"
        "  --screenshot FILE  start, save the painted main window as a PNG file, then exit\n"
        "  --help             show this text\n");
}

}  // namespace tarnel
