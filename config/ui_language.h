// The user's default user-interface language as a Windows language number (1033 for US English,
// 2052 for simplified Chinese, ...), taken from the process locale. Language files are named by
// these numbers. Unknown locales give 1033.
#pragma once

#include <QLocale>

namespace tarnel {

inline constexpr int kLanguageEnglishUs = 1033;

int LanguageIdForLocale(const QLocale& locale);
// From the locale of the process (LC_ALL, LC_MESSAGES, LANG).
int UserDefaultUiLanguageId();

}  // namespace tarnel
