// Language file loading and translation of texts and dialogs.
#include "config/language_manager.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QObject>
#include <QVariant>

#include "config/install_registry.h"
#include "config/ui_language.h"

namespace tarnel {
namespace {

// Captions and control texts are cut to this many units before being looked up, so the fallback
// English text is never longer.
constexpr qsizetype kMaxWindowText = 259;
// A language file path plus its terminating NUL must fit in this many units, or loading stops in
// the English state.
constexpr qsizetype kMaxPath = 260;

QString ProgramFilePath() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
    // Without an application object, the program path is taken from the /proc/self/exe link.
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

// Classes whose text is user input or data, never a caption.
bool IsDataControl(const QObject* o) {
    // inherits() matches subclasses too, so any widget derived from these is treated as data.
    for (const char* name : {"QLineEdit", "QTextEdit", "QPlainTextEdit", "QAbstractItemView",
                             "QComboBox", "QAbstractSpinBox", "QAbstractSlider"}) {
        if (o->inherits(name)) return true;
    }
    return false;
}

}  // namespace

LanguageManager& LanguageManager::Instance() {
    static LanguageManager instance;
    return instance;
}

void LanguageManager::InitLanguage(const QString& vendor_key_path,
                                   const QString& manager_language_folder) {
    const auto registry = InstallRegistry::OpenLocalMachine(vendor_key_path);
    InitLanguageFrom(registry ? &*registry : nullptr, manager_language_folder);
}

void LanguageManager::InitLanguageFrom(const InstallRegistry* registry,
                                       const QString& manager_language_folder) {
    // Without a registry, only the language id is set, to the user default. With one that has no
    // "Path", nothing at all is changed, not even the file base.
    int language = 0;
    if (!registry) {
        language = UserDefaultUiLanguageId();
    } else {
        const auto path = registry->ReadString(QStringLiteral("Path"));
        if (!path) return;
        QString folder = *path;
        if (!folder.endsWith(u'/')) folder += u'/';
        SetLanguageFolder(folder);
        const auto install = registry->ReadString(QStringLiteral("InstallLanguageId"));
        // "1031xyz" gives 1031; an absent, non-numeric or zero value falls back to the user
        // default.
        language = install ? ParseDecimalPrefix(*install) : 0;
        if (language == 0) language = UserDefaultUiLanguageId();
    }
    SetLanguageId(language);
    if (!manager_language_folder.isEmpty()) SetLanguageFileBase(manager_language_folder);
}

void LanguageManager::SetLanguageFolder(const QString& folder) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Each setter clears load_tried_ and loaded_ only when the value really changes, so the next
    // lookup reloads; setting the same value keeps the current load.
    if (folder != folder_) load_tried_ = loaded_ = false;
    folder_ = folder;
}

void LanguageManager::SetLanguageFileBase(const QString& file_base) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (file_base != file_base_) load_tried_ = loaded_ = false;
    file_base_ = file_base;
}

void LanguageManager::SetLanguageId(int language_id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (language_id != language_id_) load_tried_ = loaded_ = false;
    language_id_ = language_id;
}

QString LanguageManager::FilePathLocked(int language_id) const {
    QString folder = folder_;
    if (!folder.endsWith(u'/')) folder += u'/';
    // The file base is stored with backslashes ("lang\tkmgr"); on disk they are folder separators.
    QString base = file_base_;
    base.replace(u'\\', u'/');
    // For example, folder "/opt/t", base "lang\tkmgr" and id 1031 give
    // "/opt/t/lang/tkmgr_1031.lng"; id 9 is padded to "0009".
    return folder + base + u'_' + QString::asprintf("%04d", language_id) + QStringLiteral(".lng");
}

void LanguageManager::LoadLocked() {
    strings_ = nullptr;
    use_english_ = true;
    // load_tried_ is set first so that a failed load is not retried until a setter changes the
    // folder, base or id.
    load_tried_ = true;
    // Missing parts come from the program path: "/usr/bin/tool.bin" gives folder "/usr/bin" and
    // base "tool". A path with no slash leaves the English state.
    if (folder_.isEmpty() || file_base_.isEmpty()) {
        const QString program = ProgramFilePath();
        const qsizetype slash = program.lastIndexOf(u'/');
        if (slash < 0) return;
        if (folder_.isEmpty()) folder_ = program.left(slash);
        if (file_base_.isEmpty()) {
            QString name = program.mid(slash + 1);
            if (const qsizetype dot = name.lastIndexOf(u'.'); dot >= 0) name.truncate(dot);
            file_base_ = name;
        }
    }
    if (language_id_ == kUnsetLanguage) language_id_ = UserDefaultUiLanguageId();
    const int requested = language_id_;
    loaded_ = false;
    // The English state is set before the file is read, so every early return below leaves it. The
    // requested id is used only to build the path.
    language_id_ = kLanguageEnglishUs;
    language_name_ = QStringLiteral("English");
    if (!folder_.endsWith(u'/')) folder_ += u'/';
    const QString path = FilePathLocked(requested);
    if (path.size() + 1 > kMaxPath) return;

    auto fail = [this] {
        loaded_ = false;
        language_id_ = kLanguageEnglishUs;
        language_name_ = QStringLiteral("English");
        use_english_ = true;
        strings_ = nullptr;
    };
    if (!document_.LoadFile(path)) return fail();
    const IniSection* settings = document_.FindSection(QStringLiteral("settings"));
    if (!settings) return fail();
    // Contains is checked so that an absent CodePage fails; a value that parses to -1 fails too.
    const int code_page = settings->Contains(QStringLiteral("CodePage"))
                              ? settings->GetInt(QStringLiteral("CodePage"))
                              : -1;
    if (code_page == -1) return fail();
    // After a load, language_id_ holds the file's CodePage value, not the requested id.
    language_id_ = code_page;
    const QString language = settings->GetString(QStringLiteral("Language"));
    if (language == kMissingValue) return fail();
    language_name_ = language;
    const QString face = settings->GetString(QStringLiteral("FontFace"));
    // A missing FontFace gives Tahoma; a missing FontHeight gives 8.
    font_face_ = face == kMissingValue ? QStringLiteral("Tahoma") : face;
    const int height = settings->Contains(QStringLiteral("FontHeight"))
                           ? settings->GetInt(QStringLiteral("FontHeight"))
                           : -1;
    font_height_ = height == -1 ? 8 : height;
    // strings_ points into document_; it is reset at the start of each load, before the document
    // is read again.
    strings_ = document_.FindSection(QStringLiteral("strings"));
    if (!strings_) return fail();
    loaded_ = true;
    use_english_ = false;
}

void LanguageManager::EnsureLoadedLocked() {
    if (!loaded_ && !load_tried_) LoadLocked();
}

QString LanguageManager::TranslateLocked(int id, const QString& english) {
    EnsureLoadedLocked();
    if (use_english_ || !strings_) return english;
    // Strings are keyed by the decimal id; for example, id 42 looks up key "42".
    const QString value = strings_->GetString(QString::number(id));
    if (value == kMissingValue) return english;
    // An over-long translation keeps kMaxTranslation - 1 units.
    if (value.size() > kMaxTranslation) return value.left(kMaxTranslation - 1);
    return value;
}

QString LanguageManager::TranslateText(int id, const QString& english) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return TranslateLocked(id, english);
}

void LanguageManager::TranslateDialog(QObject* dialog, int dialog_id) {
    if (!dialog) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    EnsureLoadedLocked();
    // The dialog's own title is looked up under dialog_id.
    if (const QVariant title = dialog->property("windowTitle"); title.isValid()) {
        dialog->setProperty("windowTitle",
                            TranslateLocked(dialog_id, title.toString().left(kMaxWindowText)));
    }

    // Qt nests controls in container widgets (group boxes, frames, button boxes) where the
    // original dialogs keep them flat, so every descendant is visited, but never the inside of
    // a nested window or a data control.
    std::vector<QObject*> pending(dialog->children().begin(), dialog->children().end());
    // A stack of pending objects gives a depth-first walk. Children are queued before the id test,
    // so an object without an id still has its descendants visited.
    while (!pending.empty()) {
        QObject* child = pending.back();
        pending.pop_back();
        // Skipping here also skips the whole subtree of a nested dialog or data control.
        if (child->inherits("QDialog") || IsDataControl(child)) continue;
        for (QObject* grandchild : child->children()) pending.push_back(grandchild);
        const int id = child->property("controlId").toInt();
        if (id == 0) continue;
        // A group box's caption is its title property; other controls use text.
        const char* property = child->inherits("QGroupBox") ? "title" : "text";
        const QVariant text = child->property(property);
        if (!text.isValid()) continue;
        child->setProperty(property, TranslateLocked(id, text.toString().left(kMaxWindowText)));
    }
}

int LanguageManager::GetLanguageCodePage() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    EnsureLoadedLocked();
    // This is the CodePage value of the loaded file, or English when the load failed.
    return language_id_;
}

// Unlike GetLanguageCodePage, this and the getters below do not trigger a load; they report the
// current state.
bool LanguageManager::IsLoaded() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return loaded_;
}

QString LanguageManager::LanguageName() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return language_name_;
}

QString LanguageManager::FontFace() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return font_face_;
}

int LanguageManager::FontHeight() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return font_height_;
}

QString LanguageManager::LanguageFilePath() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Built from the current language_id_, which after a load is the CodePage value or English, so
    // it can differ from the path that was tried.
    return FilePathLocked(language_id_);
}

// The free functions forward to the single shared instance.
QString TranslateText(int id, const QString& english) {
    return LanguageManager::Instance().TranslateText(id, english);
}

void TranslateDialog(QObject* dialog, int dialog_id) {
    LanguageManager::Instance().TranslateDialog(dialog, dialog_id);
}

int GetLanguageCodePage() {
    return LanguageManager::Instance().GetLanguageCodePage();
}

}  // namespace tarnel
