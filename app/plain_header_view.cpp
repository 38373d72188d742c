// Header sections measured in the header's own font.
#include "app/plain_header_view.h"

#include <QAbstractItemModel>
#include <QStyle>
#include <QStyleOptionHeader>

namespace tarnel {

PlainHeaderView::PlainHeaderView(Qt::Orientation orientation, QWidget* parent)
    : QHeaderView(orientation, parent) {
    // Measured in the regular font, a section must never be drawn in bold.
    setHighlightSections(false);
}

// A size hint from the model wins. Otherwise the style measures the text, icon and sort-indicator
// room in the section's FontRole font or the header's own font, never in bold. Without a model the
// size is empty.
QSize PlainHeaderView::sectionSizeFromContents(int logical_index) const {
    if (!model()) return QSize();
    // Polishing first makes font() and style() reflect the applied style before measuring.
    ensurePolished();
    const QVariant size_hint = model()->headerData(logical_index, orientation(), Qt::SizeHintRole);
    if (size_hint.isValid()) return qvariant_cast<QSize>(size_hint);
    QStyleOptionHeader option;
    initStyleOption(&option);
    option.section = logical_index;
    const QVariant font_data = model()->headerData(logical_index, orientation(), Qt::FontRole);
    const QFont text_font =
        font_data.canConvert<QFont>() ? qvariant_cast<QFont>(font_data) : font();
    option.fontMetrics = QFontMetrics(text_font);
    option.text = model()->headerData(logical_index, orientation(), Qt::DisplayRole).toString();
    const QVariant icon_data =
        model()->headerData(logical_index, orientation(), Qt::DecorationRole);
    option.icon = qvariant_cast<QIcon>(icon_data);
    // The decoration may come as a QIcon or a QPixmap, so the pixmap is tried when the icon cast
    // gives none.
    if (option.icon.isNull()) option.icon = qvariant_cast<QPixmap>(icon_data);
    // SortDown only reserves room for the indicator; either direction is assumed to take the same
    // space.
    if (isSortIndicatorShown()) option.sortIndicator = QStyleOptionHeader::SortDown;
    return style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), this);
}

}  // namespace tarnel
