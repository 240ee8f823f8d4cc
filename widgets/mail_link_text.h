#pragma once

#include "data/mail/reading/mail_links.h"
#include "widgets/mail_document_view.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QString>
#include <QTextObjectInterface>

#include <functional>

class QMimeData;

struct MailLinkTextStyle {
    QString fontFamily;
    double fontSize = 16;  // logical pixels
    double lineHeight = 1.65;
    QColor ink;
    QColor accent;  // the chips

    friend bool operator==(const MailLinkTextStyle&, const MailLinkTextStyle&) = default;
};

// A plain message text, selectable, with every link it holds shown as a small
// chip in the line (an open-in-new mark and the host or address, never the
// link's own text). Pressing a chip hands its URI to `onOpenLink`. The links
// are found when the view is first shown and again only for a new text.
// Copying a selection gives the links' addresses where their chips stand.
class MailLinkText : public MailDocumentView {
    Q_OBJECT
public:
    MailLinkText(QString text, MailLinkTextStyle style, std::function<void(QString uri)> onOpenLink,
                 QWidget* parent = nullptr);

    void setText(const QString& text);
    void setTextStyle(const MailLinkTextStyle& style);
    QString text() const { return _text; }
    const QList<MailLinkMatch>& matches() const { return _matches; }
    // How many times the text was searched for links (tests).
    int searches() const { return _searches; }
    QStringList chipLabels() const;
    // As a press on the index-th chip would.
    void activateChip(int index);

protected:
    void showEvent(QShowEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    QMimeData* createMimeDataFromSelection() const override;

private:
    void render();
    QString plainWithLinks(int from, int to) const;

    QString _text;
    MailLinkTextStyle _style;
    std::function<void(QString)> _onOpenLink;
    QList<MailLinkMatch> _matches;
    bool _found = false;
    int _searches = 0;
};

// Draws the chips of MailLinkText inside its text layout.
class MailLinkChipObject : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    static constexpr int objectType = QTextFormat::UserObject + 17;
    static constexpr int labelProperty = QTextFormat::UserProperty + 1;
    static constexpr int indexProperty = QTextFormat::UserProperty + 2;
    static constexpr int maxLabelWidth = 280;

    explicit MailLinkChipObject(QObject* owner, const MailLinkTextStyle* style) : QObject(owner), _style(style) {}
    QSizeF intrinsicSize(QTextDocument* document, int position, const QTextFormat& format) override;
    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int position,
                    const QTextFormat& format) override;

private:
    const MailLinkTextStyle* _style;
};
