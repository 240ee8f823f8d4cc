// Draws the placeholder of the maker's horizontal logo at build time, so that
// no image is kept in the repository: a rounded monogram tile and the name in
// dark ink on a transparent background, and the same logo on a white matte
// (the form a supplied logo may come in; tests prepare both).
//
//   make_brand_logo <transparent.png> <white-matte.png>

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 160;

void drawLogo(QPainter& painter)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    const QRectF tile(16, 24, 112, 112);
    QLinearGradient fill(tile.topLeft(), tile.bottomRight());
    fill.setColorAt(0, QColor(0xF2, 0x8A, 0x3C));
    fill.setColorAt(1, QColor(0xC9, 0x4F, 0x1A));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(tile, 28, 28);

    // An "R" made of strokes, so the picture does not depend on a font.
    QPainterPath letter;
    letter.moveTo(52, 112);
    letter.lineTo(52, 50);
    letter.lineTo(76, 50);
    letter.cubicTo(100, 50, 100, 84, 76, 84);
    letter.lineTo(60, 84);
    letter.moveTo(74, 84);
    letter.lineTo(96, 112);
    painter.setPen(QPen(Qt::white, 11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(letter);

    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(64);
    font.setWeight(QFont::Black);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    painter.setFont(font);
    painter.setPen(QColor(0x2A, 0x2E, 0x35));
    painter.drawText(QRectF(148, 0, kWidth - 156, kHeight - 24), Qt::AlignVCenter | Qt::AlignLeft,
                     QStringLiteral("RUDODIZO"));

    QFont tagline(QStringLiteral("DejaVu Sans"));
    tagline.setPixelSize(18);
    tagline.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    painter.setFont(tagline);
    painter.setPen(QColor(0x6B, 0x72, 0x7D));
    painter.drawText(QRectF(152, 104, kWidth - 160, 30), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("SOFTWARE"));
}

bool write(const QString& path, bool whiteMatte)
{
    QImage image(kWidth, kHeight, QImage::Format_ARGB32);
    image.fill(whiteMatte ? Qt::white : Qt::transparent);
    {
        QPainter painter(&image);
        drawLogo(painter);
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    return image.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_brand_logo <transparent.png> <white-matte.png>\n");
        return 2;
    }
    if (!write(QString::fromLocal8Bit(argv[1]), false) || !write(QString::fromLocal8Bit(argv[2]), true)) {
        std::fprintf(stderr, "make_brand_logo: could not write the logo\n");
        return 1;
    }
    return 0;
}
