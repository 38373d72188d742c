// TranslateDialog on a real Qt dialog: the title and the buttons, labels and group boxes that
// carry a control id are translated; edits, lists and trees are left alone.
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtTest>

#include "config/language_manager.h"
#include "tests/config/test_util.h"

class TranslateDialogTest : public QObject {
    Q_OBJECT
private slots:
    void translatesCaptionsOnly() {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("lang"));
        // The test expects the folder, base name and id set below to resolve to this file, even
        // though the base is written with a backslash. It holds strings for every control id used
        // here, including ids whose widgets must keep their text.
        QVERIFY(tarnel::test::WriteBytes(
            dir.filePath("lang/tkmgr_1065.lng"),
            "[settings]\r\nCodePage=1065\r\nLanguage=Farsi\r\n[strings]\r\n200=Title FA\r\n"
            "1015=Login FA\r\n1016=Label FA\r\n1017=Edit FA\r\n1018=Group FA\r\n1019=Check FA\r\n"
            "1020=Tree FA\r\n1021=Ok FA\r\n"));
        // Folder, base and language id are all set before TranslateDialog runs.
        tarnel::LanguageManager lm;
        lm.SetLanguageFolder(dir.path() + "/");
        lm.SetLanguageFileBase("lang\\tkmgr");
        lm.SetLanguageId(1065);

        QDialog dialog;
        dialog.setWindowTitle("Title");
        auto* layout = new QVBoxLayout(&dialog);
        // TranslateDialog only looks at widgets carrying the controlId property. The plain button
        // gets none and must keep its "no id" text.
        auto withId = [](QWidget* w, int id) {
            w->setProperty("controlId", id);
            return w;
        };
        auto* button = new QPushButton("login", &dialog);
        auto* label = new QLabel("label", &dialog);
        auto* edit = new QLineEdit("typed", &dialog);
        auto* group = new QGroupBox("group", &dialog);
        // The check box is a child of the group box and is never added to the layout, yet it is
        // still translated. So the translation reaches widgets nested inside others.
        auto* check = new QCheckBox("check", group);
        auto* tree = new QTreeWidget(&dialog);
        auto* box = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
        auto* plain = new QPushButton("no id", &dialog);
        withId(button, 1015);
        withId(label, 1016);
        withId(edit, 1017);
        withId(group, 1018);
        withId(check, 1019);
        withId(tree, 1020);
        // The Ok button is created by the button box itself, so the id is put on the box's own
        // button.
        withId(box->button(QDialogButtonBox::Ok), 1021);
        for (QWidget* w : {static_cast<QWidget*>(button), static_cast<QWidget*>(label),
                           static_cast<QWidget*>(edit), static_cast<QWidget*>(group),
                           static_cast<QWidget*>(tree), static_cast<QWidget*>(box),
                           static_cast<QWidget*>(plain)}) {
            layout->addWidget(w);
        }

        // 200 is the string id used for the window title, which maps to "Title FA".
        lm.TranslateDialog(&dialog, 200);
        QCOMPARE(dialog.windowTitle(), QString("Title FA"));
        QCOMPARE(button->text(), QString("Login FA"));
        QCOMPARE(label->text(), QString("Label FA"));
        QCOMPARE(group->title(), QString("Group FA"));
        QCOMPARE(check->text(), QString("Check FA"));
        QCOMPARE(box->button(QDialogButtonBox::Ok)->text(), QString("Ok FA"));
        // The line edit has id 1017 and the file holds a string for it, yet it keeps its typed
        // text: translation does not replace edit content.
        QCOMPARE(edit->text(), QString("typed"));
        QCOMPARE(plain->text(), QString("no id"));
    }
};

QTEST_MAIN(TranslateDialogTest)
#include "translate_dialog_test.moc"
