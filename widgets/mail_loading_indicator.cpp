/*
 * Stacks a spinner and a word-wrapped message, held in the middle by equal stretches above and
 * below; setMessage changes the label in place.
 */
#include "widgets/mail_loading_indicator.h"

#include "ui/kit_widgets.h"
#include "ui/spinner.h"

#include <QVBoxLayout>

MailLoadingIndicator::MailLoadingIndicator(const QString& message, QWidget* parent)
    : QWidget(parent), _message(new KitLabel(message, MailTextRole::bodyMedium, KitTone::muted))
{
    setObjectName(QStringLiteral("mailbox-loading-indicator"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    column->addStretch();
    // Made without a parent, as the label is: the layout gives both to this widget, which then
    // owns them.
    column->addWidget(new KitSpinner(36, 4), 0, Qt::AlignHCenter);
    _message->setAlignment(Qt::AlignHCenter);
    _message->setWordWrap(true);
    column->addWidget(_message);
    column->addStretch();
}

void MailLoadingIndicator::setMessage(const QString& message) { _message->setText(message); }
QString MailLoadingIndicator::message() const { return _message->text(); }
