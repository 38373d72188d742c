// The detail list below the token tree (control 1001): Field/Value rows describing the selected
// tree item: a token's information and the subject names of its first certificate, a
// container's name, or the attributes of a certificate or key in a friendly or a detailed
// presentation. Rows are inserted at the top, so they show in reverse order of production.
#pragma once

#include <p11-kit/pkcs11.h>

#include <QStandardItemModel>
#include <QStringList>
#include <Qt>
#include <vector>

namespace tarnel {

class Pkcs11Module;
class PolicySettings;
class SlotMonitor;
class TokenTree;
class TokenTreeView;

// Data role on the Field cell: the caption's text id (0 for the fixed, untranslated captions).
inline constexpr int kCaptionIdRole = Qt::UserRole + 1;

// What a fill asks of the "view" check box (control 1072).
enum class ViewCheckBox { kUnchanged, kEnable, kDisable };

struct DetailFillResult {
    int result = 0;  // 1 when a kind branch ran, 0 when nothing could be shown
    ViewCheckBox view = ViewCheckBox::kUnchanged;
};

class DetailList {
public:
    DetailList(Pkcs11Module& module, SlotMonitor& monitor, const PolicySettings& policy,
               TokenTree& tree, TokenTreeView& view);

    // Two columns: 0 Field, 1 Value. Headers and widths are the main window's.
    QStandardItemModel* model() { return &model_; }

    // Empties the list and fills it for the selected tree item. detailed = the "view" check
    // box's value, read by the window just before. The window applies result.view to the box.
    DetailFillResult ShowSelectedItemDetails(bool detailed);

    // Every caption the Field column can show, translated (so the window can size the column).
    static QStringList CaptionTexts();

    // The rows as (field, value) pairs, top to bottom (tests, --list).
    QList<QPair<QString, QString>> Rows() const;

    struct Captions;
    struct Row;

private:
    void AddRow(int caption_id, const QString& caption, const QString& value);
    void Clear();
    void Show(const std::vector<Row>& rows);
    // Makes the slot the monitor's current token and returns its session (0 when none).
    CK_SESSION_HANDLE SessionOf(CK_SLOT_ID slot);
    DetailFillResult ShowToken(QStandardItem* item, CK_SLOT_ID slot, const Captions& c);
    DetailFillResult ShowKey(QStandardItem* item, bool is_public, CK_OBJECT_HANDLE object,
                             bool detailed, const Captions& c);
    DetailFillResult ShowCertificate(QStandardItem* item, CK_OBJECT_HANDLE object, bool detailed,
                                     const Captions& c);

    Pkcs11Module& module_;
    SlotMonitor& monitor_;
    const PolicySettings& policy_;
    TokenTree& tree_;
    TokenTreeView& view_;
    QStandardItemModel model_;
};

}  // namespace tarnel
