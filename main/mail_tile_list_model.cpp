/*
 * Holds the entries of a mail list and brings them from one row list to the next by removing,
 * moving and inserting runs instead of resetting, so that a view can keep its place. apply() makes
 * every change; the entries hold bare pointers into the shared row list, which `_rows` keeps
 * alive. data() reads the entries, and rowOfKey() reads the map that apply() rebuilds once the
 * order is final.
 */
#include "main/mail_tile_list_model.h"

namespace {

// Never a message's identity: every identity holds a '|'.
const QString loadMoreKey = QStringLiteral("\x1b" "load-more");

}  // namespace

MailTileListModel::MailTileListModel(QObject* parent) : QAbstractListModel(parent) {}

int MailTileListModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is itself a row, and the rows of a flat list have no children.
    return parent.isValid() ? 0 : int(_entries.size());
}

QVariant MailTileListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(_entries.size()))
        return {};
    const Entry& entry = _entries[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        if (!entry.row)
            return _loadMore ? _loadMore->label : QString();
        return entry.row->content.accessibleName;
    case Qt::AccessibleDescriptionRole:
        return QStringLiteral("button");
    case keyRole:
        return entry.row ? entry.row->key : loadMoreKey;
    default:
        return {};
    }
}

int MailTileListModel::rowOfKey(const QString& key) const { return _rowOfKey.value(key, -1); }

void MailTileListModel::reindex()
{
    _rowOfKey.clear();
    _rowOfKey.reserve(_entries.size());
    for (int i = 0; i < int(_entries.size()); ++i)
        _rowOfKey.insert(_entries[i].row ? _entries[i].row->key : loadMoreKey, i);
}

MailTileListModel::Applied MailTileListModel::apply(MailListRows rows, const QString& previewKey,
                                                    const QSet<QString>& selection,
                                                    std::optional<MailLoadMoreRow> loadMore)
{
    Applied applied;
    if (!rows)
        rows = std::make_shared<const QList<MailListRow>>();
    // The rows to show, with their marks. Rows are followed by their key, so
    // a key is shown once, where it first stands.
    QList<Entry> target;
    QSet<QString> wanted;
    target.reserve(rows->size() + 1);
    wanted.reserve(rows->size() + 1);
    for (const MailListRow& row : *rows) {
        // Keys A, B, A give A, B: the later steps find entries by key and need each key once.
        if (row.key == loadMoreKey || wanted.contains(row.key))
            continue;
        wanted.insert(row.key);
        target.append(Entry{&row, !previewKey.isEmpty() && row.key == previewKey, selection.contains(row.key)});
    }
    if (loadMore) {
        wanted.insert(loadMoreKey);
        target.append(Entry{});
    }
    const auto keyOf = [](const Entry& e) { return e.row ? e.row->key : loadMoreKey; };
    // The old rows stay alive until the new ones stand in their place.
    const MailListRows previous = _rows;
    const std::optional<MailLoadMoreRow> previousMore = _loadMore;
    _rows = rows;
    _loadMore = loadMore;

    // 1. Rows that are gone, from the bottom, a run at a time.
    for (int i = int(_entries.size()) - 1; i >= 0;) {
        if (wanted.contains(keyOf(_entries[i]))) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && !wanted.contains(keyOf(_entries[first - 1])))
            --first;
        beginRemoveRows({}, first, i);
        _entries.remove(first, i - first + 1);
        endRemoveRows();
        applied.structure = true;
        i = first - 1;
    }
    // 2. Walk the new order: keep, move up or insert.
    QSet<QString> kept;
    for (const Entry& e : _entries)
        kept.insert(keyOf(e));
    for (int i = 0; i < int(target.size()); ++i) {
        const QString key = keyOf(target[i]);
        if (i < int(_entries.size()) && keyOf(_entries[i]) == key)
            continue;
        if (kept.contains(key)) {
            // Rows above i already match the target, so a kept key that is not at i must stand
            // below it; the search needs no bound.
            int from = i + 1;
            while (keyOf(_entries[from]) != key)
                ++from;
            beginMoveRows({}, from, from, {}, i);
            _entries.move(from, i);
            endMoveRows();
            applied.structure = true;
            continue;
        }
        // New keys up to the next kept one go in together: A C becoming A B D C inserts rows 1 to
        // 2 at once.
        int end = i + 1;
        while (end < int(target.size()) && !kept.contains(keyOf(target[end])))
            ++end;
        beginInsertRows({}, i, end - 1);
        for (int j = i; j < end; ++j)
            _entries.insert(j, target[j]);
        endInsertRows();
        applied.structure = true;
        i = end - 1;
    }
    // 3. The same rows, now in order: new content and marks in place.
    int changedFrom = -1;
    int changedTo = -1;
    for (int i = 0; i < int(target.size()); ++i) {
        Entry& shown = _entries[i];
        const Entry& next = target[i];
        bool changed = false;
        if (!next.row) {
            changed = previousMore != loadMore;
        } else {
            const bool wasHighlighted = shown.selected || shown.inSelection;
            const bool highlighted = next.selected || next.inSelection;
            // A new list may hold another object for the same mail, so the versions decide whether
            // its content changed.
            const bool content = shown.row != next.row && shown.row->version != next.row->version;
            if (content)
                applied.resized = true;
            changed = content || shown.selected != next.selected || shown.inSelection != next.inSelection;
            const bool wasUnread = shown.row->content.unread;
            // Going from previewed to selected keeps the highlight, so it is a change but no
            // refill. `before` runs parallel to `refilled`.
            if (wasHighlighted != highlighted || wasUnread != next.row->content.unread) {
                applied.refilled.append(next.row->key);
                applied.before.append(Fill{wasHighlighted, wasUnread});
            }
        }
        // Needed for an unchanged row too: its pointer may still lead into the old list, which
        // `previous` lets go on return.
        shown = next;
        if (changed) {
            if (changedFrom < 0)
                changedFrom = i;
            changedTo = i;
        }
    }
    // Runs before dataChanged, so a slot that looks up a key gets the new row.
    reindex();
    // One signal spans the first to the last change: rows 2 and 5 give 2 to 5.
    if (changedFrom >= 0)
        Q_EMIT dataChanged(index(changedFrom), index(changedTo));
    return applied;
}
