#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QMenu;
class KitIconButton;

struct MailFloatingMoreItem {
    QString label;
    QString value;
};

// The action bar at the bottom of an open message: Reply, Forward, Delete and
// a "More" menu, four equal cells on a raised, rounded bar at most 560 px
// wide. Below 365 px of window width only the icons show. A cell whose action
// is absent is dimmed and does nothing.
class MailFloatingActions : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxWidth = 560;
    static constexpr int labelsFromWidth = 365;

    MailFloatingActions(std::function<void()> onReply, std::function<void()> onForward, std::function<void()> onDelete,
                        std::function<void(QString)> onMoreSelected, QList<MailFloatingMoreItem> moreItems,
                        QWidget* parent = nullptr);

    bool labelsShown() const { return _labels; }
    QMenu* moreMenu() const { return _menu; }
    void setMoreItems(const QList<MailFloatingMoreItem>& items);
    // Asked for the entries each time More opens, so they fit the message as
    // it is then rather than as it was opened.
    void setMoreItemsSource(std::function<QList<MailFloatingMoreItem>()> source) { _moreSource = std::move(source); }
    // What a press on More does: the entries brought up to date, the menu shown.
    void openMoreMenu();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void followWindow();
    void setLabelsShown(bool shown);
    QList<KitIconButton*> _cells;
    QMenu* _menu;
    std::function<void(QString)> _onMoreSelected;
    std::function<QList<MailFloatingMoreItem>()> _moreSource;
    QPointer<QWidget> _window;
    bool _labels = true;
};
