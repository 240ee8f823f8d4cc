/*
 * Builds a scrollable panel that says why something cannot be read and offers a Retry button. The
 * constructor does all the work: it stacks icon, title, explanation and button in one centred
 * column and ties the button to the caller's callback. Afterwards the widget holds on to the
 * button alone, which `retryButton()` hands out.
 */
#include "widgets/mail_secure_storage_problem.h"

#include "ui/kit_widgets.h"
#include "widgets/mail_first_account_welcome.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

MailSecureStorageProblem::MailSecureStorageProblem(const QString& title, const QString& text,
                                                   std::function<void()> onRetry, QWidget* parent)
    : QScrollArea(parent), _retry(new KitButton(QStringLiteral("Retry"), KitButtonKind::filled, KitIcon::refresh))
{
    setObjectName(QStringLiteral("secure-storage-problem"));
    QVBoxLayout* column = mailCentredScrollingColumn(this);

    auto* icon = new KitIconLabel(KitIcon::lock, 56, KitTone::accent);
    icon->setObjectName(QStringLiteral("secure-storage-problem-icon"));
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addSpacing(20);

    // One readable column, however wide the window: the spacers beside it take
    // what is left, so its labels wrap at the width they are shown at.
    auto* texts = new QWidget;
    texts->setMaximumWidth(520);
    texts->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* textColumn = new QVBoxLayout(texts);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(12);
    auto* heading = new KitLabel(title, MailTextRole::headlineSmall);
    heading->setObjectName(QStringLiteral("secure-storage-problem-title"));
    // Plain text on both labels: otherwise Qt would guess from the content, and a message with
    // tags in it could be drawn as rich text.
    heading->setTextFormat(Qt::PlainText);
    heading->setAlignment(Qt::AlignHCenter);
    heading->setWordWrap(true);
    textColumn->addWidget(heading);
    auto* explanation = new KitLabel(text, MailTextRole::bodyLarge, KitTone::muted);
    explanation->setObjectName(QStringLiteral("secure-storage-problem-text"));
    explanation->setTextFormat(Qt::PlainText);
    explanation->setAlignment(Qt::AlignHCenter);
    explanation->setWordWrap(true);
    textColumn->addWidget(explanation);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // The factors 1, 10 and 1 give the texts about 400 of a row 480 pixels wide; from 624 on they
    // stop at 520 and the spacers share the rest.
    row->addWidget(texts, 10);
    row->addStretch(1);
    column->addLayout(row);
    column->addSpacing(28);

    _retry->setObjectName(QStringLiteral("secure-storage-problem-retry"));
    _retry->setAccessibleDescription(title);
    connect(_retry, &QPushButton::clicked, this, [onRetry = std::move(onRetry)] {
        // Calling an empty std::function throws, so a caller that passes none gets a button that
        // does nothing.
        if (onRetry)
            onRetry();
    });
    column->addWidget(_retry, 0, Qt::AlignHCenter);
    column->addStretch(1);
}
