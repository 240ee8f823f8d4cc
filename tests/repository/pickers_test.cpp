// The screens make drop-downs and sliders only through the kit's pickers, so
// none of them changes its value under a wheel turn meant for the page.
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

TEST(Pickers, ScreensBuildNoBareValuePicker)
{
    // Qt's pickers that a wheel turn changes, made or derived from directly.
    const QRegularExpression bare(QStringLiteral(
        "(new\\s+|public\\s+)(QComboBox|QFontComboBox|QSlider|QAbstractSlider|QDial|QSpinBox|QDoubleSpinBox|"
        "QAbstractSpinBox|QDateEdit|QTimeEdit|QDateTimeEdit)\\b"));
    int files = 0;
    for (const char* folder : {"ui", "widgets", "main"}) {
        QDirIterator it(QStringLiteral(QP_SOURCE_DIR "/") + QLatin1String(folder),
                        {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            ++files;
            // The kit's own pickers are where the bare ones are wrapped.
            if (path.endsWith(QLatin1String("ui/kit_drop_down.h")) || path.endsWith(QLatin1String("ui/kit_drop_down.cpp")))
                continue;
            const QString text = QString::fromUtf8(file.readAll());
            for (auto match = bare.globalMatch(text); match.hasNext();) {
                const auto found = match.next();
                ADD_FAILURE() << path.toStdString() << " makes a " << found.captured(2).toStdString()
                              << "; use KitDropDown or KitSlider";
            }
        }
    }
    EXPECT_GT(files, 0);
}

}  // namespace
