#include "widgets/mail_document_view.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

MailDocumentView::MailDocumentView(QWidget* parent) : QTextBrowser(parent)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse
                            | Qt::LinksAccessibleByKeyboard);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    setProperty("kitClear", true);
    watchDocument();
}

void MailDocumentView::watchDocument()
{
    document()->setDocumentMargin(0);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &MailDocumentView::updateHeight, Qt::UniqueConnection);
}

int MailDocumentView::contentHeight() const
{
    int height = int(std::ceil(document()->size().height()));
    if (horizontalScrollBar()->isVisible())
        height += horizontalScrollBar()->sizeHint().height();
    return height + 2 * frameWidth();
}

void MailDocumentView::updateHeight()
{
    const int height = std::max(1, contentHeight());
    if (height == _height)
        return;
    _height = height;
    setFixedHeight(height);
    updateGeometry();
}

// A document with no page is not laid out (its blocks only forget their
// lines), so it can be filled while hidden and laid out once it is shown at
// its width. A layout still pending is finished first: it would otherwise go
// on at no width at all.
void MailDocumentView::holdLayout()
{
    document()->size();
    document()->setPageSize(QSizeF(0, 0));
}

void MailDocumentView::releaseLayout()
{
    if (isVisible())
        document()->setPageSize(QSizeF(viewport()->width(), -1));
}

void MailDocumentView::resizeEvent(QResizeEvent* event)
{
    // The view hears both its own resizes and its viewport's. The text edit
    // lays the document out again on each change of width, without asking
    // whether the document is laid out at that width already; one filled
    // while hidden is laid out once the sizes it passes through on being
    // shown (its window's layout settling) have settled.
    const bool held = document()->pageSize().isNull();
    if (held)
        layOutSoon();
    if (event->size().width() != event->oldSize().width()
        && (held || document()->pageSize().width() == viewport()->width())) {
        QResizeEvent sameWidth(event->size(), QSize(event->size().width(), event->oldSize().height()));
        QTextBrowser::resizeEvent(&sameWidth);
    } else {
        QTextBrowser::resizeEvent(event);
    }
    updateHeight();
}

void MailDocumentView::showEvent(QShowEvent* event)
{
    QTextBrowser::showEvent(event);
    // Also when it is shown at the size it had, and no resize comes.
    if (document()->pageSize().isNull())
        layOutSoon();
}

// Before the window paints: its updates wait behind posted events.
void MailDocumentView::layOutSoon()
{
    if (_layOutSoon)
        return;
    _layOutSoon = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _layOutSoon = false;
            if (document()->pageSize().isNull())
                releaseLayout();
        },
        Qt::QueuedConnection);
}

void MailDocumentView::wheelEvent(QWheelEvent* event)
{
    if (event->angleDelta().y() != 0 && event->angleDelta().x() == 0) {
        event->ignore();
        return;
    }
    QTextBrowser::wheelEvent(event);
}

QVariant MailDocumentView::loadResource(int, const QUrl&) { return {}; }

QSize MailDocumentView::sizeHint() const { return {QTextBrowser::sizeHint().width(), std::max(_height, 1)}; }

QSize MailDocumentView::minimumSizeHint() const { return {60, std::max(_height, 1)}; }
