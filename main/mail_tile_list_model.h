#pragma once

#include "main/mail_home_rows.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The load-more row after the last tile.
struct MailLoadMoreRow {
    QString label;
    bool busy = false;
    bool enabled = true;
    friend bool operator==(const MailLoadMoreRow&, const MailLoadMoreRow&) = default;
};

// The rows of a message list: one per conversation, then the load-more row
// while there is one. A new set of rows is applied by difference (rows gone
// are removed, new ones inserted, changed ones updated in place), so the view
// keeps its scroll position, the pressed row and the keyboard's place.
// A key given twice is shown once, at its first place.
class MailTileListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { keyRole = Qt::UserRole + 1 };
    struct Entry {
        const MailListRow* row = nullptr;  // none: the load-more row
        bool selected = false;             // the previewed conversation
        bool inSelection = false;
    };
    // How a card was filled before its fill changed.
    struct Fill {
        bool highlighted = false;
        bool unread = false;
    };
    // What applying a set of rows did, for the view.
    struct Applied {
        QStringList refilled;   // keys whose card colour changed
        QList<Fill> before;     // and the fill each had
        bool structure = false; // rows came, went or moved
        bool resized = false;   // a row's content changed, so maybe its height
    };

    explicit MailTileListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    Applied apply(MailListRows rows, const QString& previewKey, const QSet<QString>& selection,
                  std::optional<MailLoadMoreRow> loadMore);
    const Entry& entry(int row) const { return _entries[row]; }
    bool isLoadMore(int row) const { return row >= 0 && row < int(_entries.size()) && !_entries[row].row; }
    const std::optional<MailLoadMoreRow>& loadMore() const { return _loadMore; }
    // The row of a conversation's key, or -1.
    int rowOfKey(const QString& key) const;
    // The conversations shown (the load-more row aside).
    int conversations() const { return int(_entries.size()) - (_loadMore ? 1 : 0); }

private:
    void reindex();
    MailListRows _rows;
    std::optional<MailLoadMoreRow> _loadMore;
    QList<Entry> _entries;
    QHash<QString, int> _rowOfKey;
};
