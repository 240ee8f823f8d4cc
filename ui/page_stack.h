#pragma once

#include "ui/kit_completion.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QStackedWidget>
#include <QWidget>

#include <any>

// A full page of the window. It closes with an optional result; its back
// action can be refused (a page that runs a step the user must not leave).
class KitPage : public QWidget {
    Q_OBJECT
public:
    explicit KitPage(QWidget* parent = nullptr);
    ~KitPage() override;

    // While set, the back action is refused and the page stays.
    void setBackBlocked(bool blocked) { _backBlocked = blocked; }
    bool isBackBlocked() const { return _backBlocked; }
    // Asked before a back action leaves the page; the default honours setBackBlocked.
    virtual bool canGoBack() const { return !_backBlocked; }

    // Closes the page with `result` (empty: no result). Later calls do nothing.
    void finish(std::any result = {});
    bool isFinished() const { return _completion.isDone(); }
    QCoro::Task<std::any> result() const { return _completion.wait(); }

Q_SIGNALS:
    void finished();

private:
    KitCompletion _completion;
    bool _backBlocked = false;
};

// The window's pages, one above the other; only the top one is shown. Pushing
// a page gives a task that completes with the page's result when it closes.
class KitPageStack : public QStackedWidget {
    Q_OBJECT
public:
    explicit KitPageStack(QWidget* parent = nullptr);
    ~KitPageStack() override;

    // The first page; it is never popped.
    void setRoot(KitPage* page);
    // Shows `page` on top (the stack owns it) and completes when it has closed,
    // with its result; the page is deleted afterwards.
    QCoro::Task<std::any> push(KitPage* page);
    // Like push, with the result as a T when the page closed with one.
    template <class T>
    QCoro::Task<std::optional<T>> pushFor(KitPage* page);

    KitPage* top() const;
    // The page is in the stack (on top or under another).
    bool isOpen(const KitPage* page) const;
    KitPage* root() const { return _pages.isEmpty() ? nullptr : _pages.first(); }
    int depth() const;
    bool canPop() const { return depth() > 1; }
    // Closes the top page (never the root) with `result`, whatever its veto.
    void pop(std::any result = {});
    // The user's back action: closes the top page without a result unless it
    // refuses; true when a page was closed.
    bool back();

Q_SIGNALS:
    void topChanged(KitPage* page);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void remove(KitPage* page);
    void showTop();
    QList<QPointer<KitPage>> _pages;
};

template <class T>
QCoro::Task<std::optional<T>> KitPageStack::pushFor(KitPage* page)
{
    const std::any value = co_await push(page);
    if (const T* typed = std::any_cast<T>(&value))
        co_return *typed;
    co_return std::nullopt;
}
