#include "data/mail/records/mail_folder_roles.h"

#include "core/errors.h"
#include "data/accounts/mail_provider_presets.h"
#include "data/mail/imap/imap_types.h"
#include "data/mail/imap/imap_utf7.h"

#include <QHash>
#include <QStringList>

#include <algorithm>
#include <initializer_list>

namespace {

bool isSeparator(QChar ch)
{
    return ch == u'/' || ch == u'\\' || ch == u'.';
}

// The text after the last "/", "\" or "." (possibly empty).
QString lastSegment(const QString& text)
{
    for (qsizetype i = text.size() - 1; i >= 0; --i)
        if (isSeparator(text.at(i)))
            return text.mid(i + 1);
    return text;
}

QStringList nonBlankSegments(const QString& text)
{
    QStringList out;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isSeparator(text.at(i))) {
            const QString part = text.mid(start, i - start);
            if (!part.trimmed().isEmpty())
                out.append(part);
            start = i + 1;
        }
    }
    return out;
}

// How names are compared with the tables.
QString comparable(const QString& text)
{
    return text.trimmed().normalized(QString::NormalizationForm_C).toLower();
}

bool inTable(const QString& value, std::initializer_list<const char16_t*> names)
{
    for (const char16_t* name : names)
        if (value == QStringView(name))
            return true;
    return false;
}

// Paths are kept in their wire form; names are compared in readable form.
QString readablePath(const QString& path)
{
    return decodeImapUtf7(imapPathToWire(path));
}

QString nameForRole(const MailFolder& folder)
{
    return folder.displayName.trimmed().isEmpty() ? readablePath(folder.path) : folder.displayName;
}

// One segment, or two of which the first is INBOX.
bool isTopLevelPath(const QString& path)
{
    QString slashed = path;
    slashed.replace(u'\\', u'/');
    const QStringList segments = nonBlankSegments(slashed);
    return segments.size() == 1 || (segments.size() == 2 && comparable(segments.front()) == u"inbox");
}

MailFolderRole roleOfLeaf(const QString& leaf)
{
    if (leaf == u"inbox")
        return MailFolderRole::inbox;
    if (inTable(leaf, {u"sent", u"sent items", u"sent mail"}))
        return MailFolderRole::sent;
    if (inTable(leaf, {u"draft", u"drafts"}))
        return MailFolderRole::drafts;
    if (inTable(leaf, {u"trash", u"deleted items", u"deleted messages"}))
        return MailFolderRole::trash;
    if (inTable(leaf, {u"junk", u"spam"}))
        return MailFolderRole::spam;
    if (leaf == u"archive")
        return MailFolderRole::archive;
    return MailFolderRole::none;
}

QString roleName(MailFolderRole role)
{
    switch (role) {
    case MailFolderRole::inbox: return QStringLiteral("inbox");
    case MailFolderRole::sent: return QStringLiteral("sent");
    case MailFolderRole::drafts: return QStringLiteral("drafts");
    case MailFolderRole::trash: return QStringLiteral("trash");
    case MailFolderRole::spam: return QStringLiteral("spam");
    case MailFolderRole::archive: return QStringLiteral("archive");
    case MailFolderRole::none: break;
    }
    return {};
}

// Case and empty segments aside, the same path. Compared decoded: lower-casing
// modified UTF-7 would also fold its base64 letters and merge unrelated names.
QString normalizedPathKey(const QString& path)
{
    QString slashed = readablePath(path);
    slashed.replace(u'\\', u'/');
    QStringList parts;
    for (const QString& part : slashed.split(u'/'))
        if (!part.trimmed().isEmpty())
            parts.append(part);
    return parts.join(u'/').normalized(QString::NormalizationForm_C).toLower();
}

QString mergeKey(const MailFolder& folder)
{
    const MailFolderRole role = mailFolderMergeRole(folder);
    if (role != MailFolderRole::none && isTopLevelPath(folder.path))
        return QStringLiteral("system:") + roleName(role);
    return QStringLiteral("path:") + normalizedPathKey(folder.path);
}

bool isSentName(const QString& leaf)
{
    return inTable(leaf, {u"sent", u"sent items", u"sent messages", u"sent mail", u"gesendet",
                          u"gesendete elemente", u"éléments envoyés", u"envoyés", u"enviados",
                          u"elementos enviados", u"posta inviata", u"verzonden", u"skickat", u"已发送",
                          u"送信済み", u"отправленные"});
}

bool isForbiddenInFolderName(QChar ch)
{
    switch (ch.category()) {
    case QChar::Other_Control:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

bool hasBrokenUtf16(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (ch.isSurrogate())
            return true;
    }
    return false;
}

}  // namespace

MailFolder mailFolderFromListEntry(const ImapListEntry& entry, int unreadCount)
{
    // The mailbox's own name: the last level of the path, cut at the server's
    // delimiter (a "." in a name on a "/" server is part of the name).
    QString name = entry.path;
    if (entry.delimiter) {
        const QString last = entry.path.section(QLatin1Char(*entry.delimiter), -1);
        if (!last.trimmed().isEmpty())
            name = last;
    }
    return MailFolder{
        .displayName = readablePath(name),
        .path = entry.path,
        .unreadCount = unreadCount,
        .isSent = entry.hasFlag("\\Sent"),
        .isTrash = entry.hasFlag("\\Trash"),
        .isSpam = entry.hasFlag("\\Junk"),
    };
}

QList<MailFolder> mailFoldersFromListEntries(const QList<ImapListEntry>& entries)
{
    QList<MailFolder> folders;
    folders.reserve(entries.size());
    for (const ImapListEntry& entry : entries)
        folders.append(mailFolderFromListEntry(entry));
    return deduplicateMailFolders(folders);
}

MailFolderRole mailFolderMergeRole(const MailFolder& folder)
{
    QString leaf = lastSegment(nameForRole(folder));
    leaf.remove(u'"');
    return roleOfLeaf(comparable(leaf));
}

QList<MailFolder> deduplicateMailFolders(const QList<MailFolder>& folders)
{
    QList<MailFolder> out;
    QHash<QString, qsizetype> positions;
    for (const MailFolder& folder : folders) {
        const QString key = mergeKey(folder);
        const auto found = positions.constFind(key);
        if (found == positions.cend()) {
            positions.insert(key, out.size());
            out.append(folder);
            continue;
        }
        MailFolder& kept = out[*found];
        if (folder.unreadCount > kept.unreadCount) {
            kept.displayName = folder.displayName;
            kept.path = folder.path;
            kept.unreadCount = folder.unreadCount;
            kept.isSent = kept.isSent || folder.isSent;
        } else if (folder.isSent && !kept.isSent) {
            kept.isSent = true;
        }
        kept.isTrash = kept.isTrash || folder.isTrash;
        kept.isSpam = kept.isSpam || folder.isSpam;
    }
    return out;
}

std::optional<MailFolder> findSentMailFolder(const QList<MailFolder>& folders)
{
    for (const MailFolder& folder : folders)
        if (folder.isSent)
            return folder;
    for (const MailFolder& folder : folders)
        if (isSentName(comparable(lastSegment(nameForRole(folder)))) && isTopLevelPath(folder.path))
            return folder;
    return std::nullopt;
}

bool hasTrashMailFolderName(const QString& path)
{
    return inTable(comparable(lastSegment(readablePath(path))),
                   {u"trash", u"deleted", u"deleted items", u"deleted messages", u"deleted mail", u"bin"});
}

bool isTrashMailFolder(const QString& path)
{
    if (!hasTrashMailFolderName(path))
        return false;
    // A user's own "Clients/Bin" is no Trash: only the top level, INBOX's
    // children and Gmail's namespace hold one.
    QString slashed = path;
    slashed.replace(u'\\', u'/');
    const QStringList segments = nonBlankSegments(slashed);
    if (segments.size() == 1)
        return true;
    return segments.size() == 2 && inTable(comparable(segments.front()), {u"inbox", u"[gmail]", u"[google mail]"});
}

bool isTrashMailFolder(const MailFolder& folder)
{
    return folder.isTrash || isTrashMailFolder(folder.path);
}

std::optional<MailFolder> findTrashMailFolder(const QList<MailFolder>& folders)
{
    for (const MailFolder& folder : folders)
        if (folder.isTrash)
            return folder;
    for (const MailFolder& folder : folders)
        if (isTrashMailFolder(folder.path))
            return folder;
    return std::nullopt;
}

bool isSpamMailboxPath(const QString& path)
{
    QString slashed = path.trimmed();
    slashed.replace(u'\\', u'/').replace(u'.', u'/');
    QStringList parts;
    for (QString part : slashed.split(u'/', Qt::SkipEmptyParts)) {
        part.remove(u'[').remove(u']');
        parts.append(comparable(part));
    }
    if (parts.isEmpty() || !inTable(parts.back(), {u"spam", u"junk", u"junk email", u"junk e-mail"}))
        return false;
    // Gmail's namespace is "[Google Mail]" for some accounts, "[Gmail]" for the rest.
    return parts.size() == 1
           || (parts.size() == 2 && inTable(parts.front(), {u"inbox", u"gmail", u"google mail"}));
}

bool isSpamMailFolder(const MailFolder& folder)
{
    return folder.isSpam || isSpamMailboxPath(folder.path);
}

bool isSpamMailboxIn(const QString& path, const QList<MailFolder>& folders)
{
    if (isSpamMailboxPath(path))
        return true;
    return std::any_of(folders.begin(), folders.end(),
                       [&](const MailFolder& folder) { return folder.path == path && folder.isSpam; });
}

bool hideGmailNamespaceFolder(const QString& folderPath, const QString& imapHost)
{
    const auto gmail = mailProviderPresetById(QStringLiteral("gmail"));
    if (!gmail || gmail->imapHost.isEmpty())
        return false;
    if (imapHost.trimmed().toLower() != gmail->imapHost.trimmed().toLower())
        return false;
    const QString path = folderPath.trimmed().toLower();
    return path == u"[gmail]" || path == u"[google mail]";
}

QString validatedNewFolderPath(const QString& name, const QString& namespacePrefix, std::optional<char> delimiter)
{
    const QString trimmed = name.trimmed();
    bool valid = !trimmed.isEmpty() && !trimmed.contains(u'/') && !trimmed.contains(u'\\')
                 && !hasBrokenUtf16(trimmed);
    if (valid && delimiter)
        valid = !trimmed.contains(QLatin1Char(*delimiter));
    for (qsizetype i = 0; valid && i < trimmed.size(); ++i)
        valid = !isForbiddenInFolderName(trimmed.at(i));
    if (!valid)
        throw MailConnectionException(QStringLiteral("Enter a valid folder name."));
    return namespacePrefix + QString::fromLatin1(encodeImapUtf7(trimmed));
}
