// An item model whose items answer a tooltip request with their full text, so that a text the
// view elides to fit its column can still be read whole. An item's own tooltip comes first.
#pragma once

#include <QStandardItemModel>
#include <QVariant>

namespace tarnel {

class FullTextTipModel : public QStandardItemModel {
public:
    using QStandardItemModel::QStandardItemModel;

    QVariant data(const QModelIndex& index, int role) const override {
        if (role == Qt::ToolTipRole) {
            const QVariant own = QStandardItemModel::data(index, role);
            if (own.isValid()) return own;
            return QStandardItemModel::data(index, Qt::DisplayRole);
        }
        return QStandardItemModel::data(index, role);
    }
};

}  // namespace tarnel
