// tarnel-config driven in-process: usage errors, encrypt/decrypt round trip, show, bad files.
#include "config/config_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QRegularExpression>
#include <QTextStream>

#include "config/config_cipher.h"
#include "tests/config/test_util.h"

namespace tarnel {
namespace {

// Holds the status returned by RunConfigTool together with everything the tool wrote to its output
// and error streams.
struct ToolRun {
    int status;
    QString out, err;
};

// Binds a QTextStream to each string and runs the tool in-process. QTextStream buffers writes and
// flushes on destruction, which only happens after r has been returned, so the explicit flushes
// are what put the output into r.
ToolRun Tool(const QStringList& args) {
    ToolRun r{};
    QTextStream out(&r.out);
    QTextStream err(&r.err);
    r.status = RunConfigTool(args, out, err);
    out.flush();
    err.flush();
    return r;
}

// Each list is malformed: no command, an unknown command, show without a file, encrypt with one
// path, decrypt with two. Each must give status 2 and an error text that starts with the usage
// line. --help alone gives 0.
TEST(ConfigTool, WrongUsage) {
    for (const QStringList& args :
         {QStringList{}, QStringList{"bogus"}, QStringList{"show"}, QStringList{"encrypt", "a"},
          QStringList{"decrypt", "a", "b"}}) {
        const ToolRun r = Tool(args);
        EXPECT_EQ(r.status, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.startsWith("Usage: tarnel-config"));
    }
    EXPECT_EQ(Tool({"--help"}).status, 0);
}

TEST(ConfigTool, EncryptThenDecrypt) {
    QTemporaryDir dir;
    const QString text = QString::fromUtf16(u"; admin\r\n[PIN]\r\nlang_id=0\r\nname=Zo\u00EB\r\n");
    // The input starts with a UTF-8 byte-order mark. Decrypt must print exactly text, so encrypt
    // drops the mark instead of storing it.
    ASSERT_TRUE(test::WriteBytes(dir.filePath("in.txt"), "\xEF\xBB\xBF" + text.toUtf8()));
    ToolRun r = Tool({"encrypt", dir.filePath("in.txt"), dir.filePath("out.ini")});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(r.err, "");
    r = Tool({"decrypt", dir.filePath("out.ini")});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text);

    // A misspelt section is encrypted but noted.
    ASSERT_TRUE(test::WriteBytes(dir.filePath("in.txt"), "[Functions]\nadm_import=1\n"));
    // A section the manager does not read is not an error. The file is still encrypted with status
    // 0, and only a note on the error stream names the section.
    r = Tool({"encrypt", dir.filePath("in.txt"), dir.filePath("out.ini")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.contains("[Functions] is not read")) << r.err.toStdString();
}

// Writes out.ini once with known content. Each rejected input below must then leave it readable as
// "[PIN]\r\n".
TEST(ConfigTool, RefusesBadInput) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out.ini");
    ASSERT_TRUE(WriteConfigFile(out, QStringLiteral("[PIN]\r\n")));
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"key_first", "k=v\n[PIN]\n"},
        {"duplicate", "[PIN]\nk=1\nk=2\n"},
        {
            "big_endian",
            "\xFE\xFF\0[",
        },
        {"too_long", "[PIN]\nk=" + QByteArray(20480, 'x') + "\n"},
    };
    // The cases are a key before any header, a duplicate key, a UTF-16 big-endian mark, and a
    // value longer than the encrypted size allows. Each must fail with status 1 and exactly one
    // error line.
    for (const Case& c : cases) {
        ASSERT_TRUE(test::WriteBytes(dir.filePath(c.name), c.bytes));
        const ToolRun r = Tool({"encrypt", dir.filePath(c.name), out});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err.count('\n'), 1) << c.name;
        // OUT keeps its old content.
        QString text;
        EXPECT_TRUE(ReadConfigFile(out, &text));
        EXPECT_EQ(text, "[PIN]\r\n");
    }
    // An output path in a folder that does not exist and an input that does not exist also end
    // with status 1.
    EXPECT_EQ(Tool({"encrypt", dir.filePath("key_first"), dir.filePath("x/y")}).status, 1);
    EXPECT_EQ(Tool({"encrypt", dir.filePath("missing"), out}).status, 1);

    // Files that are not encrypted configurations: one error line, status 1.
    ASSERT_TRUE(test::WriteBytes(dir.filePath("plain.ini"), "[Fucntions]\r\nadm_import=1\r\n"));
    ASSERT_TRUE(test::WriteBytes(dir.filePath("twelve"), QByteArray(12, 'a')));
    // For both decrypt and show, three files must fail the same way: a plain INI file, a 12-byte
    // file that is not a whole number of 8-byte blocks, and a missing path. Each gives status 1,
    // nothing on standard output, and one error line prefixed with the tool name.
    for (const char* name : {"plain.ini", "twelve", "missing"}) {
        for (const char* command : {"decrypt", "show"}) {
            const ToolRun r = Tool({command, dir.filePath(name)});
            EXPECT_EQ(r.status, 1) << command << " " << name;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
            EXPECT_TRUE(r.err.startsWith("tarnel-config: ")) << r.err.toStdString();
        }
    }
}

// encrypt refuses, with one error line and OUT untouched, any input the manager would read as a
// policy other than the one written; --force encrypts it anyway.
TEST(ConfigTool, EncryptRefusesTextTheManagerReadsDifferently) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out.ini");
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* error;  // expected in the error line
    } cases[] = {
        {"mixed_line_ends", "[Fucntions]\nadm_import=1\r\nadm_export=1\r\n", "line 1: "},
        {"cr_only", "[Fucntions]\radm_import=1\radm_export=1\r", "line 1: "},
        {"lf_inside_crlf_text", "[PIN]\r\nlang_id=0\r\n[Fucntions]\nadm_import=1\r\n", "line 3: "},
        {"stray_text", "[PIN]\r\nlang_id=0\r\nsoft_keyboard_mgr 1\r\n", "line 3: "},
        {"text_after_header", "[PIN]\r\n[Others] display_mode=1\r\n", "line 2: "},
        {"leading_nul", QByteArray("\0[Fucntions]\nadm_import=1\n", 26), "binary"},
        {"nul_inside", QByteArray("[Fucntions]\nadm_import=1\n\0adm_export=1\n", 38), "binary"},
        {"control_bytes", "[PIN]\nlang_id=\x01\x02\n", "binary"},
        {"not_utf8", "[PIN]\nname=\xC3\x28\n", "binary"},
        {"already_encrypted", EncryptConfigText(u"[PIN]\r\nlang_id=0\r\n"), "already encrypted"},
    };
    // OUT is rewritten before every case so that before holds a known encrypted file. A refused
    // encrypt must leave both OUT and IN byte for byte as they were. The same input with --force
    // must then succeed and change OUT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteConfigFile(out, QStringLiteral("[PIN]\r\n")));
        const QByteArray before = test::ReadBytes(out);
        const QString in = dir.filePath(c.name);
        ASSERT_TRUE(test::WriteBytes(in, c.bytes));
        ToolRun r = Tool({"encrypt", in, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
        EXPECT_EQ(test::ReadBytes(out), before);
        EXPECT_EQ(test::ReadBytes(in), c.bytes);  // swapped arguments lose nothing
        r = Tool({"encrypt", "--force", in, out});
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        EXPECT_NE(test::ReadBytes(out), before);
    }
    // What is accepted reads back exactly, whatever its line ends.
    for (const QByteArray& text :
         {QByteArray("[PIN]\nlang_id=0\n\n; c\n"), QByteArray("[PIN]\r\nlang_id=0\r\n  \r\n"),
          QByteArray("[PIN] ; aids\r\nsoft_keyboard_mgr=1")}) {
        // Accepted inputs come back byte for byte. Encrypt keeps LF or CRLF line ends, blank
        // lines, comments and a missing final line end, without converting them.
        ASSERT_TRUE(test::WriteBytes(dir.filePath("in"), text));
        EXPECT_EQ(Tool({"encrypt", dir.filePath("in"), out}).status, 0) << text.toStdString();
        QString back;
        ASSERT_TRUE(ReadConfigFile(out, &back));
        EXPECT_EQ(back.toUtf8(), text);
    }
}

// encrypt writes to a regular file or a new path, never over a device, FIFO or folder.
TEST(ConfigTool, EncryptWritesOnlyRegularFiles) {
    // The link is a symbolic link to the FIFO. lstat inspects the path itself, so it detects a
    // replacement of either the link or its target.
    QTemporaryDir dir;
    const QString in = dir.filePath("in.txt");
    ASSERT_TRUE(test::WriteBytes(in, "[PIN]\nlang_id=0\n"));
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString link = dir.filePath("link");
    ASSERT_TRUE(QFile::link(fifo, link));
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    for (const QString& target : {fifo, link, dir.filePath("folder")}) {
        SCOPED_TRACE(target.toStdString());
        struct stat before {};
        ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &before), 0);
        const ToolRun r = Tool({"encrypt", "--force", in, target});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.contains("not a regular file")) << r.err.toStdString();
        struct stat after {};
        ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &after), 0);
        // Renaming a new file over the target would change its inode. Equal inode and mode show
        // that the FIFO, the link and the folder were left in place.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    EXPECT_EQ(Tool({"encrypt", in, dir.filePath("new.ini")}).status, 0);
    // The second run writes over the regular file the first run created, so an existing regular
    // file is accepted as a target.
    EXPECT_EQ(Tool({"encrypt", in, dir.filePath("new.ini")}).status, 0);
}

TEST(ConfigTool, ShowsTheEffectivePolicy) {
    QTemporaryDir dir;
    const QString path = dir.filePath("nCard4101.ini");
    // The section is spelt [Fucntions] as the manager reads it. adm_import=1 there raises the mask
    // from the default 0x001 to 0x011 with source file. It also adds Import... (1037) to the shown
    // buttons.
    ASSERT_TRUE(WriteConfigFile(path, QStringLiteral("[Fucntions]\r\nadm_import=1\r\n")));
    ToolRun r = Tool({"show", path});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QRegularExpression("functionMask +0x011 +file")))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("buttons shown:  login (1015), Import... (1037)\n"));
    EXPECT_TRUE(r.out.contains(
        QRegularExpression("enumerateBeforeLogin +false +default +\\[Others\\] enum_before_login: "
                           "section absent")));

    ASSERT_TRUE(WriteConfigFile(path, QStringLiteral("[PIN]\r\nlang_id=1065\r\n[Others]\r\n")));
    // Without [Fucntions] the mask falls back to the default. show distinguishes an absent section
    // from an absent key: here [PIN] exists but lacks soft_keyboard_mgr.
    r = Tool({"show", path});
    EXPECT_TRUE(r.out.contains(QRegularExpression("functionMask +0x001 +default")));
    EXPECT_TRUE(
        r.out.contains(QRegularExpression("languageId +1065 +file +\\[PIN\\] lang_id=1065")));
    EXPECT_TRUE(
        r.out.contains(QRegularExpression("softKeyboardOffered +false +default +\\[PIN\\] "
                                          "soft_keyboard_mgr: key absent")));
    EXPECT_TRUE(r.out.contains("buttons hidden: Change Token Name (1008)"));

    // A file encrypted before encrypt checked its input: the line the manager misreads is named.
    ASSERT_TRUE(WriteConfigFile(path, QStringLiteral("[Fucntions]\nadm_import=1\r\n")));
    r = Tool({"show", path});
    EXPECT_TRUE(r.out.contains("note: line 1: mixed line ends")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QRegularExpression("functionMask +0x001 +file")));
}

}  // namespace
}  // namespace tarnel
