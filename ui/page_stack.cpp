/*
 * Keeps a window's pages in order and ties each pushed page to a coroutine waiting for its result.
 * Closing goes through KitPage::finish, which completes the result and emits finished; the stack
 * then drops the page, schedules its deletion and shows the one below. The list holds guarded
 * pointers, so a page deleted from elsewhere turns null and is pruned. The first entry is the root
 * and is not removed by closing.
 */
#include "ui/page_stack.h"

#include <QApplication>
#include <QMouseEvent>
#include <QShortcut>

#include <algorithm>

KitPage::KitPage(QWidget* parent) : QWidget(parent)
{
    setProperty("kitPage", QStringLiteral("true"));
    // Without this a QWidget subclass does not paint a style sheet background.
    setAttribute(Qt::WA_StyledBackground);
    // A page that goes away without closing still lets its awaiter go on, once
    // the destruction is over.
    connect(this, &QObject::destroyed, qApp, [completion = _completion]() mutable {
        // Works on a captured copy, because the page's own members are already gone when destroyed
        // is emitted.
        QMetaObject::invokeMethod(qApp, [completion]() mutable { completion.complete(); }, Qt::QueuedConnection);
    });
}

KitPage::~KitPage() = default;

void KitPage::finish(std::any result)
{
    if (_completion.isDone())
        return;
    // Completed before the signal, so slots already see the page as finished.
    _completion.complete(std::move(result));
    Q_EMIT finished();
}

KitPageStack::KitPageStack(QWidget* parent) : QStackedWidget(parent)
{
    setObjectName(QStringLiteral("kit-page-stack"));
    for (const QKeySequence& keys : {QKeySequence(Qt::ALT | Qt::Key_Left), QKeySequence(Qt::Key_Back)}) {
        auto* shortcut = new QShortcut(keys, this);
        // The keys act only while the focus is in the stack or one of its children.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { back(); });
    }
}

// The pages outlive the list that tracks them by a moment (they are children):
// they must not call back into it then.
KitPageStack::~KitPageStack()
{
    for (KitPage* page : findChildren<KitPage*>())
        disconnect(page, nullptr, this, nullptr);
}

void KitPageStack::setRoot(KitPage* page)
{
    // A second call does nothing, and the stack does not take over that page.
    if (!_pages.isEmpty())
        return;
    _pages.append(page);
    addWidget(page);
    setCurrentWidget(page);
    Q_EMIT topChanged(page);
}

QCoro::Task<std::any> KitPageStack::push(KitPage* page)
{
    // The stack may be destroyed during the wait below.
    QPointer<KitPageStack> self(this);
    _pages.append(page);
    addWidget(page);
    setCurrentWidget(page);
    page->setFocus();
    Q_EMIT topChanged(page);
    connect(page, &KitPage::finished, this, [this, page] { remove(page); });
    connect(page, &QObject::destroyed, this, &KitPageStack::showTop);
    const std::any value = co_await page->result();
    // Both this and the finished handler ask for removal; whichever comes second finds the page
    // gone and does nothing.
    if (self)
        self->remove(page);
    co_return value;
}

void KitPageStack::remove(KitPage* page)
{
    const qsizetype at = _pages.indexOf(page);
    // Covers both a page not in the list (-1) and the root (0).
    if (at <= 0)
        return;
    _pages.removeAt(at);
    removeWidget(page);
    // Stops the later deletion from calling showTop a second time.
    disconnect(page, nullptr, this, nullptr);
    // Deferred, since this may run inside the page's own finished signal.
    page->deleteLater();
    showTop();
}

KitPage* KitPageStack::top() const
{
    for (qsizetype i = _pages.size() - 1; i >= 0; --i) {
        if (_pages[i])
            return _pages[i];
    }
    return nullptr;
}

bool KitPageStack::isOpen(const KitPage* page) const
{
    return page && std::any_of(_pages.begin(), _pages.end(), [page](const QPointer<KitPage>& open) { return open == page; });
}

// A page deleted without closing leaves the stack; the one under it shows.
void KitPageStack::showTop()
{
    _pages.removeAll(nullptr);
    if (KitPage* shown = top()) {
        setCurrentWidget(shown);
        Q_EMIT topChanged(shown);
    }
}

void KitPageStack::pop(std::any result)
{
    if (!canPop())
        return;
    if (KitPage* page = top())
        page->finish(std::move(result));
}

bool KitPageStack::back()
{
    KitPage* page = top();
    if (!canPop() || !page || !page->canGoBack())
        return false;
    page->finish();
    return true;
}

void KitPageStack::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::BackButton) {
        back();
        // Accepted even when the page refuses, so the press does not travel on to a parent widget.
        event->accept();
        return;
    }
    QStackedWidget::mousePressEvent(event);
}

int KitPageStack::depth() const
{
    int live = 0;
    // Deleted pages not yet pruned are left out: a root and one deleted page give 1, so canPop is
    // false.
    for (const auto& page : _pages)
        live += page ? 1 : 0;
    return live;
}
