// The received attachments screen's controller on messages built with GMime
// and stored in a real Dovecot.

#include "data/mail/mime/gmime_handles.h"
#include "data/mail/mime/mime_mapping.h"
#include "tests/mail_screens/mail_screens_fixture.h"
#include "tests/support/small_disk.h"
#include "ui/kit_completion.h"
#include "widgets/mail_received_attachments_controller.h"

#include <QFile>
#include <QTemporaryDir>

#include <gmime/gmime.h>

namespace {

using mailscreens::ScreensOnServers;

// One attachment to put into a test message. mimeMessage() turns a list of these into raw bytes,
// stored() appends those to alice's INBOX, and loaded() lets the controller read them back, so
// each expectation is about values that went through a real server. The last two members have
// defaults, so {name, data} alone makes an application/octet-stream part without a declared size.
struct Fixture {
    QString name;
    QByteArray data;
    std::optional<QString> type = QStringLiteral("application/octet-stream");  // none: no Content-Type header
    // Kept as raw header text and not tied to data.size(), so a test can declare 17000000 for a
    // part that holds fourteen bytes.
    std::optional<QByteArray> declaredSize{};                                 // the disposition's size
};

// Builds a multipart/mixed message with a plain text part first and then one base64 attachment per
// fixture, in list order. With an empty list the text part alone remains, which gives a valid
// message without attachments. The GMime containers take their own reference to what is added, so
// the local pointers may go out of scope on each turn of the loop.
QByteArray mimeMessage(const QList<Fixture>& files)
{
    // GMime has to be initialized before its first object is created.
    ensureGMimeInitialized();
    GObjectPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, "Sam Sender", "sam@sender.test");
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, "", "alice@example.test");
    g_mime_message_set_subject(message.get(), "Files for you", "utf-8");
    GObjectPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    GObjectPtr<GMimeTextPart> text(g_mime_text_part_new_with_subtype("plain"));
    g_mime_text_part_set_text(text.get(), "See the attached files.");
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
    for (const Fixture& file : files) {
        // GMime needs a type to create the part, so a fixture without one borrows the default here
        // and loses the whole header further down.
        const QByteArray type = file.type.value_or(QStringLiteral("application/octet-stream")).toUtf8();
        // The type must contain a slash: "application/pdf" has it at index 11, so left(11) is
        // "application" and mid(12) is "pdf".
        const qsizetype slash = type.indexOf('/');
        GObjectPtr<GMimePart> part(g_mime_part_new_with_type(type.left(slash).constData(), type.mid(slash + 1).constData()));
        g_mime_object_set_disposition(GMIME_OBJECT(part.get()), "attachment");
        g_mime_part_set_filename(part.get(), file.name.toUtf8().constData());
        GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(file.data.constData(), size_t(file.data.size())));
        GObjectPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
        g_mime_part_set_content(part.get(), content.get());
        // Base64 carries zero bytes, bytes above 127 and bare line feeds through the mail
        // unchanged. The saving test compares the file byte for byte and depends on that.
        g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
        if (file.declaredSize)
            g_mime_object_set_content_disposition_parameter(GMIME_OBJECT(part.get()), "size", file.declaredSize->constData());
        // This comes after the filename is set, because GMime writes the name into the
        // Content-Type as well as into the disposition. With the header gone, the name can still
        // be read from the disposition.
        if (!file.type)
            g_mime_object_remove_header(GMIME_OBJECT(part.get()), "Content-Type");
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
    GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), nullptr, out.get());
    // The byte array belongs to the stream, so the QByteArray below copies the bytes before the
    // stream is released at the end of the function.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

// The helpers build on each other: stored() puts a message into the INBOX, screen() makes a
// controller that has not loaded yet, and loaded() does both and runs load() to its end. The
// inherited ui is the scripted port on which the tests count pickers and notices.
class AttachmentsScreen : public ScreensOnServers {
protected:
    static void SetUpTestSuite() { startServers(false); }

    // The stored message as the list holds it.
    MailItem stored(const QList<Fixture>& files)
    {
        SeedMessage seed;
        seed.raw = mimeMessage(files);
        mailseed::appendMessage(dovecot(), alice(), QStringLiteral("INBOX"), seed);
        // Asks for a single item and takes it as the message just appended, which relies on the
        // newest message coming first.
        return items(QStringLiteral("INBOX"), 1).front();
    }
    // Leaves load() to the caller, so a test can look at the initial state, change the mailbox
    // first, or destroy the controller while the load is running.
    std::unique_ptr<MailReceivedAttachmentsController> screen(const MailItem& message)
    {
        return std::make_unique<MailReceivedAttachmentsController>(
            MailMessageRequest{account(), std::const_pointer_cast<CpanelMailService>(service), message}, &ui);
    }
    // Returns after load() has ended, whether it succeeded or not. A caller that needs the
    // attachments has to check the state's error or the list's size first.
    std::unique_ptr<MailReceivedAttachmentsController> loaded(const QList<Fixture>& files)
    {
        auto controller = screen(stored(files));
        runTask(controller->load());
        return controller;
    }
};

// The last ending decides: invoice.pdf.exe is blocked while report.exe.pdf is not. A blocked
// attachment is still listed, with the reason in its subtitle.
TEST_F(AttachmentsScreen, ExecutableNamesAreListedAndNeverSaved)
{
    struct Case {
        QString sent;
        QString listed;
        bool blocked;
    };
    // Each row pairs the name in the MIME part with the name the screen shows. "SETUP.EXE. . "
    // loses only its last space and is blocked all the same, so trailing dots and spaces do not
    // hide the ending. "tools\deploy.bat" keeps only what follows the backslash.
    const Case cases[] = {
        {QStringLiteral("setup.exe"), QStringLiteral("setup.exe"), true},
        {QStringLiteral("SETUP.EXE. . "), QStringLiteral("SETUP.EXE. ."), true},
        {QStringLiteral("run.sh "), QStringLiteral("run.sh"), true},
        {QStringLiteral("invoice.pdf.exe"), QStringLiteral("invoice.pdf.exe"), true},
        {QStringLiteral("tools\\deploy.bat"), QStringLiteral("deploy.bat"), true},
        {QStringLiteral("Launcher.desktop"), QStringLiteral("Launcher.desktop"), true},
        {QStringLiteral("report.exe.pdf"), QStringLiteral("report.exe.pdf"), false},
        {QStringLiteral("photo.png"), QStringLiteral("photo.png"), false},
    };
    QList<Fixture> files;
    // All rows carry the same bytes and the same type, so a difference in the blocked result can
    // come only from the name.
    for (const Case& c : cases)
        files.append({c.sent, QByteArrayLiteral("MZ\x90\x00 payload")});
    auto controller = loaded(files);
    const auto& state = controller->state();
    ASSERT_EQ(state.error, std::nullopt);
    // Fatal, because the loop below uses an attachment's position as the index into cases.
    ASSERT_EQ(state.attachments.size(), std::size(cases));
    for (qsizetype i = 0; i < state.attachments.size(); ++i) {
        const ReceivedMailAttachment& attachment = state.attachments[i];
        SCOPED_TRACE(cases[i].sent.toStdString());
        EXPECT_EQ(attachment.fileName, cases[i].listed);
        EXPECT_EQ(MailReceivedAttachmentsController::blocked(attachment), cases[i].blocked);
        EXPECT_EQ(controller->canSave(attachment), !cases[i].blocked);
        EXPECT_EQ(MailReceivedAttachmentsController::subtitle(attachment),
                  cases[i].blocked ? QStringLiteral("application/octet-stream \u00b7 Blocked executable type")
                                   : QStringLiteral("application/octet-stream"));
        if (cases[i].blocked) {
            // Called although canSave() is false, to show that save() refuses by itself and does
            // not depend on a disabled button.
            runTask(controller->save(attachment));
            EXPECT_FALSE(state.savingId);
        }
    }
    EXPECT_TRUE(ui.calls().isEmpty()) << "no picker and no notice for a blocked name";
}

// The subtitle joins the type and the declared size and leaves out what the message does not say.
// A part without either gets an empty subtitle, whereas a part that really declares
// application/octet-stream shows that type.
TEST_F(AttachmentsScreen, WhatIsKnownOfEachAttachment)
{
    auto controller = loaded({
        {QStringLiteral("big.iso"), QByteArrayLiteral("small in truth"), QStringLiteral("application/x-iso9660-image"),
         QByteArrayLiteral("17000000")},
        {QStringLiteral("plain-name.bin"), QByteArrayLiteral("no type, no size"), std::nullopt},
        {QStringLiteral("sized.pdf"), QByteArrayLiteral("%PDF"), QStringLiteral("application/pdf"), QByteArrayLiteral("4")},
    });
    const auto& attachments = controller->state().attachments;
    ASSERT_EQ(attachments.size(), 3);
    EXPECT_EQ(MailReceivedAttachmentsController::subtitle(attachments[0]),
              QStringLiteral("application/x-iso9660-image \u00b7 17000000 bytes"));
    EXPECT_EQ(MailReceivedAttachmentsController::subtitle(attachments[1]), QString());
    EXPECT_EQ(MailReceivedAttachmentsController::subtitle(attachments[2]), QStringLiteral("application/pdf \u00b7 4 bytes"));

    // Declared over 16 MiB: refused before the picker opens.
    EXPECT_TRUE(controller->canSave(attachments[0]));
    // 17000000 is above 16 * 1024 * 1024 = 16777216. canSave() is true nevertheless, so the limit
    // is applied inside save(), which ends with the failure notice and a cleared savingId.
    runTask(controller->save(attachments[0]));
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::saveFile), 0);
    EXPECT_EQ(ui.snackBarTexts(), QStringList{MailReceivedAttachmentsController::saveFailedText});
    EXPECT_FALSE(controller->state().savingId);
}

TEST_F(AttachmentsScreen, SavingWritesTheBytesWithoutAnExecutableBit)
{
    QByteArray data;
    // The cast keeps the low eight bits of i * 7. As 7 is odd, 256 steps run through every byte
    // value, so zeros and line ends are among the 70000 bytes.
    for (int i = 0; i < 70000; ++i)
        data.append(char(i * 7));
    auto controller = loaded({{QStringLiteral("photo.png"), data, QStringLiteral("image/png")},
                              {QStringLiteral("notes.txt"), QByteArrayLiteral("line one\r\nline two\n"),
                               QStringLiteral("text/plain")}});
    const auto attachments = controller->state().attachments;
    ASSERT_EQ(attachments.size(), 2);

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // One target replaces an executable file of that name.
    const QString fresh = folder.filePath(QStringLiteral("photo.png"));
    const QString replaced = folder.filePath(QStringLiteral("notes.txt"));
    {
        QFile old(replaced);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("#!/bin/sh\n");
    }
    // Without these bits on the earlier file, the permission check on notes.txt would pass even if
    // the old mode were carried over.
    QFile::setPermissions(replaced, QFile::permissions(replaced) | QFileDevice::ExeOwner | QFileDevice::ExeUser
                                        | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    ScriptedUiPort writing;
    writing.writeSaves();
    // Made from the first controller's request, so it reads the same message, but with a port that
    // really writes the file. It loads for itself before it is given attachments from the first
    // controller's list.
    auto saver = std::make_unique<MailReceivedAttachmentsController>(controller->request(), &writing);
    runTask(saver->load());
    // Answers are used in the order they are queued, so these two lines must stand in the same
    // order as the two saves.
    writing.answerSaveFile(fresh);
    writing.answerSaveFile(replaced);
    runTask(saver->save(attachments[0]));
    runTask(saver->save(attachments[1]));

    const auto saves = writing.callsOf(ScriptedUiPort::Kind::saveFile);
    ASSERT_EQ(saves.size(), 2);
    EXPECT_EQ(saves[0].saveFile.suggestedName, QStringLiteral("photo.png"));
    EXPECT_EQ(saves[1].saveFile.suggestedName, QStringLiteral("notes.txt"));
    constexpr QFileDevice::Permissions executable =
        QFileDevice::ExeOwner | QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    for (const auto& [path, bytes] : {std::pair{fresh, data}, std::pair{replaced, QByteArrayLiteral("line one\r\nline two\n")}}) {
        SCOPED_TRACE(path.toStdString());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), bytes);
        EXPECT_EQ(file.permissions() & executable, QFileDevice::Permissions());
        // A file stripped of all its permissions would also pass the check above, so the owner's
        // access is checked too.
        EXPECT_TRUE(file.permissions() & QFileDevice::ReadOwner);
        EXPECT_TRUE(file.permissions() & QFileDevice::WriteOwner);
    }
    EXPECT_EQ(writing.snackBarTexts(),
              (QStringList{QStringLiteral("Attachment saved."), QStringLiteral("Attachment saved.")}));
}

// A save onto a full disk, under a new name or over a file: the screen says
// the attachment was not saved, and an earlier file stays as it was.
TEST_F(AttachmentsScreen, ASaveOntoAFullDiskSaysItWasNotSavedAndKeepsTheEarlierFile)
{
    QP_REQUIRE_SMALL_DISK();
    QList<Fixture> files;
    // A small write can sit in a buffer and fail only when it is flushed or closed, while a large
    // one can fail during the write itself. The sizes cover both.
    for (const int size : {100, 4096, 16 * 1024, 100 * 1024}) {
        QByteArray data(size, '\0');
        for (int i = 0; i < size; ++i)
            data[i] = char(i * 13 + size);
        files.append({QStringLiteral("file-%1.bin").arg(size), data});
    }
    ScriptedUiPort writing;
    writing.writeSaves();
    auto saver = std::make_unique<MailReceivedAttachmentsController>(loaded(files)->request(), &writing);
    runTask(saver->load());
    const auto attachments = saver->state().attachments;
    ASSERT_EQ(attachments.size(), files.size());

    // Even the largest file, 100 KiB, would fit on this disk when empty, so a failure comes from
    // fill() and not from the disk's size.
    SmallDisk disk(256 * 1024);
    const QString target = disk.filePath(QStringLiteral("saved.bin"));
    const QByteArray earlier = QByteArrayLiteral("the file that was there");
    for (const auto& attachment : attachments) {
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(attachment.fileName.toStdString() + (replacing ? " over a file" : " as a new file"));
            disk.clear();
            // The order matters: after fill() there would be no room left for the earlier file.
            if (replacing)
                SmallDisk::putFile(target, earlier);
            disk.fill();
            // The port collects notices over all eight rounds, so each round checks that exactly
            // one was added.
            const qsizetype notices = writing.snackBarTexts().size();
            writing.answerSaveFile(target);
            runTask(saver->save(attachment));
            ASSERT_EQ(writing.snackBarTexts().size(), notices + 1);
            EXPECT_EQ(writing.snackBarTexts().last(), MailReceivedAttachmentsController::saveFailedText);
            // A failed save as a new file must leave nothing at the target, not even an empty or
            // partial file.
            EXPECT_EQ(SmallDisk::fileBytes(target), replacing ? std::optional(earlier) : std::nullopt);
        }
    }
}

TEST_F(AttachmentsScreen, OneSaveAtATimeAndACancelledPickerSaysNothing)
{
    auto controller = loaded({{QStringLiteral("a.pdf"), QByteArrayLiteral("%PDF a")},
                              {QStringLiteral("b.pdf"), QByteArrayLiteral("%PDF b")}});
    const auto attachments = controller->state().attachments;
    ASSERT_EQ(attachments.size(), 2);
    ui.holdNext(ScriptedUiPort::Kind::saveFile);
    // Started but not awaited. A QCoro task runs at once up to its first suspension, so savingId
    // is already set when the call returns.
    auto saving = controller->save(attachments[0]);
    EXPECT_EQ(controller->state().savingId, attachments[0].fetchId);
    EXPECT_FALSE(controller->canSave(attachments[0]));
    EXPECT_FALSE(controller->canSave(attachments[1]));
    // The second save has to return without a picker. If it queued behind the first, runTask()
    // would wait for a release that comes only further down.
    runTask(controller->save(attachments[1]));
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::saveFile), 1);
    // The request already holds the content, so the attachment is fetched before the picker opens.
    EXPECT_EQ(ui.calls().first().saveFile.bytes, QByteArrayLiteral("%PDF a"));

    // An empty path is a cancelled picker. It ends the save without a notice and frees the other
    // attachment for saving.
    ui.release(0, std::optional<QString>());
    runTask(std::move(saving));
    EXPECT_FALSE(controller->state().savingId);
    EXPECT_TRUE(controller->canSave(attachments[1]));
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
}

TEST_F(AttachmentsScreen, LoadFailuresShowTheFixedTextAndRetry)
{
    QList<Fixture> many;
    // One more than the hundred that may be listed. The result is an error and an empty list, not
    // the first hundred.
    for (int i = 1; i <= 101; ++i)
        many.append({QStringLiteral("part-%1.txt").arg(i), QByteArrayLiteral("x")});
    auto tooMany = screen(stored(many));
    // Already true before load() is called, so a new screen starts out as loading.
    EXPECT_TRUE(tooMany->state().loading);
    runTask(tooMany->load());
    EXPECT_FALSE(tooMany->state().loading);
    EXPECT_EQ(tooMany->state().error, MailReceivedAttachmentsController::loadFailedText);
    EXPECT_TRUE(tooMany->state().attachments.isEmpty());

    // A hundred are listed.
    many.removeLast();
    auto hundred = loaded(many);
    EXPECT_EQ(hundred->state().attachments.size(), 100);

    // The message vanished meanwhile.
    const MailItem message = stored({{QStringLiteral("keep.pdf"), QByteArrayLiteral("%PDF keep")}});
    auto gone = screen(message);
    // The controller was made from an item whose uid no longer exists when load() asks for it.
    dovecot().doveadm({QStringLiteral("expunge"), QStringLiteral("-u"), alice(), QStringLiteral("mailbox"),
                       QStringLiteral("INBOX"), QStringLiteral("uid"), QString::number(*message.uid())});
    runTask(gone->load());
    EXPECT_EQ(gone->state().error, MailReceivedAttachmentsController::loadFailedText);

    // A message without attachments is an empty list and no error, which keeps it apart from the
    // failures above.
    auto none = loaded({});
    EXPECT_EQ(none->state().error, std::nullopt);
    EXPECT_TRUE(none->state().attachments.isEmpty());
    EXPECT_TRUE(ui.calls().isEmpty());
}

TEST_F(AttachmentsScreen, LeavingWhileTheMessageLoadsDropsIt)
{
    auto controller = screen(stored({{QStringLiteral("a.pdf"), QByteArrayLiteral("%PDF a")}}));
    auto loading = controller->load();
    // Destroys the controller while its load is suspended. The task outlives it and must finish
    // without touching it or the port.
    controller.reset();
    runTask(std::move(loading));
    EXPECT_TRUE(ui.calls().isEmpty());
}

}  // namespace
