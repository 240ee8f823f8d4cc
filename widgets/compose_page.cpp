/*
 * Lays out the mail composer as a view over a ComposePageController, which holds the texts, the
 * attachments and the sending state. Edits and clicks go to the controller, directly or as spawned
 * coroutines; its changed signal runs render, which copies the whole state back into the widgets.
 * Text written by render must not be reported as the user's, so the line edits listen to
 * textEdited and the body is guarded by _applying. The page also reserves room at its end for a
 * notice lying over it. registerComposePage builds the page from a MailComposeRequest when the UI
 * port opens it.
 */
#include "widgets/compose_page.h"

#include "core/async.h"
#include "core/errors.h"
#include "ui/kit_app_bar.h"
#include "ui/kit_focus.h"
#include "ui/kit_form_controls.h"
#include "ui/kit_switch.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "ui/snack_bar_host.h"
#include "ui/spinner.h"
#include "ui/window_layers.h"

#include <QAccessible>
#include <QFocusEvent>
#include <QAction>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kColumnWidth = 760;

// Counts in steps of 1024 and uses the C locale, so the result does not follow the user's number
// format: 1536 bytes give "1.5 kB".
QString sizeText(qint64 bytes) { return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat); }

}  // namespace

// The widgets are built first, then the controller is connected, rendered once and started; render
// touches nearly all of them, so it must not run earlier. Both parameters are moved into the
// controller, which is why the account below is read from there.
ComposePage::ComposePage(MailComposeRequest arguments, ComposeServices services, QWidget* parent)
    : KitPage(parent), _controller(new ComposePageController(std::move(arguments), std::move(services), this))
{
    setObjectName(QStringLiteral("compose-page"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // App bar: back, title, restore and send.
    _appBar = new KitAppBar(QStringLiteral("New message"));
    _appBar->setBackAction([this] { spawn(_controller->leaveComposer()); });
    _restoreButton = new KitIconButton(KitIcon::history, QStringLiteral("Restore saved draft"));
    _restoreButton->setObjectName(QStringLiteral("compose-restore-draft"));
    connect(_restoreButton, &QToolButton::clicked, this, [this] { spawn(_controller->restoreSavedDraft()); });
    _appBar->addAction(_restoreButton);
    _appBarSend = new KitIconButton(KitIcon::send, QStringLiteral("Send"));
    _appBarSend->setObjectName(QStringLiteral("compose-send-app-bar"));
    _appBarSend->setIconColor(ActiveAppearance::orange());
    // The button keeps the colour it was given, so it has to be set again when the theme changes.
    // With the button as receiver, the connection ends together with it.
    connect(&KitTheme::instance(), &KitTheme::changed, _appBarSend,
            [button = _appBarSend] { button->setIconColor(ActiveAppearance::orange()); });
    connect(_appBarSend, &QToolButton::clicked, this, [this] { spawn(_controller->send()); });
    _appBar->addAction(_appBarSend);
    _appBarSpinner = new KitSpinner(20, 2.5);
    _appBarSpinner->setObjectName(QStringLiteral("compose-sending-app-bar"));
    _appBarSpinner->setContentsMargins(10, 0, 10, 0);
    _appBar->addAction(_appBarSpinner);
    page->addWidget(_appBar);

    _scroll = new QScrollArea;
    _scroll->setObjectName(QStringLiteral("compose-scroll"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    // The content follows the width of the viewport and cannot be scrolled sideways, so nothing in
    // it should demand more width than a narrow window has.
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setProperty("kitPage", true);
    page->addWidget(_scroll, 1);

    auto* content = new QWidget;
    auto* centre = new QHBoxLayout(content);
    centre->setContentsMargins(0, 0, 0, 0);
    auto* columnWidget = new QWidget;
    // In a wider page the layout centres the column: at 1000 pixels, 120 stay free on each side.
    // In a narrower one it shrinks with the page.
    columnWidget->setMaximumWidth(kColumnWidth);
    centre->addWidget(columnWidget, 1);
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(24, 4, 24, 32);
    column->setSpacing(10);
    _scroll->setWidget(content);

    // From and the draft status.
    auto* from = new QHBoxLayout;
    // This gap of 8 and the icon's 20 make up the 28 by which the status line below is indented;
    // change them together.
    from->setSpacing(8);
    from->addWidget(new KitIconLabel(KitIcon::alternateEmail, 20, KitTone::muted));
    auto* fromText =
        new KitLabel(QStringLiteral("From  ") + _controller->arguments().account.email(), MailTextRole::bodyMedium, KitTone::muted);
    fromText->setObjectName(QStringLiteral("compose-from"));
    // An explicit minimum overrides the one the label derives from its text, so a long address is
    // cut off rather than widening the page.
    fromText->setMinimumWidth(1);
    from->addWidget(fromText, 1);
    column->addLayout(from);

    _status = new KitLabel(QString(), MailTextRole::bodySmall, KitTone::muted);
    _status->setObjectName(QStringLiteral("compose-draft-status"));
    // Its line is kept while it is empty, so its appearing moves no field
    // under the pointer; one line, whatever the width.
    {
        // Ignored makes the layout disregard the text's own width, so a long status cannot widen
        // the column either.
        QSizePolicy line(QSizePolicy::Ignored, QSizePolicy::Fixed);
        line.setRetainSizeWhenHidden(true);
        _status->setSizePolicy(line);
        _status->setWordWrap(false);
        _status->setVisible(false);
        // Under the address, past the From row's icon and its gap.
        _status->setContentsMargins(28, 0, 0, 0);
    }
    column->addWidget(_status);

    // Earlier drafts of the account.
    _recoveryCard = new KitCard;
    _recoveryCard->setTinted(true);
    _recoveryCard->setObjectName(QStringLiteral("compose-recovery-card"));
    auto* recovery = new QHBoxLayout(_recoveryCard);
    recovery->setContentsMargins(16, 12, 12, 12);
    recovery->setSpacing(14);
    recovery->addWidget(new KitIconLabel(KitIcon::restore, 24, KitTone::accent));
    auto* recoveryText = new QVBoxLayout;
    recoveryText->setSpacing(2);
    _recoveryCount = new KitLabel(QString(), MailTextRole::titleSmall);
    _recoveryCount->setObjectName(QStringLiteral("compose-recovery-count"));
    recoveryText->addWidget(_recoveryCount);
    recoveryText->addWidget(
        new KitLabel(QStringLiteral("Recover unfinished email securely."), MailTextRole::bodySmall, KitTone::muted));
    recovery->addLayout(recoveryText, 1);
    auto* recover = new KitButton(QStringLiteral("Restore"), KitButtonKind::tonal);
    recover->setObjectName(QStringLiteral("compose-recovery-restore"));
    connect(recover, &QPushButton::clicked, this, [this] { spawn(_controller->restoreSavedDraft()); });
    recovery->addWidget(recover);
    column->addWidget(_recoveryCard);

    // Read receipt.
    _readReceipt = new KitSwitchTile(QStringLiteral("Request read receipt"),
                                     QStringLiteral("Optional. The recipient may decline or their provider may not "
                                                    "support it. Does not guarantee delivery or reading."));
    _readReceipt->switchButton()->setObjectName(QStringLiteral("compose-request-read-receipt"));
    connect(_readReceipt, &KitSwitchTile::toggled, this, [this](bool on) { _controller->setRequestReadReceipt(on); });
    column->addWidget(_readReceipt);
    column->addSpacing(4);

    // Recipients, subject and body.
    _to = addField(column, QStringLiteral("To"), QStringLiteral("compose-to"));
    _to->addAction(KitIcons::icon(KitIcon::person, KitTheme::instance().toneColor(KitTone::muted), 20),
                   QLineEdit::LeadingPosition);

    _ccToggle = new KitButton(QStringLiteral("CC / BCC"), KitButtonKind::text, KitIcon::chevronRight);
    _ccToggle->setObjectName(QStringLiteral("compose-cc-bcc"));
    _ccToggle->setCheckable(true);
    column->addWidget(_ccToggle, 0, Qt::AlignLeft);
    // Folding this panel only hides the two fields; their text stays in place, and render keeps
    // updating it while they are hidden.
    _ccPanel = new QWidget;
    _ccPanel->setObjectName(QStringLiteral("compose-cc-bcc-fields"));
    auto* ccColumn = new QVBoxLayout(_ccPanel);
    ccColumn->setContentsMargins(0, 0, 0, 0);
    ccColumn->setSpacing(10);
    const QString separate = QStringLiteral("Separate recipients with commas");
    _cc = addField(ccColumn, QStringLiteral("CC"), QStringLiteral("compose-cc"), separate);
    _bcc = addField(ccColumn, QStringLiteral("BCC (private recipients)"), QStringLiteral("compose-bcc"), separate);
    _ccPanel->setVisible(false);
    column->addWidget(_ccPanel);
    connect(_ccToggle, &QPushButton::toggled, _ccPanel, &QWidget::setVisible);

    _subject = addField(column, QStringLiteral("Subject"), QStringLiteral("compose-subject"));

    _body = new KitTextArea(12, 24);
    _body->setObjectName(QStringLiteral("compose-body"));
    KitKeyboardFocus::nameTextControl(_body, QStringLiteral("Message"));
    _body->setPlaceholderText(QStringLiteral("Write your message\u2026"));
    // textChanged also fires for setPlainText, unlike the textEdited signal of the line edits.
    // Without the check, a body written by render would go back to the controller as something the
    // user typed.
    connect(_body, &QPlainTextEdit::textChanged, this, [this] {
        if (!_applying)
            _controller->setField(ComposeField::body, _body->toPlainText());
    });
    column->addWidget(_body);

    // Attachments.
    _attach = new KitButton(QStringLiteral("Attach files"), KitButtonKind::outlined, KitIcon::attach);
    _attach->setObjectName(QStringLiteral("compose-attach"));
    connect(_attach, &QPushButton::clicked, this, [this] { spawn(_controller->pickAttachments()); });
    column->addWidget(_attach, 0, Qt::AlignLeft);
    _chips = new QWidget;
    _chips->setObjectName(QStringLiteral("compose-attachments"));
    _chipColumn = new QVBoxLayout(_chips);
    _chipColumn->setContentsMargins(0, 0, 0, 0);
    _chipColumn->setSpacing(6);
    column->addWidget(_chips);
    auto* note = new KitLabel(QStringLiteral("Attachments: 20 MB total maximum"), MailTextRole::bodySmall, KitTone::muted);
    note->setObjectName(QStringLiteral("compose-attachment-note"));
    column->addWidget(note);

    // Sending.
    _sendingRow = new QWidget;
    _sendingRow->setObjectName(QStringLiteral("compose-sending"));
    auto* sending = new QVBoxLayout(_sendingRow);
    sending->setContentsMargins(0, 6, 0, 0);
    sending->setSpacing(6);
    sending->addWidget(new KitLinearProgress);
    sending->addWidget(new KitLabel(QStringLiteral("Sending your message\u2026"), MailTextRole::bodyMedium, KitTone::muted));
    column->addWidget(_sendingRow);

    _send = new KitButton(QStringLiteral("Send message"), KitButtonKind::filled, KitIcon::send);
    _send->setObjectName(QStringLiteral("compose-send"));
    _send->setMinimumWidth(180);
    connect(_send, &QPushButton::clicked, this, [this] { spawn(_controller->send()); });
    column->addSpacing(6);
    column->addWidget(_send, 0, Qt::AlignRight);
    // Takes up the spare height, so the fields stay together at the top of a tall window. The room
    // for a notice has to remain the last item, below the Send button.
    column->addStretch(1);
    _noticeRoom = new QWidget;
    _noticeRoom->hide();
    column->addWidget(_noticeRoom);

    auto* sendKeys = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    // The keys work while the focus is on the page or on a control inside it, not from elsewhere
    // in the window.
    sendKeys->setContext(Qt::WidgetWithChildrenShortcut);
    connect(sendKeys, &QShortcut::activated, this, [this] { spawn(_controller->send()); });

    // The controller closes the page through this handler, and whether the message was sent
    // becomes the page's result. It is set before start, so that it is in place for whatever the
    // controller does from there on.
    _controller->setCloseHandler([this](bool sent) { finish(sent); });
    connect(_controller, &ComposePageController::changed, this, &ComposePage::render);
    // Rendered by hand once, as changed was connected only now and the state from the request is
    // not in the widgets yet.
    render();
    // A reply opens with its recipient filled in: the body is where the user starts.
    _first = _controller->state().to.isEmpty() ? static_cast<QWidget*>(_to) : _body;
    // The caret goes above any text the message opens with, so typing starts before it.
    _body->moveCursor(QTextCursor::Start);
    // Comes last, so that changes made by start find render connected and the widgets complete.
    _controller->start();
}

ComposePage::~ComposePage() = default;

// Asking has a side effect: unless allowPop is set, each call starts leaveComposer. The answer is
// due at once while leaving is a coroutine, so the method refuses for now and leaves it to the
// controller to close the page through the close handler.
bool ComposePage::canGoBack() const
{
    if (_controller->state().allowPop)
        return true;
    spawn(_controller->leaveComposer());
    return false;
}

// The page takes the focus when it is shown and hands it on. Not as a focus
// proxy: Tab would stop at the page and jump to the proxy from every control
// after it, round three controls only.
void ComposePage::focusInEvent(QFocusEvent* event)
{
    KitPage::focusInEvent(event);
    // The reason is passed on because controls act on it: a QLineEdit, for example, selects its
    // text when reached by Tab.
    _first->setFocus(event->reason());
}

// A notice may stay over the page's end until it is dismissed (a delivery
// that could not be confirmed): the page gets room to scroll its last
// controls above it, and a control the keys reach is scrolled clear of it.
void ComposePage::showEvent(QShowEvent* event)
{
    KitPage::showEvent(event);
    KitWindowLayers* layers = KitWindowLayers::of(this);
    // The layers belong to the window, so they are looked up here rather than in the constructor.
    // A page can be shown many times; returning for a known host keeps makeRoomForNotice from
    // being connected again with each showing.
    if (!layers || _notices == layers->snackBars())
        return;
    _notices = layers->snackBars();
    KitKeyboardFocus::keepClearOf(_scroll, _notices);
    connect(_notices, &KitSnackBarHost::currentChanged, this, &ComposePage::makeRoomForNotice);
    // A notice may be up already, and currentChanged will not fire again for it.
    makeRoomForNotice();
}

void ComposePage::resizeEvent(QResizeEvent* event)
{
    KitPage::resizeEvent(event);
    // The notice takes its new width with the window's layers.
    QTimer::singleShot(0, this, &ComposePage::makeRoomForNotice);
}

void ComposePage::makeRoomForNotice()
{
    // _notices can be null here, as a resize may come before showEvent has found the host. An
    // anchored notice gets no room. Otherwise a notice 48 high reserves 64, its height and a gap
    // of 16.
    const bool over = _notices && _notices->isVisible() && !_notices->anchor();
    _noticeRoom->setFixedHeight(over ? _notices->height() + 16 : 0);
    _noticeRoom->setVisible(over);
}

// Adds a caption and its line edit to the column and connects the edit to the controller. The
// caption also serves as the accessible name. The new widgets get their parent from the layout.
QLineEdit* ComposePage::addField(QVBoxLayout* column, const QString& caption, const QString& objectName,
                                 const QString& placeholder)
{
    auto* label = new KitLabel(caption, MailTextRole::labelMedium, KitTone::muted);
    label->setContentsMargins(4, 2, 0, 0);
    column->addWidget(label);
    auto* field = new QLineEdit;
    field->setProperty("kitInput", true);
    field->setObjectName(objectName);
    field->setAccessibleName(caption);
    field->setPlaceholderText(placeholder);
    label->setBuddy(field);
    // The object name decides which part of the message the field edits: "compose-cc" gives
    // ComposeField::cc. A name not listed here ends as the subject, so a further field needs a
    // branch of its own.
    const auto which = objectName == QLatin1String("compose-to")        ? ComposeField::to
                       : objectName == QLatin1String("compose-cc")      ? ComposeField::cc
                       : objectName == QLatin1String("compose-bcc")     ? ComposeField::bcc
                                                                        : ComposeField::subject;
    // textEdited fires for the user's changes but not for setText, so values written by applyText
    // do not come back as edits.
    connect(field, &QLineEdit::textEdited, this, [this, which](const QString& text) { _controller->setField(which, text); });
    column->addWidget(field);
    return field;
}

// Leaves an equal text alone, because setText moves the cursor to the end and drops the undo
// history. While the user types, the state normally matches the field already, and a render in
// between does not disturb the typing.
void ComposePage::applyText(QLineEdit* field, const QString& text)
{
    if (field->text() != text)
        field->setText(text);
}

// Runs for every change the controller reports and refreshes everything, whatever the change was.
// Steps that would disturb the user or a screen reader when repeated are therefore guarded by a
// comparison.
void ComposePage::render()
{
    const ComposePageController::State& state = _controller->state();
    _applying = true;
    applyText(_to, state.to);
    applyText(_cc, state.cc);
    applyText(_bcc, state.bcc);
    applyText(_subject, state.subject);
    // Setting the text anew would lose the selection, the cursor and the undo history, so it is
    // done only when the state holds a different body, such as that of a restored draft.
    if (_body->toPlainText() != state.body) {
        _body->setPlainText(state.body);
        _body->moveCursor(QTextCursor::Start);
    }
    _readReceipt->setChecked(state.requestReadReceipt);
    _applying = false;

    // The status changes without taking the focus, so assistive technology is notified explicitly,
    // and only when the wording differs, or each render would announce it again.
    if (_status->text() != state.draftStatus) {
        _status->setText(state.draftStatus);
        _status->setAccessibleName(state.draftStatus);
        QAccessibleEvent announce(_status, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&announce);
    }
    _status->setTone(_controller->draftStatusIsError() ? KitTone::error : KitTone::muted);
    _status->setVisible(!state.draftStatus.isEmpty());

    _recoveryCard->setVisible(!state.recoverableDrafts.isEmpty());
    _recoveryCount->setText(_controller->recoveryText());

    _restoreButton->setEnabled(!state.sending);
    _readReceipt->setEnabled(!state.sending);
    _appBarSend->setVisible(!state.sending);
    _appBarSend->setEnabled(!state.sending);
    _appBarSpinner->setVisible(state.sending);
    _attach->setText(state.pickingFiles ? QStringLiteral("Opening files\u2026") : QStringLiteral("Attach files"));
    // Disabled while files are being picked too, so the button cannot start a second pick on top
    // of the first.
    _attach->setEnabled(!state.pickingFiles && !state.sending);
    _sendingRow->setVisible(state.sending);
    _send->setEnabled(!state.sending);
    _send->setText(state.sending ? QStringLiteral("Sending\u2026") : QStringLiteral("Send message"));
    _send->setBusy(state.sending);
    renderAttachments();
}

// Compares the attachments' keys with those last shown and rebuilds the chips only if the list
// differs. Renders are frequent, and a rebuild deletes the remove buttons, along with any focus on
// them.
void ComposePage::renderAttachments()
{
    const ComposePageController::State& state = _controller->state();
    QList<quint64> keys;
    for (const ComposePageController::Attachment& attachment : state.attachments)
        keys.append(attachment.key);
    if (keys != _shownAttachments) {
        // takeAt hands over the layout item but does not delete the widget it refers to, so both
        // are deleted here.
        while (QLayoutItem* item = _chipColumn->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const ComposePageController::Attachment& attachment : state.attachments) {
            auto* chip = new KitInputChip(attachment.file.fileName, sizeText(attachment.file.bytes.size()), KitIcon::attach);
            chip->setObjectName(QStringLiteral("compose-attachment-%1").arg(attachment.key));
            chip->removeButton()->setObjectName(QStringLiteral("compose-attachment-remove-%1").arg(attachment.key));
            // The key is copied into the handler: the attachment is a reference into the
            // controller's list, which changes later. It also tells apart two files of the same
            // name.
            connect(chip, &KitInputChip::removeRequested, this,
                    [this, key = attachment.key] { _controller->removeAttachment(key); });
            _chipColumn->addWidget(chip, 0, Qt::AlignLeft);
        }
        // New chips join the end of the Tab order; they stand between Attach files and Send message.
        QWidget* before = _attach;
        // With two chips the order becomes Attach files, first remove button, second remove
        // button, Send message. Without chips the loop does nothing and Send message follows
        // Attach files directly. The cast relies on this column holding nothing but KitInputChip
        // widgets.
        for (int i = 0; i < _chipColumn->count(); ++i) {
            auto* chip = static_cast<KitInputChip*>(_chipColumn->itemAt(i)->widget());
            QWidget::setTabOrder(before, chip->removeButton());
            before = chip->removeButton();
        }
        QWidget::setTabOrder(before, _send);
        _shownAttachments = keys;
    }
    _chips->setVisible(!keys.isEmpty());
    // Kept outside the rebuild, because sending starts and ends without the keys changing.
    for (KitInputChip* chip : _chips->findChildren<KitInputChip*>())
        chip->removeButton()->setEnabled(!state.sending);
}

// Puts this port into the services before the factory captures them, so every page gets a copy
// pointing to the port that opened it. The port must therefore outlive its pages.
void registerComposePage(KitUiPort& ui, ComposeServices services)
{
    services.ui = &ui;
    ui.registerPage(mailComposePageName, [services](const std::any& arguments) -> KitPage* {
        const auto* given = std::any_cast<MailComposeRequest>(&arguments);
        // any_cast gives null unless the argument is exactly a MailComposeRequest. There is no
        // useful default without an account to send from, so this throws instead of opening an
        // empty page.
        if (!given)
            throw StateError(QStringLiteral("The compose page was opened without its arguments"));
        return new ComposePage(*given, services);
    });
}
