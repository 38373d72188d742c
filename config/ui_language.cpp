// Maps Qt locales to Windows language numbers.
#include "config/ui_language.h"

namespace tarnel {

int LanguageIdForLocale(const QLocale& locale) {
    const QLocale::Territory t = locale.territory();
    switch (locale.language()) {
        case QLocale::English:
            // Only the United Kingdom gives 2057; every other English territory, e.g. Australia,
            // gives 1033.
            return t == QLocale::UnitedKingdom ? 2057 : kLanguageEnglishUs;
        case QLocale::Chinese:
            // Script is checked before territory, so a Hong Kong locale in traditional script
            // gives 1028. 3076 applies only to Hong Kong otherwise, and all remaining Chinese
            // locales give 2052.
            if (locale.script() == QLocale::TraditionalChineseScript || t == QLocale::Taiwan) {
                return 1028;
            }
            if (t == QLocale::HongKong) return 3076;
            return 2052;
        case QLocale::German:
            return 1031;
        case QLocale::French:
            return 1036;
        case QLocale::Japanese:
            return 1041;
        case QLocale::Korean:
            return 1042;
        case QLocale::Russian:
            return 1049;
        case QLocale::Persian:
            return 1065;
        case QLocale::Spanish:
            return 3082;
        case QLocale::Italian:
            return 1040;
        case QLocale::Portuguese:
            // Portugal gives 2070; Brazil and every other territory give 1046.
            return t == QLocale::Portugal ? 2070 : 1046;
        case QLocale::Dutch:
            return 1043;
        case QLocale::Polish:
            return 1045;
        case QLocale::Turkish:
            return 1055;
        case QLocale::Arabic:
            return 1025;
        case QLocale::Hebrew:
            return 1037;
        case QLocale::Ukrainian:
            return 1058;
        case QLocale::Czech:
            return 1029;
        case QLocale::Swedish:
            return 1053;
        case QLocale::Thai:
            return 1054;
        case QLocale::Vietnamese:
            return 1066;
        default:
            // Any language not listed falls back to US English.
            return kLanguageEnglishUs;
    }
}

int UserDefaultUiLanguageId() {
    const QLocale system = QLocale::system();
    // The first UI language honours LANGUAGE and LC_MESSAGES before the general locale.
    const QStringList ui = system.uiLanguages();
    // An empty list falls back to the system locale. Otherwise the first entry is parsed, e.g.
    // "de-DE" gives German and so 1031.
    return LanguageIdForLocale(ui.isEmpty() ? system : QLocale(ui.front()));
}

}  // namespace tarnel
