#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>

class KitSpinner;
class QAbstractScrollArea;
class QTimer;

// Wraps a scrolling view (or any content): pulling down past the top - a
// mouse drag, or the wheel turned up while the view is at its top - runs the
// refresh once, with a spinner at the top until it has finished.
class KitPullToRefresh : public QWidget {
    Q_OBJECT
public:
    static constexpr int threshold = 64;  // logical pixels of pull

    KitPullToRefresh(QWidget* content, std::function<QCoro::Task<void>()> onRefresh, QWidget* parent = nullptr);

    QWidget* content() const { return _content; }
    bool isRefreshing() const { return _refreshing; }
    int pull() const { return _pull; }
    // Runs the refresh as a completed pull would; nothing while one runs.
    void triggerRefresh();

Q_SIGNALS:
    void refreshStarted();
    void refreshFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool atTop() const;
    void setPull(int pull);
    void placeIndicator();
    QCoro::Task<void> run();

    QWidget* _content;
    QAbstractScrollArea* _scroll = nullptr;
    std::function<QCoro::Task<void>()> _onRefresh;
    QWidget* _indicator;
    KitSpinner* _spinner;
    QTimer* _settle;
    bool _refreshing = false;
    bool _dragging = false;
    int _pull = 0;
    double _dragStartY = 0;
};
