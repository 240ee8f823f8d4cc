#pragma once

// Saving pictures of the screens into build/screens/.

#include <QApplication>
#include <QDir>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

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

}  // namespace screens
