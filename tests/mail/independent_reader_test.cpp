// Our reading of mail made by real encoders at test time (Python's legacy
// Header API and its EmailMessage, Perl's Encode "MIME-Header", nodemailer
// and our own outgoing builder) in German, Japanese, Russian and emoji, with
// long subjects, names and attachment names.

#include "core/json.h"
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/mime/outgoing_mail_message.h"
#include "data/mail/mime/received_mail_attachments.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

const QString kAccount = QStringLiteral("me@example.com");
const QString kScripts = QStringLiteral(QP_SOURCE_DIR "/tests/mail/independent_reader/");
// The prefixes of the files each encoder writes.
const QStringList kEncoders = {QStringLiteral("python-header"), QStringLiteral("python-emailmessage"),
                               QStringLiteral("perl-encode"), QStringLiteral("nodemailer"), QStringLiteral("quillet")};

QString tool(const QString& name)
{
    const QString debian = QStringLiteral("/usr/bin/") + name;
    return QFile::exists(debian) ? debian : name;
}

// Its standard output; a test failure when it does not run to a clean end.
QByteArray run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    const bool finished = process.waitForFinished(-1);
    const QByteArray errors = process.readAllStandardError();
    EXPECT_TRUE(finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        << program.toStdString() << " " << arguments.join(QLatin1Char(' ')).toStdString() << ": "
        << errors.toStdString();
    return process.readAllStandardOutput();
}

struct Sample {
    QString id, subject, name, attachment, body;
};

QList<Sample> samples()
{
    QFile file(kScripts + QStringLiteral("samples.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<Sample> out;
    for (const Json& each : parseJson(file.readAll()))
        out.append({json::requiredString(each, "id"), json::requiredString(each, "subject"),
                     json::requiredString(each, "name"), json::requiredString(each, "attachment"),
                     json::requiredString(each, "body")});
    return out;
}

// What the record and the attachment list show of a message.
struct Reading {
    QString subject, sender, body, htmlBody;
    QStringList attachments;
};

Reading ourReading(const QByteArray& raw)
{
    const MailItem item = mapMimeMessage(FetchedMimeMessage{.uid = 1, .flags = {}, .internalDate = {}, .raw = raw},
                                         kAccount, QStringLiteral("INBOX"), 1);
    Reading reading{item.subject(), item.sender(), item.body(), item.htmlBody(), {}};
    for (const ReceivedMailAttachment& attachment : describeReceivedAttachments(ReceivedMailMessage(raw)))
        reading.attachments.append(attachment.fileName);
    return reading;
}

QString withoutBlanks(QString text)
{
    text.removeIf([](QChar c) { return c.isSpace(); });
    return text;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// Messages the encoders made, in a folder of their own for the whole suite.
class IndependentReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        _made = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(_made->isValid());
        const QString samplesPath = kScripts + QStringLiteral("samples.json");
        run(tool(QStringLiteral("python3")), {kScripts + QStringLiteral("make_mail.py"), samplesPath, _made->path()});
        run(tool(QStringLiteral("perl")), {kScripts + QStringLiteral("make_mail.pl"), samplesPath, _made->path()});
        run(tool(QStringLiteral("node")),
            {kScripts + QStringLiteral("make_mail.js"), QStringLiteral(QP_NODEMAILER_DIR), samplesPath, _made->path()});
        for (const Sample& sample : samples()) {
            OutgoingMailContent content{.from = QStringLiteral("sender@example.com"),
                                        .recipients = MailRecipientGroups(QStringLiteral("reader@example.com")),
                                        .subject = sample.subject,
                                        .body = sample.body,
                                        .attachments = {{sample.attachment, QByteArrayLiteral("attachment bytes\n")}}};
            QFile file(_made->filePath(QStringLiteral("quillet-%1.eml").arg(sample.id)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(renderOutgoingMail(content).sentCopy);
        }
    }
    static void TearDownTestSuite() { _made.reset(); }

    static QString madePath(const QString& encoder, const QString& id)
    {
        return _made->filePath(encoder + u'-' + id + QStringLiteral(".eml"));
    }

    void TearDown() override { setQuickMimeReaderAllowed(true); }

private:
    static std::unique_ptr<QTemporaryDir> _made;
};

std::unique_ptr<QTemporaryDir> IndependentReaderTest::_made;

// Where an encoder's own output does not carry the typed text, so no reader
// can give it back.
struct EncoderFault {
    const char* encoder;
    const char* reason;
    std::function<bool(const QString& ours, const QString& typed)> applies;
};

const QList<EncoderFault> kEncoderFaults = {
    {"python-emailmessage",
     "EmailMessage folds a long subject or name at the blank between two words and writes that blank as the fold "
     "between two encoded words, where RFC 2047 section 6.2 drops it: every reader, Python's included, loses it.",
     [](const QString& ours, const QString& typed) {
         return ours.size() < typed.size() && withoutBlanks(ours) == withoutBlanks(typed);
     }},
};

void expectTyped(const QString& encoder, const char* field, const QString& ours, const QString& typed)
{
    if (ours == typed)
        return;
    for (const EncoderFault& fault : kEncoderFaults)
        if (encoder == QLatin1String(fault.encoder) && fault.applies(ours, typed))
            return;
    ADD_FAILURE() << encoder.toStdString() << ": the " << field << " reads\n  ours:  \"" << ours.toStdString()
                  << "\"\n  typed: \"" << typed.toStdString() << "\"";
}

// Long subjects, names and attachment names come out of each encoder as runs
// of encoded words, split where the encoder likes, padded or not: they read
// as typed through both readers of the record.
TEST_F(IndependentReaderTest, EncodedMessagesReadAsTyped)
{
    for (const Sample& sample : samples()) {
        for (const QString& encoder : kEncoders) {
            const QByteArray raw = readFile(madePath(encoder, sample.id));
            for (const bool quick : {true, false}) {
                SCOPED_TRACE(quick ? "quick reader" : "GMime");
                setQuickMimeReaderAllowed(quick);
                const Reading ours = ourReading(raw);
                expectTyped(encoder, "subject", ours.subject, sample.subject);
                // Our builder sends no display name.
                expectTyped(encoder, "sender name", ours.sender,
                            encoder == QLatin1String("quillet") ? QStringLiteral("sender@example.com") : sample.name);
                expectTyped(encoder, "attachment names", ours.attachments.join(QStringLiteral(" | ")),
                            safeReceivedFileName(sample.attachment));
                expectTyped(encoder, "text body", ours.body, sample.body);
            }
        }
    }
}

}  // namespace
