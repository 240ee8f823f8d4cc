// Our reading of mail beside an independent one: Python's email package
// (policy.default) over mail nobody here wrote, CPython's own email test
// corpus, and messages made at test time by real encoders (Python's legacy
// Header API and its EmailMessage, Perl's Encode "MIME-Header", nodemailer
// and our own outgoing builder) in German, Japanese, Russian and emoji, with
// long subjects, names and attachment names.

#include "core/json.h"
#include "data/mail/html/html_to_text.h"
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/mime/outgoing_mail_message.h"
#include "data/mail/mime/received_mail_attachments.h"
#include "data/mail/records/mail_presentation.h"
#include "tests/support/debian_tool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

// Both our reading and the one built from Python's output use this account, so sender names that
// depend on it are formed alike.
const QString kAccount = QStringLiteral("me@example.com");
// QP_SOURCE_DIR has to be defined by the build as a string literal. The trailing slash is needed
// because script names are appended directly.
const QString kScripts = QStringLiteral(QP_SOURCE_DIR "/tests/mail/independent_reader/");
// The prefixes of the files each encoder writes.
const QStringList kEncoders = {QStringLiteral("python-header"), QStringLiteral("python-emailmessage"),
                               QStringLiteral("perl-encode"), QStringLiteral("nodemailer"), QStringLiteral("quillet")};

// Its standard output; a test failure when it does not run to a clean end.
QByteArray run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // -1 waits without a time limit, so a tool that hangs also hangs the test.
    const bool finished = process.waitForFinished(-1);
    const QByteArray errors = process.readAllStandardError();
    // EXPECT is used because gtest's ASSERT macros cannot be used in a function that returns a
    // value. After a failure the caller still receives whatever output there was.
    EXPECT_TRUE(finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        << program.toStdString() << " " << arguments.join(QLatin1Char(' ')).toStdString() << ": "
        << errors.toStdString();
    return process.readAllStandardOutput();
}

// Debian's libpython3.11-testsuite (scripts/install-deps.sh).
QStringList corpusFiles()
{
    // Takes the first python3* directory that holds corpus files and ignores later ones, so two
    // installed versions are not mixed. Without any corpus the list is empty, and the corpus
    // test's minimum count turns that into a failure.
    for (const QString& version : QDir(QStringLiteral("/usr/lib")).entryList({QStringLiteral("python3*")}, QDir::Dirs)) {
        QDir data(QStringLiteral("/usr/lib/") + version + QStringLiteral("/test/test_email/data"));
        const QStringList names = data.entryList({QStringLiteral("msg_*.txt")}, QDir::Files, QDir::Name);
        if (!names.isEmpty()) {
            QStringList paths;
            for (const QString& name : names)
                paths.append(data.filePath(name));
            return paths;
        }
    }
    return {};
}

// samples() fills this by position, so the order of the fields here must match the order of its
// initializer.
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

// Four fields come from the mapped record, while attachment names come from a second pass over the
// same raw bytes. The uid and the other fixed arguments are placeholders, so two calls can differ
// only through raw and the quick reader switch.
Reading ourReading(const QByteArray& raw)
{
    const MailItem item = mapMimeMessage(FetchedMimeMessage{.uid = 1, .flags = {}, .internalDate = {}, .raw = raw},
                                         kAccount, QStringLiteral("INBOX"), 1);
    Reading reading{item.subject(), item.sender(), item.body(), item.htmlBody(), {}};
    for (const ReceivedMailAttachment& attachment : describeReceivedAttachments(ReceivedMailMessage(raw)))
        reading.attachments.append(attachment.fileName);
    return reading;
}

QString withLineFeeds(QString text)
{
    // The pairs must go first. Replacing lone carriage returns first would turn "\r\n" into two
    // line feeds.
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
}

// Python's reading of one file, and the record's rules applied to it.
struct PythonReading {
    QString file;
    Reading reading;
    QString fromRaw;                        // the From header as it stands
    std::optional<QString> fromNameLegacy;  // the From name through Python's legacy RFC 2047 decoder
};

// Python supplies the parsed values, and the project's own helpers then turn them into the form a
// record shows. Changing one of those helpers therefore changes the expected side of the
// comparison too.
PythonReading pythonReading(const Json& line)
{
    PythonReading out;
    out.file = QFileInfo(json::requiredString(line, "file")).fileName();
    const QString subject = json::optionalString(line, "subject").trimmed();
    out.reading.subject = subject.isEmpty() ? QStringLiteral("(no subject)") : subject;
    out.reading.sender = displaySenderName(json::optionalString(line, "fromAddress").trimmed(), kAccount,
                                           json::optionalNullableString(line, "fromName"));
    const QString plain = withLineFeeds(json::optionalString(line, "plain")).trimmed();
    const QString html = withLineFeeds(json::optionalString(line, "html")).trimmed();
    // Plain text wins whenever something is left after trimming; a part holding only blanks falls
    // through to the text made from the HTML.
    out.reading.body = boundedMailBody(!plain.isEmpty() ? decodeMailEntities(plain) : htmlMailToText(html));
    // HTML over the limit is expected to be dropped whole, not cut. The length is measured after
    // line endings are unified and the ends trimmed.
    out.reading.htmlBody = html.size() <= kMaxStoredHtmlBodyLength ? html : QString();
    for (const QString& name : json::stringElements(line, "attachments"))
        out.reading.attachments.append(safeReceivedFileName(name));
    out.fromRaw = json::optionalString(line, "fromRaw");
    // The address is passed empty so that it cannot stand in for the name. Without a legacy name
    // the field stays unset and compares unequal to any string, which rules out the first allowed
    // difference.
    if (const auto legacy = json::optionalNullableString(line, "fromNameLegacy"))
        out.fromNameLegacy = displaySenderName(QString(), kAccount, *legacy);
    return out;
}

// One Python process reads all the files and prints one JSON document per line. compareWithPython
// pairs results with files by index, so the script must keep the order of its arguments. Blank
// lines, such as the one split yields after the last line feed, are skipped.
QList<PythonReading> readWithPython(const QStringList& files)
{
    QList<PythonReading> out;
    const QByteArray lines =
        run(debianTool(QStringLiteral("python3")), QStringList{kScripts + QStringLiteral("read_mail.py")} + files);
    for (const QByteArray& line : lines.split('\n'))
        if (!line.trimmed().isEmpty())
            out.append(pythonReading(parseJson(line)));
    return out;
}

// A new value also needs a case in fieldName and in fieldOf, and a place in the loop of compare.
enum class Field { subject, sender, attachments, body, htmlBody };

const char* fieldName(Field field)
{
    switch (field) {
    case Field::subject: return "subject";
    case Field::sender: return "sender name";
    case Field::attachments: return "attachment names";
    case Field::body: return "text body";
    case Field::htmlBody: return "HTML body";
    }
    return "?";
}

QString fieldOf(const Reading& reading, Field field)
{
    switch (field) {
    case Field::subject: return reading.subject;
    case Field::sender: return reading.sender;
    // Joining the names makes their order and number count as well: two files read as "a.txt |
    // b.txt", which differs from the same names reversed.
    case Field::attachments: return reading.attachments.join(QStringLiteral(" | "));
    case Field::body: return reading.body;
    case Field::htmlBody: return reading.htmlBody;
    }
    return {};
}

// Holds a reference to the Python reading, so it must not outlive it; compare creates one per
// field and drops it within the same loop turn.
struct Difference {
    const PythonReading& python;
    Field field;
    QString ours;
    QString theirs;
};

// Where ours is the better reading. Each holds for the cases it names and no other.
struct AllowedDifference {
    // compare counts by this name, so two entries with the same name would share one count.
    const char* name;
    const char* reason;
    std::function<bool(const Difference&)> applies;
};

QString withoutBlanks(QString text)
{
    text.removeIf([](QChar c) { return c.isSpace(); });
    return text;
}

const QList<AllowedDifference>& allowedDifferences()
{
    static const QList<AllowedDifference> list = {
        {"blanks between encoded words of a display name",
         "policy.default keeps the blank between two adjacent encoded words of a name and decodes each word's octets "
         "apart; RFC 2047 section 6.2 drops the blank and a character may be split across words. Python's own "
         "legacy decoder reads the name as we do.",
         [](const Difference& d) {
             // The legacy decoder must agree with our name exactly. Python's newer result may then
             // differ only in blanks, as "Jo hn" does from "John", or must contain the replacement
             // character left by a split character.
             return d.field == Field::sender && d.python.fromNameLegacy == d.ours
                    && (withoutBlanks(d.theirs) == withoutBlanks(d.ours) || d.theirs.contains(QChar::ReplacementCharacter));
         }},
        {"a name in a comment after the address",
         "The old form \"address (Name)\": policy.default takes no display name from a comment, so the list would "
         "show the bare address; the comment is the name the sender gave, and what mail clients show.",
         [](const Difference& d) {
             return d.field == Field::sender && d.theirs.contains(u'@')
                    && d.python.fromRaw.contains(u'(' + d.ours + u')');
         }},
        {"an inner multipart that reuses its parent's boundary (msg_15.txt)",
         "Outlook Express gave the alternative part the boundary of the mixed part around it; Python ends the "
         "alternative part only at the closing boundary and loses the image attached after it, which we list.",
         [](const Difference& d) {
             // Tied to one file and one exact result, so a missing attachment anywhere else still
             // fails.
             return d.python.file == QLatin1String("msg_15.txt") && d.field == Field::attachments && d.theirs.isEmpty()
                    && d.ours == QLatin1String("xx.gif");
         }},
    };
    return list;
}

// How often each named difference was met.
using Allowed = std::map<std::string, int>;

// Equal fields pass, a known difference is counted under the first entry that applies, and the
// rest fail without stopping, so one message can report several fields.
void compare(const Reading& ours, const PythonReading& python, Allowed& allowed)
{
    for (const Field field : {Field::subject, Field::sender, Field::attachments, Field::body, Field::htmlBody}) {
        const Difference difference{python, field, fieldOf(ours, field), fieldOf(python.reading, field)};
        if (difference.ours == difference.theirs)
            continue;
        // begin and end come from separate calls, which is valid only because allowedDifferences
        // returns the same static list each time.
        const auto known = std::find_if(allowedDifferences().begin(), allowedDifferences().end(),
                                        [&](const AllowedDifference& each) { return each.applies(difference); });
        if (known != allowedDifferences().end()) {
            ++allowed[known->name];
            continue;
        }
        ADD_FAILURE() << python.file.toStdString() << ": the " << fieldName(field) << " reads\n  ours:   \""
                      << difference.ours.toStdString() << "\"\n  Python: \"" << difference.theirs.toStdString() << "\"";
    }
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
    // Runs once before the first test of the suite, so the encoders are started once and the tests
    // share their files.
    static void SetUpTestSuite()
    {
        _made = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(_made->isValid());
        const QString samplesPath = kScripts + QStringLiteral("samples.json");
        // Each script gets the samples file and the output folder. The files must be named as
        // madePath builds them, with a prefix from kEncoders, or the typed-text test cannot open
        // them.
        run(debianTool(QStringLiteral("python3")), {kScripts + QStringLiteral("make_mail.py"), samplesPath, _made->path()});
        run(debianTool(QStringLiteral("perl")), {kScripts + QStringLiteral("make_mail.pl"), samplesPath, _made->path()});
        run(debianTool(QStringLiteral("node")),
            {kScripts + QStringLiteral("make_mail.js"), QStringLiteral(QP_NODEMAILER_DIR), samplesPath, _made->path()});
        for (const Sample& sample : samples()) {
            OutgoingMailContent content{.from = QStringLiteral("sender@example.com"),
                                        .recipients = MailRecipientGroups(QStringLiteral("reader@example.com")),
                                        .subject = sample.subject,
                                        .body = sample.body,
                                        .attachments = {{sample.attachment, QByteArrayLiteral("attachment bytes\n")}}};
            QFile file(_made->filePath(QStringLiteral("quillet-%1.eml").arg(sample.id)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // The QFile closes at the end of each loop turn, which flushes the message to disk
            // before a test reads it.
            file.write(renderOutgoingMail(content).sentCopy);
        }
    }
    // Destroying the QTemporaryDir removes the folder and the messages in it.
    static void TearDownTestSuite() { _made.reset(); }

    static QString madePath(const QString& encoder, const QString& id)
    {
        return _made->filePath(encoder + u'-' + id + QStringLiteral(".eml"));
    }

    static QStringList madeFiles()
    {
        QStringList paths;
        for (const QString& name : QDir(_made->path()).entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name))
            paths.append(_made->filePath(name));
        return paths;
    }

    // The quick reader switch outlives a single test, and EncodedMessagesReadAsTyped ends with it
    // off, so it is turned on again here for the next test.
    void TearDown() override { setQuickMimeReaderAllowed(true); }

    static void compareWithPython(const QStringList& files)
    {
        Allowed allowed;
        const QList<PythonReading> readings = readWithPython(files);
        // The loop indexes both lists together; a missing or extra line from Python would pair a
        // file with another file's reading.
        ASSERT_EQ(readings.size(), files.size());
        for (qsizetype i = 0; i < files.size(); ++i) {
            const QByteArray raw = readFile(files[i]);
            const Reading ours = ourReading(raw);
            // The switch is off only for this second reading. It must be on again before the next
            // turn, whose first reading relies on the quick reader being allowed.
            setQuickMimeReaderAllowed(false);
            const Reading full = ourReading(raw);
            setQuickMimeReaderAllowed(true);
            EXPECT_EQ(fieldOf(full, Field::subject), fieldOf(ours, Field::subject)) << files[i].toStdString();
            EXPECT_EQ(fieldOf(full, Field::sender), fieldOf(ours, Field::sender)) << files[i].toStdString();
            EXPECT_EQ(fieldOf(full, Field::body), fieldOf(ours, Field::body)) << files[i].toStdString();
            compare(ours, readings[i], allowed);
        }
        std::printf("%lld messages compared\n", static_cast<long long>(files.size()));
        for (const auto& [name, count] : allowed)
            std::printf("  %d x %s\n", count, name.c_str());
    }

private:
    static std::unique_ptr<QTemporaryDir> _made;
};

std::unique_ptr<QTemporaryDir> IndependentReaderTest::_made;

TEST_F(IndependentReaderTest, CorpusReadsAsPythonReadsIt)
{
    const QStringList files = corpusFiles();
    ASSERT_GE(files.size(), 40) << "CPython's email test corpus is missing: run scripts/install-deps.sh";
    compareWithPython(files);
}

TEST_F(IndependentReaderTest, EncodedMessagesReadAsPythonReadsThem)
{
    const QStringList files = madeFiles();
    // Each encoder must have made one message per sample; with 5 encoders, 3 samples would need 15
    // files.
    ASSERT_EQ(files.size(), samples().size() * kEncoders.size());
    compareWithPython(files);
}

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
         // Accepts lost blanks only: "Helloworld" for a typed "Hello world" has 10 characters
         // against 11 and matches without blanks. An added blank or a changed letter still fails.
         return ours.size() < typed.size() && withoutBlanks(ours) == withoutBlanks(typed);
     }},
};

// An exact match passes at once. Otherwise only a fault listed for this same encoder can excuse
// the difference.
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
            // Reads the same bytes with the quick reader allowed and then with it off, so both
            // paths must give the typed text.
            for (const bool quick : {true, false}) {
                SCOPED_TRACE(quick ? "quick reader" : "GMime");
                setQuickMimeReaderAllowed(quick);
                const Reading ours = ourReading(raw);
                expectTyped(encoder, "subject", ours.subject, sample.subject);
                // Our builder sends no display name.
                expectTyped(encoder, "sender name", ours.sender,
                            encoder == QLatin1String("quillet") ? QStringLiteral("sender@example.com") : sample.name);
                // Expects exactly one attachment, since a second name would add " | " to the
                // joined text. The typed name gets the same file name treatment as the names in
                // pythonReading.
                expectTyped(encoder, "attachment names", ours.attachments.join(QStringLiteral(" | ")),
                            safeReceivedFileName(sample.attachment));
                expectTyped(encoder, "text body", ours.body, sample.body);
            }
        }
    }
}

}  // namespace
