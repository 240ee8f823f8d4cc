#pragma once

// Whether a message list model that was given rows after rows shows what a
// fresh model given only the last rows shows, and whether its signals told a
// view each change on the way. For the model's tests and its fuzz target.

#include "main/mail_tile_list_model.h"

#include <QList>
#include <QObject>
#include <QPersistentModelIndex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// What a view that follows the model's signals holds: the keys in order, and
// an index kept on each row (as a pressed row is) since the last `remember`.
class MailTileListMirror {
public:
    explicit MailTileListMirror(const MailTileListModel& model) : _model(model)
    {
        _links.append(QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                                       [this](const QModelIndex&, int first, int last) {
                                           for (int row = first; row <= last; ++row)
                                               keys.insert(row, keyAt(row));
                                       }));
        _links.append(QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                                       [this](const QModelIndex&, int first, int last) {
                                           keys.remove(first, last - first + 1);
                                       }));
        _links.append(QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                                       [this](const QModelIndex&, int first, int last, const QModelIndex&, int to) {
                                           const int count = last - first + 1;
                                           const QStringList moving = keys.mid(first, count);
                                           keys.remove(first, count);
                                           const int at = to > last ? to - count : to;
                                           for (int i = 0; i < count; ++i)
                                               keys.insert(at + i, moving[i]);
                                       }));
        _links.append(QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { keys = shown(); }));
        keys = shown();
    }
    ~MailTileListMirror()
    {
        for (const QMetaObject::Connection& link : _links)
            QObject::disconnect(link);
    }
    MailTileListMirror(const MailTileListMirror&) = delete;
    MailTileListMirror& operator=(const MailTileListMirror&) = delete;

    // Keeps an index on every row, and the order, before a change.
    void remember()
    {
        before = keys;
        held.clear();
        for (int row = 0; row < _model.rowCount(); ++row)
            held.append({keys[row], QPersistentModelIndex(_model.index(row))});
    }
    // The keys the model holds now.
    QStringList shown() const
    {
        QStringList now;
        for (int row = 0; row < _model.rowCount(); ++row)
            now.append(keyAt(row));
        return now;
    }

    QStringList keys;
    QStringList before;
    QList<std::pair<QString, QPersistentModelIndex>> held;

private:
    QString keyAt(int row) const { return _model.index(row).data(MailTileListModel::keyRole).toString(); }

    const MailTileListModel& _model;
    QList<QMetaObject::Connection> _links;
};

// What differs, after `applied` gave `model` these rows and marks, from a
// fresh model of them, from the first row of each key in order, and from
// what the signals told; empty when nothing does.
inline QString mailTileListDifference(const MailTileListModel& model, const MailTileListMirror& mirror,
                                      const MailTileListModel::Applied& applied, const MailListRows& rows,
                                      const QString& previewKey, const QSet<QString>& selection,
                                      const std::optional<MailLoadMoreRow>& loadMore)
{
    MailTileListModel fresh;
    fresh.apply(rows, previewKey, selection, loadMore);
    QList<const MailListRow*> firsts;
    QSet<QString> seen;
    for (const MailListRow& row : *rows) {
        if (!seen.contains(row.key)) {
            seen.insert(row.key);
            firsts.append(&row);
        }
    }
    const int count = int(firsts.size()) + (loadMore ? 1 : 0);
    for (const MailTileListModel* shown : {static_cast<const MailTileListModel*>(&fresh), &model}) {
        const QString which = shown == &fresh ? QStringLiteral("a fresh model") : QStringLiteral("the model");
        if (shown->rowCount() != count)
            return QStringLiteral("%1 holds %2 rows, not %3").arg(which).arg(shown->rowCount()).arg(count);
        if (shown->loadMore() != loadMore || shown->conversations() != int(firsts.size()))
            return which + QStringLiteral(": another load-more row");
        for (int i = 0; i < count; ++i) {
            const MailTileListModel::Entry& entry = shown->entry(i);
            const MailListRow* first = i < int(firsts.size()) ? firsts[i] : nullptr;
            // The same address: the row lives in the rows given last.
            if (entry.row != first)
                return QStringLiteral("%1: row %2 is not the first row of its key").arg(which).arg(i);
            if (!first)
                continue;
            if (entry.selected != (!previewKey.isEmpty() && first->key == previewKey)
                || entry.inSelection != selection.contains(first->key))
                return QStringLiteral("%1: row %2 has other marks").arg(which).arg(i);
            if (shown->rowOfKey(first->key) != i)
                return QStringLiteral("%1: the key of row %2 is found elsewhere").arg(which).arg(i);
        }
    }
    const QStringList keys = mirror.shown();
    if (mirror.keys != keys)
        return QStringLiteral("the signals told of %1 for %2").arg(mirror.keys.join(u' '), keys.join(u' '));
    if (keys != mirror.before && !applied.structure)
        return QStringLiteral("the rows moved but the view is not told to keep its place");
    for (const auto& [key, index] : mirror.held) {
        const int now = int(keys.indexOf(key));
        if (index.row() != now)
            return QStringLiteral("an index held on %1 is at row %2, not %3").arg(key).arg(index.row()).arg(now);
    }
    return {};
}
