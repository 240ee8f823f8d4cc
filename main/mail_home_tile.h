#pragma once

#include "core/clock.h"
#include "data/appearance/mail_appearance.h"
#include "data/mail/records/mail_item.h"
#include "widgets/mail_reading_services.h"

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class MailVerificationCodeChip;
class QVariantAnimation;

// The sizes of a message tile, by the list layout and whether the list asks
// for a compact tile.
struct MailTileMetrics {
    int avatar = 46;
    int padX = 15;
    int padY = 15;
    int avatarGap = 12;
    double senderSize = 15;
    double subjectSize = 14;
    double previewSize = 12;
    int gapUnderFirstRow = 6;
    int gapAboveLastRow = 6;
    int radius = 17;
    int previewLines = 2;

    static MailTileMetrics of(MailLayout layout, bool compactTile);
};

// What a tile shows of its message.
struct MailTileContent {
    QString avatarLetter;
    QColor avatarColor;
    QString sender;
    QString time;      // the formatted local time, else the stored time text
    QString subject;   // "(No subject)" when empty
    QString preview;   // white space collapsed
    QString badge;     // "<n> replies", or empty
    bool unread = false;
    bool starred = false;
    bool checked = false;      // in the selection: a check-circle
    bool highlighted = false;  // previewed or selected
    QString accessibleName;

    static MailTileContent of(const MailItem& message, int count, bool selected, bool inSelection);
};

// One conversation's row: its latest message's avatar, sender, time, unread
// dot, subject, one-time code chip, reply badge, preview, star and check, on
// a card in the appearance's card style. Tap, long press, right click and,
// when allowed, a horizontal swipe; the owner decides what each does.
class MailTile : public QWidget {
    Q_OBJECT
public:
    static constexpr int longPressMs = 500;
    static constexpr double swipeThreshold = 0.4;  // of the tile's width

    MailTile(MailItem message, int count, bool compactTile, bool selected, bool inSelection,
             MailReadingServices services, ITimerSource* timers, QWidget* parent = nullptr);

    const MailItem& message() const { return _message; }
    // The same message with new flags or marks, shown in place.
    void setMessage(MailItem message, int count, bool selected, bool inSelection);
    const MailTileContent& content() const { return _content; }
    const MailTileMetrics& metrics() const { return _metrics; }
    void setSwipeAllowed(bool allowed) { _swipeAllowed = allowed; }
    bool swipeAllowed() const { return _swipeAllowed; }
    double swipeOffset() const { return _offset; }
    MailVerificationCodeChip* codeChip() const { return _chip; }
    // The card's fill and border as painted.
    QColor cardColor() const;
    std::optional<QColor> borderColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

Q_SIGNALS:
    void tapped();
    void longPressed();
    void contextRequested(QPoint globalPosition);
    // true: from the start edge towards the end (mark read); false: delete.
    void swiped(bool towardsEnd);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QFont font(double size, int weight) const;
    int textLeft() const;
    int previewHeight(int width) const;
    void placeChip();

    MailItem _message;
    MailTileContent _content;
    MailTileMetrics _metrics;
    MailVerificationCodeChip* _chip = nullptr;
    ITimerSource* _timers;
    std::unique_ptr<TimerHandle> _longPress;
    bool _swipeAllowed = false;
    bool _pressed = false;
    bool _moved = false;
    bool _longFired = false;
    bool _swiping = false;
    QPoint _pressAt;
    double _offset = 0;
    // A change of fill (read, selected) fades from the old colour.
    QColor _fadeFrom;
    double _fade = 1;
    QPointer<QVariantAnimation> _fadeAnimation;
};
