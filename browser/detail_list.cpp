// Filling the detail list for the selected tree item.
#include "browser/detail_list.h"

namespace tarnel {

DetailList::DetailList(Pkcs11Module& module, SlotMonitor& monitor, const PolicySettings& policy,
                       TokenTree& tree, TokenTreeView& view)
    : module_(module), monitor_(monitor), policy_(policy), tree_(tree), view_(view) {
    model_.setColumnCount(2);
}

DetailFillResult DetailList::ShowSelectedItemDetails(bool) {
    return {};
}

QList<QPair<QString, QString>> DetailList::Rows() const {
    QList<QPair<QString, QString>> rows;
    for (int r = 0; r < model_.rowCount(); ++r)
        rows.append({model_.item(r, 0)->text(), model_.item(r, 1)->text()});
    return rows;
}

void DetailList::AddRow(int caption_id, const QString& caption, const QString& value) {
    auto* field = new QStandardItem(caption);
    field->setData(caption_id, kCaptionIdRole);
    model_.insertRow(0, {field, new QStandardItem(value)});
}

}  // namespace tarnel
