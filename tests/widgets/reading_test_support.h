#pragma once

#include "core/app_assets.h"
#include "core/errors.h"
#include "data/notifications/clipboard_port.h"
#include "ui/kit_completion.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "widgets/mail_print_port.h"
#include "widgets/mail_reading_services.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QTemporaryFile>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

namespace readingtest {

// Records the links handed to the system.
struct FakeLauncher {
    QList<QUrl> opened;
    BrowserLauncher port()
    {
        return [this](QUrl url) -> QCoro::Task<bool> {
            opened.append(url);
            co_return true;
        };
    }
};

// A clipboard that can be made to wait until the test lets it finish.
class FakeClipboard : public ClipboardPort {
public:
    QCoro::Task<void> setText(QString text) override
    {
        if (hold)
            co_await gate.wait();
        texts.append(text);
    }
    QStringList texts;
    bool hold = false;
    KitCompletion gate;
};

// Records the PDF of every document; `fails` makes the output fail as a full disk would.
class FakePrinter : public MailPrintPort {
public:
    QCoro::Task<void> print(MailPrintDocument document) override
    {
        if (fails)
            throw StateError(QStringLiteral("Could not write the file: No space left on device"));
        printed.append(document.pdf());
        co_return;
    }
    QList<QByteArray> printed;
    bool fails = false;
};

// The text pdftotext reads from a PDF.
inline QString pdfText(const QByteArray& pdf)
{
    QTemporaryFile file;
    if (!file.open())
        return {};
    file.write(pdf);
    file.flush();
    QProcess process;
    process.start(QStringLiteral("pdftotext"), {file.fileName(), QStringLiteral("-")});
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The kit's theme and the assets the build made, transitions off.
class ReadingTest : public testing::Test {
protected:
    void SetUp() override
    {
        AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
        KitMotion::setScale(0);
        KitTheme::instance().apply(MailAppearance{});
    }
};

}  // namespace readingtest
