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

void MailDocumentView::resizeEvent(QResizeEvent* event)
{
    QTextBrowser::resizeEvent(event);
    updateHeight();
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
