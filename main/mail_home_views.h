#pragma once

#include "main/mail_home_list.h"
#include "main/mail_home_rows.h"
#include "widgets/mail_reading_services.h"

#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class KitChipRow;
class KitResizeBar;
class MailHomeController;
class QHBoxLayout;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

// The views both layouts share, built from the controller's state.
namespace MailHomeParts {
// The sync-problem card; null while no error is set.
QWidget* errorCard(MailHomeController& home);
// "Empty Trash" while the real Trash is open (disabled while mail is being
// fetched or deleted); null otherwise.
QWidget* emptyTrashButton(MailHomeController& home);
// "No messages in <folder>" (or "Mailbox unavailable"), pulled down to refresh.
QWidget* emptyInbox(MailHomeController& home);
// Shows the empty-folder view in `fill`, made again only when what it says changed.
void showEmptyInbox(MailHomeController& home, QStackedWidget* fill, QWidget*& slot, QString& made, int theme);
// "Clear filter" while the search text narrows the list (a closed narrow
// search keeps it); null without a search text.
QWidget* clearFilterButton(MailHomeController& home, const QString& objectName);
// The smart-view chips; null outside the Inbox or without an account.
KitChipRow* smartChips(MailHomeController& home, QWidget* parent = nullptr);
// The "SECURE" badge.
QWidget* connectionPill();
// A thin running progress line.
QWidget* syncProgress();
// What a tile's gestures do in the narrow (opens) or desktop (previews) list.
MailTileList::Callbacks tileCallbacks(MailHomeController& home, bool desktop);
// Puts `next` in place of the widget in `slot`, deleting the old one later
// (it may be the button whose click led here); at `index`, or the end for -1.
// The new one is shown at once, so no frame shows neither.
void replace(QVBoxLayout* layout, QWidget*& slot, QWidget* next, int index);
// The same, only when `key` differs from the one the widget in `slot` was
// made for: a part made from the same state is not made again.
void replaceWhenChanged(QVBoxLayout* layout, QWidget*& slot, QString& made, const QString& key,
                        const std::function<QWidget*()>& make, int index);
// What the sync-problem card shows, as a key.
QString errorCardKey(MailHomeController& home);
// What the smart-view chips show, as a key.
QString smartChipsKey(MailHomeController& home);
}  // namespace MailHomeParts

// The narrow layout's drawer: folders, folder tools, accounts, Settings and
// About. `close` closes the drawer before an entry acts.
QWidget* mailHomeDrawer(MailHomeController& home, std::function<void()> close);

// The narrow single column: folder header, progress, Empty Trash, selection
// bar, error card, smart chips, then the list, the empty view or the loading view.
class MailHomeNarrowView : public QWidget {
    Q_OBJECT
public:
    MailHomeNarrowView(MailHomeController* home, MailListRowsProducer* rows, MailReadingServices services,
                       QWidget* parent = nullptr);
    void render(int windowWidth);
    MailTileList* list() const { return _list; }
    // The shown filling part: the list, "empty-mail-pull-refresh" or "mailbox-loading-indicator".
    QWidget* filling() const;
    // Where a person starts to read: the list once it is shown, else none.
    QWidget* readingStart() const;

private:
    QWidget* top();
    QWidget* header();
    QWidget* selectionBar();

    MailHomeController* _home;
    MailListRowsProducer* _rows;
    QVBoxLayout* _column;
    QWidget* _top = nullptr;
    QString _topKey;
    int _theme = 0;
    QStackedWidget* _fill;
    MailTileList* _list;
    QWidget* _empty = nullptr;
    QString _emptyKey;
    QWidget* _loading;
};

// The three desktop panes: sidebar, conversation list and reading pane, with
// their resize bars, the header, the error card, load-more and the status line.
class MailHomeDesktopView : public QWidget {
    Q_OBJECT
public:
    MailHomeDesktopView(MailHomeController* home, MailListRowsProducer* rows, MailReadingServices services,
                        QWidget* parent = nullptr);
    void render();
    MailTileList* list() const { return _list; }
    QWidget* sidebarBox() const { return _sidebarBox; }
    QWidget* listBox() const { return _listBox; }
    QWidget* readingPane() const { return _reading; }
    KitResizeBar* sidebarBar() const { return _sidebarBar; }
    KitResizeBar* listBar() const { return _listBar; }
    // The message in the reading pane, if any.
    const std::optional<MailItem>& shown() const { return _shown; }
    // Where a person starts to read: the list once it is shown, else the
    // sidebar's Inbox.
    QWidget* readingStart() const;
    // The corner, from the bottom right, that a floating button takes: the
    // bottom band under the panes keeps it free, so the button covers neither
    // the reading pane's actions nor the load-more button.
    void setFloatingCorner(QSize corner) { _floatingCorner = corner; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* sidebar();
    QString sidebarKey() const;
    QWidget* headerRow(bool compact);
    QWidget* listPaneTop(int conversations);
    QWidget* footer();
    QString statusLine() const;
    void renderPreview(const std::optional<MailItem>& message);
    // The pane widths for the current width, without building anything.
    void applyGeometry();

    MailHomeController* _home;
    MailListRowsProducer* _rows;
    MailReadingServices _services;
    int _theme = 0;
    QHBoxLayout* _row;
    QWidget* _sidebarBox;
    QWidget* _sidebar = nullptr;
    QString _sidebarKey;
    KitResizeBar* _sidebarBar;
    QVBoxLayout* _main;
    QWidget* _header = nullptr;
    QString _headerKey;
    QWidget* _error = nullptr;
    QString _errorKey;
    QWidget* _progress = nullptr;
    QWidget* _listBox;
    QVBoxLayout* _listColumn;
    QWidget* _listTop = nullptr;
    QString _listTopKey;
    QStackedWidget* _listFill;
    MailTileList* _list;
    QWidget* _empty = nullptr;
    QString _emptyKey;
    QWidget* _loading;
    KitResizeBar* _listBar;
    QWidget* _reading;
    QVBoxLayout* _readingLayout;
    QWidget* _preview = nullptr;
    QString _previewKey;
    std::optional<MailItem> _shown;
    QWidget* _footer = nullptr;
    QString _footerKey;
    QSize _floatingCorner;
    // Where snack bars sit while this layout shows: above the reading pane's actions.
    QPointer<QWidget> _snackBarAnchor;
    bool _rendering = false;
    std::optional<bool> _compactHeader;
};
