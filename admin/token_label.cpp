// Shortened token names for the PIN prompts.
#include "admin/token_label.h"

namespace tarnel {

namespace {

constexpr qsizetype kMaxLabel = 16;

// First 16 characters of name plus "...", shortened while the first '.' of the result lies
// inside the kept part.
QString Shorten(const QString& name) {
    qsizetype n = kMaxLabel;
    QString label = name.left(n) + QStringLiteral("...");
    while (label.indexOf(QLatin1Char('.')) != n && n > 0) {
        --n;
        label = name.left(n) + QStringLiteral("...");
    }
    return label;
}

}  // namespace

QString LoginPromptLabel(const QString& name) {
    const QString label = QLatin1Char(' ') + name + QLatin1Char(' ');
    return label.size() > kMaxLabel ? Shorten(name) : label;
}

QString PinChangePromptLabel(const QString& name) {
    return name.size() > kMaxLabel ? Shorten(name) : name;
}

}  // namespace tarnel
