// Entry point of the manager.
#include <QApplication>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "app/command_line.h"
#include "app/startup_warm_up.h"
#include "app/token_manager_app.h"
#include "app/token_tree_listing.h"
#include "token/p11kit_modules.h"

namespace {

bool HasDisplay() {
    const auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char* argv[]) {
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const tarnel::CommandLine cmd = tarnel::ParseCommandLine(args);
    // --list needs no window: the tree is read and printed without the widget machinery.
    if (cmd.list && !cmd.help && !cmd.list_modules && !cmd.close_request && cmd.error.isEmpty() &&
        cmd.screenshot_file.isEmpty()) {
        QCoreApplication app(argc, argv);
        return tarnel::ListTokenTreeWithoutWindow(tarnel::ResolveModuleArgument(cmd.module_path));
    }
    if (!HasDisplay()) {
        if (cmd.help) {
            std::fputs(qPrintable(tarnel::CommandLineUsage()), stdout);
            return 0;
        }
        // These modes need no screen: render offscreen instead of failing to open one.
        if (cmd.list || cmd.list_modules || !cmd.screenshot_file.isEmpty() || cmd.close_request) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        } else {
            std::fputs(
                "tarnel-pki-manager: no display found (DISPLAY and WAYLAND_DISPLAY are not "
                "set); use --list or --screenshot FILE to see the tokens without one\n",
                stderr);
            return 1;
        }
    }
    // Windows follow: the font configuration loads while the window system starts.
    tarnel::FontConfigWarmUp fonts;
    QApplication app(argc, argv);
    return tarnel::CTokenManagerApp(&fonts).Run(QApplication::arguments());
}
