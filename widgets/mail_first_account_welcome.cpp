/*
 * Builds a page whose content stands in one centred column inside a scroll area. The helper
 * prepares the area and returns a column that begins with a stretch; the constructor fills it from
 * top to bottom and closes it with an equal stretch. The button hands its click to the callback it
 * was given.
 */
#include "widgets/mail_first_account_welcome.h"

#include "ui/kit_widgets.h"
#include "widgets/quillet_brand_mark.h"

#include <QVBoxLayout>

QVBoxLayout* mailCentredScrollingColumn(QScrollArea* area)
{
    area->setFrameShape(QFrame::NoFrame);
    // Lets the body grow to the viewport; without it the stretches would have no spare height to
    // share.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setProperty("kitClear", true);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);
    column->addStretch(1);
    // The layout is already on the body here, as Qt wants it before setWidget(), which also takes
    // ownership of the body.
    area->setWidget(body);
    return column;
}

MailFirstAccountWelcome::MailFirstAccountWelcome(std::function<void()> onAdd, QWidget* parent)
    : QScrollArea(parent), _add(new KitButton(QStringLiteral("Add email account"), KitButtonKind::filled, KitIcon::add))
{
    setObjectName(QStringLiteral("mail-first-account-welcome"));
    QVBoxLayout* column = mailCentredScrollingColumn(this);

    auto* logo = new QWidget;
    logo->setObjectName(QStringLiteral("welcome-logo"));
    auto* logoLayout = new QVBoxLayout(logo);
    logoLayout->setContentsMargins(0, 0, 0, 0);
    logoLayout->addWidget(new QuilletBrandIdentity(170), 0, Qt::AlignHCenter);
    column->addWidget(logo, 0, Qt::AlignHCenter);
    column->addSpacing(28);

    auto* headline = new KitLabel(QStringLiteral("Your email,\ntogether."), MailTextRole::displaySmall);
    headline->setObjectName(QStringLiteral("welcome-headline"));
    headline->setProperty("kitWeight", QStringLiteral("heavy"));
    headline->setAlignment(Qt::AlignHCenter);
    column->addWidget(headline);
    column->addSpacing(12);

    auto* line = new KitLabel(QStringLiteral("Add an account to bring your inboxes together."), MailTextRole::bodyLarge,
                              KitTone::muted);
    line->setObjectName(QStringLiteral("welcome-explanation"));
    line->setAlignment(Qt::AlignHCenter);
    line->setWordWrap(true);
    column->addWidget(line);
    column->addSpacing(8);

    auto* credit = new KitLabel(QStringLiteral("Developed by RudoDizo"), MailTextRole::labelLarge, KitTone::brand);
    credit->setObjectName(QStringLiteral("welcome-credit"));
    credit->setAlignment(Qt::AlignHCenter);
    column->addWidget(credit);
    column->addSpacing(28);

    _add->setObjectName(QStringLiteral("welcome-add-account"));
    // The connection owns the callback from here on; an empty one makes the click do nothing.
    connect(_add, &QPushButton::clicked, this, [onAdd = std::move(onAdd)] {
        if (onAdd)
            onAdd();
    });
    column->addWidget(_add, 0, Qt::AlignHCenter);
    // Matches the stretch at the top: 200 px of spare height become 100 above and 100 below.
    column->addStretch(1);
}
