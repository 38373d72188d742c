// Widget tests, offscreen: the label control's text layout and repainting, and the About box with
// and without a language file.
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "config/language_manager.h"
#include "widgets/about_dlg.h"
#include "widgets/label_ctrl.h"

using namespace tarnel;

class WidgetsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void labelTextFlags_data();
    void labelTextFlags();
    void labelTwoLinesWithCenterImageStayAtTheTop();
    void labelRepaintsWithNewButtonFace();
    void aboutBoxInEnglish();
    void aboutBoxTranslated();

private:
    QTemporaryDir dir_;
};

// The language settings are global to LanguageManager, so every test below sees this folder, base
// name and id unless it changes them.
void WidgetsTest::initTestCase() {
    QVERIFY(dir_.isValid());
    // No language file in the folder: English texts.
    LanguageManager::Instance().SetLanguageFolder(dir_.path());
    LanguageManager::Instance().SetLanguageFileBase(QStringLiteral("tkmgr"));
    LanguageManager::Instance().SetLanguageId(1033);
}

void WidgetsTest::labelTextFlags_data() {
    QTest::addColumn<int>("align");
    QTest::addColumn<bool>("centerImage");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("flags");
    using A = CLabelCtrl::Align;
    // Each row gives the alignment, whether the image is centred, the text, and the exact Qt flags
    // TextFlags must produce. A tab adds TextExpandTabs, and LeftNoWrap drops TextWordWrap.
    QTest::newRow("left wraps") << int(A::Left) << false << "a b"
                                << int(Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
    QTest::newRow("centred wraps") << int(A::Center) << false << "a b"
                                   << int(Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap);
    QTest::newRow("right wraps") << int(A::Right) << false << "a b"
                                 << int(Qt::AlignRight | Qt::AlignTop | Qt::TextWordWrap);
    QTest::newRow("left no wrap") << int(A::LeftNoWrap) << false << "a b"
                                  << int(Qt::AlignLeft | Qt::AlignTop);
    QTest::newRow("tabs expanded") << int(A::LeftNoWrap) << false << "a\tb"
                                   << int(Qt::AlignLeft | Qt::AlignTop | Qt::TextExpandTabs);
    // A centred image with a single line gives vertical centring on one line. Once the text has a
    // CR LF it falls back to top alignment with word wrap, as the next row shows.
    QTest::newRow("centre image, one line")
        << int(A::Left) << true << "Please wait"
        << int(Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine);
    QTest::newRow("centre image, CR LF") << int(A::Left) << true << "one\r\ntwo"
                                         << int(Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap);
}

void WidgetsTest::labelTextFlags() {
    QFETCH(int, align);
    QFETCH(bool, centerImage);
    QFETCH(QString, text);
    QFETCH(int, flags);
    QCOMPARE(CLabelCtrl::TextFlags(static_cast<CLabelCtrl::Align>(align), centerImage, text),
             flags);
}

namespace {

// Rows of image that hold a pixel of colour ink.
QList<int> InkRows(const QImage& image, const QColor& ink) {
    // A row is listed at most once, because of the break, and rows come in ascending order, so
    // first() and last() are the topmost and lowest inked rows. Only pixels exactly equal to ink
    // count, so antialiased edges are ignored.
    QList<int> rows;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == ink) {
                rows.append(y);
                break;
            }
        }
    }
    return rows;
}

}  // namespace

void WidgetsTest::labelTwoLinesWithCenterImageStayAtTheTop() {
    CLabelCtrl label(QStringLiteral("Line one\r\nLine two"));
    label.SetCenterImage(true);
    label.resize(300, 200);
    // A white button face and black text make every exactly black pixel part of the text.
    QPalette palette = label.palette();
    palette.setColor(QPalette::Button, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::black);
    label.setPalette(palette);
    const QList<int> twoLines = InkRows(label.grab().toImage(), Qt::black);
    QVERIFY(!twoLines.isEmpty());
    // In the 200-pixel-high label, two lines must end in the upper half.
    QVERIFY(twoLines.last() < 100);  // drawn from the top, not centred vertically

    label.setText(QStringLiteral("One line"));
    const QList<int> oneLine = InkRows(label.grab().toImage(), Qt::black);
    QVERIFY(!oneLine.isEmpty());
    // A single line must lie around the middle row, 100, within 80 to 120.
    QVERIFY(oneLine.first() > 80 && oneLine.last() < 120);  // centred vertically
}

void WidgetsTest::labelRepaintsWithNewButtonFace() {
    CLabelCtrl label(QStringLiteral("x"));
    label.resize(80, 30);
    QPalette palette = label.palette();
    palette.setColor(QPalette::Button, QColor(10, 200, 10));
    label.setPalette(palette);
    // Pixel (70, 25) sits in the bottom-right corner of the 80 by 30 label, away from the "x"
    // drawn at the top left, so it shows the background fill. The second grab confirms the new
    // Button colour is used after setPalette.
    QCOMPARE(label.grab().toImage().pixelColor(70, 25), QColor(10, 200, 10));
    palette.setColor(QPalette::Button, QColor(200, 10, 10));
    label.setPalette(palette);
    QCOMPARE(label.grab().toImage().pixelColor(70, 25), QColor(200, 10, 10));
}

void WidgetsTest::aboutBoxInEnglish() {
    CAboutDlg dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("About Tarnel PKI Manager"));
    QCOMPARE(dialog.Label(CAboutDlg::kProductLineId)->text(),
             QStringLiteral("Tarnel PKI Manger V1.0"));
    QCOMPARE(dialog.Label(CAboutDlg::kNoticeLineId)->text(),
             QStringLiteral("Copyright (C) HDL. All rights reserved."));
    QCOMPARE(dialog.Label(CAboutDlg::kStaticId)->text(), QStringLiteral("Static"));
    QCOMPARE(AboutMenuText(), QStringLiteral("&About Tarnel PKI Manager..."));
    QPushButton* ok = nullptr;
    // The OK button is found by its controlId property rather than by its text.
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        if (button->property("controlId").toInt() == CAboutDlg::kOkId) ok = button;
    }
    QVERIFY(ok);
    // The dialog is shown first so that the visibility check after the click is meaningful.
    dialog.show();
    ok->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
}

void WidgetsTest::aboutBoxTranslated() {
    // The file name is the language base name, "_", the id and ".lng", matching the settings from
    // initTestCase.
    QFile file(dir_.filePath(QStringLiteral("tkmgr_1031.lng")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(
        "[settings]\r\nCodePage=1031\r\nLanguage=Deutsch\r\n"
        "[strings]\r\n100=Info\r\n101=&Info...\r\n1058=Copyright HDL.\r\n"
        "1059= Alle Rechte vorbehalten.\r\n1064=Hinweis\r\n");
    file.close();
    // The texts are read when the dialog is built, so the id is reset to the English one right
    // afterwards. This keeps later tests unaffected, and the checks below show the dialog kept its
    // translated texts.
    LanguageManager::Instance().SetLanguageId(1031);
    CAboutDlg dialog;
    LanguageManager::Instance().SetLanguageId(1033);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Info"));
    // The notice line joins the values of keys 1058 and 1059 with no separator, so the leading
    // space in 1059's value supplies the single space between them.
    QCOMPARE(dialog.Label(CAboutDlg::kNoticeLineId)->text(),
             QStringLiteral("Copyright HDL. Alle Rechte vorbehalten."));
    QCOMPARE(dialog.Label(CAboutDlg::kStaticId)->text(), QStringLiteral("Hinweis"));
    // The file has no entry for the product line, so it keeps its English text.
    QCOMPARE(dialog.Label(CAboutDlg::kProductLineId)->text(),
             QStringLiteral("Tarnel PKI Manger V1.0"));
}

QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
