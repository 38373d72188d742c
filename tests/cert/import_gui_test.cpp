// The import dialog and the certificate viewer as the user meets them: the dialog's rules on its
// own, then the whole road through the main window against the software token (Import with the
// real dialog driven offscreen, Export, Certificate View). With TARNEL_SCREENSHOT_DIR set, the
// dialog and the viewer's three tabs are saved there as PNG files.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <memory>

#include "app/dialog_units.h"
#include "app/token_manager_dlg.h"
#include "browser/token_tree.h"
#include "browser/token_tree_item.h"
#include "cert/certificate_viewer_dlg.h"
#include "cert/import_cert_dlg.h"
#include "secure_input/sec_edit.h"
#include "tests/app/scripted_user_interface.h"
#include "token/slot_monitor.h"
#include "token/vendor_calls.h"

namespace tarnel {

namespace {

// The user PIN given to every token this test creates. It is used by LogIn and by pkcs11-tool.
const char kUserPin[] = "123456";

QString Fixture(const char* name) {
    // The fixture directory macro and "/" are joined at compile time as adjacent string literals.
    return QStringLiteral(TARNEL_CERT_FIXTURES "/") + QString::fromLatin1(name);
}

void Screenshot(QWidget* w, const char* name) {
    // Without the variable no file is written, so screenshots cost nothing in ordinary runs.
    const QString dir = qEnvironmentVariable("TARNEL_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    w->grab().save(dir + QLatin1Char('/') + QString::fromLatin1(name), "PNG");
}

// The scripted interface with a file to choose for saving.
class ExportUserInterface : public ScriptedUserInterface {
public:
    // Ignores every argument and returns `chosen`, so a test sets the export target before
    // pressing Export.
    QString ChooseFile(const QString&, const QString&, bool) override { return chosen; }
    QString chosen;
};

template <typename T>
T* Control(QWidget* dialog, int id) {
    return FindControl<T>(dialog, id);
}

}  // namespace

// QtTest runs initTestCase once, then each private slot in order, calling cleanup after each one.
// The tests share the temporary directory, the tokens it holds and `ui_`.
class ImportGuiTest : public QObject {
    Q_OBJECT

private:
    // Holds the token store, the XDG directories, the SoftHSM token directory and every exported
    // or signed file. All of it is removed with the test object.
    QTemporaryDir dir_;
    QString softtoken_;
    // Given to every window Start creates. Its messages, answers and waits persist between steps
    // unless a test clears them.
    ExportUserInterface ui_;
    std::unique_ptr<CTokenManagerDlg> window_;
    bool driven_ = false;  // the import dialog was filled in and confirmed

    // Runs the software token tool and waits at most 30 seconds. A timeout and a non-zero exit
    // both give false.
    bool Run(const QStringList& args) {
        QProcess p;
        p.start(softtoken_, args);
        return p.waitForFinished(30000) && p.exitCode() == 0;
    }

    // Builds a fresh main window, replacing any earlier one. It uses the scripted interface and a
    // policy loader that applies the defaults and then forces the simple display. The SoftHSM test
    // passes that library's path as the module.
    CTokenManagerDlg* Start(const QString& module = QString()) {
        CTokenManagerDlg::Options options;
        options.module_path = module;
        options.user_interface = &ui_;
        options.load_policy = [](PolicySettings& p) {
            p.ApplyDefaults();
            p.displaySimple = true;
            p.displayDetailed = false;
        };
        window_ = std::make_unique<CTokenManagerDlg>(options);
        // A failed Initialize returns null, so QVERIFY(Start()) fails the test.
        if (!window_->Initialize()) return nullptr;
        window_->show();
        return window_.get();
    }

    // Reuses the slot's open session or opens a read-write serial one, then logs in as the user.
    // It then updates the monitor's entry and refreshes the tree and buttons, so the token shows
    // as logged in.
    bool LogIn(CK_SLOT_ID slot) {
        SlotMonitor* m = window_->monitor();
        SlotEntry* entry = m->FindEntry(slot);
        CK_FUNCTION_LIST* f = window_->module().functions;
        // The ternary guards against a missing entry; the null check just below then returns
        // false.
        CK_SESSION_HANDLE session = entry ? entry->session.load() : 0;
        if (!entry) return false;
        if (!session && f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &session) != CKR_OK) {
            return false;
        }
        if (LoginWithPin(f, session, CKU_USER, kUserPin) != CKR_OK) return false;
        m->SetSession(entry, session, 2);
        m->MarkLoggedIn(entry, 0);
        window_->RefreshTree(kRefreshToken, slot);
        window_->UpdateButtons();
        return true;
    }

    // Runs a tool; true when it ends with status 0. Its output goes to *out.
    bool Tool(const QString& program, const QStringList& args, QString* out = nullptr) {
        QProcess p;
        p.start(program, args);
        // Sixty seconds allows for a slow pkcs11-tool or openssl run. A timeout counts as failure.
        const bool ok = p.waitForFinished(60000) && p.exitCode() == 0;
        if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
        // Standard error is logged only when the tool fails, to explain the failed check.
        if (!ok) qWarning() << program << args << p.readAllStandardError();
        return ok;
    }

    QPushButton* Button(int id) { return FindControl<QPushButton>(window_.get(), id); }

    // The first certificate item below an item whose text contains `text`.
    QStandardItem* FindCertificate(QStandardItem* item, const QString& text) {
        if (!item) return nullptr;
        // Checks the item itself before its children, searching depth-first in row order. The
        // first match wins.
        const auto v = ReadTokenTreeItem(item);
        if (v && IsCertificateKind(v->kind) && item->text().contains(text)) return item;
        for (int r = 0; r < item->rowCount(); ++r) {
            if (QStandardItem* found = FindCertificate(item->child(r), text)) return found;
        }
        return nullptr;
    }

    // Lists every certificate object visible through the slot's current session, one handle per
    // C_FindObjects call. The loop stops on an error or once a call returns none. The slot's
    // monitor entry must exist, as it does after LogIn.
    std::vector<CK_OBJECT_HANDLE> Certificates(CK_SLOT_ID slot) {
        CK_FUNCTION_LIST* f = window_->module().functions;
        const CK_SESSION_HANDLE s = window_->monitor()->FindEntry(slot)->session.load();
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
        std::vector<CK_OBJECT_HANDLE> out;
        f->C_FindObjectsInit(s, &t, 1);
        CK_OBJECT_HANDLE h;
        CK_ULONG n = 0;
        while (f->C_FindObjects(s, &h, 1, &n) == CKR_OK && n == 1) out.push_back(h);
        f->C_FindObjectsFinal(s);
        return out;
    }

    // Uses the two-call pattern. The first call, with a null buffer, returns the length of
    // CKA_VALUE; the second fills a buffer of exactly that size. A failure in either call gives an
    // empty array.
    QByteArray Value(CK_SLOT_ID slot, CK_OBJECT_HANDLE object) {
        CK_FUNCTION_LIST* f = window_->module().functions;
        const CK_SESSION_HANDLE s = window_->monitor()->FindEntry(slot)->session.load();
        CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
        if (f->C_GetAttributeValue(s, object, &a, 1) != CKR_OK) return {};
        QByteArray v(static_cast<qsizetype>(a.ulValueLen), 0);
        a.pValue = v.data();
        if (f->C_GetAttributeValue(s, object, &a, 1) != CKR_OK) return {};
        return v;
    }

    // Fills the modal import dialog once it is up, then presses OK. Gives up after a few
    // seconds (the test then fails on driven_), so that no timer outlives the test.
    void DriveImportDialog(const QString& file, const char* password, const char* container,
                           bool all, int tries = 500) {
        // The Import click runs the dialog modally, so this timer fires inside the dialog's event
        // loop. It retries every 10 ms, so the default 500 tries wait about five seconds.
        QTimer::singleShot(10, this, [=, this] {
            auto* dlg = qobject_cast<CImportCertDlg*>(QApplication::activeModalWidget());
            if (!dlg) {
                if (tries > 0) DriveImportDialog(file, password, container, all, tries - 1);
                return;
            }
            // Replaces the file chooser so that Browse picks the fixture without opening a file
            // dialog.
            dlg->SetFileChooser([file] { return file; });
            Control<QPushButton>(dlg, CImportCertDlg::kIdBrowse)->click();
            auto* pw = Control<CSecEdit>(dlg, CImportCertDlg::kIdPassword);
            // The dialog is made active and the password field focused before keys are typed into
            // it.
            QApplication::setActiveWindow(dlg);
            pw->setFocus();
            QTest::keyClicks(pw, QString::fromLatin1(password));
            // Always chooses a new container, so the container name typed next takes effect.
            Control<QRadioButton>(dlg, CImportCertDlg::kIdNewContainer)->click();
            QTest::keyClicks(Control<QLineEdit>(dlg, CImportCertDlg::kIdContainerName),
                             QString::fromLatin1(container));
            Control<QRadioButton>(
                dlg, all ? CImportCertDlg::kIdAllCertificates : CImportCertDlg::kIdUserCertificates)
                ->click();
            // Lets pending updates settle so the screenshot shows the filled-in state.
            QCoreApplication::processEvents();
            if (all) Screenshot(dlg, "import-dialog.png");
            // Set before OK, because the click ends the modal loop and control returns to the test
            // straight after.
            driven_ = true;
            // Control id 1 is the OK button, as dialog_rules also uses.
            Control<QPushButton>(dlg, 1)->click();
        });
    }

private slots:
    void initTestCase() {
        // Each environment variable below points a store or XDG directory into the temporary
        // directory, so the run leaves the user's own files alone.
        QVERIFY(dir_.isValid());
        softtoken_ = QCoreApplication::applicationDirPath() + "/tarnel-softtoken";
        // The whole test case is skipped when the software token binary is not built beside the
        // test.
        if (!QFile::exists(softtoken_)) QSKIP("the software token is not built");
        qputenv("TARNEL_SOFTTOKEN_DIR", dir_.filePath("store").toUtf8());
        qputenv("XDG_RUNTIME_DIR", dir_.filePath("run").toUtf8());
        qputenv("XDG_CONFIG_DIRS", dir_.filePath("xdg").toUtf8());
        qputenv("XDG_DATA_HOME", dir_.filePath("data").toUtf8());
        QDir().mkpath(dir_.filePath("run"));
        // Creates two tokens, in readers 1 and 2, with the same PINs. Slot 1 takes the full-chain
        // import and slot 2 the user-only import, so the certificate counts of one test do not
        // disturb the other.
        for (const char* reader : {"1", "2"}) {
            QVERIFY(Run({"create", "--label", QStringLiteral("IMPORT %1").arg(reader), "--so-pin",
                         "12345678", "--user-pin", kUserPin, "--reader", reader}));
        }
    }

    // Destroying the window after each test also closes any viewers it owns.
    void cleanup() { window_.reset(); }

    // ---- the dialog's rules ----

    void dialog_rules() {
        // Exercises the dialog on its own, driven through an ImportDialogState rather than a
        // token.
        ScriptedUserInterface ui;
        ImportDialogState state;
        state.containers = {QStringLiteral("Alpha"), QStringLiteral("Beta")};
        state.preselect = true;
        state.candidate = QStringLiteral("Beta");
        state.candidate_is_container = true;
        // Clears remembered choices, so only this state decides the preselection.
        CImportCertDlg::ForgetRemembered();
        CImportCertDlg dlg(state, ui);
        dlg.show();
        auto* list = Control<QComboBox>(&dlg, CImportCertDlg::kIdContainerList);
        auto* name = Control<QLineEdit>(&dlg, CImportCertDlg::kIdContainerName);
        auto* ok = Control<QPushButton>(&dlg, 1);
        // A selected container opens the dialog on it.
        QVERIFY(Control<QRadioButton>(&dlg, CImportCertDlg::kIdExistingContainer)->isChecked());
        QCOMPARE(list->currentText(), QStringLiteral("Beta"));
        QVERIFY(!name->isEnabled());

        // OK without a file stays, with a message.
        ok->click();
        // The missing-file message goes through the scripted interface, which records it instead
        // of showing a box.
        QCOMPARE(ui.texts(), QStringList{"Please choose a certificate file to import"});
        QVERIFY(dlg.isVisible());

        // A certificate file disables password, containers and key usage.
        dlg.SetFileChooser([] { return Fixture("user.der").replace(".der", ".cer"); });
        Control<QPushButton>(&dlg, CImportCertDlg::kIdBrowse)->click();
        for (int id : {CImportCertDlg::kIdPassword, CImportCertDlg::kIdNewContainer,
                       CImportCertDlg::kIdExistingContainer, CImportCertDlg::kIdContainerList,
                       CImportCertDlg::kIdKeyExchange, CImportCertDlg::kIdSignature,
                       CImportCertDlg::kIdAllCertificates}) {
            QVERIFY2(!Control<QWidget>(&dlg, id)->isEnabled(), qPrintable(QString::number(id)));
        }
        // A PFX enables them again.
        dlg.SetFileChooser([] { return Fixture("user.pfx"); });
        Control<QPushButton>(&dlg, CImportCertDlg::kIdBrowse)->click();
        QVERIFY(Control<QWidget>(&dlg, CImportCertDlg::kIdPassword)->isEnabled());
        QVERIFY(Control<QWidget>(&dlg, CImportCertDlg::kIdKeyExchange)->isEnabled());

        // New container: 37 characters cannot be typed, a backslash disables OK.
        Control<QRadioButton>(&dlg, CImportCertDlg::kIdNewContainer)->click();
        QVERIFY(name->isEnabled());
        // Types 37 characters. The check below expects only 36 to be accepted.
        QTest::keyClicks(name, QString(37, QLatin1Char('n')));
        QCOMPARE(name->text().size(), 36);
        name->clear();
        QTest::keyClicks(name, QStringLiteral("a\\b"));
        QVERIFY(!ok->isEnabled());
        name->clear();
        QTest::keyClicks(name, QStringLiteral("ab"));
        QVERIFY(ok->isEnabled());

        // A new name that exists: No stays, Yes switches to that container.
        name->clear();
        QTest::keyClicks(name, QStringLiteral("Alpha"));
        ui.messages.clear();
        // Answers are consumed in order: this click gets No, and the next click gets Yes.
        ui.answers = {kIdNo};
        ok->click();
        QVERIFY(dlg.isVisible());
        ui.answers = {kIdYes};
        ok->click();
        // Both clicks asked the same question, once for each answer.
        QCOMPARE(ui.texts(), (QStringList{"Same container already exists. Would you use that?",
                                          "Same container already exists. Would you use that?"}));
        QCOMPARE(dlg.result(), kIdOk);
        // Accepting an existing name switches the state to container mode 1 with that name.
        QCOMPARE(state.container_mode, 1);
        QCOMPARE(state.existing_name, QStringLiteral("Alpha"));
    }

    // ---- the whole road on the software token ----

    void import_export_view_on_software_token() {
        QVERIFY(Start());
        QVERIFY(LogIn(1));
        QStandardItem* token = window_->tree()->FindTokenItem(1);
        QVERIFY(token);
        window_->SelectItem(token);

        driven_ = false;
        DriveImportDialog(Fixture("user-chain.pfx"), "secret", "Alice", true);
        // Import opens the modal dialog and does not return until the timer presses OK and the
        // import finishes.
        Button(kIdImport)->click();
        QVERIFY(driven_);
        QVERIFY2(!ui_.waits.isEmpty(), qPrintable(ui_.texts().join(" | ")));
        // The last wait text shows the import finished successfully.
        QCOMPARE(ui_.waits.last(), QStringLiteral("ImportingSuccess!"));
        // "All certificates" stores the user certificate plus its two CA certificates, three in
        // all.
        QCOMPARE(Certificates(1).size(), std::size_t(3));  // "All certificate(s)": the chain too
        // Choosing all certificates leaves the import-chain policy on, which the user-only test
        // checks the other way round.
        QVERIFY(window_->policy().importCertChain);

        // Another application sees the key pair and the certificate under one identifier, and
        // the key signs what openssl verifies with the certificate.
        if (!QStandardPaths::findExecutable("pkcs11-tool").isEmpty()) {
            const QString module = QCoreApplication::applicationDirPath() +
                                   QStringLiteral("/libTarnelMeridianPKCS11.so");
            QString listing;
            QVERIFY(Tool("pkcs11-tool",
                         {"--module", module, "--slot", "1", "-O", "--login", "--pin", kUserPin},
                         &listing));
            // The lazy match takes the ID of the first private key object in the listing.
            const auto m =
                QRegularExpression(QStringLiteral("Private Key Object.*?ID:\\s*([0-9a-f]+)"),
                                   QRegularExpression::DotMatchesEverythingOption)
                    .match(listing);
            QVERIFY2(m.hasMatch(), qPrintable(listing));
            const QString id = m.captured(1);
            // Three lines carry that ID: the private key, the public key and the user certificate.
            QCOMPARE(listing.count(QRegularExpression(QStringLiteral("ID:\\s*%1\\n").arg(id))), 3);
            QCOMPARE(listing.count(QStringLiteral("Public Key Object")), 1);
            QCOMPARE(listing.count(QStringLiteral("Certificate Object")), 3);
            const QString data = dir_.filePath("st-data"), sig = dir_.filePath("st-sig"),
                          pub = dir_.filePath("st-pub.pem");
            QFile d(data);
            QVERIFY(d.open(QIODevice::WriteOnly));
            d.write("signed on the software token");
            d.close();
            // Signs the data with the imported key, found by its ID, using SHA-256 with PKCS #1
            // v1.5 padding.
            QVERIFY(Tool("pkcs11-tool",
                         {"--module", module, "--slot", "1", "--login", "--pin", kUserPin, "--sign",
                          "--id", id, "-m", "SHA256-RSA-PKCS", "-i", data, "-o", sig}));
            // Extracts the public key from the user certificate fixture, which openssl uses to
            // verify the signature made on the token.
            QVERIFY(Tool("openssl", {"x509", "-inform", "DER", "-in", Fixture("user.der"),
                                     "-pubkey", "-noout", "-out", pub}));
            QVERIFY(Tool("openssl", {"dgst", "-sha256", "-verify", pub, "-signature", sig, data}));
        }

        // Export writes exactly the certificate's value.
        token = window_->tree()->FindTokenItem(1);
        QStandardItem* cert = FindCertificate(token, QStringLiteral("Alice"));
        QVERIFY(cert);
        window_->SelectItem(cert);
        // For certificate items the parameter is the object handle, later read back through Value.
        const CK_OBJECT_HANDLE handle = ReadTokenTreeItem(cert)->parameter;
        // Given without an extension; the export writes "alice.cer", which is opened below.
        ui_.chosen = dir_.filePath("alice");
        ui_.messages.clear();
        Button(kIdExport)->click();
        QCOMPARE(ui_.texts(), QStringList{"Exporting Success"});
        QFile out(dir_.filePath("alice.cer"));
        QVERIFY(out.open(QIODevice::ReadOnly));
        QCOMPARE(out.readAll(), Value(1, handle));
        out.close();
        // Again: the existing file is replaced only after a Yes.
        ui_.messages.clear();
        // With No, the existing file is left alone and only the replace question is recorded.
        ui_.answers = {kIdNo};
        Button(kIdExport)->click();
        QCOMPARE(ui_.texts(),
                 QStringList{"alice.cer already exists.\r\nDo you want to replace it?"});
        // A file that cannot be created.
        ui_.messages.clear();
        ui_.chosen = dir_.filePath("no/such/folder/x.cer");
        Button(kIdExport)->click();
        QCOMPARE(ui_.texts(), QStringList{"Exporting Error"});

        // Two viewers at once, non-modal; they close with the manager.
        Button(kIdViewCertificate)->click();
        QStandardItem* root_ca =
            FindCertificate(window_->tree()->FindTokenItem(1), QStringLiteral("Root CA 1"));
        QVERIFY(root_ca);
        window_->SelectItem(root_ca);
        Button(kIdViewCertificate)->click();
        QList<QPointer<CertificateViewerDlg>> viewers;
        // QPointer lets the final check see that the window's destruction deleted each viewer.
        for (auto* v : window_->findChildren<CertificateViewerDlg*>()) viewers << v;
        QCOMPARE(viewers.size(), 2);
        CertificateViewerDlg* alice = nullptr;
        for (auto& v : viewers) {
            QVERIFY(v->isVisible());
            QVERIFY(!v->isModal());
            if (v->model().issued_to == QStringLiteral("Alice")) alice = v;
        }
        QVERIFY(alice);
        QCOMPARE(alice->tabs()->count(), 3);
        alice->raise();
        alice->tabs()->setCurrentIndex(CertificateViewerDlg::kGeneralTab);
        Screenshot(alice, "viewer-general.png");
        // Details: the Subject row shows its DER as hex and the decoded name.
        alice->tabs()->setCurrentIndex(CertificateViewerDlg::kDetailsTab);
        const auto rows = alice->details()->findItems(QStringLiteral("Subject"), Qt::MatchExactly);
        QCOMPARE(rows.size(), 1);
        alice->details()->setCurrentItem(rows[0]);
        const QString pane = alice->value_pane()->toPlainText();
        // DER-encoded names start with the SEQUENCE tag 0x30, so the hex view begins "30 ".
        QVERIFY2(pane.startsWith(QStringLiteral("30 ")), qPrintable(pane));
        QVERIFY(pane.contains(QStringLiteral("commonName")) || pane.contains(QStringLiteral("CN")));
        Screenshot(alice, "viewer-details.png");
        // Path: root, issuing CA, Alice, all found on the token.
        alice->tabs()->setCurrentIndex(CertificateViewerDlg::kPathTab);
        QTreeWidgetItem* top = alice->path_tree()->topLevelItem(0);
        QVERIFY(top);
        QCOMPARE(top->text(0), QStringLiteral("Root CA 1"));
        QCOMPARE(top->child(0)->text(0), QStringLiteral("Issuing CA 2"));
        QCOMPARE(top->child(0)->child(0)->text(0), QStringLiteral("Alice"));
        Screenshot(alice, "viewer-path.png");

        // Deleting the window deletes its child viewers, which nulls every QPointer.
        window_.reset();
        for (auto& v : viewers) QVERIFY(v.isNull());
    }

    // The manager on SoftHSM2 (--module): no vendor table, no provider entry points, no vendor
    // attributes; the key pair goes in as standard objects and signs.
    void import_into_softhsm_through_the_manager() {
        // A fixed library path. The test is skipped where that file or pkcs11-tool is missing.
        const QString softhsm = QStringLiteral("/usr/lib/softhsm/libsofthsm2.so");
        if (!QFile::exists(softhsm) || QStandardPaths::findExecutable("pkcs11-tool").isEmpty())
            QSKIP("SoftHSM2 or pkcs11-tool is not installed");
        QDir().mkpath(dir_.filePath("softhsm"));
        QFile conf(dir_.filePath("softhsm2.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        // The configuration points SoftHSM's token directory into the temporary directory, using
        // the file backend.
        conf.write(("directories.tokendir = " + dir_.filePath("softhsm") +
                    "\nobjectstore.backend = file\n")
                       .toUtf8());
        conf.close();
        qputenv("SOFTHSM2_CONF", conf.fileName().toUtf8());
        QProcess init;
        // Initializes a token labelled "HSM" in the first free slot, with the same PINs as the
        // software tokens.
        init.start("softhsm2-util", {"--init-token", "--free", "--label", "HSM", "--so-pin",
                                     "12345678", "--pin", kUserPin});
        QVERIFY(init.waitForFinished(30000) && init.exitCode() == 0);

        QVERIFY(Start(softhsm));
        QStandardItem* token = nullptr;
        // SoftHSM assigns the slot number itself, so the token is found by its label in the tree.
        for (int r = 0; r < window_->tree()->root()->rowCount(); ++r) {
            if (window_->tree()->root()->child(r)->text() == QStringLiteral("HSM"))
                token = window_->tree()->root()->child(r);
        }
        QVERIFY(token);
        // For token items the parameter is the slot ID.
        const CK_SLOT_ID slot = ReadTokenTreeItem(token)->parameter;
        QVERIFY(LogIn(slot));
        window_->SelectItem(window_->tree()->FindTokenItem(slot));
        driven_ = false;
        DriveImportDialog(Fixture("user-chain.pfx"), "secret", "Alice", true);
        Button(kIdImport)->click();
        QVERIFY(driven_);
        QVERIFY2(!ui_.waits.isEmpty(), qPrintable(ui_.texts().join(" | ")));
        QCOMPARE(ui_.waits.last(), QStringLiteral("ImportingSuccess!"));
        QCOMPARE(Certificates(slot).size(), std::size_t(3));
        // The manager is closed before pkcs11-tool opens the module in its own process.
        window_.reset();

        // pkcs11-tool signs with the imported key; openssl verifies with the certificate.
        const QString data = dir_.filePath("hsm-data"), sig = dir_.filePath("hsm-sig"),
                      pub = dir_.filePath("hsm-pub.pem");
        QFile d(data);
        QVERIFY(d.open(QIODevice::WriteOnly));
        d.write("signed on SoftHSM2");
        d.close();
        QVERIFY(
            Tool("pkcs11-tool", {"--module", softhsm, "--token-label", "HSM", "--login", "--pin",
                                 kUserPin, "--sign", "--id", QByteArray("Alice1\0", 7).toHex(),
                                 "-m", "SHA256-RSA-PKCS", "-i", data, "-o", sig}));
        QVERIFY(Tool("openssl", {"x509", "-inform", "DER", "-in", Fixture("user.der"), "-pubkey",
                                 "-noout", "-out", pub}));
        QVERIFY(Tool("openssl", {"dgst", "-sha256", "-verify", pub, "-signature", sig, data}));
    }

    // Uses slot 2, which no earlier test imported into, so its certificate count starts from zero.
    void only_user_certificate() {
        QVERIFY(Start());
        QVERIFY(LogIn(2));
        window_->SelectItem(window_->tree()->FindTokenItem(2));
        driven_ = false;
        DriveImportDialog(Fixture("user-chain.pfx"), "secret", "Alice", false);
        Button(kIdImport)->click();
        QVERIFY(driven_);
        QVERIFY2(!ui_.waits.isEmpty(), qPrintable(ui_.texts().join(" | ")));
        QCOMPARE(ui_.waits.last(), QStringLiteral("ImportingSuccess!"));
        // "User certificates" only stores Alice's certificate, without the two CA certificates.
        QCOMPARE(Certificates(2).size(), std::size_t(1));
        // Choosing user certificates only turns the import-chain policy off.
        QVERIFY(!window_->policy().importCertChain);
    }
};

}  // namespace tarnel

// Creates the QApplication and runs the private slots as test functions.
QTEST_MAIN(tarnel::ImportGuiTest)
#include "import_gui_test.moc"
