/*
 * Shows one message body as formatted HTML or as plain text on a painted sheet of paper, with
 * controls for images, paper and view. Buttons change only the controller's state; its changed
 * signal, like a theme change, runs render, which reads that state and sets the widgets from it.
 * render first calls takeBox, which stores _box and the style sheet that layout and painting
 * depend on. followWindow, run on showing and on resizes of the body or its window, renders again
 * when the window's width calls for another margin.
 */
#include "widgets/mail_message_body.h"

#include "ui/kit_focus.h"
#include "ui/kit_icons.h"
#include "ui/kit_theme.h"
#include "ui/kit_widgets.h"
#include "widgets/mail_html_view.h"
#include "widgets/mail_link_text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

namespace {

constexpr MailColor kLightPaperBar = 0xFFE8EDF4;
constexpr MailColor kLightPaperBarInk = 0xFF23364B;

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(alpha);
    return color;
}

// QColor::name() leaves the alpha out, so translucent fills are written as rgba() instead, with
// three decimals: 0.07 becomes 0.070.
QString cssColor(const QColor& color)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF(), 0, 'f', 3);
}

}  // namespace

// The content is set first because takeBox reads the controller's state, and the changed signals
// are connected last, so building the parts causes no render before they all exist.
MailMessageBody::MailMessageBody(QString text, QString html, MailReadingServices services, QWidget* parent,
                                 MailMessageBodyController::Sanitizer sanitizer)
    : QWidget(parent), _controller(new MailMessageBodyController(services, std::move(sanitizer), this))
{
    setObjectName(QStringLiteral("mail-message-body"));
    // Maximum makes the size hint the upper limit of the height, so spare space in a layout does
    // not stretch the paper.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    _controller->setContent(text, html);
    // The sheet first, then every part made inside its parent: a made part
    // placed in a widget with a sheet is polished again with all it holds.
    takeBox();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _paper = new QFrame(this);
    _paper->setObjectName(QStringLiteral("full-width-email-body"));
    outer->addWidget(_paper);
    auto* column = new QVBoxLayout(_paper);
    column->setSpacing(10);

    _imagesBar = new QFrame(_paper);
    _imagesBar->setObjectName(QStringLiteral("email-images-bar"));
    auto* bar = new QHBoxLayout(_imagesBar);
    bar->setContentsMargins(12, 6, 6, 6);
    bar->setSpacing(8);
    _imagesIcon = new QLabel(_imagesBar);
    _imagesIcon->setTextFormat(Qt::PlainText);
    _imagesText = new KitLabel(QString(), MailTextRole::bodySmall, KitTone::normal, _imagesBar);
    _imagesText->setWordWrap(true);
    _imagesButton = new KitButton(QString(), KitButtonKind::text, std::nullopt, _imagesBar);
    bar->addWidget(_imagesIcon);
    bar->addWidget(_imagesText, 1);
    bar->addWidget(_imagesButton);
    connect(_imagesButton, &QPushButton::clicked, this,
            [this] { _controller->setShowImages(!_controller->state().showImages); });
    column->addWidget(_imagesBar);

    _switches = new QWidget(_paper);
    auto* row = new QHBoxLayout(_switches);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    _paperButton = new KitButton(QString(), KitButtonKind::text, std::nullopt, _switches);
    _paperButton->setObjectName(QStringLiteral("toggle-email-paper"));
    _plainButton = new KitButton(QString(), KitButtonKind::text, std::nullopt, _switches);
    _plainButton->setObjectName(QStringLiteral("toggle-email-plain-text"));
    row->addWidget(_paperButton);
    row->addWidget(_plainButton);
    connect(_paperButton, &QPushButton::clicked, _controller, &MailMessageBodyController::toggleLightPaper);
    connect(_plainButton, &QPushButton::clicked, _controller, &MailMessageBodyController::togglePlainText);
    column->addWidget(_switches);

    _progress = new QProgressBar(_paper);
    _progress->setObjectName(QStringLiteral("email-body-progress"));
    // An empty range makes the bar a busy indicator without a percentage.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(3);
    column->addWidget(_progress);

    _html = new MailHtmlView(services.images, _paper);
    connect(_html, &MailHtmlView::linkActivated, _controller, &MailMessageBodyController::openLink);
    column->addWidget(_html);

    _unavailable = new KitLabel(QStringLiteral("Formatted view unavailable. Showing plain text."),
                                MailTextRole::bodySmall, KitTone::normal, _paper);
    _unavailable->setObjectName(QStringLiteral("email-formatted-unavailable"));
    column->addWidget(_unavailable);

    _plain = new MailLinkText(QString(), {}, [this](QString uri) { _controller->openLink(uri); }, _paper);
    // Either view is the message's text to assistive technology.
    KitKeyboardFocus::nameTextControl(_html, QStringLiteral("Message text"));
    _plain->setAccessibleName(QStringLiteral("Message text"));
    column->addWidget(_plain);

    _note = new KitLabel(QString(), MailTextRole::bodySmall, KitTone::normal, _paper);
    _note->setObjectName(QStringLiteral("email-images-note"));
    _note->setWordWrap(true);
    column->addWidget(_note);

    connect(_controller, &MailMessageBodyController::changed, this, &MailMessageBody::render);
    connect(&KitTheme::instance(), &KitTheme::changed, this, &MailMessageBody::render);
    // setContent ran before the controller's signal was connected, so the first state has to be
    // drawn here.
    render();
}

// Nothing is redrawn here; render runs when the controller emits changed.
void MailMessageBody::setMessage(const QString& text, const QString& html) { _controller->setContent(text, html); }

// The box of the appearance at the window's width, and the body's one sheet:
// set only when it changes, as a widget with a sheet of its own polishes
// again all it holds whenever the sheet is set or the widget (or a parent) is
// placed. Inside the paper the theme's text colours give way to the paper's
// ink, and inside the images bar to the bar's.
MailMessageBody::Inks MailMessageBody::takeBox()
{
    const MailMessageBodyController::State& s = _controller->state();
    const KitTheme& theme = KitTheme::instance();
    // _window is unset until followWindow has run, as during construction.
    const int windowWidth = _window ? _window->width() : window()->width();
    _box = mailBodyBoxStyle(theme.appearance(), s.lightPaperInForce(), windowWidth, theme.theme().platform);
    Inks inks;
    inks.ink = KitTheme::qcolor(_box.ink);
    inks.accent = KitTheme::qcolor(mailReadableInk(_box.paper, theme.appearance().accent()));
    // Light paper has fixed bar colours; otherwise the bar is the paper's ink at 7 percent, so it
    // follows the paper.
    const bool lightBar = s.lightPaperInForce();
    inks.bar = lightBar ? KitTheme::qcolor(kLightPaperBarInk) : inks.ink;
    const QColor barFill = lightBar ? KitTheme::qcolor(kLightPaperBar) : withAlpha(inks.ink, 0.07);
    // The order of the rules matters: the selectors for labels and buttons in the paper and in the
    // images bar have equal weight, so the bar's colour wins only by coming later.
    const QString sheet =
        QStringLiteral("#full-width-email-body QLabel, #full-width-email-body QPushButton "
                       "{ color: %1; background: transparent; }"
                       "#email-images-bar { background: %2; border-radius: 10px; }"
                       "#email-images-bar QLabel, #email-images-bar QPushButton { color: %3; }"
                       "#email-body-progress { border: none; background: %4; border-radius: 1px; }"
                       "#email-body-progress::chunk { background: %5; }")
            .arg(inks.ink.name(), cssColor(barFill), inks.bar.name(), cssColor(withAlpha(inks.ink, 0.12)),
                 inks.accent.name());
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
    return inks;
}

void MailMessageBody::render()
{
    const MailMessageBodyController::State& s = _controller->state();
    const KitTheme& theme = KitTheme::instance();
    // Comes first because the margins, sizes and fonts below are read from the _box it refreshes.
    const Inks inks = takeBox();
    const QColor& ink = inks.ink;
    const QColor& accent = inks.accent;
    _paper->layout()->setContentsMargins(_box.margin, _box.margin, _box.margin, _box.margin);
    _imagesIcon->setPixmap(KitIcons::pixmap(KitIcon::image, inks.bar, 18));

    // The text scale is applied once here and handed to both views, so switching between them
    // keeps the size.
    const double size = theme.textScaler().scale(_box.bodySize);
    _html->setReadingStyle({_box.fontFamily, size, _box.lineHeight, ink, accent, KitTheme::qcolor(_box.paper)});
    _plain->setTextStyle({_box.fontFamily, size, _box.lineHeight, ink, accent});
    _plain->setText(s.text.isEmpty() ? QStringLiteral("This message has no readable text content.") : s.text);

    const bool formatted = s.hasFormatted && !s.showPlainText;
    _imagesBar->setVisible(formatted);
    _switches->setVisible(s.hasFormatted);
    _note->setVisible(s.hasFormatted);
    _paperButton->setVisible(formatted);
    // Of the content parts, running shows only the progress bar, ready only the HTML view, and
    // unavailable the notice with the plain text under it. Without a formatted version, or with
    // plain text chosen, only the plain view shows.
    _progress->setVisible(formatted && s.formatted == MailMessageBodyController::Formatted::running);
    _html->setVisible(formatted && s.formatted == MailMessageBodyController::Formatted::ready);
    _unavailable->setVisible(formatted && s.formatted == MailMessageBodyController::Formatted::unavailable);
    _plain->setVisible(!formatted || s.formatted == MailMessageBodyController::Formatted::unavailable);
    if (s.hasFormatted) {
        _imagesText->setText(s.showImages ? QStringLiteral("Remote images are visible.")
                                          : QStringLiteral("Images are hidden to protect your privacy."));
        _imagesButton->setText(s.showImages ? QStringLiteral("Hide images") : QStringLiteral("Show images"));
        // The object name changes with the button's action, so a lookup by name must know the
        // current state.
        _imagesButton->setObjectName(s.showImages ? QStringLiteral("hide-email-images")
                                                  : QStringLiteral("show-email-images"));
        _paperButton->setText(s.lightPaper ? QStringLiteral("Original email colours") : QStringLiteral("Light paper"));
        _plainButton->setText(s.showPlainText ? QStringLiteral("Show formatted email")
                                              : QStringLiteral("Show plain text"));
        _note->setText(s.showImages ? QStringLiteral("Showing images can tell the sender when this email is opened.")
                                    : QStringLiteral("Remote images stay blocked until you choose to show them."));
    }
    // Theme and margin changes also come through here; comparing with what was last set keeps them
    // from handing the same HTML to the view again. The images flag is compared too because it is
    // handed over along with the HTML.
    if (s.formatted == MailMessageBodyController::Formatted::ready
        && (_shownHtml != s.sanitized || _shownImages != s.showImages)) {
        _shownHtml = s.sanitized;
        _shownImages = s.showImages;
        _html->setSanitizedHtml(s.sanitized, s.showImages);
    }
    // paintEvent draws the paper from _box, so new colours, radius or border need a repaint of
    // this widget itself.
    update();
}

void MailMessageBody::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards puts the one-pixel border on pixel centres, so antialiasing does not
    // blur its straight sides over two rows.
    const QRectF box = QRectF(_paper->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(_box.border ? QPen(withAlpha(KitTheme::qcolor(_box.ink), 0.12), 1) : QPen(Qt::NoPen));
    painter.setBrush(KitTheme::qcolor(_box.paper));
    painter.drawRoundedRect(box, _box.radius, _box.radius);
}

void MailMessageBody::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    followWindow();
}

// The body may have been placed in another window since it was built, so the window is looked up
// again on showing.
void MailMessageBody::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    followWindow();
}

// The inner margin follows the window's width, not the body's own.
void MailMessageBody::followWindow()
{
    QWidget* top = window();
    // On a move to another window the filter moves along, so the old window's resizes no longer
    // reach this widget.
    if (_window != top) {
        if (_window)
            _window->removeEventFilter(this);
        _window = top;
        // A body that is its own window needs no filter: resizeEvent already calls followWindow.
        if (top && top != this)
            top->installEventFilter(this);
    }
    const int margin = _box.margin;
    const MailBodyBoxStyle next = mailBodyBoxStyle(KitTheme::instance().appearance(),
                                                   _controller->state().lightPaperInForce(), top->width(),
                                                   KitTheme::instance().theme().platform);
    // Only the margin is compared, so dragging the window's edge does not render at each step.
    // render stores the new box in _box, which the next comparison starts from.
    if (next.margin != margin)
        render();
}

// The event is only observed: passing it to the base class lets the window handle it as usual. The
// window already has its new width when the resize event arrives.
bool MailMessageBody::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _window && event->type() == QEvent::Resize)
        followWindow();
    return QWidget::eventFilter(watched, event);
}
