/*
 * Lays out a column with a logo link, a description, the version and a privacy button, and fills
 * the changing parts from a controller. The constructor connects the signals and renders once
 * before it starts the two loads, so the maker's name and a spinner stand in until results come.
 * Each changed signal runs render again, which hands the logo bytes to a painted widget and picks
 * between it and the name. A theme change goes to the controller, which prepares another logo. The
 * page is offered to the rest of the program through a registered factory.
 */
#include "widgets/mail_about_page.h"

#include "core/async.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "ui/spinner.h"
#include "widgets/mail_page_chrome.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace {

constexpr int kColumnWidth = 620;
constexpr int kLogoHeight = 100;

// The prepared logo, fitted into its box and centred, sharp at the screen's pixel ratio.
class AboutLogoImage : public QWidget {
public:
    AboutLogoImage() { setAttribute(Qt::WA_TransparentForMouseEvents); }

    void setPng(const QByteArray& png)
    {
        // Empty or undecodable bytes give a null image. hasImage then reports false, and render
        // goes back to the maker's name.
        _image = QImage::fromData(png, "PNG");
        update();
    }
    bool hasImage() const { return !_image.isNull(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (_image.isNull())
            return;
        // The smaller of the two scale factors wins. An image of 400 by 200 in a box of 620 by 100
        // is scaled by 0.5 to 200 by 100, so it starts at x = (620 - 200) / 2 = 210 and y = 0. The
        // full-size image is drawn straight into this rectangle, so no detail is lost on a dense
        // screen.
        const QSizeF fitted = QSizeF(_image.size()).scaled(QSizeF(rect().size()), Qt::KeepAspectRatio);
        const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, _image);
    }

private:
    QImage _image;
};

// The logo's box as one button: a click, Space or Enter opens the maker's site.
class AboutLogoLink : public QAbstractButton {
public:
    explicit AboutLogoLink(QWidget* content)
    {
        setObjectName(QStringLiteral("about-logo-link"));
        setAccessibleName(QStringLiteral("Open RudoDizo website"));
        setToolTip(QStringLiteral("Open RudoDizo website"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        // The height is held at the size hint, which comes from the layout and so from the
        // content: 100 for the logo box.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
        // Mouse events pass by the content and its children and land on the button, so the whole
        // box is one target for the click, the cursor and the tooltip.
        content->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    // The box draws nothing: the kit rings it while the keyboard holds it.
    void paintEvent(QPaintEvent*) override {}
};

KitLabel* wrappedText(const QString& text)
{
    auto* label = new KitLabel(text, MailTextRole::bodyMedium);
    label->setWordWrap(true);
    return label;
}

}  // namespace

MailAboutPage::MailAboutPage(MailAboutPorts ports, UiPort* ui, QWidget* parent)
    : KitPage(parent), _controller(new MailAboutPageController(std::move(ports), ui, this))
{
    setObjectName(QStringLiteral("about-page"));
    KitTheme::setFlag(this, "kitPage", true);
    // The controller is a child of the page, and the connections that capture it use the page as
    // their context, so they end with the page.
    MailAboutPageController* controller = _controller;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(mailPageTitleBar(this, QStringLiteral("About"), QStringLiteral("about")));
    // mailPageColumn sets this pointer through its last argument, so the call must come before the
    // column is used.
    QVBoxLayout* column = nullptr;
    outer->addWidget(mailPageColumn(QStringLiteral("about"), kColumnWidth, column), 1);
    column->setSpacing(16);

    // 1. The maker's logo, or its name until the image is there.
    auto* logoBox = new QWidget;
    logoBox->setObjectName(QStringLiteral("about-logo-container"));
    logoBox->setFixedHeight(kLogoHeight);
    _logoStack = new QStackedLayout(logoBox);
    _logoFallback = new KitLabel(QStringLiteral("RUDODIZO"), MailTextRole::headlineMedium);
    _logoFallback->setObjectName(QStringLiteral("about-logo-fallback"));
    _logoFallback->setAlignment(Qt::AlignCenter);
    KitTheme::setFlag(_logoFallback, "kitWeight", QStringLiteral("heavy"));
    _logoImage = new AboutLogoImage;
    _logoImage->setObjectName(QStringLiteral("about-logo-image"));
    // The first widget added becomes the current one, so the name shows until render finds an
    // image.
    _logoStack->addWidget(_logoFallback);
    _logoStack->addWidget(_logoImage);
    auto* logoLink = new AboutLogoLink(logoBox);
    connect(logoLink, &QAbstractButton::clicked, this, [controller] { spawn(controller->openWebsite()); });
    column->addWidget(logoLink);

    // 2. What the product is.
    auto* aboutCard = new KitCard;
    aboutCard->setObjectName(QStringLiteral("about-description-card"));
    auto* about = new QVBoxLayout(aboutCard);
    about->setContentsMargins(20, 18, 20, 20);
    about->setSpacing(10);
    auto* title = new KitLabel(QStringLiteral("About Quillet Pro"), MailTextRole::titleLarge);
    title->setObjectName(QStringLiteral("about-heading"));
    about->addWidget(title);
    about->addWidget(wrappedText(QStringLiteral(
        "Quillet Pro brings your connected inboxes together. Read, organize and send email from one place, with "
        "tools for bulk actions and mailing-list requests.")));
    about->addWidget(wrappedText(QStringLiteral(
        "Your mailbox connects directly to its provider. Mailbox passwords or secure provider tokens are protected "
        "by this device\u2019s secure storage.")));
    column->addWidget(aboutCard);

    // 3. The installed version.
    auto* versionCard = new KitCard;
    versionCard->setObjectName(QStringLiteral("about-version-card"));
    auto* versionColumn = new QVBoxLayout(versionCard);
    versionColumn->setContentsMargins(20, 14, 20, 14);
    versionColumn->setSpacing(8);
    auto* versionRow = new QHBoxLayout;
    versionRow->setSpacing(14);
    versionRow->addWidget(new KitIconLabel(KitIcon::info, 24, KitTone::accent));
    versionRow->addWidget(new KitLabel(QStringLiteral("Version"), MailTextRole::titleMedium), 1);
    _versionProgress = new KitSpinner(20, 2.5);
    _versionProgress->setObjectName(QStringLiteral("about-version-progress"));
    versionRow->addWidget(_versionProgress);
    // Starts empty; render writes the text, and hides the label while the version is being read.
    _version = new KitLabel(QString(), MailTextRole::bodyLarge, KitTone::muted);
    _version->setObjectName(QStringLiteral("about-installed-version"));
    _version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    versionRow->addWidget(_version);
    versionColumn->addLayout(versionRow);
    _versionError = new KitLabel(QString(), MailTextRole::bodyMedium, KitTone::error);
    _versionError->setObjectName(QStringLiteral("about-version-error"));
    _versionError->setWordWrap(true);
    versionColumn->addWidget(_versionError);
    column->addWidget(versionCard);

    // 4. The privacy policy.
    auto* privacy = new KitButton(QStringLiteral("Privacy Policy"), KitButtonKind::outlined, KitIcon::privacyTip);
    privacy->setObjectName(QStringLiteral("about-privacy-policy"));
    connect(privacy, &QPushButton::clicked, this, [controller] { spawn(controller->openPrivacyPolicy()); });
    column->addWidget(privacy);
    column->addStretch(1);

    connect(_controller, &MailAboutPageController::changed, this, &MailAboutPage::render);
    // The logo follows the theme's brightness while the page is open.
    connect(&KitTheme::instance(), &KitTheme::changed, this,
            [controller] { controller->setDarkTheme(KitTheme::instance().dark()); });
    // The order matters: the connections above must exist first, because setDarkTheme emits
    // changed during the call. It is called here by hand since the theme's signal reports later
    // changes only, and without it no logo would load until the theme changed.
    render();
    _controller->setDarkTheme(KitTheme::instance().dark());
    _controller->start();
}

void MailAboutPage::render()
{
    const MailAboutPageController::State& state = _controller->state();
    // render runs for every change of state, so the PNG is decoded again only when its bytes
    // differ; the arrival of the version, for example, leaves the image as it is. A logo that was
    // reset is passed on as empty bytes, which clears the old picture.
    if (state.logo != _shownLogo) {
        _shownLogo = state.logo;
        // The member is declared as a plain QWidget because the image class is local to this
        // source; the constructor stores no other type in it, so the cast holds.
        static_cast<AboutLogoImage*>(_logoImage)->setPng(state.logo.value_or(QByteArray()));
    }
    const bool image = static_cast<AboutLogoImage*>(_logoImage)->hasImage();
    // The decoded image decides, not the presence of bytes, so a logo that cannot be decoded also
    // falls back to the name.
    _logoStack->setCurrentWidget(image ? static_cast<QWidget*>(_logoImage) : _logoFallback);

    _versionProgress->setVisible(state.loadingVersion);
    _version->setVisible(!state.loadingVersion);
    // A version of 2.4.1 reads "v2.4.1". Before the read ends the text is already "Unavailable",
    // but the label is hidden then; after a failed read it stays, with the error below it.
    _version->setText(state.packageInfo ? QStringLiteral("v") + state.packageInfo->version
                                        : QStringLiteral("Unavailable"));
    _versionError->setVisible(state.versionError.has_value());
    _versionError->setText(state.versionError.value_or(QString()));
}

void registerMailAboutPage(KitUiPort& ui, MailAboutPorts ports)
{
    UiPort* port = &ui;
    // The factory keeps its own copy of the ports and copies them again for each page, so one page
    // cannot empty them for the next. The port is held as a bare pointer and must outlive the
    // pages made here.
    ui.registerPage(mailAboutPageName, [port, ports](const std::any&) -> KitPage* {
        return new MailAboutPage(ports, port);
    });
}
