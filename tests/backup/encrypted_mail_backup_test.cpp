/*
 * Exercises the encrypted backup format from outside: the layout of the envelope, exchange with a
 * separate Python implementation, the passphrase rule, the kind of each failure and the size
 * limits. One sample file is encrypted once and shared; the damage cases parse it, alter the
 * envelope and serialise it again. Where the encryption must be valid but the content odd, the
 * fixture derives the key itself and seals its own plain text. Failures are captured as exception
 * pointers and then sorted by type and wording.
 */
#include "data/backup/encrypted_mail_backup.h"

#include "core/errors.h"
#include "tests/support/coro.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using testutil::failureOf;
using testutil::isA;

namespace {

const QString kPassphrase = QStringLiteral("correct horse battery");

Json samplePayload()
{
    // Umlauts, an emoji, escaped quotes and a line break are mixed in so that a slip in encoding
    // or escaping shows up in the round trips.
    return parseJson(QByteArrayLiteral(
        R"({"accounts":[{"email":"ana@example.org","password":"pässwörd \"quoted\""}],)"
        R"("mailCache":{"ana@example.org":{"INBOX":[{"subject":"Grüße 🌍","body":"line\nbreak"}]}},)"
        R"("createdAt":"2024-03-05T10:20:30.000Z"})"));
}

enum class Kind { format, authentication, type };

// What a caller tells apart: the three failure kinds are exclusive.
void expectKind(std::exception_ptr error, Kind kind)
{
    // The assertion leaves only this helper, not the test that called it, so the caller's later
    // checks still run.
    ASSERT_TRUE(error) << "no failure";
    EXPECT_EQ(isA<FormatException>(error), kind == Kind::format) << describeError(error).text.toStdString();
    EXPECT_EQ(isA<BackupAuthenticationException>(error), kind == Kind::authentication)
        << describeError(error).text.toStdString();
    EXPECT_EQ(isA<TypeError>(error), kind == Kind::type) << describeError(error).text.toStdString();
}

QString messageOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AppException& e) {
        return e.message();
    } catch (...) {
        // An error from outside the AppException family gives an empty text, so comparing it with
        // a real wording fails.
        return {};
    }
}

// Debian's python3 carries python3-cryptography, whatever comes first on PATH.
QString python()
{
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                              : QStringLiteral("python3");
}

// Runs the independent implementation; its output, or a test failure.
QByteArray runCipherScript(const QStringList& arguments, const QString& passphrase, const QByteArray& input = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The passphrase travels in the child's environment, added to a copy of this process's own;
    // the mode and the path are arguments, and the payload goes through standard input.
    environment.insert(QStringLiteral("BACKUP_PASSPHRASE"), passphrase);
    process.setProcessEnvironment(environment);
    process.start(python(), QStringList{QStringLiteral(QP_SOURCE_DIR "/tests/backup/backup_cipher.py")} + arguments);
    process.write(input);
    // Closing the channel marks the end of input. A child that reads until then would otherwise
    // wait until the timeout.
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(60000));
    // Both checks are non-fatal, so the output is returned even after a failure, with the child's
    // error output added to the report.
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

class EncryptedMailBackupTest : public ::testing::Test {
protected:
    // One real file shared by the tamper cases: key derivation is deliberately slow.
    static const QByteArray& sampleFile()
    {
        // A function-local static is made on first use and kept for the rest of the process, so
        // the cost of the derivation is paid once however many cases ask for the file.
        static const QByteArray file = runTask(EncryptedMailBackup::encrypt(samplePayload(), kPassphrase));
        return file;
    }
    // Changes a parsed copy, never the shared file. Serialising an untouched envelope gives back
    // the same bytes, as the first test checks, so the result differs from the sample only by what
    // the callback did.
    static QByteArray withEnvelope(const std::function<void(Json&)>& change)
    {
        Json envelope = parseJson(sampleFile());
        change(envelope);
        return jsonBytes(envelope);
    }
    static QByteArray flipped(const char* key)
    {
        return withEnvelope([key](Json& envelope) {
            QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(envelope[key].get<std::string>()));
            // One bit of the decoded bytes changes, and the value is encoded afresh. Base64 and
            // lengths therefore stay valid, and only authentication can notice the damage.
            bytes[0] = char(bytes[0] ^ 0x01);
            envelope[key] = bytes.toBase64().toStdString();
        });
    }
    static QByteArray sized(const char* key, int length)
    {
        return withEnvelope([key, length](Json& envelope) {
            // The base64 is well formed whatever the length, so a refusal can only come from the
            // number of decoded bytes.
            envelope[key] = QByteArray(length, 'k').toBase64().toStdString();
        });
    }
    // A file made with the right key around a plain text of our choosing.
    static QByteArray sealedAround(const QByteArray& plain)
    {
        // A 15-byte salt and a 16-byte nonce are expected to fail as malformed, so the lengths
        // here must be 16 and 12 for a file to get as far as its payload.
        const QByteArray salt(16, 's');
        const QByteArray nonce(12, 'n');
        const backup_crypto::Sealed sealed =
            backup_crypto::aes256GcmSeal(EncryptedMailBackup::_derive(kPassphrase, salt), nonce, plain);
        // These four fields have to change together: the key depends on the salt, and the tag on
        // key, nonce and cipher text. The format name and the iteration count stay those of the
        // sample.
        return withEnvelope([&](Json& envelope) {
            envelope["salt"] = salt.toBase64().toStdString();
            envelope["nonce"] = nonce.toBase64().toStdString();
            envelope["cipherText"] = sealed.cipherText.toBase64().toStdString();
            envelope["mac"] = sealed.tag.toBase64().toStdString();
        });
    }
};

}  // namespace

TEST_F(EncryptedMailBackupTest, FileIsTheCompactEnvelopeAndEveryEncryptionDiffers)
{
    const QByteArray first = sampleFile();
    const QByteArray second = runTask(EncryptedMailBackup::encrypt(samplePayload(), kPassphrase));
    EXPECT_NE(first, second);

    const Json envelope = parseJson(first);
    // Parsing and serialising again must give the identical bytes, which rules out extra
    // whitespace in the file.
    EXPECT_EQ(jsonBytes(envelope), first);
    QStringList keys;
    for (auto it = envelope.begin(); it != envelope.end(); ++it)
        keys.append(qstr(it.key()));
    // The order of the keys is part of what is checked, hence the joined list and not a lookup of
    // each key.
    EXPECT_EQ(keys.join(u','), QStringLiteral("format,iterations,salt,nonce,cipherText,mac"));
    EXPECT_EQ(envelope["format"], "rudodizo-mail-backup-v1");
    EXPECT_EQ(envelope["iterations"], 210000);
    // GCM adds no padding, so the cipher text is as long as the plain JSON; the tag is stored
    // apart under "mac".
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(envelope["cipherText"].get<std::string>())).size(),
              jsonBytes(samplePayload()).size());
    // Salt and nonce are both fresh for each encryption, even with the same payload and
    // passphrase.
    EXPECT_NE(parseJson(second)["salt"], envelope["salt"]);
    EXPECT_NE(parseJson(second)["nonce"], envelope["nonce"]);

    for (const QByteArray& file : {first, second})
        EXPECT_EQ(runTask(EncryptedMailBackup::decrypt(file, kPassphrase)), samplePayload());
}

TEST_F(EncryptedMailBackupTest, AnIndependentImplementationReadsAndWritesTheFormat)
{
    // Used exactly as typed: spaces kept, non-ASCII as UTF-8.
    const QString passphrase = QStringLiteral("  Schlüssel 🔑 mit Leerzeichen ");
    const QByteArray file = runTask(EncryptedMailBackup::encrypt(samplePayload(), passphrase));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("export.vrmail"));
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(file);
    // QFile buffers what is written, so the file must be closed before another process reads it.
    out.close();
    EXPECT_EQ(runCipherScript({QStringLiteral("decrypt"), path}, passphrase), jsonBytes(samplePayload()));

    // The other direction: the script encrypts what it reads from standard input, and the result
    // must open here.
    const QByteArray theirs = runCipherScript({QStringLiteral("encrypt")}, passphrase, jsonBytes(samplePayload()));
    EXPECT_EQ(runTask(EncryptedMailBackup::decrypt(theirs, passphrase)), samplePayload());
    // The outer spaces belong to the key. Without them the passphrase is simply a wrong one, which
    // is an authentication failure and not a format one.
    expectKind(failureOf(EncryptedMailBackup::decrypt(theirs, passphrase.trimmed())), Kind::authentication);
}

TEST_F(EncryptedMailBackupTest, PassphraseNeedsTenUtf16Units)
{
    const std::exception_ptr nine = failureOf(EncryptedMailBackup::encrypt(samplePayload(), QStringLiteral("123456789")));
    expectKind(nine, Kind::format);
    EXPECT_EQ(messageOf(nine), QStringLiteral("Use a backup passphrase with at least 10 characters."));
    // Eight characters and one outside the BMP make ten UTF-16 units.
    const QString ten = QStringLiteral("12345678🔑");
    EXPECT_EQ(runTask(EncryptedMailBackup::decrypt(runTask(EncryptedMailBackup::encrypt(samplePayload(), ten)), ten)),
              samplePayload());
}

TEST_F(EncryptedMailBackupTest, DamagedOrForeignFilesFailWithTheirKind)
{
    struct Case {
        const char* name;
        QByteArray file;
        Kind kind;
        QString message;  // empty: any wording
        // Rows that leave this out decrypt with the passphrase the sample was made with.
        QString passphrase = kPassphrase;
    };
    const QString unsupported = QStringLiteral("This is not a supported Rudodizo Mail backup.");
    const QString malformed = QStringLiteral("Backup encryption metadata is malformed.");
    // Text or metadata that cannot be accepted is a format failure, well-formed metadata that does
    // not fit the key is an authentication failure, and JSON of the wrong shape is a type failure.
    // The iteration count must be the number 210000: 100000 and the same count as text are both
    // unsupported. The five-character passphrase fails authentication, so the minimum length is a
    // rule for encrypting and not for decrypting.
    const Case cases[] = {
        {"empty", QByteArray(), Kind::format, QStringLiteral("Backup file is empty or too large.")},
        {"iterations 100000", withEnvelope([](Json& e) { e["iterations"] = 100000; }), Kind::format, unsupported},
        {"iterations as text", withEnvelope([](Json& e) { e["iterations"] = "210000"; }), Kind::format, unsupported},
        {"format missing", withEnvelope([](Json& e) { e.erase("format"); }), Kind::format, unsupported},
        {"another format", withEnvelope([](Json& e) { e["format"] = "rudodizo-mail-backup-v2"; }), Kind::format,
         unsupported},
        {"salt of 15 bytes", sized("salt", 15), Kind::format, malformed},
        {"nonce of 16 bytes", sized("nonce", 16), Kind::format, malformed},
        {"tag of 12 bytes", sized("mac", 12), Kind::format, malformed},
        {"unpadded base64", withEnvelope([](Json& e) { e["mac"] = "AAAAAAAAAAAAAAAAAAAAAA"; }), Kind::format, {}},
        {"not UTF-8", QByteArray("{\"format\":\"\xff\"}"), Kind::format, {}},
        {"not JSON", QByteArray("{\"format\":"), Kind::format, {}},
        {"flipped cipher text", flipped("cipherText"), Kind::authentication, {}},
        {"flipped nonce", flipped("nonce"), Kind::authentication, {}},
        {"flipped tag", flipped("mac"), Kind::authentication, {}},
        {"wrong passphrase", sampleFile(), Kind::authentication, {}, QStringLiteral("correct horse battery!")},
        {"short passphrase", sampleFile(), Kind::authentication, {}, QStringLiteral("short")},
        {"an array", QByteArray("[1,2]"), Kind::type, {}},
        {"salt as a number", withEnvelope([](Json& e) { e["salt"] = 16; }), Kind::type, {}},
        {"cipher text missing", withEnvelope([](Json& e) { e.erase("cipherText"); }), Kind::type, {}},
        {"payload an array", sealedAround("[1]"), Kind::type, {}},
        {"payload not UTF-8", sealedAround("{\"a\":\"\xc3\x28\"}"), Kind::format, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::exception_ptr error = failureOf(EncryptedMailBackup::decrypt(c.file, c.passphrase));
        expectKind(error, c.kind);
        if (!c.message.isEmpty())
            EXPECT_EQ(messageOf(error), c.message);
    }
    // The control for the sealedAround rows: a file made that way does open, so those rows fail
    // because of their payload and not because of the sealing.
    EXPECT_EQ(runTask(EncryptedMailBackup::decrypt(sealedAround("{}"), kPassphrase)), Json::object());
}

TEST_F(EncryptedMailBackupTest, SizeLimitsHoldExactlyOnBothSides)
{
    const qint64 limit = EncryptedMailBackup::maxFileBytes;
    // 64 MiB, that is 64 * 1024 * 1024 bytes.
    ASSERT_EQ(limit, 67108864);
    // At the limit the size test passes and the content is what fails.
    const std::exception_ptr atLimit = failureOf(EncryptedMailBackup::decrypt(QByteArray(limit, ' '), kPassphrase));
    expectKind(atLimit, Kind::format);
    EXPECT_NE(messageOf(atLimit), QStringLiteral("Backup file is empty or too large."));
    // The same spaces with one byte more, so size alone accounts for the different message.
    const std::exception_ptr over = failureOf(EncryptedMailBackup::decrypt(QByteArray(limit + 1, ' '), kPassphrase));
    EXPECT_EQ(messageOf(over), QStringLiteral("Backup file is empty or too large."));

    // {"x":"…"} is 8 bytes around the text.
    const auto payloadOf = [](qint64 bytes) {
        Json payload = Json::object();
        // The letter needs no escaping, so each one adds exactly one byte: a payload of 10 bytes
        // holds two of them. The size asked for must be at least 8, or the unsigned count would
        // wrap around.
        payload["x"] = std::string(size_t(bytes - 8), 'a');
        return payload;
    };
    const qint64 largest = EncryptedMailBackup::maxPayloadBytes();
    const QByteArray file = runTask(EncryptedMailBackup::encrypt(payloadOf(largest), kPassphrase));
    EXPECT_LE(file.size(), limit);
    // Base64 grows by four characters for each three bytes, so the largest file may end up to
    // three bytes short of the limit. A gap of four would mean that another group still fitted.
    EXPECT_GT(file.size(), limit - 4);
    const std::exception_ptr tooLarge = failureOf(EncryptedMailBackup::encrypt(payloadOf(largest + 1), kPassphrase));
    expectKind(tooLarge, Kind::format);
    EXPECT_EQ(messageOf(tooLarge), QStringLiteral("Backup is too large to export safely."));
}
