/*
 * Checks the draft that buildMailComposeTemplate() makes from a received message for a reply, a
 * reply to all and a forward. message() supplies a complete sample message, and the tests set just
 * the fields they care about before passing it in. The draft's recipients, subject, quoted body
 * and threading fields are then compared with exact text, so a change in spacing or wording shows
 * up here. The last test also covers a reply to all that ends up with no recipient, which must
 * throw.
 */
#include "data/mail/records/mail_compose_template.h"

#include "core/errors.h"
#include "data/mail/records/mail_item.h"
#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

namespace {

// Sender, address and body are filled in when empty, whereas the time, message id, references and
// recipients are overwritten whatever the caller passed. A test that needs other recipients has to
// change the fields of the finished item, as ReplyAll does. The subject is left alone, so an empty
// one reaches the builder empty.
MailItem message(MailItem::Fields fields = {})
{
    if (fields.sender.isEmpty())
        fields.sender = QStringLiteral("Ann Lee");
    if (fields.senderAddress.isEmpty())
        fields.senderAddress = QStringLiteral("ann@example.com");
    fields.body = fields.body.isEmpty() ? QStringLiteral("Line one\nLine two") : fields.body;
    fields.time = QStringLiteral("Mar 3, 2025 9:15 AM");
    fields.messageId = QStringLiteral("<m1@example.com>");
    fields.references = QStringLiteral("<m0@example.com>");
    fields.toAddresses = {QStringLiteral("me@example.org"), QStringLiteral("bob@example.net")};
    fields.ccAddresses = {QStringLiteral("carol@example.net")};
    return MailItem(fields);
}

TEST(MailComposeTemplate, Reply)
{
    MailItem::Fields fields;
    fields.subject = QStringLiteral("Plans");
    fields.remoteId = QStringLiteral("graph-1");
    const MailComposeTemplate draft = buildMailComposeTemplate(message(fields), MailComposeKind::reply);
    EXPECT_EQ(draft.to, QStringLiteral("ann@example.com"));
    // The sample message has a copy recipient, and a plain reply must leave that address out.
    EXPECT_EQ(draft.cc, QString());
    EXPECT_EQ(draft.subject, QStringLiteral("Re: Plans"));
    // Two line breaks come first, leaving room above the quote, and the "> " mark goes before each
    // line of the two-line body.
    EXPECT_EQ(draft.body, QStringLiteral("\n\nOn Mar 3, 2025 9:15 AM, Ann Lee wrote:\n> Line one\n> Line two"));
    EXPECT_EQ(draft.inReplyTo, QStringLiteral("<m1@example.com>"));
    EXPECT_EQ(draft.references, QStringLiteral("<m0@example.com>"));
    EXPECT_EQ(draft.replyToRemoteId, QStringLiteral("graph-1"));
    // The remote id is stored under the field for the kind of draft. The other field stays
    // nullopt, which differs from an empty string.
    EXPECT_EQ(draft.forwardOfRemoteId, std::nullopt);
}

TEST(MailComposeTemplate, SubjectsAndAddresses)
{
    struct Case {
        const char* name;
        QString subject;
        QString replyTo;
        MailComposeKind kind;
        QString emptySubject;
        QString expectedSubject;
        QString expectedTo;
    };
    // The rows show that the two kinds treat prefixes differently. A reply to "RE: Plans" adds
    // nothing, as the existing prefix is recognised in any case, while a forward of "Fwd: Plans"
    // becomes "Fwd: Fwd: Plans". An empty subject is replaced by emptySubject before the prefix is
    // added; with no replacement given, the reply subject is "Re: " with its trailing space.
    const Case cases[] = {
        {"re: in capitals stays", QStringLiteral("RE: Plans"), {}, MailComposeKind::reply, {},
         QStringLiteral("RE: Plans"), QStringLiteral("ann@example.com")},
        {"a reply-to address wins", QStringLiteral("Plans"), QStringLiteral("list@example.com"),
         MailComposeKind::reply, {}, QStringLiteral("Re: Plans"), QStringLiteral("list@example.com")},
        {"forward always marks", QStringLiteral("Fwd: Plans"), {}, MailComposeKind::forward, {},
         QStringLiteral("Fwd: Fwd: Plans"), QString()},
        {"forward of re: still marks", QStringLiteral("Re: Plans"), {}, MailComposeKind::forward, {},
         QStringLiteral("Fwd: Re: Plans"), QString()},
        {"empty subject kept by the reader", QString(), {}, MailComposeKind::reply, {}, QStringLiteral("Re: "),
         QStringLiteral("ann@example.com")},
        {"empty subject named by the preview", QString(), {}, MailComposeKind::forward,
         QStringLiteral("(No subject)"), QStringLiteral("Fwd: (No subject)"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailItem::Fields fields;
        fields.subject = c.subject;
        fields.replyToAddress = c.replyTo;
        const MailComposeTemplate draft =
            buildMailComposeTemplate(message(fields), c.kind, {}, MailComposeTemplateOptions{c.emptySubject});
        EXPECT_EQ(draft.subject, c.expectedSubject);
        EXPECT_EQ(draft.to, c.expectedTo);
    }
}

TEST(MailComposeTemplate, Forward)
{
    MailItem::Fields fields;
    fields.subject = QStringLiteral("Plans");
    fields.remoteId = QStringLiteral("graph-1");
    const MailComposeTemplate draft = buildMailComposeTemplate(message(fields), MailComposeKind::forward);
    // The From line shows the address and not the sender's name, the Subject line has no "Fwd: "
    // mark, and the body follows without quote marks.
    EXPECT_EQ(draft.body, QStringLiteral("\n\n---------- Forwarded message ----------\nFrom: ann@example.com\n"
                                         "Date: Mar 3, 2025 9:15 AM\nSubject: Plans\n\nLine one\nLine two"));
    EXPECT_EQ(draft.to, QString());
    EXPECT_EQ(draft.forwardOfRemoteId, QStringLiteral("graph-1"));
    // A forward does not continue the thread, so these fields must be absent and not merely empty.
    EXPECT_EQ(draft.inReplyTo, std::nullopt);
    EXPECT_EQ(draft.references, std::nullopt);
    EXPECT_EQ(draft.replyToRemoteId, std::nullopt);
}

TEST(MailComposeTemplate, ReplyAll)
{
    MailItem::Fields fields;
    fields.subject = QStringLiteral("Plans");
    // The user's own address is passed in capitals while the message lists it in lower case, so
    // leaving it out needs a comparison that ignores case. To then holds the sender followed by
    // the remaining recipient, and the copy recipient stays in Cc.
    const MailComposeTemplate draft =
        buildMailComposeTemplate(message(fields), MailComposeKind::replyAll, QStringLiteral("ME@example.org"));
    EXPECT_EQ(draft.to, QStringLiteral("ann@example.com, bob@example.net"));
    EXPECT_EQ(draft.cc, QStringLiteral("carol@example.net"));
    EXPECT_EQ(draft.subject, QStringLiteral("Re: Plans"));
    EXPECT_EQ(draft.inReplyTo, QStringLiteral("<m1@example.com>"));

    // A message the user sent only to themselves leaves no one to answer.
    MailItem::Fields own;
    own.senderAddress = QStringLiteral("me@example.org");
    MailItem::Fields self = message(own).fields();
    // Done after message() has run, because message() would put its sample recipients back.
    self.toAddresses = {QStringLiteral("me@example.org")};
    self.ccAddresses = {};
    try {
        buildMailComposeTemplate(MailItem(self), MailComposeKind::replyAll, QStringLiteral("me@example.org"));
        // Reached just when nothing was thrown; without it the test would pass silently. An
        // exception of another type is not caught below and fails the test by itself.
        ADD_FAILURE() << "no failure";
    } catch (const FormatException& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Enter at least one To recipient."));
    }
}

}  // namespace
