#pragma once

#include "data/mail/reading/mail_links.h"
#include "widgets/mail_link_text_layout.h"

#include <QCache>
#include <QColor>
#include <QHash>
#include <QStaticText>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QTextLayout>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

struct MailLinkTextStyle {
    QString fontFamily;
    double fontSize = 16;  // logical pixels
    double lineHeight = 1.65;
    QColor ink;
    QColor accent;  // the chips

    friend bool operator==(const MailLinkTextStyle&, const MailLinkTextStyle&) = default;
};

// A plain message text, selectable by the mouse and by the keyboard (a caret
// the arrows, Home, End and the page keys move, with Shift selecting, as in
// a text view; the scrolling column follows it), with every link it holds shown as a small
// chip in the line (an open-in-new mark and the host or address, never the
// link's own text). Pressing a chip hands its URI to `onOpenLink`. Copying a
// selection gives the links' addresses where their chips stand. The view is
// exactly as tall as its text, so several sit one under the other in a
// scrolling column.
//
// The links are found when the view is first shown and again only for a new
// text. A long text is searched and wrapped on a worker (the text and the
// style copied in, plain line data copied out), and shown once that is done,
// chips in place from its first frame; the window's thread only paints the
// lines in sight. Nothing is done while the view is hidden.
class MailLinkText : public QWidget {
    Q_OBJECT
public:
    using LinkFinder = std::function<QCoro::Task<QList<MailLinkMatch>>(QString text)>;
    // Texts up to this many characters are searched and wrapped at once, in
    // about a millisecond; longer ones on a worker.
    static constexpr qsizetype preparedInPlaceUpTo = 16 * 1024;
    // A text longer than this shows about its first 32 KB (up to white space,
    // which no link crosses) while the rest is prepared.
    static constexpr qsizetype shownInTwoStepsFrom = 64 * 1024;

    MailLinkText(QString text, MailLinkTextStyle style, std::function<void(QString uri)> onOpenLink,
                 QWidget* parent = nullptr);
    ~MailLinkText() override;

    void setText(const QString& text);
    void setTextStyle(const MailLinkTextStyle& style);
    // The worker search of long texts (tests); empty: findMailLinksAsync.
    void setLinkFinder(LinkFinder finder);
    QString text() const { return _text; }
    const QList<MailLinkMatch>& matches() const { return _links; }
    // How many times the text was searched for links (tests).
    int searches() const { return _searches; }
    // The current text is shown, with its links as chips.
    bool linksShown() const;
    QStringList chipLabels() const;
    // As a press on the index-th chip would.
    void activateChip(int index);

    // The text as shown, each chip as U+FFFC; empty until it is shown.
    QString toPlainText() const;
    bool hasSelection() const { return _anchor != _caret; }
    // The selection with the links' addresses where their chips stand.
    QString selectedText() const;
    void selectAll();
    void copy() const;
    // "chip:<index>" for the chip at `point`, else empty.
    QString anchorAt(const QPoint& point) const;
    int contentHeight() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    friend class MailLinkTextAccessible;

    // What is prepared before a text is shown, on whichever thread does it:
    // the links (found when not known yet), what is shown and its lines.
    struct Preparation {
        QString text;
        std::optional<QList<MailLinkMatch>> links;
        std::optional<MailLinkDisplay> display;
        MailLinkTextMetrics metrics;
    };
    struct Prepared {
        QList<MailLinkMatch> links;
        MailLinkDisplay display;
        MailLinkTextLines lines;
    };
    static Prepared prepare(Preparation in, int* searches);
    Preparation preparation() const;

    MailLinkTextMetrics wantedMetrics() const;
    // Finds, wraps or rewraps what is not current yet, at once or on a worker.
    void refresh();
    void prepareOnWorker();
    void apply(Prepared prepared, quint64 generation, bool provisional = false);
    void takeHeight();
    QTextLayout& lineLayout(qsizetype index) const;
    const QStaticText& chipLabel(int chip, qreal chipWidth) const;
    int positionAt(const QPointF& point) const;
    QRectF characterRect(int position) const;
    // Moving the caret by the keyboard, the selection's anchor kept when `select`.
    enum class Step { nextChar, previousChar, nextWord, previousWord, nextLine, previousLine, lineStart, lineEnd,
                      textStart, textEnd, nextPage, previousPage };
    static std::optional<std::pair<Step, bool>> stepOf(const QKeyEvent* event);
    void moveCaret(Step step, bool select);
    int stepFrom(int position, Step step) const;
    int lineEnd(qsizetype line) const;
    int positionInLine(qsizetype line, qreal x) const;
    QRectF caretRect(int position) const;
    int pageHeight() const;
    void showCaret();
    QRectF chipRect(int chip) const;
    int chipAt(const QPointF& point) const;
    void setSelection(int anchor, int caret);
    void publishSelection() const;

    QString _text;
    MailLinkTextStyle _style;
    std::function<void(QString)> _onOpenLink;
    LinkFinder _finder;
    int _searches = 0;

    quint64 _generation = 1;  // of the text
    bool _found = false;      // _links belong to the text
    QList<MailLinkMatch> _links;
    bool _shown = false;        // _display and _lines belong to the text
    bool _provisional = false;  // and show only its beginning so far
    MailLinkDisplay _display;
    MailLinkTextLines _lines;
    bool _working = false;  // a worker prepares the text; what changes meanwhile waits for it
    mutable QCache<qsizetype, QTextLayout> _lineLayouts{512};
    mutable QHash<int, QStaticText> _chipTexts;

    int _anchor = 0;  // the selection, in display positions
    int _caret = 0;
    qreal _goalX = -1;  // where Up, Down and the page keys aim, once one of them moved the caret
    bool _selecting = false;
    int _pressedChip = -1;
    int _focusedChip = -1;
    QPoint _pressPoint;
};
