// Icons from the compiled-in resources.
#include "resources/icons.h"

#include <QFile>
#include <array>

namespace tarnel {

namespace {
// The resource numbers of the tree images, in image-index order.
constexpr std::array<int, 10> kTreeImageResources = {128, 150, 149, 147, 143,
                                                     137, 148, 133, 159, 160};
}  // namespace

QIcon ResourceIcon(int resource_id) {
    const QString path = QStringLiteral(":/icons/icon_%1.png").arg(resource_id);
    if (!QFile::exists(path)) return QIcon();
    return QIcon(path);
}

QIcon TreeImageIcon(int index) {
    if (index < 0 || index >= static_cast<int>(kTreeImageResources.size())) return QIcon();
    return ResourceIcon(kTreeImageResources[static_cast<std::size_t>(index)]);
}

}  // namespace tarnel
