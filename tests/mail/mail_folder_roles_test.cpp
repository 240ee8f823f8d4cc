/*
 * Checks how IMAP LIST entries turn into MailFolder records and how those are merged, searched by
 * role and hidden. A listed path stays in its wire form as the folder's path, while the display
 * name is its decoded last level. mailFoldersFromListEntries converts a whole listing and merges
 * duplicates; deduplicateMailFolders is also tested alone on records built by hand. The lookups
 * for Sent, Trash and spam then work on those records from server flags and names. The last test
 * goes the other way, from a name typed by a user to a wire path.
 */
#include "data/mail/records/mail_folder_roles.h"

#include "data/mail/imap/imap_types.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// The path is given as the server sends it, still in modified UTF-7. A nullopt delimiter means a
// server without folder levels, so nothing in the path separates parents from children.
ImapListEntry entry(const char* path, std::optional<char> delimiter, QList<QByteArray> flags = {})
{
    return ImapListEntry{.flags = std::move(flags), .delimiter = delimiter, .path = QString::fromUtf8(path)};
}

// Without a path the name fills both fields, so folder("INBOX.Sent") also displays as
// "INBOX.Sent". A folder read from LIST would display only "Sent"; pass the path separately to
// build that form.
MailFolder folder(const QString& name, int unread = 0, bool isSent = false, std::optional<QString> path = {})
{
    return MailFolder{.displayName = name, .path = path.value_or(name), .unreadCount = unread, .isSent = isSent};
}

// Comparing paths alone shows in one check which folders survived a merge and in what order.
QStringList paths(const QList<MailFolder>& folders)
{
    QStringList out;
    for (const MailFolder& f : folders)
        out.append(f.path);
    return out;
}

}  // namespace

// Readable failures: QString is otherwise printed as raw bytes.
void PrintTo(const MailFolder& f, std::ostream* out)
{
    *out << "MailFolder(" << f.displayName.toStdString() << " | " << f.path.toStdString() << " | " << f.unreadCount
         << (f.isSent ? " | sent)" : ")");
}

namespace {

TEST(MailFolderRolesTest, ListEntryKeepsTheWirePathAndDecodesTheName)
{
    struct Case {
        ImapListEntry entry;
        MailFolder expected;
    };
    // Each case is cut at its own delimiter: "INBOX.AC/DC" with '.' gives "AC/DC", and a nullopt
    // delimiter leaves "Projects.2024" whole. "Archive/" ends in its delimiter and so has no last
    // level to show; the full text becomes the name. The Sent flag is recognised in any case, as
    // the "\sent" entry shows, and marks a folder whatever its name is.
    const Case cases[] = {
        {entry("INBOX", '/'), folder(QStringLiteral("INBOX"))},
        {entry("INBOX.Entw&APw-rfe", '.', {"\\HasNoChildren"}),
         folder(QStringLiteral("Entwürfe"), 0, false, QStringLiteral("INBOX.Entw&APw-rfe"))},
        // The name is the last level, cut at the server's own delimiter only.
        {entry("Archive/Junk", '/'), folder(QStringLiteral("Junk"), 0, false, QStringLiteral("Archive/Junk"))},
        {entry("Clients/Dr. Smith", '/'), folder(QStringLiteral("Dr. Smith"), 0, false, QStringLiteral("Clients/Dr. Smith"))},
        {entry("INBOX.AC/DC", '.'), folder(QStringLiteral("AC/DC"), 0, false, QStringLiteral("INBOX.AC/DC"))},
        {entry("Projects.2024", std::nullopt), folder(QStringLiteral("Projects.2024"))},
        {entry("Archive/", '/'), folder(QStringLiteral("Archive/"))},
        {entry("&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", '/'),
         folder(QStringLiteral("Отправленные"), 0, false, QStringLiteral("&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"))},
        {entry("Tom &- Jerry", '/'), folder(QStringLiteral("Tom & Jerry"), 0, false, QStringLiteral("Tom &- Jerry"))},
        // Not valid modified UTF-7: shown as sent rather than lost.
        {entry("R&D", '/'), folder(QStringLiteral("R&D"))},
        {entry("Sent", '/', {"\\HasNoChildren", "\\Sent"}), folder(QStringLiteral("Sent"), 0, true)},
        {entry("Gesendet", std::nullopt, {"\\sent"}), folder(QStringLiteral("Gesendet"), 0, true)},
        // A decoded NUL shows as U+FFFD; the path keeps what was listed.
        {entry("A&AAA-B", '/'), folder(QStringLiteral("A\uFFFDB"), 0, false, QStringLiteral("A&AAA-B"))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mailFolderFromListEntry(c.entry), c.expected) << c.entry.path.toStdString();
    // The optional second argument supplies the unread count, which the LIST entry itself does not
    // hold.
    EXPECT_EQ(mailFolderFromListEntry(entry("Work", '/'), 4).unreadCount, 4);
}

TEST(MailFolderRolesTest, DotNamespaceBelowInbox)
{
    // Courier/cPanel style: every folder below "INBOX." and a stray top-level Sent.
    const QList<MailFolder> folders = mailFoldersFromListEntries({
        entry("INBOX", '.'),
        entry("INBOX.Sent", '.'),
        entry("INBOX.Drafts", '.', {"\\Drafts"}),
        entry("INBOX.Trash", '.'),
        entry("INBOX.spam", '.'),
        entry("Sent", '.', {"\\Sent"}),
        entry("INBOX.Entw&APw-rfe", '.'),
        entry("INBOX.Archive.2023.Sent", '.'),
    });
    // Eight entries leave seven: the top-level "Sent" is absorbed by "INBOX.Sent", and the rest
    // keep the order of the listing. "INBOX.Archive.2023.Sent" stays apart because it lies deeper
    // than one level below INBOX, where its last name no longer gives it the Sent role.
    EXPECT_EQ(paths(folders), (QStringList{QStringLiteral("INBOX"), QStringLiteral("INBOX.Sent"),
                                           QStringLiteral("INBOX.Drafts"), QStringLiteral("INBOX.Trash"),
                                           QStringLiteral("INBOX.spam"), QStringLiteral("INBOX.Entw&APw-rfe"),
                                           QStringLiteral("INBOX.Archive.2023.Sent")}));
    // The two Sent folders merged into the first one, which took the flag.
    EXPECT_EQ(folders[1], folder(QStringLiteral("Sent"), 0, true, QStringLiteral("INBOX.Sent")));
    EXPECT_EQ(folders[5].displayName, QStringLiteral("Entwürfe"));
    // Asserted, not just expected, because the next line dereferences the result.
    ASSERT_TRUE(findSentMailFolder(folders).has_value());
    EXPECT_EQ(findSentMailFolder(folders)->path, QStringLiteral("INBOX.Sent"));
    // The indexes count merged folders, not listed entries. Trash and spam come before the dropped
    // "Sent" and keep their places, while "Entwürfe" moves from 6 to 5.
    EXPECT_TRUE(isTrashMailFolder(folders[3].path));
    EXPECT_TRUE(isSpamMailboxPath(folders[4].path));
}

TEST(MailFolderRolesTest, SlashNamespaceAtTopLevel)
{
    const QList<MailFolder> folders = mailFoldersFromListEntries({
        entry("INBOX", '/'),
        entry("Drafts", '/', {"\\Drafts"}),
        entry("Sent Items", '/'),
        entry("Sent", '/', {"\\Sent"}),
        entry("Junk", '/', {"\\Junk"}),
        entry("INBOX/Drafts", '/'),
        entry("Archive/2023/Sent", '/'),
        entry("Work", '/'),
        entry("work", '/'),
    });
    // Nine entries leave six. "Sent" joins "Sent Items" and "INBOX/Drafts" joins "Drafts" because
    // they share a role, although the names or levels differ. "work" joins "Work" because their
    // paths are equal but for case.
    EXPECT_EQ(paths(folders), (QStringList{QStringLiteral("INBOX"), QStringLiteral("Drafts"),
                                           QStringLiteral("Sent Items"), QStringLiteral("Junk"),
                                           QStringLiteral("Archive/2023/Sent"), QStringLiteral("Work")}));
    // The flag was on the absorbed "Sent" entry. The surviving folder has to take it over, or the
    // server's choice of Sent folder would be lost with the duplicate.
    EXPECT_TRUE(folders[2].isSent);
    EXPECT_EQ(findSentMailFolder(folders)->path, QStringLiteral("Sent Items"));
}

TEST(MailFolderRolesTest, MergeRules)
{
    struct Case {
        const char* what;
        QList<MailFolder> input;
        QList<MailFolder> expected;
    };
    const QString sentPath = QStringLiteral("INBOX.Sent");
    // Two folders merge when they share a role at the top level or when their normalised paths are
    // equal. The one with more unread messages then supplies name, path and count, and on equal
    // counts the earlier one stays. The Sent flag is kept from either side: a flagged "Sent" with
    // 1 unread and an unflagged "INBOX.Sent" with 3 become a flagged "INBOX.Sent" with 3. Counts
    // are not added up, so the result is 3 and not 4.
    const Case cases[] = {
        {"role folders of the top level share one key",
         {folder(QStringLiteral("INBOX")), folder(sentPath), folder(QStringLiteral("Sent"), 0, true)},
         {folder(QStringLiteral("INBOX")), folder(sentPath, 0, true)}},
        {"more unread messages give name, path and count; the flag stays",
         {folder(QStringLiteral("Sent"), 1, true), folder(sentPath, 3)},
         {folder(sentPath, 3, true)}},
        {"equal paths but for case: the first stays on equal counts",
         {folder(QStringLiteral("Work")), folder(QStringLiteral("work"))},
         {folder(QStringLiteral("Work"))}},
        {"equal paths but for case: more unread wins",
         {folder(QStringLiteral("Work"), 1), folder(QStringLiteral("work"), 2)},
         {folder(QStringLiteral("work"), 2)}},
        {"empty segments and backslashes do not make a new path",
         {folder(QStringLiteral("Work/Projects")), folder(QStringLiteral("work//projects/")),
          folder(QStringLiteral("Work\\Projects"))},
         {folder(QStringLiteral("Work/Projects"))}},
        {"a Sent name below the top level keeps its own key",
         {folder(QStringLiteral("Sent")), folder(QStringLiteral("Archive/2023/Sent"))},
         {folder(QStringLiteral("Sent")), folder(QStringLiteral("Archive/2023/Sent"))}},
        {"quotes around the leaf do not hide the role",
         {folder(QStringLiteral("Trash")), folder(QStringLiteral("INBOX/\"Deleted Items\""), 2)},
         {folder(QStringLiteral("INBOX/\"Deleted Items\""), 2)}},
        {"a Graph folder with an opaque id is named by its display name",
         {folder(QStringLiteral("Sent Items"), 0, true, QStringLiteral("AAMkAD=1")),
          folder(QStringLiteral("Sent"), 0, false, QStringLiteral("AAMkAD=2"))},
         {folder(QStringLiteral("Sent Items"), 0, true, QStringLiteral("AAMkAD=1"))}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(deduplicateMailFolders(c.input), c.expected) << c.what;
}

TEST(MailFolderRolesTest, PathKeysCompareDecodedNames)
{
    // "&AOQ-" is ä and "&AoQ-" is ʄ: lower-casing the wire form would merge them.
    const QList<MailFolder> distinct = mailFoldersFromListEntries({entry("&AOQ-", '/'), entry("&AoQ-", '/')});
    // Both entries survive with their wire paths untouched; decoding serves only the comparison.
    EXPECT_EQ(paths(distinct), (QStringList{QStringLiteral("&AOQ-"), QStringLiteral("&AoQ-")}));
    // The same name in another case is still the same folder.
    const QList<MailFolder> same =
        mailFoldersFromListEntries({entry("Entw&APw-rfe", '/'), entry("ENTW&ANw-RFE", '/')});
    // ü and Ü encode as "&APw-" and "&ANw-", so the wire paths would differ even after
    // lower-casing. They match only when decoded first and compared without case afterwards.
    // Neither has unread messages, so the first one stays.
    EXPECT_EQ(paths(same), (QStringList{QStringLiteral("Entw&APw-rfe")}));
}

TEST(MailFolderRolesTest, MergeRoles)
{
    struct Case {
        QString name;
        MailFolderRole role;
    };
    // "Sent Mail", "Draft" and "Deleted Messages" lead to the same roles as the plainer names, and
    // a parent of INBOX or [Gmail] does not hide a role. A name that gives none can still merge,
    // but only with a folder of an equal path.
    const Case cases[] = {
        {QStringLiteral("INBOX"), MailFolderRole::inbox},
        {QStringLiteral("INBOX.Sent Mail"), MailFolderRole::sent},
        {QStringLiteral("Draft"), MailFolderRole::drafts},
        {QStringLiteral("Deleted Messages"), MailFolderRole::trash},
        {QStringLiteral("[Gmail]/Spam"), MailFolderRole::spam},
        {QStringLiteral("Archive"), MailFolderRole::archive},
        {QStringLiteral("Sent Messages"), MailFolderRole::none},  // a Sent name, but not a merge role
        {QStringLiteral("Projects"), MailFolderRole::none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mailFolderMergeRole(folder(c.name)), c.role) << c.name.toStdString();
    // A blank name falls back to the path.
    EXPECT_EQ(mailFolderMergeRole(folder(QStringLiteral("  "), 0, false, QStringLiteral("INBOX.Trash"))),
              MailFolderRole::trash);
}

TEST(MailFolderRolesTest, FindSentFolder)
{
    struct Case {
        const char* what;
        QList<MailFolder> folders;
        std::optional<QString> expectedPath;
    };
    // The search goes by flag first and by name second, so "Outbox Copies" is chosen although
    // "Sent" stands before it. Names are compared decoded and composed, but the returned path
    // stays as listed: "Envoye&AwE-s" is found as "Envoyés" and given back unchanged. A localised
    // name counts at the top level or directly below INBOX, not below "Archive". Quotes block a
    // match here, unlike in the merge, where a quoted "Deleted Items" still counts as Trash.
    const Case cases[] = {
        {"the flag wins over an earlier name",
         {folder(QStringLiteral("Sent")), folder(QStringLiteral("Outbox Copies"), 0, true)},
         QStringLiteral("Outbox Copies")},
        {"a localised name below INBOX", {folder(QStringLiteral("INBOX")), folder(QStringLiteral("INBOX/Gesendet"))},
         QStringLiteral("INBOX/Gesendet")},
        {"not deeper down", {folder(QStringLiteral("Archive/Gesendet"))}, std::nullopt},
        {"none at all", {folder(QStringLiteral("INBOX")), folder(QStringLiteral("Work"))}, std::nullopt},
        {"an empty list", {}, std::nullopt},
        {"French, decoded from modified UTF-7",
         {mailFolderFromListEntry(entry("INBOX.&AMk-l&AOk-ments envoy&AOk-s", '.'))},
         QStringLiteral("INBOX.&AMk-l&AOk-ments envoy&AOk-s")},
        {"Russian", {mailFolderFromListEntry(entry("&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", '/'))},
         QStringLiteral("&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-")},
        {"Japanese", {mailFolderFromListEntry(entry("&kAFP4W4IMH8-", '/'))}, QStringLiteral("&kAFP4W4IMH8-")},
        {"Chinese", {mailFolderFromListEntry(entry("&XfJT0ZAB-", '/'))}, QStringLiteral("&XfJT0ZAB-")},
        // e + combining acute: the same name once composed.
        {"decomposed accents", {mailFolderFromListEntry(entry("Envoye&AwE-s", '/'))}, QStringLiteral("Envoye&AwE-s")},
        {"quotes are kept in the Sent test", {folder(QStringLiteral("\"Sent\""))}, std::nullopt},
        {"a blank name falls back to the path",
         {folder(QStringLiteral(" "), 0, false, QStringLiteral("INBOX.Sent Items"))}, QStringLiteral("INBOX.Sent Items")},
    };
    for (const Case& c : cases) {
        const auto found = findSentMailFolder(c.folders);
        // Reducing the found folder to its path lets "nothing found" compare equal to a nullopt
        // expectation, without dereferencing an empty result.
        EXPECT_EQ(found ? std::optional<QString>(found->path) : std::nullopt, c.expectedPath) << c.what;
    }
}

TEST(MailFolderRolesTest, TrashSpamAndGmailNamespace)
{
    // Names match without regard to case or outer spaces, at the top level or directly below INBOX
    // or Gmail's namespace.
    for (const char* yes : {"INBOX.Trash", "Deleted Items", "Bin", "  trash ", "[Gmail]/Bin", "INBOX/Deleted Mail"})
        EXPECT_TRUE(isTrashMailFolder(QString::fromUtf8(yes))) << yes;
    // The whole last name must match, so "Trashcan" fails, and a child such as "Trash/Old" does
    // not inherit the role. "Papierkorb" is not among the known names and needs the server's flag
    // to count as Trash.
    for (const char* no : {"Trash/Old", "Trashcan", "", "Papierkorb"})
        EXPECT_FALSE(isTrashMailFolder(QString::fromUtf8(no))) << no;

    // A backslash works as a separator and a trailing slash is ignored, so " INBOX\Junk " and
    // "Spam/" both count.
    for (const char* yes : {"[Gmail]/Spam", "[Google Mail]/Spam", "INBOX.Junk E-mail", "Junk", "INBOX.spam",
                            "Junk Email", " INBOX\\Junk ", "Spam/"})
        EXPECT_TRUE(isSpamMailboxPath(QString::fromUtf8(yes))) << yes;
    // The parent decides as much as the name: "Projects/Spam" is a user's own folder, and a
    // bracketed parent counts only when it is one of Gmail's two namespaces.
    for (const char* no : {"Projects/Spam", "INBOX/Projects/Junk", "", "INBOX", "Spam/Old", "[Other]/Spam"})
        EXPECT_FALSE(isSpamMailboxPath(QString::fromUtf8(no))) << no;

    // The spam role of a listed folder: its path or the server's \Junk, never
    // the name it shows ("Projects/Spam" shows as "Spam").
    const QList<MailFolder> listed{mailFolderFromListEntry(entry("Projects/Spam", '/')),
                                   mailFolderFromListEntry(entry("Courrier ind&AOk-sirable", '/', {"\\Junk"})),
                                   mailFolderFromListEntry(entry("INBOX.Junk", '.'))};
    EXPECT_EQ(listed[0].displayName, QStringLiteral("Spam"));
    EXPECT_FALSE(isSpamMailFolder(listed[0]));
    EXPECT_TRUE(isSpamMailFolder(listed[1]));
    EXPECT_TRUE(isSpamMailFolder(listed[2]));
    // isSpamMailboxIn takes a path plus the known folders. The localised folder is spam only
    // through the flag on its listed record, so with an empty list the same path gives false.
    // "INBOX.Junk" needs no list because its path is enough.
    EXPECT_FALSE(isSpamMailboxIn(QStringLiteral("Projects/Spam"), listed));
    EXPECT_TRUE(isSpamMailboxIn(QStringLiteral("Courrier ind&AOk-sirable"), listed));
    EXPECT_FALSE(isSpamMailboxIn(QStringLiteral("Courrier ind&AOk-sirable"), {}));
    EXPECT_TRUE(isSpamMailboxIn(QStringLiteral("INBOX.Junk"), {}));

    struct GmailCase {
        const char* path;
        const char* host;
        bool hidden;
    };
    // Both conditions must hold: the path is the bare namespace and the host is Gmail's. Each is
    // compared without case or outer spaces. Children such as "[Gmail]/Spam" stay visible, and an
    // empty host hides nothing.
    const GmailCase gmailCases[] = {
        {"[Gmail]", "imap.gmail.com", true},
        {"  [GMAIL] ", " IMAP.Gmail.com ", true},
        {"[Google Mail]", "imap.gmail.com", true},
        {"[Gmail]", "imap.example.com", false},
        {"[Gmail]/Spam", "imap.gmail.com", false},
        {"INBOX", "imap.gmail.com", false},
        {"[Gmail]", "", false},
    };
    for (const GmailCase& c : gmailCases)
        EXPECT_EQ(hideGmailNamespaceFolder(QString::fromUtf8(c.path), QString::fromUtf8(c.host)), c.hidden)
            << c.path << " on " << c.host;
}

TEST(MailFolderRolesTest, GmailFolders)
{
    const QList<MailFolder> folders = mailFoldersFromListEntries({
        entry("INBOX", '/', {"\\HasNoChildren"}),
        entry("[Gmail]", '/', {"\\HasChildren", "\\Noselect"}),
        entry("[Gmail]/All Mail", '/', {"\\All", "\\HasNoChildren"}),
        entry("[Gmail]/Sent Mail", '/', {"\\HasNoChildren", "\\Sent"}),
        entry("[Gmail]/Spam", '/', {"\\HasNoChildren", "\\Junk"}),
        entry("[Gmail]/Trash", '/', {"\\HasNoChildren", "\\Trash"}),
    });
    // Six entries stay six, so the \Noselect container is still in the list; leaving it out of
    // view is a separate decision made with hideGmailNamespaceFolder, which also needs the host.
    // The size is asserted because the lines below index up to 5.
    ASSERT_EQ(folders.size(), 6);
    EXPECT_EQ(findSentMailFolder(folders)->path, QStringLiteral("[Gmail]/Sent Mail"));
    EXPECT_TRUE(hideGmailNamespaceFolder(folders[1].path, QStringLiteral("imap.gmail.com")));
    EXPECT_TRUE(isSpamMailboxPath(folders[4].path));
    // The display name is tested here, so the check sees just "Trash" without its namespace.
    EXPECT_TRUE(isTrashMailFolder(folders[5].displayName));
}

TEST(MailFolderRolesTest, TrashFolderOfDeletions)
{
    // folder() has no parameter for the Trash flag, so it is set afterwards. Name and path are the
    // same text in these cases.
    auto trash = [](const char* path, bool flagged = false) {
        MailFolder f = folder(QString::fromUtf8(path));
        f.isTrash = flagged;
        return f;
    };
    struct Case {
        const char* what;
        QList<MailFolder> folders;
        std::optional<QString> expectedPath;
    };
    // As with Sent, a flagged folder wins over any earlier name: "Papierkorb" is chosen from third
    // place, past "Bin" and "Deleted Items". Without a flag the level decides, so "Clients/Bin" is
    // passed over and "Trash" behind it is found. This keeps deletions from landing in a folder
    // the user merely named Bin.
    const Case cases[] = {
        {"a user folder named Bin deeper down is no Trash",
         {trash("INBOX"), trash("Clients/Bin"), trash("Trash")}, QStringLiteral("Trash")},
        {"the server's flag wins over an earlier name",
         {trash("Bin"), trash("Deleted Items"), trash("Papierkorb", true)}, QStringLiteral("Papierkorb")},
        {"below INBOX", {trash("INBOX.Projects.Trash"), trash("INBOX.Trash")}, QStringLiteral("INBOX.Trash")},
        {"Gmail's namespace", {trash("[Gmail]/Bin")}, QStringLiteral("[Gmail]/Bin")},
        {"none", {trash("INBOX"), trash("Clients/Bin"), trash("Trash/Old")}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = findTrashMailFolder(c.folders);
        EXPECT_EQ(found ? std::optional<QString>(found->path) : std::nullopt, c.expectedPath) << c.what;
    }
    // The text form judges the path alone, while the MailFolder form also accepts the server's
    // flag. That is why "Papierkorb" passes below but failed as plain text in the test above.
    EXPECT_FALSE(isTrashMailFolder(QStringLiteral("Clients/Bin")));
    EXPECT_FALSE(isTrashMailFolder(QStringLiteral("INBOX.Clients.Trash")));
    EXPECT_TRUE(isTrashMailFolder(trash("Papierkorb", true)));
    EXPECT_TRUE(isTrashMailFolder(trash("INBOX/Bin")));
    EXPECT_FALSE(isTrashMailFolder(trash("Clients/Bin")));

    // The flag comes from LIST and survives the merge.
    const QList<MailFolder> listed = mailFoldersFromListEntries(
        {entry("Trash", '/'), entry("INBOX/Trash", '/', {"\\Trash"}), entry("Archive", '/', {"\\Archive"})});
    // "INBOX/Trash" merges into the earlier "Trash" on equal counts. Only the absorbed entry had
    // the flag, so isTrash on the survivor shows that it was carried over.
    ASSERT_EQ(listed.size(), 2);
    EXPECT_TRUE(listed[0].isTrash);
    EXPECT_FALSE(listed[1].isTrash);
}

TEST(MailFolderRolesTest, NewFolderNames)
{
    struct Case {
        QString name;
        QString prefix;
        std::optional<char> delimiter;
        QString expected;
    };
    // The name is trimmed, encoded as modified UTF-7 and put behind the prefix. A literal '&' must
    // become "&-", since '&' opens an encoded run. Characters beyond 16 bits go in as surrogate
    // pairs: 😀 is D83D DE00, whose four bytes encode to "2D3eAA". A dot is an ordinary character
    // as long as the server's delimiter is something else.
    const Case accepted[] = {
        {QStringLiteral("  Projects  "), {}, '/', QStringLiteral("Projects")},
        {QStringLiteral("Entwürfe"), {}, '/', QStringLiteral("Entw&APw-rfe")},
        {QStringLiteral("R&D"), {}, '/', QStringLiteral("R&-D")},
        {QStringLiteral("Отправленные"), {}, std::nullopt, QStringLiteral("&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-")},
        {QStringLiteral("Reports"), QStringLiteral("INBOX."), '.', QStringLiteral("INBOX.Reports")},
        {QStringLiteral("v1.2"), {}, '/', QStringLiteral("v1.2")},
        {QStringLiteral("😀 Fun"), {}, '/', QStringLiteral("&2D3eAA- Fun")},
    };
    for (const Case& c : accepted)
        EXPECT_EQ(validatedNewFolderPath(c.name, c.prefix, c.delimiter), c.expected) << c.name.toStdString();

    // A slash or backslash is refused whatever the delimiter is: "a/b" fails even on a server that
    // separates with '.'. The server's own delimiter is refused too, so "v1.2" passes with '/' and
    // fails with '.'. Control characters, line separators and half a surrogate pair are turned
    // away rather than removed or replaced.
    const Case refused[] = {
        {QString(), {}, '/', {}},
        {QStringLiteral("   "), {}, '/', {}},
        {QStringLiteral("a/b"), {}, '.', {}},
        {QStringLiteral("a\\b"), {}, '/', {}},
        {QStringLiteral("v1.2"), QStringLiteral("INBOX."), '.', {}},  // would nest below "v1"
        {QStringLiteral("tab\there"), {}, '/', {}},
        {QStringLiteral("line\nbreak"), {}, '/', {}},
        {QStringLiteral("nul") + QChar(0) + QStringLiteral("x"), {}, '/', {}},
        {QStringLiteral("del\x7f"), {}, '/', {}},
        {QStringLiteral("c1\u0085x"), {}, '/', {}},
        {QStringLiteral("sep\u2028x"), {}, '/', {}},
        {QStringLiteral("half") + QChar(0xD83D), {}, '/', {}},
    };
    for (const Case& c : refused) {
        // A try block is used because the message matters as well as the type: each refusal gives
        // the same text. ADD_FAILURE records an accepted name and lets the loop go on to the
        // remaining ones.
        try {
            validatedNewFolderPath(c.name, c.prefix, c.delimiter);
            ADD_FAILURE() << "accepted " << c.name.toStdString();
        } catch (const MailConnectionException& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Enter a valid folder name."));
        }
    }
}

}  // namespace
