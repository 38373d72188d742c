// Icons from the compiled-in resources.
#include "resources/icons.h"

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <array>

namespace tarnel {

namespace {
// The resource numbers of the tree images, in image-index order.
constexpr std::array<int, 10> kTreeImageResources = {128, 150, 149, 147, 143,
                                                     137, 148, 133, 159, 160};

// A compiled-in PNG for the given device pixel ratio; null when it is missing. The format is
// named and not guessed: guessing asks every image plugin on the system whether it reads the
// file, which loads each of them (and their libraries) at start-up.
QPixmap ReadPng(const QString& path, qreal device_pixel_ratio) {
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    QImage image = reader.read();
    if (image.isNull()) return QPixmap();
    image.setDevicePixelRatio(device_pixel_ratio);
    return QPixmap::fromImage(std::move(image));
}
}  // namespace

QIcon ResourceIcon(int resource_id) {
    const QString base = QStringLiteral(":/icons/icon_%1").arg(resource_id);
    const QPixmap normal = ReadPng(base + QStringLiteral(".png"), 1.0);
    if (normal.isNull()) return QIcon();
    QIcon icon(normal);
    // The double-size drawing, read only when a screen scales (reading every icon twice costs
    // the start-up time on the common unscaled screen).
    if (qApp && qApp->devicePixelRatio() > 1.0) {
        const QPixmap large = ReadPng(base + QStringLiteral("@2x.png"), 2.0);
        if (!large.isNull()) icon.addPixmap(large);
    }
    return icon;
}

QIcon TreeImageIcon(int index) {
    if (index < 0 || index >= static_cast<int>(kTreeImageResources.size())) return QIcon();
    return ResourceIcon(kTreeImageResources[static_cast<std::size_t>(index)]);
}

}  // namespace tarnel
