// Start-up of the manager.
#include "app/token_manager_app.h"

#include <QApplication>
#include <QFile>
#include <QPixmap>
#include <QScreen>
#include <QTextStream>
#include <QTimer>
#include <QWindow>
#include <cstdio>

#include "app/command_line.h"
#include "app/instance_names.h"
#include "app/single_instance.h"
#include "app/startup_warm_up.h"
#include "app/token_manager_dlg.h"
#include "app/token_tree_listing.h"
#include "browser/token_tree.h"
#include "config/language_manager.h"
#include "resources/icons.h"
#include "token/p11kit_modules.h"
#include "token/product_profile.h"
#include "token/secure_buffer.h"
#include "token/user_interface.h"

namespace tarnel {

namespace {

// The user interface of --list: messages go to standard error, questions are answered "no".
class ConsoleUserInterface : public UserInterface {
public:
    int ShowMessage(const QString& text, const QString& caption, std::uint32_t style) override {
        QString body = text;
        body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        std::fprintf(stderr, "%s: %s\n", qPrintable(caption), qPrintable(body));
        return (style & kMbYesNo) ? kIdNo : kIdOk;
    }
    int AskPin(const PinPrompt&, SecureBuffer&) override { return kIdCancel; }
    QString ChooseFile(const QString&, const QString&, bool) override { return QString(); }
    void BeginWait(const QString&) override {}
    void EndWait() override {}
};

// --modules: the PKCS#11 modules registered with p11-kit, one per line: name, then file.
int ListModules() {
    QTextStream out(stdout);
    for (const RegisteredModule& m : ListRegisteredModules())
        out << m.name << '\t' << m.file << '\n';
    out.flush();
    return 0;
}

// The window as it was painted. Offscreen, the screen's copy of a window is the window's own
// painted buffer, so it is taken as it stands; on a real display another window may cover it,
// and the window is drawn once more instead.
QPixmap PaintedFrame(QWidget& window) {
    QWindow* handle = window.windowHandle();
    if (handle && handle->screen() &&
        QGuiApplication::platformName() == QLatin1String("offscreen")) {
        QPixmap frame = handle->screen()->grabWindow(window.winId());
        if (!frame.isNull()) return frame;
    }
    return window.grab();
}

// Saves the window as a PNG once it has painted, then closes it.
class ScreenshotTaker : public QObject {
public:
    ScreenshotTaker(CTokenManagerDlg& window, QString file)
        : window_(window), file_(std::move(file)) {
        window_.installEventFilter(this);
    }
    bool saved() const { return saved_; }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == &window_ && e->type() == QEvent::Paint && !scheduled_) {
            scheduled_ = true;
            // After this paint has finished.
            QTimer::singleShot(0, this, [this] {
                saved_ = PaintedFrame(window_).save(file_, "PNG");
                window_.done(0);
            });
        }
        return false;
    }

private:
    CTokenManagerDlg& window_;
    QString file_;
    bool scheduled_ = false;
    bool saved_ = false;
};

// --screenshot: a non-interactive start (messages go to standard error, no single-instance
// lock), the window saved once painted.
int Screenshot(const CommandLine& cmd) {
    ConsoleUserInterface console;
    CTokenManagerDlg::Options options;
    options.module_path = cmd.module_path;
    options.user_interface = &console;
    options.save_policy = false;
    CTokenManagerDlg window(options);
    if (!window.Initialize()) return 1;
    ScreenshotTaker taker(window, cmd.screenshot_file);
    window.exec();
    if (!taker.saved()) {
        std::fprintf(stderr, "tarnel-pki-manager: cannot write %s\n",
                     qPrintable(cmd.screenshot_file));
        return 1;
    }
    return 0;
}

}  // namespace

void CTokenManagerApp::WaitForFonts() {
    if (fonts_) fonts_->Wait();
}

int CTokenManagerApp::Run(const QStringList& arguments) {
    const ProductProfile& profile = ProductProfile::Instance();
    const InstanceNames names = MakeInstanceNames(profile.InstanceGuid());
    CommandLine cmd = ParseCommandLine(arguments);
    if (cmd.help) {
        std::fputs(qPrintable(CommandLineUsage()), stdout);
        return 0;
    }
    if (!cmd.error.isEmpty()) {
        std::fprintf(stderr, "tarnel-pki-manager: %s\n%s", qPrintable(cmd.error),
                     qPrintable(CommandLineUsage()));
        return 2;
    }
    if (cmd.list_modules) return ListModules();
    // --module also takes the name of a module registered with p11-kit.
    cmd.module_path = ResolveModuleArgument(cmd.module_path);
    if (cmd.close_request) {
        // Nobody listening is not an error: there was no manager to close.
        (void)SingleInstance::SendRequest(names, kCloseRequest, 0);
        return 0;
    }

    if (cmd.list) return ListTokenTreeWithoutWindow(cmd.module_path);
    QApplication::setWindowIcon(ResourceIcon(kIconApplication));
    // After the application icon: that first image read scans the plugin folder, which the
    // warm-up would otherwise hold locked while it loads the plugins.
    const ImageFormatWarmUp image_formats;
    WarmUpPaintThreads();

    if (!cmd.screenshot_file.isEmpty()) {
        LanguageManager::Instance().InitLanguage(profile.VendorRegistryKey(),
                                                 profile.ManagerLanguageFolder());
        WaitForFonts();
        return Screenshot(cmd);
    }

    SingleInstance instance(names);
    if (!instance.Acquire()) return 0;  // another manager runs in this session
    LanguageManager::Instance().InitLanguage(profile.VendorRegistryKey(),
                                             profile.ManagerLanguageFolder());

    CTokenManagerDlg::Options options;
    options.module_path = cmd.module_path;
    WaitForFonts();
    CTokenManagerDlg window(options);
    QObject::connect(&instance, &SingleInstance::requestReceived, &window,
                     [&window](quint32 wparam) { window.OnCloseRequest(wparam); });
    // The library could not be loaded: the user was told, and the start failed.
    if (!window.Initialize()) return 1;
    window.exec();
    return 0;
}

}  // namespace tarnel
