// Draws the tray icon's image at build time from the brand mark, so that no
// image is kept in the repository: the mark's tile filling a transparent square.
//
//   make_tray_mark <out.png>

#include "data/appearance/quillet_brand_art.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_tray_mark <out.png>\n");
        return 2;
    }
    constexpr int side = 128;
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        // A tray shows the tile alone; the shadow would only shrink it.
        const double inset = 4;
        paintQuilletBrandMark(painter, QRectF(inset, inset, side - 2 * inset, side - 2 * inset));
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "make_tray_mark: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
