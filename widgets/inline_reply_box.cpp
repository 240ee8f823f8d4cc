/*
 * Builds a card with a text field, a sent mark and a send button, all of which follow the
 * controller's state. Typing goes from the field to setReply, while the button and a keyboard
 * shortcut both start send. Each changed signal then comes back to render, which writes the state
 * into the widgets.
 */
#include "widgets/inline_reply_box.h"

#include "core/async.h"
#include "ui/kit_focus.h"
#include "ui/kit_form_controls.h"

#include <QHBoxLayout>
#include <QShortcut>
#include <QVBoxLayout>

InlineReplyBox::InlineReplyBox(MailAccount account, std::shared_ptr<const CpanelMailService> service, MailItem message,
                               InlineReplyBoxController::SentCallback onSent, UiPort* ui, QWidget* parent)
    : KitCard(parent),
      _controller(new InlineReplyBoxController(std::move(account), std::move(service), std::move(message),
                                               std::move(onSent), ui, this)),
      _field(new KitTextArea(2, 8)), _sentMark(new QWidget),
      _send(new KitButton(QStringLiteral("Send reply"), KitButtonKind::filled, KitIcon::send))
{
    setObjectName(QStringLiteral("inline-reply-box"));
    // Tinted, so the filled field stands out on card styles that share its colour.
    setTinted(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(10);
    auto* heading = new KitLabel(QStringLiteral("Quick reply"), MailTextRole::titleSmall);
    heading->setObjectName(QStringLiteral("inline-reply-heading"));
    column->addWidget(heading);

    _field->setObjectName(QStringLiteral("inline-reply-field"));
    KitKeyboardFocus::nameTextControl(_field, QStringLiteral("Quick reply"));
    _field->setPlaceholderText(QStringLiteral("Write a reply\u2026"));
    connect(_field, &QPlainTextEdit::textChanged, this, [this] {
        // setPlainText in render emits textChanged at once; the flag keeps that text from going
        // back to the controller as if it were typed.
        if (!_applying)
            _controller->setReply(_field->toPlainText());
    });
    column->addWidget(_field);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    _sentMark->setObjectName(QStringLiteral("inline-reply-sent"));
    auto* mark = new QHBoxLayout(_sentMark);
    mark->setContentsMargins(0, 0, 0, 0);
    mark->setSpacing(6);
    mark->addWidget(new KitIconLabel(KitIcon::check, 18, KitTone::accent));
    mark->addWidget(new KitLabel(QStringLiteral("Reply sent"), MailTextRole::labelLarge, KitTone::accent));
    row->addWidget(_sentMark);
    row->addStretch(1);
    _send->setObjectName(QStringLiteral("inline-reply-send"));
    connect(_send, &QPushButton::clicked, this, [this] { spawn(_controller->send()); });
    row->addWidget(_send);
    column->addLayout(row);

    auto* sendKeys = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    // The keys work while the focus is in this card or one of its children. They do not depend on
    // the button being enabled, so it is the controller's own check that stops a second send.
    sendKeys->setContext(Qt::WidgetWithChildrenShortcut);
    connect(sendKeys, &QShortcut::activated, this, [this] { spawn(_controller->send()); });

    connect(_controller, &InlineReplyBoxController::changed, this, &InlineReplyBox::render);
    render();
}

void InlineReplyBox::render()
{
    const InlineReplyBoxController::State& state = _controller->state();
    // During typing the state already equals the field, so the text is left alone; setting it
    // again would move the cursor to the start and drop the undo history.
    if (_field->toPlainText() != state.reply) {
        _applying = true;
        _field->setPlainText(state.reply);
        _applying = false;
    }
    // The controller clears the reply after a send, so text typed during the send would be lost.
    _field->setEnabled(!state.sending);
    _sentMark->setVisible(state.sent);
    _send->setEnabled(!state.sending);
    _send->setBusy(state.sending);
}
