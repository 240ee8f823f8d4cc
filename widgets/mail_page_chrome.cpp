/*
 * Builds the parts that full pages share: a title bar, a centred scrolling column and a refresh
 * key, with object names made from the caller's key or the page's own name.
 */
#include "widgets/mail_page_chrome.h"

#include "ui/kit_widgets.h"
#include "ui/page_stack.h"

#include <QAction>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

QWidget* mailPageTitleBar(KitPage* page, const QString& title, const QString& key)
{
    auto* bar = new QWidget;
    bar->setObjectName(key + QStringLiteral("-bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 16, 8);
    auto* back = new KitIconButton(KitIcon::arrowBack, QStringLiteral("Back"));
    back->setObjectName(key + QStringLiteral("-back"));
    // With the page as context the connection ends when the page is destroyed, so the captured
    // pointer is not used after that.
    QObject::connect(back, &QToolButton::clicked, page, [page] { page->finish(); });
    row->addWidget(back);
    auto* heading = new KitLabel(title, MailTextRole::titleLarge);
    heading->setObjectName(key + QStringLiteral("-title"));
    row->addWidget(heading, 1);
    return bar;
}

QScrollArea* mailPageColumn(const QString& key, int maxWidth, QVBoxLayout*& column)
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName(key + QStringLiteral("-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* holder = new QWidget;
    holder->setObjectName(key + QStringLiteral("-content"));
    auto* centring = new QHBoxLayout(holder);
    centring->setContentsMargins(16, 4, 16, 24);
    auto* inner = new QWidget;
    // In a 1000-pixel viewport the margins leave 968, so a column limited to 760 has 120 pixels
    // free on each side.
    inner->setMaximumWidth(maxWidth);
    column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    centring->addWidget(inner, 1);
    scroll->setWidget(holder);
    return scroll;
}

void addMailRefreshShortcut(QWidget* page, const std::function<void()>& refresh)
{
    auto* action = new QAction(QStringLiteral("Refresh"), page);
    // The page needs its object name before this call, as the action's name is derived from it.
    action->setObjectName(page->objectName() + QStringLiteral("-refresh"));
    action->setShortcut(QKeySequence::Refresh);
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(action, &QAction::triggered, page, refresh);
    // The shortcut works only once the action is added to a widget; being its child is not enough.
    page->addAction(action);
}
