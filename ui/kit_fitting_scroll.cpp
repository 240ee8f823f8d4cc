#include "ui/kit_fitting_scroll.h"

#include <QEvent>
#include <QScrollBar>

#include <algorithm>

namespace {

int contentHeight(const QWidget* content, int width)
{
    return content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
}

}  // namespace

KitFittingScrollArea::KitFittingScrollArea(QWidget* content, QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    // Sized here, at its height for the viewport's width: the resizable mode would
    // keep the content at least as tall as its minimum, which for wrapped text is
    // the height at its narrowest and scrolls a dialog that has room.
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setProperty("kitClear", true);
    setWidget(content);
    content->installEventFilter(this);
}

bool KitFittingScrollArea::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == widget() && event->type() == QEvent::LayoutRequest) {
        fitContent();
        updateGeometry();
    }
    return QScrollArea::eventFilter(watched, event);
}

void KitFittingScrollArea::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    fitContent();
}

void KitFittingScrollArea::fitContent()
{
    QWidget* content = widget();
    if (!content)
        return;
    // The bar is shown only when the content does not fit at the whole width:
    // left to itself it would stay once shown, the narrower text growing taller.
    const QRect area = contentsRect();
    int width = area.width();
    int height = contentHeight(content, width);
    const bool scrolls = height > area.height();
    if (scrolls) {
        width -= verticalScrollBar()->sizeHint().width();
        height = contentHeight(content, width);
    }
    setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    const QSize wanted(width, height);
    if (content->size() != wanted)
        content->resize(wanted);
}

bool KitFittingScrollArea::hasHeightForWidth() const { return widget() != nullptr; }

int KitFittingScrollArea::heightForWidth(int width) const
{
    const QWidget* content = widget();
    if (!content)
        return 0;
    return contentHeight(content, width) + 2 * frameWidth();
}

QSize KitFittingScrollArea::sizeHint() const
{
    const QWidget* content = widget();
    if (!content)
        return QScrollArea::sizeHint();
    const int width = content->sizeHint().width() + verticalScrollBar()->sizeHint().width();
    return QSize(width, heightForWidth(width));
}

QSize KitFittingScrollArea::minimumSizeHint() const
{
    return QSize(0, std::min(heightForWidth(std::max(width(), 200)), 96));
}
