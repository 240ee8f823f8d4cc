/*
 * Shows a small card saying that a message in a Sent folder proves neither delivery nor reading.
 * The constructor decides once, from the message's mailbox path, and `shown()` reports that
 * decision; a later change to the message does not reach the widget.
 */
#include "widgets/mail_sent_status_notice.h"

#include "data/mail/records/mail_reading_rules.h"
#include "ui/kit_theme.h"
#include "ui/kit_widgets.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

MailSentStatusNotice::MailSentStatusNotice(const MailItem& message, QWidget* parent)
    : QWidget(parent), _shown(isSentMailboxPath(message.mailboxPath()))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The layout stays empty on this path, and the Ignored policies make a parent layout disregard
    // the size hint, so the hidden notice claims no room.
    if (!_shown) {
        setVisible(false);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        return;
    }
    auto* card = new KitCard;
    card->setObjectName(QStringLiteral("sent-delivery-status-notice"));
    outer->addWidget(card);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    // Aligned to the top, the icon stays beside the heading when the text below wraps to several
    // lines.
    row->addWidget(new KitIconLabel(KitIcon::outbox, 22, KitTone::accent), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* heading = new KitLabel(QStringLiteral("Saved in Sent"), MailTextRole::titleSmall);
    KitTheme::setFlag(heading, "kitWeight", QStringLiteral("bold"));
    texts->addWidget(heading);
    auto* line = new KitLabel(message.readReceiptRequested()
                                  ? QStringLiteral("Read receipt requested. Delivery and reading are not yet confirmed.")
                                  : QStringLiteral("Delivery and reading are not confirmed by this Sent folder copy."),
                              MailTextRole::bodySmall, KitTone::muted);
    line->setWordWrap(true);
    line->setObjectName(QStringLiteral("sent-delivery-status-text"));
    texts->addWidget(line);
    row->addLayout(texts, 1);
}
