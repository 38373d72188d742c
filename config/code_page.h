// Conversions between UTF-16 text and byte strings in a numbered code page. Code page 0 is the
// system's ANSI code page, which on Linux is the locale's 8-bit encoding (UTF-8 on current
// systems); 65001 is UTF-8. Other numbers name Windows code pages (e.g. 1252) where the Qt build
// knows them. Failures give empty results, never errors.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace tarnel {

inline constexpr unsigned kCodePageAnsi = 0;
inline constexpr unsigned kCodePageUtf8 = 65001;

// Converts text up to its first NUL; characters the code page lacks become its default character.
QByteArray WideToMultiByte(QStringView text, unsigned code_page);
// Converts exactly the bytes given; the result ends at the first NUL character it holds.
QString MultiByteToWide(QByteArrayView bytes, unsigned code_page);
// Re-encodes through UTF-16; a copy (up to the first NUL) when both code pages are equal.
QByteArray ConvertCodePage(QByteArrayView bytes, unsigned from_code_page, unsigned to_code_page);

}  // namespace tarnel
