/*
 * Shows the attachments screen as a stack of four views: loading, failed, empty and the list. The
 * constructor builds them all, then starts the load; each changed() from the controller leads to
 * render(), which picks the view from the state. Rows are built once per load, and later changes
 * only update their save buttons. A press on such a button runs the controller's save(), whose
 * changed() signals bring the ring and take it away again.
 */
#include "widgets/mail_received_attachments_page.h"

#include "core/async.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "ui/spinner.h"
#include "widgets/mail_elided_label.h"
#include "widgets/mail_page_chrome.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace {

constexpr int kColumnWidth = 760;

QWidget* centred(QWidget* content, const QString& key)
{
    auto* holder = new QWidget;
    holder->setObjectName(key);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(24, 24, 24, 24);
    // This stretch and the one after the content share the free height equally, which centres the
    // content vertically.
    column->addStretch(1);
    // Narrower than the page it stands in the middle; a text wraps within it.
    content->setMaximumWidth(520);
    column->addWidget(content);
    column->addStretch(1);
    return holder;
}

// The save button of a row: a save icon, or a small ring while this file is saved.
class SaveButton : public QWidget {
public:
    SaveButton(bool blocked, std::function<void()> onSave)
        : _button(new KitIconButton(blocked ? KitIcon::report : KitIcon::folderOpen,
                                    blocked ? QStringLiteral("Unsafe file blocked")
                                            : QStringLiteral("Save attachment"))),
          _ring(new KitSpinner(20, 2.5))
    {
        _button->setObjectName(QStringLiteral("received-attachment-save"));
        _ring->setObjectName(QStringLiteral("received-attachment-saving"));
        // setSaving() relies on the order in which widgets are added: index 0 is the button, index
        // 1 the ring's holder.
        auto* stack = new QStackedLayout(this);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->addWidget(_button);
        // A stacked layout gives its current widget the whole area, so the holder takes that area
        // and the ring stays centred inside it.
        auto* ringHolder = new QWidget;
        auto* ringRow = new QHBoxLayout(ringHolder);
        ringRow->setContentsMargins(0, 0, 0, 0);
        ringRow->addWidget(_ring, 0, Qt::AlignCenter);
        stack->addWidget(ringHolder);
        QObject::connect(_button, &QToolButton::clicked, this, std::move(onSave));
    }
    KitIconButton* button() const { return _button; }
    void setSaving(bool saving, bool enabled)
    {
        // The ring stands in for the button: the focus waits here, not on
        // the next file's button, and goes back once the file is saved.
        if (saving && _button->hasFocus()) {
            _refocus = true;
            setFocus(Qt::OtherFocusReason);
        }
        // Comes after the focus was moved, because hiding a focused button makes Qt pass the focus
        // on to another widget.
        static_cast<QStackedLayout*>(layout())->setCurrentIndex(saving ? 1 : 0);
        // Enabled before the focus is given back, as a disabled button cannot take it.
        _button->setEnabled(enabled);
        if (!saving && _refocus) {
            _refocus = false;
            // If the user has moved to another widget during the save, the focus stays there; the
            // mark is cleared either way.
            if (hasFocus())
                _button->setFocus(Qt::OtherFocusReason);
        }
    }

private:
    KitIconButton* _button;
    KitSpinner* _ring;
    bool _refocus = false;
};

}  // namespace

const QString MailReceivedAttachmentsPage::pageName = QStringLiteral("attachments");

MailReceivedAttachmentsPage::MailReceivedAttachmentsPage(MailMessageRequest request, UiPort* ui, QWidget* parent)
    : KitPage(parent), _controller(new MailReceivedAttachmentsController(std::move(request), ui, this))
{
    setObjectName(QStringLiteral("received-attachments-page"));
    KitTheme::setFlag(this, "kitPage", true);
    MailReceivedAttachmentsController* controller = _controller;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(
        mailPageTitleBar(this, QStringLiteral("Received attachments"), QStringLiteral("received-attachments")));
    _views = new QStackedWidget;
    outer->addWidget(_views, 1);

    _loading = centred(new KitSpinner(36, 4), QStringLiteral("received-attachments-loading"));
    _views->addWidget(_loading);

    auto* failedBox = new QWidget;
    auto* failedColumn = new QVBoxLayout(failedBox);
    failedColumn->setSpacing(16);
    _error = new KitLabel(QString(), MailTextRole::bodyLarge);
    _error->setObjectName(QStringLiteral("received-attachments-error"));
    _error->setWordWrap(true);
    _error->setAlignment(Qt::AlignCenter);
    failedColumn->addWidget(_error);
    auto* retry = new KitButton(QStringLiteral("Retry"), KitButtonKind::filled, KitIcon::refresh);
    retry->setObjectName(QStringLiteral("received-attachments-retry"));
    // Retry calls the same load() as the first start; its first changed() brings the loading view
    // back and forgets the old rows.
    connect(retry, &QPushButton::clicked, controller, [controller] { spawn(controller->load()); });
    failedColumn->addWidget(retry, 0, Qt::AlignHCenter);
    _failed = centred(failedBox, QStringLiteral("received-attachments-failed"));
    _views->addWidget(_failed);

    auto* noneText = new KitLabel(QStringLiteral("No downloadable attachments in this message."),
                                  MailTextRole::bodyLarge, KitTone::muted);
    noneText->setObjectName(QStringLiteral("received-attachments-none"));
    noneText->setWordWrap(true);
    noneText->setAlignment(Qt::AlignCenter);
    _none = centred(noneText, QStringLiteral("received-attachments-empty"));
    _views->addWidget(_none);

    QVBoxLayout* column = nullptr;
    QScrollArea* scroll = mailPageColumn(QStringLiteral("received-attachments"), kColumnWidth, column);
    auto* note = new KitLabel(QStringLiteral("Files are saved only when you tap Save. Potential executable files are "
                                             "blocked. Attachments are not scanned for malware."),
                              MailTextRole::bodySmall, KitTone::muted);
    note->setObjectName(QStringLiteral("received-attachments-note"));
    note->setWordWrap(true);
    column->addWidget(note);
    // The rows have a layout of their own, so renderRows() can empty it without touching the note
    // above or the stretch below.
    _rows = new QVBoxLayout;
    _rows->setSpacing(8);
    column->addLayout(_rows);
    column->addStretch(1);
    _list = scroll;
    _views->addWidget(_list);

    // Connected only now that every view exists, since render() uses them, and before the load
    // starts, so that its first signal is not missed.
    connect(_controller, &MailReceivedAttachmentsController::changed, this, &MailReceivedAttachmentsPage::render);
    // The state begins with loading set, so this first call shows the spinner.
    render();
    spawn(_controller->load());
}

void MailReceivedAttachmentsPage::render()
{
    const MailReceivedAttachmentsController::State& state = _controller->state();
    if (state.loading) {
        _views->setCurrentWidget(_loading);
        // Each load passes through here, so the rows are rebuilt from the new list when it
        // succeeds.
        _rowsBuilt = false;
        return;
    }
    // Tested before the attachments, because a failed load can leave those of an earlier one in
    // the state.
    if (state.error) {
        _error->setText(*state.error);
        _views->setCurrentWidget(_failed);
        return;
    }
    if (state.attachments.isEmpty()) {
        _views->setCurrentWidget(_none);
        return;
    }
    // The rows are filled before the list becomes the current view, so it does not appear with old
    // content.
    renderRows();
    _views->setCurrentWidget(_list);
}

void MailReceivedAttachmentsPage::renderRows()
{
    const MailReceivedAttachmentsController::State& state = _controller->state();
    MailReceivedAttachmentsController* controller = _controller;
    // A change caused by a save skips this block: the row widgets live on, and with them the focus
    // and the mark that setSaving() keeps.
    if (!_rowsBuilt) {
        while (QLayoutItem* item = _rows->takeAt(0)) {
            // Deleting a layout item does not delete its widget, so both have to go. The card
            // takes its labels and save button with it.
            delete item->widget();
            delete item;
        }
        // These pointers belonged to the cards just deleted and must not be used again.
        _saveButtons.clear();
        for (const ReceivedMailAttachment& attachment : state.attachments) {
            auto* row = new KitCard;
            row->setObjectName(QStringLiteral("received-attachment-row"));
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(16, 10, 8, 10);
            line->setSpacing(12);
            line->addWidget(new KitIconLabel(KitIcon::attach, 24, KitTone::accent), 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto* name = new MailElidedLabel(attachment.fileName, MailTextRole::titleSmall, KitTone::normal, 2);
            name->setObjectName(QStringLiteral("received-attachment-name"));
            texts->addWidget(name);
            const QString subtitle = MailReceivedAttachmentsController::subtitle(attachment);
            // With no media type, no size and no block the subtitle is empty, and the row gets no
            // second line.
            if (!subtitle.isEmpty()) {
                auto* details = new KitLabel(subtitle, MailTextRole::bodySmall,
                                             MailReceivedAttachmentsController::blocked(attachment) ? KitTone::error
                                                                                                    : KitTone::muted);
                details->setObjectName(QStringLiteral("received-attachment-details"));
                details->setWordWrap(true);
                texts->addWidget(details);
            }
            line->addLayout(texts, 1);
            // The lambda holds its own copy of the attachment, so a press does not depend on the
            // list in the state, which a later load replaces.
            auto* save = new SaveButton(MailReceivedAttachmentsController::blocked(attachment),
                                        [controller, attachment] { spawn(controller->save(attachment)); });
            // Every row's button has the same tooltip; a screen reader names each by its file.
            save->button()->setAccessibleName(save->button()->toolTip() + QStringLiteral(": ") + attachment.fileName);
            line->addWidget(save);
            // Appended in the order of the attachments, so the same index finds a file and its
            // button in the loop below.
            _saveButtons.append(save);
            _rows->addWidget(row);
        }
        _rowsBuilt = true;
    }
    // Runs after every change outside loading, error and empty. With three files and the second
    // being saved, the second shows its ring while the first and third keep their buttons,
    // disabled; once savingId is cleared, the buttons of the files that are not blocked are
    // enabled again.
    for (qsizetype i = 0; i < state.attachments.size() && i < _saveButtons.size(); ++i) {
        const ReceivedMailAttachment& attachment = state.attachments[i];
        // The cast holds because only SaveButton objects are put into the list. An empty savingId
        // equals no fetch id, so then no row shows a ring.
        static_cast<SaveButton*>(_saveButtons[i])
            ->setSaving(state.savingId == attachment.fetchId, _controller->canSave(attachment));
    }
}

// The port plays two parts: the page is registered with it, and each page made later gets it for
// its notices and save dialogs. It is kept as a plain pointer, so it has to outlive the pages.
void registerMailReceivedAttachmentsPage(KitUiPort& ui)
{
    KitUiPort* port = &ui;
    ui.registerPage(MailReceivedAttachmentsPage::pageName, [port](const std::any& arguments) -> KitPage* {
        // The arguments must hold exactly a MailMessageRequest; with any other type std::any_cast
        // throws std::bad_any_cast and no page is made.
        return new MailReceivedAttachmentsPage(std::any_cast<MailMessageRequest>(arguments), port);
    });
}
