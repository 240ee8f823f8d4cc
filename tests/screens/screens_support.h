#pragma once

// Saving pictures of the screens into build/screens/.

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace screens {

inline QString screensDir()
{
    QDir().mkpath(QStringLiteral(QP_SCREENS_DIR));
    return QStringLiteral(QP_SCREENS_DIR);
}

// Lets layouts, polish and deferred work of the last change run.
inline void settle()
{
    for (int i = 0; i < 8; ++i)
        QApplication::processEvents();
}

inline void save(QWidget* widget, const QString& name)
{
    settle();
    const QString path = screensDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    ASSERT_TRUE(widget->grab().save(path)) << path.toStdString();
}

// One picture of several: each crop under its caption, in rows as wide as
// `width` allows, on a neutral grey.
inline QImage contactSheet(const QList<std::pair<QString, QImage>>& crops, int width = 1400)
{
    constexpr int gap = 12;
    constexpr int caption = 18;
    QList<QRect> places;
    QList<QImage> shown;
    int x = gap;
    int y = gap;
    int rowHeight = 0;
    const QFontMetrics metrics{QFont()};
    for (const auto& [label, crop] : crops) {
        // A wide crop at half size, so that it leaves room for the others.
        shown.append(crop.width() > width / 2 ? crop.scaledToWidth(width / 2 - gap, Qt::SmoothTransformation) : crop);
        const int cell = std::max(shown.last().width(), metrics.horizontalAdvance(label));
        if (x > gap && x + cell > width - gap) {
            x = gap;
            y += rowHeight + gap;
            rowHeight = 0;
        }
        places.append(QRect(x, y, cell, shown.last().height() + caption));
        x += cell + gap;
        rowHeight = std::max(rowHeight, shown.last().height() + caption);
    }
    QImage sheet(width, y + rowHeight + gap, QImage::Format_RGB32);
    sheet.fill(QColor(0x80, 0x80, 0x80));
    QPainter painter(&sheet);
    painter.setPen(Qt::white);
    for (qsizetype i = 0; i < crops.size(); ++i) {
        painter.drawText(places[i].topLeft() + QPoint(0, caption - 5), crops[i].first);
        painter.drawImage(places[i].topLeft() + QPoint(0, caption), shown[i]);
    }
    return sheet;
}

}  // namespace screens
