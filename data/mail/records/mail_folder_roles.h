#pragma once

#include "data/mail/records/mail_records.h"

#include <QList>
#include <QString>

#include <optional>

struct ImapListEntry;

// Folder names and paths are cut into segments at every "/", "\" and ".".
// Names are compared trimmed, lower-cased and in Unicode NFC.

enum class MailFolderRole { none, inbox, sent, drafts, trash, spam, archive };

// One LIST entry as a folder: `path` exactly as the server sent it (modified
// UTF-7; every command and store key takes it), `displayName` the mailbox's
// name, its last level decoded ("INBOX.Entw&APw-rfe" -> "Entwürfe"; a
// U+0000 shows as U+FFFD). isSent, isTrash, isSpam: the \Sent, \Trash and
// \Junk special-use attributes.
MailFolder mailFolderFromListEntry(const ImapListEntry& entry, int unreadCount = 0);

// A whole LIST answer, in the server's order, merged by deduplicateMailFolders.
QList<MailFolder> mailFoldersFromListEntries(const QList<ImapListEntry>& entries);

// The role the merge gives a folder (from the last segment of its name, else of
// its path): inbox; sent, sent items, sent mail; draft(s); trash, deleted
// items, deleted messages; junk, spam; archive.
MailFolderRole mailFolderMergeRole(const MailFolder& folder);

// Merges folders that stand for the same thing: top-level folders of one role
// (INBOX.Sent beside Sent), and paths equal but for case and empty segments.
// The first keeps its place and name unless a later one has more unread
// messages; the larger unread count wins and the Sent flag is never lost.
QList<MailFolder> deduplicateMailFolders(const QList<MailFolder>& folders);

// The first folder flagged \Sent; else the first top-level folder (or one
// directly below INBOX) with a known Sent name in any of several languages.
std::optional<MailFolder> findSentMailFolder(const QList<MailFolder>& folders);

// The Trash rule, of paths and the server's special-use flags (never of
// display names). A path is a Trash when its last segment is a Trash name
// (trash, deleted, deleted items, deleted messages, deleted mail, bin) and it
// is at the top level, directly below INBOX or in Gmail's namespace:
// "INBOX.Trash", "[Gmail]/Bin", but not "Clients/Bin" or "Trash/Old".
bool isTrashMailFolder(const QString& path);
// The last segment of the path alone is a Trash name, at any depth: what a
// folder needs before the server is asked whether it is the Trash.
bool hasTrashMailFolderName(const QString& path);
// A folder is a Trash when the server marks it \Trash or its path is one.
bool isTrashMailFolder(const MailFolder& folder);
// Where deletions go: the folder the server marks \Trash, else the first
// folder whose path is a Trash.
std::optional<MailFolder> findTrashMailFolder(const QList<MailFolder>& folders);

// A Spam or Junk folder at the top level, directly below INBOX, or in Gmail's
// namespace ([Gmail]/Spam); deeper paths are not.
bool isSpamMailboxPath(const QString& path);
// The spam role, of the path and the server's marks, never of the shown name
// (a user's "Projects/Spam" shows as "Spam" and is no spam folder).
bool isSpamMailFolder(const MailFolder& folder);
// A folder path is the spam folder: by the path itself, or by the marks of
// the listed folder with exactly that path.
bool isSpamMailboxIn(const QString& path, const QList<MailFolder>& folders);

// Gmail's namespace root ([Gmail] or [Google Mail]) on Gmail's IMAP host, which
// folder lists leave out.
bool hideGmailNamespaceFolder(const QString& folderPath, const QString& imapHost);

// The wire path for CREATE of a user-typed folder name: trimmed, encoded to
// modified UTF-7 (so "&" and non-ASCII travel safely) and put after
// `namespacePrefix` (wire form, delimiter included, e.g. "INBOX."; empty for the
// top level). Refuses, with MailConnectionException "Enter a valid folder
// name.", an empty name, one holding "/", "\", the server's own `delimiter`,
// control characters, line or paragraph separators or broken UTF-16, before
// any network access.
QString validatedNewFolderPath(const QString& name, const QString& namespacePrefix = {},
                               std::optional<char> delimiter = std::nullopt);
