#pragma once

#include <QTextBrowser>

// A read-only, selectable text that is exactly as tall as its document, so
// several sit one under the other in a scrolling column: it never scrolls
// vertically and hands vertical wheel turns to the column. It never follows
// a link by itself.
class MailDocumentView : public QTextBrowser {
    Q_OBJECT
public:
    explicit MailDocumentView(QWidget* parent = nullptr);

    int contentHeight() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    // Takes the document's height now (also called on every size change of it).
    void updateHeight();
    // Edits between these two lay nothing out; the document is laid out once
    // afterwards at the view's width, or, while the view is hidden, once it
    // is shown and its window's layout has settled.
    void holdLayout();
    void releaseLayout();
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    // Never load anything by the default rules (local files, data: URLs).
    QVariant loadResource(int type, const QUrl& name) override;
    void watchDocument();

private:
    void layOutSoon();
    int _height = 0;
    bool _layOutSoon = false;
};
