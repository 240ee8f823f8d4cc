/*
 * Builds the screen that shows one message and wires its controls to a MailDetailController. The
 * constructor lays out a top bar and a scroll area, build() fills the scrolled column from the
 * controller's data, and clicks travel back as action values to handleAction. The floating bar and
 * the snack bar area belong to no layout: placeActions positions both by hand, once at
 * construction and again on each resize. The controller's closeRequested signal and the back
 * button both end in finish(). registerMailDetailPage makes the page available by name, creating a
 * new one from the arguments for each opening.
 */
#include "widgets/mail_detail_page.h"

#include "core/async.h"
#include "ui/choice_sheet.h"
#include "ui/kit_focus.h"
#include "ui/kit_theme.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "ui/snack_bar_host.h"
#include "ui/window_layers.h"
#include "widgets/inline_reply_box.h"
#include "widgets/mail_elided_label.h"
#include "widgets/mail_floating_actions.h"
#include "widgets/mail_message_body.h"
#include "widgets/mail_sent_status_notice.h"
#include "widgets/mail_verification_code_chip.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Widest the column may get. In a holder 1200 wide, the side margins of 16 leave 1168, so the
// column takes 920 and about 124 stays free on each side.
constexpr int kColumnWidth = 920;
// Bottom margin of the scrolled content. The floating bar covers the page's lower edge, and
// without this room the last part could not be scrolled out from under it.
constexpr int kBarRoom = 96;

// The round initial in front of the sender.
class SenderAvatar : public QWidget {
public:
    explicit SenderAvatar(QString glyph, QWidget* parent = nullptr) : QWidget(parent), _glyph(std::move(glyph))
    {
        setFixedSize(44, 44);
        setAccessibleName(QStringLiteral("Sender"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        paintKitAvatar(painter, QRectF(rect()).adjusted(1, 1, -1, -1), _glyph, ActiveAppearance::orange());
    }

private:
    QString _glyph;
};

QString initialOf(const QString& name)
{
    // " anna" gives "A"; an empty or blank name gives "?", so the avatar is never without a glyph.
    const QString trimmed = name.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("?") : trimmed.left(1).toUpper();
}

KitLabel* plainLabel(const QString& text, MailTextRole role, KitTone tone = KitTone::normal)
{
    auto* label = new KitLabel(text, role, tone);
    // Lets the reader select and copy the text with the mouse. The labels inside a conversation
    // card's toggle are made without this helper, since there a press has to reach the button.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

const QString MailDetailPage::pageName = QStringLiteral("detail");

MailChatBubbleFrame::MailChatBubbleFrame(bool own, QWidget* parent) : QFrame(parent), _own(own)
{
    setObjectName(own ? QStringLiteral("chat-bubble-own") : QStringLiteral("chat-bubble-other"));
    setMaximumWidth(maxWidth);
    // Maximum makes the height hint an upper limit, so a bubble does not stretch when its row has
    // height to spare.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // The colours are read at paint time, so a repaint is all that a theme change needs.
    connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
}

void MailChatBubbleFrame::paintEvent(QPaintEvent*)
{
    const MailColorScheme& scheme = KitTheme::instance().scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the antialiased edge inside the widget: a 100 by 40 frame is
    // filled from 0.5 to 99.5 across and 0.5 to 39.5 down.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double round = 18;
    const double tight = 4;
    // Corners clockwise from the top left; the sender's bottom corner is tight.
    const double tl = round, tr = round, br = _own ? tight : round, bl = _own ? round : tight;
    QPainterPath path;
    // The outline starts just right of the top left corner and runs clockwise back to the same
    // point. Each quadTo takes the box's true corner as its control point, so a smaller radius
    // gives a sharper corner.
    path.moveTo(box.left() + tl, box.top());
    path.lineTo(box.right() - tr, box.top());
    path.quadTo(box.topRight(), QPointF(box.right(), box.top() + tr));
    path.lineTo(box.right(), box.bottom() - br);
    path.quadTo(box.bottomRight(), QPointF(box.right() - br, box.bottom()));
    path.lineTo(box.left() + bl, box.bottom());
    path.quadTo(box.bottomLeft(), QPointF(box.left(), box.bottom() - bl));
    path.lineTo(box.left(), box.top() + tl);
    path.quadTo(box.topLeft(), QPointF(box.left() + tl, box.top()));
    painter.setPen(Qt::NoPen);
    painter.setBrush(KitTheme::qcolor(_own ? scheme.primaryContainer : scheme.surfaceContainerHighest));
    painter.drawPath(path);
}

MailDetailPage::MailDetailPage(MailDetailPageArguments arguments, MailReadingServices services, QWidget* parent)
    : KitPage(parent), _controller(new MailDetailController(std::move(arguments), std::move(services), this))
{
    setObjectName(QStringLiteral("message-detail-page"));
    KitTheme::setFlag(this, "kitPage", true);
    // The controller emits this only after a finished move or a confirmed delete, and it knows
    // nothing of pages; closing is done here.
    connect(_controller, &MailDetailController::closeRequested, this, [this] { finish(); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new QWidget;
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 16, 8);
    auto* back = new KitIconButton(KitIcon::arrowBack, QStringLiteral("Back"));
    back->setObjectName(QStringLiteral("message-detail-back"));
    connect(back, &QToolButton::clicked, this, [this] { finish(); });
    barRow->addWidget(back);
    auto* title = new KitLabel(_controller->title(), MailTextRole::titleLarge);
    title->setObjectName(QStringLiteral("message-detail-title"));
    barRow->addWidget(title, 1);
    outer->addWidget(bar);

    _scroll = new QScrollArea;
    _scroll->setObjectName(QStringLiteral("message-detail-scroll"));
    // The holder follows the viewport's width, so the text wraps to the window. That matters
    // because the horizontal scroll bar is switched off and wider content could not be reached by
    // it.
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("message-detail-content"));
    auto* centring = new QHBoxLayout(holder);
    centring->setContentsMargins(16, 4, 16, kBarRoom);
    auto* column = new QWidget;
    column->setMaximumWidth(kColumnWidth);
    _column = new QVBoxLayout(column);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(14);
    centring->addWidget(column, 1);
    _scroll->setWidget(holder);
    outer->addWidget(_scroll, 1);

    // The callbacks below capture this bare pointer. It stays valid for as long as they can be
    // clicked, because the controller is a child of the page.
    MailDetailController* controller = _controller;
    // Asks the controller anew on each call, so the entries fit the message's flags at that
    // moment. It is used twice: called once for the bar's first entries, then handed over as their
    // source.
    const auto menu = [controller] {
        QList<MailFloatingMoreItem> more;
        for (const MailDetailMenuEntry& entry : controller->menuEntries())
            more.append({entry.label, entry.value});
        return more;
    };
    _actions = new MailFloatingActions([controller] { controller->reply(); }, [controller] { controller->forward(); },
                                       [controller] { spawn(controller->handleAction(QStringLiteral("delete"))); },
                                       [controller](QString value) { spawn(controller->handleAction(value)); }, menu(),
                                       this);
    _actions->setMoreItemsSource(menu);
    // Snack bars sit above the floating bar, never over its buttons.
    _snackBarArea = new QWidget(this);
    _snackBarArea->setObjectName(QStringLiteral("message-detail-snack-area"));
    // This area spans the page from its top down to the floating bar, right where the message is.
    // It is therefore put behind its siblings and takes no mouse events, leaving clicks, selection
    // and scrolling to the message.
    _snackBarArea->setAttribute(Qt::WA_TransparentForMouseEvents);
    _snackBarArea->lower();
    // build() needs _column and _controller, and placeActions() needs _actions and _snackBarArea,
    // so both calls must come after those are set.
    build();
    placeActions();
    // The floating bar lies below all the column shows, wherever it is
    // scrolled: Tab reaches it after the message and its quick reply, and a
    // control the keys reach is scrolled clear of it.
    KitKeyboardFocus::keepTabOrder(this, [bar, this] { return tabParts(bar); });
    KitKeyboardFocus::keepClearOf(_scroll, _actions);
}

// The column's parts top to bottom, each card of the conversation on its
// own: a message opened in its card brings its controls in late.
QList<QWidget*> MailDetailPage::tabParts(QWidget* bar) const
{
    QList<QWidget*> parts{bar};
    for (int i = 0; i < _column->count(); ++i) {
        QWidget* part = _column->itemAt(i)->widget();
        // The stretch that build() adds at the end is a layout item without a widget.
        if (!part)
            continue;
        // The block is found by the object name given in build(); the two must stay the same, or
        // the whole conversation would count as a single part.
        if (part->objectName() == u"message-detail-conversation") {
            for (int j = 0; j < part->layout()->count(); ++j)
                parts.append(part->layout()->itemAt(j)->widget());
        } else {
            parts.append(part);
        }
    }
    // The floating bar is not in the column, so it has to be added by hand, and last, to come
    // after the quick reply.
    parts.append(_actions);
    return parts;
}

void MailDetailPage::build()
{
    const MailItem& item = _controller->item();
    const MailReadingServices& services = _controller->services();

    auto* subject = plainLabel(item.subject(), MailTextRole::headlineSmall);
    subject->setObjectName(QStringLiteral("message-detail-subject"));
    subject->setWordWrap(true);
    KitTheme::setFlag(subject, "kitWeight", QStringLiteral("heavy"));
    _column->addWidget(subject);

    // Empty for a message without a conversation; then no block is added, and no gap appears under
    // the subject.
    const QList<MailItem> others = _controller->otherMessages();
    if (!others.isEmpty()) {
        auto* earlier = new QWidget;
        earlier->setObjectName(QStringLiteral("message-detail-conversation"));
        auto* list = new QVBoxLayout(earlier);
        list->setContentsMargins(0, 0, 0, 6);
        list->setSpacing(8);
        for (const MailItem& message : others)
            list->addWidget(_controller->chatLayout() ? chatBubble(message) : collapsedCard(message));
        _column->addWidget(earlier);
    }

    // The chat layout skips this header because its bubble already shows the sender and the time.
    if (!_controller->chatLayout()) {
        _column->addWidget(senderHeader(item));
        auto* divider = new QFrame;
        divider->setObjectName(QStringLiteral("message-detail-divider"));
        divider->setFrameShape(QFrame::HLine);
        divider->setFixedHeight(1);
        divider->setStyleSheet(QStringLiteral("background: %1; border: none;")
                                   .arg(KitTheme::qcolor(KitTheme::instance().scheme().outlineVariant).name()));
        _column->addWidget(divider);
    }
    _column->addWidget(new MailVerificationCodeChip(item.subject(), item.body(), services));
    _column->addWidget(new MailSentStatusNotice(item));
    // The opened message's body goes in after the conversation block. bodies() follows the order
    // of the child widgets, so moving this above the block would change which body comes last.
    if (_controller->chatLayout()) {
        _column->addWidget(chatBubble(item));
    } else {
        auto* panel = new KitCard;
        panel->setObjectName(QStringLiteral("message-detail-body-panel"));
        auto* inside = new QVBoxLayout(panel);
        inside->setContentsMargins(0, 0, 0, 0);
        inside->addWidget(new MailMessageBody(item.body(), item.htmlBody(), services));
        _column->addWidget(panel);
    }
    const MailDetailPageArguments& opened = _controller->arguments();
    // The quick reply is given the same onSent callback that the controller awaits after the
    // compose page, so the home screen has one callback for both ways of replying.
    _column->addWidget(new InlineReplyBox(opened.account, opened.service, item, opened.onSent, services.ui));
    // Takes up the spare height when the message is short, keeping the parts together at the top.
    _column->addStretch(1);
}

QWidget* MailDetailPage::senderHeader(const MailItem& message)
{
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("message-detail-sender"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new SenderAvatar(initialOf(message.sender())), 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    auto* name = plainLabel(message.sender(), MailTextRole::titleSmall);
    name->setObjectName(QStringLiteral("message-detail-sender-name"));
    KitTheme::setFlag(name, "kitWeight", QStringLiteral("bold"));
    lines->addWidget(name);
    const QString address = message.senderAddress();
    // When the sender text is the address itself, in whatever case, a second line would only
    // repeat it.
    if (!address.isEmpty() && address.compare(message.sender(), Qt::CaseInsensitive) != 0) {
        auto* line = plainLabel(address, MailTextRole::bodySmall, KitTone::muted);
        line->setObjectName(QStringLiteral("message-detail-sender-address"));
        lines->addWidget(line);
    }
    if (!message.time().isEmpty()) {
        auto* time = plainLabel(message.time(), MailTextRole::bodySmall, KitTone::muted);
        time->setObjectName(QStringLiteral("message-detail-time"));
        lines->addWidget(time);
    }
    row->addLayout(lines, 1);
    return header;
}

QWidget* MailDetailPage::collapsedCard(const MailItem& message)
{
    auto* card = new KitCard;
    card->setObjectName(QStringLiteral("conversation-card"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(8);
    // The whole head of the card is one button, with the labels laid out inside it. It has no text
    // of its own, hence the accessible name, and a tool button does not widen by default, hence
    // the Expanding policy.
    auto* head = new QToolButton;
    head->setObjectName(QStringLiteral("conversation-card-toggle"));
    head->setAutoRaise(true);
    head->setCursor(Qt::PointingHandCursor);
    head->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    head->setAccessibleName(message.sender());
    auto* row = new QHBoxLayout(head);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* sender = new KitLabel(message.sender(), MailTextRole::titleSmall);
    KitTheme::setFlag(sender, "kitWeight", QStringLiteral("bold"));
    // simplified() turns line breaks and runs of spaces into single spaces, so the preview reads
    // as one line.
    auto* preview = new MailElidedLabel(message.body().simplified(), MailTextRole::bodySmall, KitTone::muted);
    preview->setObjectName(QStringLiteral("conversation-card-preview"));
    texts->addWidget(sender);
    texts->addWidget(preview);
    row->addLayout(texts, 1);
    auto* time = new KitLabel(message.time(), MailTextRole::labelSmall, KitTone::muted);
    row->addWidget(time, 0, Qt::AlignTop);
    // Without this the labels would receive the presses and the button would react only in the
    // gaps between them. The casts give the three pointers one common type, which the braced list
    // needs.
    for (QWidget* label : {static_cast<QWidget*>(sender), static_cast<QWidget*>(preview), static_cast<QWidget*>(time)})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A tool button works out its size from its icon and text and ignores a layout placed inside
    // it, so the height is taken from the row: a row hint of 40 gives at least 44. This has to
    // follow the adding of the labels, or the hint would be too small.
    head->setMinimumHeight(row->sizeHint().height() + 4);
    column->addWidget(head);

    const MailReadingServices services = _controller->services();
    // The body is built on the first click, so a long conversation opens without rendering
    // messages nobody unfolds. message and services are captured by value because the handler
    // outlives this call, and card as the context object ends the connection when the card goes.
    QObject::connect(head, &QToolButton::clicked, card, [card, column, message, services, preview] {
        auto* body = card->findChild<MailMessageBody*>();
        if (!body) {
            body = new MailMessageBody(message.body(), message.htmlBody(), services);
            column->addWidget(body);
            preview->setVisible(false);
            return;
        }
        // Body and preview take turns. With the body open, a click hides it, isVisible() then
        // gives false, and the preview returns; the next click reverses both. The second line
        // relies on the first having run.
        body->setVisible(!body->isVisible());
        preview->setVisible(!body->isVisible());
    });
    return card;
}

QWidget* MailDetailPage::chatBubble(const MailItem& message)
{
    const bool own = _controller->isOwnMessage(message);
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    auto* bubble = new MailChatBubbleFrame(own);
    auto* column = new QVBoxLayout(bubble);
    column->setContentsMargins(14, 10, 14, 8);
    column->setSpacing(6);
    auto* sender = plainLabel(message.sender(), MailTextRole::labelMedium);
    KitTheme::setFlag(sender, "kitWeight", QStringLiteral("bold"));
    column->addWidget(sender);
    column->addWidget(new MailMessageBody(message.body(), message.htmlBody(), _controller->services()));
    auto* time = plainLabel(message.time(), MailTextRole::labelSmall, KitTone::muted);
    column->addWidget(time, 0, Qt::AlignRight);
    // The stretch goes on the side away from the sender: before the bubble for an own message,
    // after it for others. The factors 1 and 3 offer the bubble about three quarters of the row;
    // in a column 920 wide that would be 690, so the frame's maximum of 640 applies.
    if (own)
        row->addStretch(1);
    row->addWidget(bubble, 3);
    if (!own)
        row->addStretch(1);
    return line;
}

// A collapsed card adds nothing here until it is first opened, so the list can grow while the page
// is in use.
QList<MailMessageBody*> MailDetailPage::bodies() const { return findChildren<MailMessageBody*>(); }

void MailDetailPage::resizeEvent(QResizeEvent* event)
{
    KitPage::resizeEvent(event);
    placeActions();
}

void MailDetailPage::showEvent(QShowEvent* event)
{
    KitPage::showEvent(event);
    // Looked up on showing rather than in the constructor, because a registered page is created
    // without a parent and is in no window yet. When there are no layers, no anchor is set.
    if (KitWindowLayers* layers = KitWindowLayers::of(this))
        layers->snackBars()->addAnchor(_snackBarArea);
}

void MailDetailPage::placeActions()
{
    const QSize hint = _actions->sizeHint();
    // Leaves at least 12 on each side and 14 below. On a page 400 by 800 with a bar 56 high, and
    // if maxWidth allows 376, the bar starts at x = 12 and y = 730, and the snack bar area covers
    // the 730 above it.
    const int barWidth = std::min(width() - 24, MailFloatingActions::maxWidth);
    const int barTop = height() - hint.height() - 14;
    _actions->setGeometry((width() - barWidth) / 2, barTop, barWidth, hint.height());
    // The bar overlaps the scroll area, which is its sibling, so it must be on top to be seen and
    // clicked.
    _actions->raise();
    // The lower limit of 0 matters on a page shorter than the bar and its gap, where barTop is
    // negative.
    _snackBarArea->setGeometry(0, 0, width(), std::max(0, barTop));
}

void registerMailDetailPage(KitUiPort& ui, MailReadingServices services)
{
    // services is captured by value, so it outlives this call and is copied into each page opened.
    // The arguments must hold exactly a MailDetailPageArguments; with another type any_cast throws
    // std::bad_any_cast and no page is made.
    ui.registerPage(MailDetailPage::pageName, [services](const std::any& arguments) -> KitPage* {
        return new MailDetailPage(std::any_cast<MailDetailPageArguments>(arguments), services);
    });
}
