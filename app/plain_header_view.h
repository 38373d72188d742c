// A header whose sections are measured in the font they are drawn in.
//
// QHeaderView measures every section in bold, so that a section that turns bold when highlighted
// or sorted keeps its size. The detail list's header never does either, and measuring in bold
// made the first start load a second font face only for that.
#pragma once

#include <QHeaderView>

namespace tarnel {

class PlainHeaderView : public QHeaderView {
    Q_OBJECT

public:
    explicit PlainHeaderView(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    QSize sectionSizeFromContents(int logical_index) const override;
};

}  // namespace tarnel
