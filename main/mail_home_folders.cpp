// How the home screen names folders, and the selection of messages.

#include "main/mail_home_controller.h"

#include "data/mail/records/mail_folder_roles.h"

#include <QRegularExpression>

#include <algorithm>
#include <initializer_list>

namespace {

const QString inboxPath = QStringLiteral("INBOX");

// Compares exactly, case included, so callers lower-case the text first.
bool among(const QString& text, std::initializer_list<const char16_t*> names)
{
    for (const char16_t* name : names) {
        if (text == QStringView(name))
            return true;
    }
    return false;
}

// The last segment of a name cut at every "/", "\" and ".", without double quotes, trimmed.
QString lastNameSegment(const QString& name)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\.]"));
    // split returns at least one part, even for an empty name, so there is a last one to take.
    // "INBOX.Sent Items" gives "Sent Items", and "Work/" gives an empty segment.
    QString segment = name.split(separators).constLast();
    segment.remove(u'"');
    return segment.trimmed();
}

}  // namespace

// Gives the title shown for a folder. The icon, the list order, the system folder test and the
// Trash test all build on it, so a changed title here changes them too. The folder's own sent flag
// comes before its name, so a flagged folder is "Sent" in whatever language it is named.
QString MailHomeController::_folderTitle(const MailFolder& folder) const
{
    if (folder.isSent)
        return QStringLiteral("Sent");
    const QString segment = lastNameSegment(folder.displayName);
    const QString lower = segment.toLower();
    if (lower == u"inbox")
        return QStringLiteral("Inbox");
    if (among(lower, {u"sent", u"sent items", u"sent mail"}))
        return QStringLiteral("Sent");
    if (lower == u"drafts")
        return QStringLiteral("Drafts");
    // The name alone isn't enough here: the folder must also pass the trash test, or the active
    // account must use the Graph transport. A user's own folder called "Bin" that meets neither
    // goes on and keeps its name.
    if (among(lower, {u"trash", u"deleted", u"deleted items", u"deleted messages", u"deleted mail", u"bin"})) {
        const std::optional<MailAccount> account = activeAccount();
        if (isTrashMailFolder(folder) || (account && account->usesGraphTransport()))
            return QStringLiteral("Trash");
    }
    if (among(lower, {u"junk", u"junk email", u"junk e-mail", u"spam"}))
        return QStringLiteral("Spam");
    if (lower == u"archive")
        return QStringLiteral("Archive");
    // A display name that ends in a separator leaves an empty segment, and the whole path is shown
    // instead.
    return segment.isEmpty() ? folder.path : segment;
}

// Works from the title, so the name variants are already merged: "Junk E-mail" becomes "Spam" and
// gets "report".
QString MailHomeController::_folderIcon(const MailFolder& folder) const
{
    const QString title = _folderTitle(folder).toLower();
    if (title == u"inbox")
        return QStringLiteral("inbox");
    if (title == u"sent")
        return QStringLiteral("send");
    if (title == u"drafts")
        return QStringLiteral("drafts");
    if (title == u"trash")
        return QStringLiteral("delete");
    if (title == u"spam")
        return QStringLiteral("report");
    if (title == u"archive")
        return QStringLiteral("archive");
    return QStringLiteral("folder");
}

QList<MailFolder> MailHomeController::_inListOrder(QList<MailFolder> folders) const
{
    // Servers list folders in no promised order, and Dovecot's changes between
    // runs: the standard folders come first in a fixed order, then the others
    // by name, so every list of folders reads the same each time.
    static const QStringList standard{QStringLiteral("Inbox"), QStringLiteral("Drafts"), QStringLiteral("Sent"),
                                      QStringLiteral("Archive"), QStringLiteral("Spam"), QStringLiteral("Trash")};
    // A folder outside the standard list gets the list's size, 6, and so sorts after Trash at 5.
    const auto rank = [this](const MailFolder& folder) {
        const qsizetype at = standard.indexOf(_folderTitle(folder));
        return at < 0 ? standard.size() : at;
    };
    // Each key decides only when the one before it is equal: rank, then name without regard to
    // case, then path. The path settles the order of folders with the same name, so it doesn't
    // depend on how the server listed them.
    std::stable_sort(folders.begin(), folders.end(), [&rank](const MailFolder& a, const MailFolder& b) {
        if (const qsizetype ra = rank(a), rb = rank(b); ra != rb)
            return ra < rb;
        if (const int byName = a.displayName.compare(b.displayName, Qt::CaseInsensitive); byName != 0)
            return byName < 0;
        return a.path < b.path;
    });
    return folders;
}

bool MailHomeController::_isSystemFolder(const MailFolder& folder) const
{
    return among(_folderTitle(folder).toLower(), {u"inbox", u"sent", u"drafts", u"trash", u"spam", u"archive"});
}

// Falls back to "Inbox" when no loaded folder has the open path, which includes the time before
// any folders are loaded. _isTrashOpen is therefore false then.
QString MailHomeController::_activeFolderName() const
{
    for (const MailFolder& folder : _state.folders) {
        if (folder.path == _state.folderPath)
            return _folderTitle(folder);
    }
    return QStringLiteral("Inbox");
}

bool MailHomeController::_isSpamFolderPath(const QString& path) const
{
    return isSpamMailboxIn(path, _state.folders);
}

bool MailHomeController::_isTrashOpen() const { return _activeFolderName().toLower() == u"trash"; }

// ---- selection

const MailListDerivedIndex& MailHomeController::listIndex() const
{
    // The shown list shares its data with the index's copy until it changes.
    if (!_listSource || _listSource->constData() != _state.messages.constData()
        || _listSource->size() != _state.messages.size())
        _listSource = makeSharedMailList(_state.messages);
    // Runs on each call, because the search text can change while the list stays the same. The
    // returned reference is to a member that the next call may update.
    _listIndex.update(_listSource, _state.searchText);
    return _listIndex;
}

QList<MailItem> MailHomeController::_visibleSelectableMessages() const { return listIndex().filteredItems; }

// Selects all messages that pass the search, or deselects them if all are selected already. With 3
// visible and 2 of them selected, the first call selects the third and the next clears all 3.
// Selected messages that the search hides are left as they are.
void MailHomeController::_toggleSelectAllVisible()
{
    if (!_state.selectionMode)
        return;
    const QList<MailItem> visible = _visibleSelectableMessages();
    // An empty set counts as contained in any other, so without this the call would change nothing
    // and still trigger an update.
    if (visible.isEmpty())
        return;
    QSet<QString> identities;
    for (const MailItem& item : visible)
        identities.insert(item.identity());
    if (_state.selectedIds.contains(identities))
        _state.selectedIds.subtract(identities);
    else
        _state.selectedIds.unite(identities);
    update();
}

void MailHomeController::_exitSelection()
{
    // Clears the ids together with the mode, so the next selection doesn't start with old ones.
    _state.selectedIds.clear();
    _state.selectionMode = false;
    update();
}

void MailHomeController::_startSelection(const MailItem& item)
{
    _state.selectionMode = true;
    _state.selectedIds.insert(item.identity());
    update();
}

void MailHomeController::_toggleSelected(const MailItem& item)
{
    const QString identity = item.identity();
    // remove returns false when the identity wasn't there, and then it is added. Removing the last
    // one doesn't leave selection mode; _exitSelection does that.
    if (!_state.selectedIds.remove(identity))
        _state.selectedIds.insert(identity);
    update();
}

// Counts only the messages that pass the search. With 12 selected and a search that shows 4, of
// which 3 are selected, the label reads "3 of 4 selected" and the box stays unchecked.
MailHomeController::SelectionBar MailHomeController::_mobileSelectionBar() const
{
    const QList<MailItem> visible = _visibleSelectableMessages();
    int selected = 0;
    for (const MailItem& item : visible)
        selected += _state.selectedIds.contains(item.identity()) ? 1 : 0;
    const int shown = int(visible.size());
    SelectionBar bar;
    // Without the first test an empty list would appear checked, as 0 equals 0.
    bar.checked = shown > 0 && selected == shown;
    bar.checkEnabled = shown > 0;
    bar.label = selected > 0 ? QStringLiteral("%1 of %2 selected").arg(selected).arg(shown)
                             : QStringLiteral("Select all loaded messages");
    // Follows the visible count, so the actions disappear when the search hides all selected
    // messages.
    bar.showBulkActions = selected > 0;
    bar.deleteEnabled = !_state.deleting;
    bar.exitEnabled = !_state.deleting;
    return bar;
}

MailHomeController::BulkActionsMenu MailHomeController::_bulkActionsMenu() const
{
    BulkActionsMenu menu;
    // Looks at the whole selection, hidden messages included, unlike the selection bar. A running
    // delete or sync disables the menu.
    menu.enabled = !_state.deleting && !_state.syncing && !_state.selectedIds.isEmpty();
    // In a spam folder the last item offers the way back to the Inbox; elsewhere it offers the
    // move to Spam. The other six are the same everywhere.
    const bool spam = _isSpamFolderPath(_state.folderPath);
    menu.items = {
        {QStringLiteral("Mark selected as read"), QStringLiteral("read")},
        {QStringLiteral("Mark selected as unread"), QStringLiteral("unread")},
        {QStringLiteral("Star selected"), QStringLiteral("star")},
        {QStringLiteral("Remove stars"), QStringLiteral("unstar")},
        {QStringLiteral("Move to folder"), QStringLiteral("move")},
        {QStringLiteral("Archive selected"), QStringLiteral("archive")},
        spam ? BulkMenuItem{QStringLiteral("Move selected to Inbox"), QStringLiteral("not_spam")}
             : BulkMenuItem{QStringLiteral("Move selected to Spam"), QStringLiteral("spam")},
    };
    return menu;
}
