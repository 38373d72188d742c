// Draws the manager's icons (simple shapes) into PNG files: each icon at 16x16 and at 32x32
// ("@2x"). Run once when the artwork changes: draw_icons <output folder>.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <functional>

namespace {

using Draw = std::function<void(QPainter&)>;

// All icons are drawn on a 16x16 canvas; the painter is scaled for larger sizes.
void Save(const QString& dir, int id, const Draw& draw) {
    // Each icon is written twice. Scale 1 gives the 16x16 file icon_<id>.png and scale 2 gives the
    // 32x32 file icon_<id>@2x.png, which ResourceIcon reads with a device pixel ratio of 2 on
    // scaled screens.
    for (int scale : {1, 2}) {
        QImage image(16 * scale, 16 * scale, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined pixels, so it is cleared to transparent first; every pixel no
        // shape covers stays transparent in the PNG.
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // Scaling the painter lets every drawing function work in 16x16 coordinates. Half-pixel
        // positions such as 1.5 put a one-pixel pen on pixel centres at scale 1, so the outlines
        // stay sharp.
        p.scale(scale, scale);
        draw(p);
        // The painter is ended before the save so that all drawing is finished on the image.
        p.end();
        const QString name = QStringLiteral("%1/icon_%2%3.png")
                                 .arg(dir)
                                 .arg(id)
                                 .arg(scale == 2 ? QStringLiteral("@2x") : QString());
        image.save(name, "PNG");
    }
}

// A key: a round bow with a white hole on the left and a shaft with two teeth to the right. The
// outline is a darker shade of the fill.
void Key(QPainter& p, QColor color) {
    p.setPen(QPen(color.darker(160), 1));
    p.setBrush(color);
    p.drawEllipse(QRectF(1.5, 4.5, 6, 6));
    QPainterPath shaft;
    shaft.addRect(QRectF(7, 6.5, 7.5, 2));
    shaft.addRect(QRectF(11.5, 8, 1.5, 3));
    shaft.addRect(QRectF(13.5, 8, 1.5, 2.5));
    // simplified() merges the three overlapping rectangles into one outline, so the pen draws no
    // seams where they meet.
    p.drawPath(shaft.simplified());
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(3.3, 6.3, 2.4, 2.4));
}

// A USB token: a rounded body in the given colour, a grey plug on the right with two dark
// contacts, and a yellow light on the body.
void UsbToken(QPainter& p, QColor body) {
    p.setPen(QPen(body.darker(170), 1));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(1.5, 4.5, 10, 7), 2, 2);
    p.setBrush(QColor(200, 200, 205));
    p.drawRect(QRectF(11.5, 5.5, 3.5, 5));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(80, 80, 90));
    p.drawRect(QRectF(12.5, 6.5, 1, 1));
    p.drawRect(QRectF(12.5, 8.5, 1, 1));
    p.setBrush(QColor(255, 210, 60));
    p.drawEllipse(QRectF(3.5, 7, 2, 2));
}

// A certificate: a sheet with two grey text lines and a seal in the lower right, made of a ribbon
// and a round disc.
void Certificate(QPainter& p, QColor paper, QColor seal) {
    p.setPen(QPen(QColor(110, 110, 120), 1));
    p.setBrush(paper);
    p.drawRect(QRectF(1.5, 2.5, 13, 10));
    p.setPen(QPen(QColor(140, 140, 150), 1));
    p.drawLine(QPointF(3.5, 5), QPointF(12.5, 5));
    p.drawLine(QPointF(3.5, 7), QPointF(9.5, 7));
    p.setPen(QPen(seal.darker(150), 1));
    p.setBrush(seal);
    QPolygonF ribbon;
    ribbon << QPointF(10, 11) << QPointF(9, 15) << QPointF(11, 14) << QPointF(13, 15)
           << QPointF(12, 11);
    // The ribbon is drawn before the disc, so the disc at (9,8)-(13,12) covers the ribbon's top
    // edge.
    p.drawPolygon(ribbon);
    p.drawEllipse(QRectF(9, 8, 4, 4));
}

// A folder: a darker tab on top of a body in the given colour.
void Folder(QPainter& p, QColor color) {
    p.setPen(QPen(color.darker(160), 1));
    p.setBrush(color.darker(115));
    p.drawRect(QRectF(1.5, 3.5, 5, 2));
    p.setBrush(color);
    p.drawRect(QRectF(1.5, 5.5, 13, 8));
}

// A blue block arrow. The down polygon mirrors the up one about y = 8: each y becomes 16 - y, so 2
// becomes 14 and 9 becomes 7.
void Arrow(QPainter& p, bool up) {
    p.setPen(QPen(QColor(40, 80, 150), 1));
    p.setBrush(QColor(90, 140, 220));
    QPolygonF a;
    if (up) {
        a << QPointF(8, 2) << QPointF(14, 9) << QPointF(10.5, 9) << QPointF(10.5, 14)
          << QPointF(5.5, 14) << QPointF(5.5, 9) << QPointF(2, 9);
    } else {
        a << QPointF(8, 14) << QPointF(14, 7) << QPointF(10.5, 7) << QPointF(10.5, 2)
          << QPointF(5.5, 2) << QPointF(5.5, 7) << QPointF(2, 7);
    }
    p.drawPolygon(a);
}

}  // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    // The output folder is the first argument, or the current folder if there is none. mkpath also
    // creates any missing parent folders.
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(dir);
    // 128: the application and the root of the token list: a blue shield with a key hole.
    Save(dir, 128, [](QPainter& p) {
        // The shield is symmetric about x = 8. It runs from the top point (8,1) to the right
        // shoulder, then two cubic curves meet at the tip (8,15) and rise to the left shoulder.
        QPainterPath shield;
        shield.moveTo(8, 1);
        shield.lineTo(14.5, 3.5);
        shield.cubicTo(14.5, 10, 11, 13.5, 8, 15);
        shield.cubicTo(5, 13.5, 1.5, 10, 1.5, 3.5);
        shield.closeSubpath();
        p.setPen(QPen(QColor(30, 60, 130), 1));
        p.setBrush(QColor(60, 110, 200));
        p.drawPath(shield);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // The white keyhole is a circle above a narrow slot.
        p.drawEllipse(QRectF(6.5, 4.5, 3, 3));
        p.drawRect(QRectF(7.3, 7, 1.4, 4.5));
    });
    // Starting with 128 above, these ids follow the tree-image order of kTreeImageResources, from
    // index 0 (128) to index 9 (160). The arrows 157 and 158 at the end are not tree images.
    Save(dir, 150, [](QPainter& p) { UsbToken(p, QColor(150, 150, 160)); });  // token (spare)
    Save(dir, 149, [](QPainter& p) { UsbToken(p, QColor(50, 120, 200)); });   // token
    Save(dir, 147, [](QPainter& p) { Key(p, QColor(90, 180, 90)); });         // public key
    Save(dir, 143, [](QPainter& p) {                                          // certificate (spare)
        Certificate(p, QColor(250, 250, 235), QColor(200, 160, 40));
    });
    // A light frame holding two key shapes, one green and one red, each a disc with a bar.
    Save(dir, 137, [](QPainter& p) {  // key pair or group: two keys in a frame
        p.setPen(QPen(QColor(150, 120, 60), 1));
        p.setBrush(QColor(245, 225, 170));
        p.drawRoundedRect(QRectF(0.5, 1.5, 15, 13), 2, 2);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(90, 180, 90));
        p.drawEllipse(QRectF(2.5, 3.5, 4, 4));
        p.drawRect(QRectF(6, 4.8, 7, 1.5));
        p.setBrush(QColor(210, 80, 60));
        p.drawEllipse(QRectF(2.5, 8.5, 4, 4));
        p.drawRect(QRectF(6, 9.8, 7, 1.5));
    });
    Save(dir, 148, [](QPainter& p) { Key(p, QColor(215, 170, 40)); });  // private key, data
    Save(dir, 133, [](QPainter& p) {                                    // certificate
        Certificate(p, QColor(255, 255, 245), QColor(220, 60, 50));
    });
    Save(dir, 159, [](QPainter& p) {  // certificate without a classified key pair
        Certificate(p, QColor(235, 235, 235), QColor(140, 140, 150));
    });
    Save(dir, 160, [](QPainter& p) { Folder(p, QColor(240, 200, 90)); });  // container
    // 157 and 158 are kIconArrowUp and kIconArrowDown.
    Save(dir, 157, [](QPainter& p) { Arrow(p, true); });
    Save(dir, 158, [](QPainter& p) { Arrow(p, false); });
    return 0;
}
