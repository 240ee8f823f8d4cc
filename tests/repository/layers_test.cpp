// Includes point down the layers only: a header of a higher layer reached from
// a lower one drags that layer's code and its dependencies along.
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct LayerRule {
    const char* folder;
    std::vector<const char*> forbidden;  // include path prefixes
    std::vector<const char*> allowed;    // exceptions to them
};

TEST(Layers, NoIncludeRunsUpward)
{
    const LayerRule rules[] = {
        {"core", {"platform/", "data/", "main/", "runner/"}, {}},
        {"platform", {"data/", "main/", "runner/"}, {}},
        {"data", {"main/", "runner/"}, {}},
        {"data/drafts", {"data/accounts/", "data/mail/", "data/diagnostics/"}, {}},
        {"data/accounts", {"data/mail/", "data/diagnostics/"}, {}},
        // The protocol clients know nothing of the mail service built on them.
        {"data/mail/imap", {"data/"}, {"data/mail/imap/"}},
        // SMTP shares IMAP's protocol log and socket waits.
        {"data/mail/smtp", {"data/"}, {"data/mail/smtp/", "data/mail/imap/"}},
        // Below the service, mail's folders stack: records, html, mime, reading.
        {"data/mail/html", {"data/"}, {"data/mail/html/"}},
        {"data/mail/records", {"data/mail/"}, {"data/mail/records/", "data/mail/imap/"}},
        {"data/mail/mime", {"data/mail/"}, {"data/mail/mime/", "data/mail/records/", "data/mail/html/", "data/mail/imap/"}},
        {"data/mail/reading", {"data/mail/"}, {"data/mail/reading/", "data/mail/records/", "data/mail/html/"}},
        // The kit knows no mail: only the appearance model, through its theme adapter.
        {"ui", {"data/", "main/", "widgets/", "runner/"}, {"data/appearance/"}},
    };
    const QRegularExpression include(QStringLiteral("^\\s*#\\s*include\\s*\"([^\"]+)\""),
                                     QRegularExpression::MultilineOption);
    for (const LayerRule& rule : rules) {
        const QString folder = QStringLiteral(QP_SOURCE_DIR "/") + QLatin1String(rule.folder);
        int files = 0;
        QDirIterator it(folder, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            ++files;
            const QString text = QString::fromUtf8(file.readAll());
            for (auto match = include.globalMatch(text); match.hasNext();) {
                const QString target = match.next().captured(1);
                const auto startsWith = [&](const char* prefix) { return target.startsWith(QLatin1String(prefix)); };
                const bool bad = std::any_of(rule.forbidden.begin(), rule.forbidden.end(), startsWith)
                                 && std::none_of(rule.allowed.begin(), rule.allowed.end(), startsWith);
                EXPECT_FALSE(bad) << path.mid(folder.size() - qsizetype(strlen(rule.folder))).toStdString()
                                  << " includes " << target.toStdString();
            }
        }
        EXPECT_GT(files, 0) << rule.folder;
    }
}

}  // namespace
