// Localization: every user-visible text has a numeric id and an English text; the language file of
// the active language (INI text, sections "settings" and "strings") maps ids to translations. The
// file is "<folder><fileBase>_<id as %04d>.lng", loaded lazily on the first translation and again
// only after the folder, file base or language changes. With no valid file the English texts are
// used, so the program is fully usable without any language file.
#pragma once

#include <QString>
#include <mutex>

#include "config/ini_document.h"

class QObject;

namespace tarnel {

class InstallRegistry;

class LanguageManager {
public:
    static constexpr int kUnsetLanguage = 0x1FFFFFFF;
    // Translations longer than this are cut to kMaxTranslation - 1 characters.
    static constexpr qsizetype kMaxTranslation = 3500;

    LanguageManager() = default;
    LanguageManager(const LanguageManager&) = delete;
    LanguageManager& operator=(const LanguageManager&) = delete;

    // The process-wide instance.
    static LanguageManager& Instance();

    // Sets folder, language and file base from the installation values under the vendor key.
    void InitLanguage(const QString& vendor_key_path, const QString& manager_language_folder);
    // The same from an already opened registry (nullptr: the key could not be opened).
    void InitLanguageFrom(const InstallRegistry* registry, const QString& manager_language_folder);

    // Each setter forgets a previous load attempt when the value changes.
    void SetLanguageFolder(const QString& folder);
    void SetLanguageFileBase(const QString& file_base);
    void SetLanguageId(int language_id);

    // The translation of id, or english when there is none.
    QString TranslateText(int id, const QString& english);
    // Translates the window title (by dialog_id) and the "text" of the dialog's buttons and labels
    // that carry a non-zero dynamic property "controlId" (by that id); edits, lists, trees, combo
    // and spin boxes are left alone. A QGroupBox's "title" is translated like a button text.
    void TranslateDialog(QObject* dialog, int dialog_id);
    // The active language: the file's CodePage after a successful load, 1033 after a failed one.
    int GetLanguageCodePage();

    // State, for diagnostics and tests.
    bool IsLoaded();
    QString LanguageName();
    QString FontFace();
    int FontHeight();
    // The language file name that a load would read now (empty when it cannot be built).
    QString LanguageFilePath();

private:
    void EnsureLoadedLocked();
    void LoadLocked();
    QString TranslateLocked(int id, const QString& english);
    QString FilePathLocked(int language_id) const;

    // Recursive: setting a text may run slots that translate again.
    std::recursive_mutex mutex_;
    IniDocument document_;
    IniSection* strings_ = nullptr;
    bool use_english_ = true;
    bool load_tried_ = false;
    bool loaded_ = false;
    QString folder_;
    QString file_base_;
    int language_id_ = kUnsetLanguage;
    QString language_name_ = QStringLiteral("English");
    int font_height_ = 8;
    QString font_face_ = QStringLiteral("Tahoma");
};

// Shorthands for LanguageManager::Instance().
QString TranslateText(int id, const QString& english);
void TranslateDialog(QObject* dialog, int dialog_id);
int GetLanguageCodePage();

}  // namespace tarnel
