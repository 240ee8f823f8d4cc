// The views both layouts share, and the narrow single column.

#include "core/async.h"
#include "main/mail_home_controller.h"
#include "main/mail_home_view_state.h"
#include "main/mail_home_views.h"
#include "ui/chip_row.h"
#include "ui/kit_focus.h"
#include "ui/kit_icons.h"
#include "ui/kit_widgets.h"
#include "ui/pull_to_refresh.h"
#include "ui/spinner.h"
#include "widgets/mail_loading_indicator.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace MailHomeParts {

// Puts `next` where `slot` was and updates `slot` to match. `next` may be null, which leaves the
// place empty. A negative index, or one beyond the end, appends.
void replace(QVBoxLayout* layout, QWidget*& slot, QWidget* next, int index)
{
    QWidget* const old = slot;
    QWidget* const focus = QApplication::focusWidget();
    // Asked before anything is removed or hidden, since hiding a widget that holds the focus moves
    // the focus elsewhere.
    const bool focusInside = old && focus && old->isAncestorOf(focus);
    // Taken out before the insertion, so that `index` counts the layout without the old part.
    if (old)
        layout->removeWidget(old);
    slot = next;
    if (next) {
        layout->insertWidget(index < 0 || index > layout->count() ? -1 : index, next);
        // The layout would show it only from the event loop, a frame late.
        if (layout->parentWidget() && layout->parentWidget()->isVisible())
            next->show();
    }
    if (focusInside) {
        // Hiding the old part would hand the focus on as if Tab had been
        // pressed, ringing whatever comes next. It stays on the same control
        // of the new part (the folder or account just picked), ringed as it
        // was; else the keys' focus goes on as Tab takes it, and a click's
        // focus is let go.
        const bool byKeys = KitKeyboardFocus::shows(focus);
        // The matching control is found by object name. An unnamed control finds none, and a name
        // that occurs twice is no match either, as it would be unclear which one is meant. The
        // match must also be visible within the new part and accept focus.
        const QList<QWidget*> same = next && !focus->objectName().isEmpty()
                                         ? next->findChildren<QWidget*>(focus->objectName())
                                         : QList<QWidget*>{};
        if (same.size() == 1 && same.first()->isVisibleTo(next) && same.first()->focusPolicy() != Qt::NoFocus)
            same.first()->setFocus(byKeys ? Qt::TabFocusReason : Qt::OtherFocusReason);
        else if (!byKeys)
            focus->clearFocus();
    }
    if (old) {
        // Hidden now and deleted from the event loop: this can run inside a click handler of a
        // control within the old part, which must survive until that handler returns.
        old->hide();
        old->deleteLater();
    }
}

// Rebuilds the part when `key` differs from the one it was made with. The key has to cover
// everything `make` reads, or the part goes on showing old values. If `make` returns null the slot
// stays empty, and the next call makes it again even with the same key.
void replaceWhenChanged(QVBoxLayout* layout, QWidget*& slot, QString& made, const QString& key,
                        const std::function<QWidget*()>& make, int index)
{
    if (slot && made == key)
        return;
    made = key;
    replace(layout, slot, make(), index);
}

// Lists the fields of the model that errorCard draws from, so that a change in one of them
// rebuilds the card. The separator keeps neighbouring texts apart: "ab" with "c" differs from "a"
// with "bc".
QString errorCardKey(MailHomeController& home)
{
    const std::optional<MailErrorCardModel> model = MailHomeViewState::errorCard(home);
    if (!model)
        return QStringLiteral("none");
    return QStringList{QString::number(model->reconnecting), model->title, model->subtitle,
                       QString::number(model->buttons), QString::number(model->storage),
                       QString::number(model->editEnabled), QString::number(model->retryEnabled)}
        .join(u'\x1f');
}

// Uses the same condition as smartChips, so the key turns to "none" exactly when that function
// returns null. Otherwise the chosen view is the one thing here that changes.
QString smartChipsKey(MailHomeController& home)
{
    if (!home.activeAccount() || !MailHomeViewState::inboxOpen(home.state()))
        return QStringLiteral("none");
    return mailSmartViewName(home.state().smartView);
}

// A range from 0 to 0 makes Qt draw a busy bar without a percentage. MailHomeNarrowView::render
// finds the bar by its object name to show and hide it.
QWidget* syncProgress()
{
    auto* bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("home-sync-progress"));
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(3);
    return bar;
}

QWidget* connectionPill()
{
    auto* pill = new QFrame;
    pill->setObjectName(QStringLiteral("secure-pill"));
    pill->setProperty("kitPill", true);
    // The colour is written into the style sheet when the pill is made, so a theme change needs a
    // new pill. The selector names this frame, which keeps the background off the labels inside.
    const QColor accent = ActiveAppearance::orange();
    pill->setStyleSheet(QStringLiteral("QFrame#secure-pill { background: %1; border-radius: 11px; }")
                            .arg(accent.name()));
    auto* row = new QHBoxLayout(pill);
    row->setContentsMargins(8, 3, 10, 3);
    row->setSpacing(4);
    auto* icon = new QLabel;
    icon->setPixmap(KitIcons::pixmap(KitIcon::shield, Qt::white, 14));
    row->addWidget(icon);
    auto* word = new KitLabel(QStringLiteral("SECURE"), MailTextRole::labelSmall, KitTone::onAccent);
    row->addWidget(word);
    pill->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return pill;
}

// Returns null when there is nothing to report, and otherwise a card without a parent for the
// caller to place. Texts and enabled states are fixed at creation; a field newly used here must be
// added to errorCardKey too.
QWidget* errorCard(MailHomeController& home)
{
    const std::optional<MailErrorCardModel> model = MailHomeViewState::errorCard(home);
    if (!model)
        return nullptr;
    auto* card = new KitCard;
    card->setObjectName(QStringLiteral("sync-error-card"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 12, 10, 12);
    row->setSpacing(12);
    if (model->reconnecting) {
        auto* spinner = new KitSpinner(20, 2.5);
        spinner->setObjectName(QStringLiteral("sync-error-spinner"));
        row->addWidget(spinner, 0, Qt::AlignTop);
    } else {
        row->addWidget(new KitIconLabel(model->storage ? KitIcon::lock : KitIcon::cloudOff, 22, KitTone::error), 0,
                       Qt::AlignTop);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new KitLabel(model->title, MailTextRole::titleSmall);
    title->setObjectName(QStringLiteral("sync-error-title"));
    texts->addWidget(title);
    if (!model->subtitle.isEmpty()) {
        auto* subtitle = new KitLabel(model->subtitle, MailTextRole::bodySmall, KitTone::muted);
        subtitle->setObjectName(QStringLiteral("sync-error-subtitle"));
        subtitle->setWordWrap(true);
        texts->addWidget(subtitle);
    }
    row->addLayout(texts, 1);
    if (model->buttons) {
        // The card may outlast the controller, so the handlers hold a guarded pointer. Each
        // connection has its button as context and ends with it.
        const QPointer<MailHomeController> self(&home);
        // The server settings cannot mend the secure storage.
        if (!model->storage) {
            auto* edit = new KitIconButton(KitIcon::settings, QStringLiteral("Edit secure server settings"));
            edit->setObjectName(QStringLiteral("edit-server-settings"));
            edit->setEnabled(model->editEnabled);
            QObject::connect(edit, &QToolButton::clicked, edit, [self] {
                // The account is looked up at the click, so the editor opens for whichever account
                // is active then, not for the one the card was made for.
                if (self && self->activeAccount())
                    spawn(self->_editAccount(*self->activeAccount()));
            });
            row->addWidget(edit, 0, Qt::AlignVCenter);
        }
        auto* retry = new KitIconButton(KitIcon::refresh, QStringLiteral("Retry secure connection"));
        retry->setObjectName(QStringLiteral("retry-secure-connection"));
        retry->setEnabled(model->retryEnabled);
        QObject::connect(retry, &QToolButton::clicked, retry, [self] {
            if (self)
                spawn(self->_retrySecureConnection());
        });
        row->addWidget(retry, 0, Qt::AlignVCenter);
    }
    return card;
}

QWidget* emptyTrashButton(MailHomeController& home)
{
    if (!home._isTrashOpen())
        return nullptr;
    const MailHomeController::State& state = home.state();
    auto* empty = new KitButton(QStringLiteral("Empty Trash"), KitButtonKind::outlined, KitIcon::sweep);
    empty->setObjectName(QStringLiteral("empty-trash-button"));
    // Worked out once, when the button is made. MailHomeNarrowView::render puts the same condition
    // into its key, which rebuilds the button when it changes.
    empty->setEnabled(!state.syncing && !state.deleting && !state.loadingOlder);
    const QPointer<MailHomeController> self(&home);
    QObject::connect(empty, &QPushButton::clicked, empty, [self] {
        if (self)
            spawn(self->_emptyTrash());
    });
    return empty;
}

QWidget* emptyInbox(MailHomeController& home)
{
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->setSpacing(10);
    column->addStretch();
    column->addWidget(new KitIconLabel(KitIcon::inbox, 48, KitTone::muted), 0, Qt::AlignHCenter);
    // With an error set, the text must not claim that the folder is empty, because the messages
    // may just not have been fetched.
    const QString text = home.state().error ? QStringLiteral("Mailbox unavailable")
                                            : QStringLiteral("No messages in ") + home._activeFolderName();
    auto* title = new KitLabel(text, MailTextRole::titleMedium);
    title->setObjectName(QStringLiteral("empty-inbox-title"));
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    auto* hint = new KitLabel(QStringLiteral("Pull down to sync your mailbox"), MailTextRole::bodyMedium, KitTone::muted);
    hint->setAlignment(Qt::AlignHCenter);
    column->addWidget(hint);
    column->addStretch();
    const QPointer<MailHomeController> self(&home);
    // The returned widget is the pull control around the view. Its task lasts as long as the
    // refresh, and ends at once if the controller is gone.
    auto* pull = new KitPullToRefresh(view, [self]() -> QCoro::Task<void> {
        if (self)
            co_await self->_refresh();
    });
    pull->setObjectName(QStringLiteral("empty-mail-pull-refresh"));
    return pull;
}

// Keeps one empty page in the stack and makes it again when the theme count, the folder name or
// the presence of an error changes. These are what emptyInbox shows; the wording of the error is
// not, so it is left out of the key.
void showEmptyInbox(MailHomeController& home, QStackedWidget* fill, QWidget*& slot, QString& made, int theme)
{
    const QString key = QString::number(theme) + home._activeFolderName() + QString::number(home.state().error.has_value());
    if (!slot || key != made) {
        if (slot) {
            // The page is deleted later and not at once, since a pull on this same page may have
            // started the refresh that leads here.
            fill->removeWidget(slot);
            slot->deleteLater();
        }
        slot = emptyInbox(home);
        made = key;
        fill->addWidget(slot);
    }
    fill->setCurrentWidget(slot);
}

// Returns null while no search text filters the list, so callers add the button just when there is
// something to clear.
QWidget* clearFilterButton(MailHomeController& home, const QString& objectName)
{
    if (home.state().searchText.isEmpty())
        return nullptr;
    auto* clear = new KitButton(QStringLiteral("Clear filter"), KitButtonKind::text, KitIcon::close);
    clear->setObjectName(objectName);
    const QPointer<MailHomeController> self(&home);
    QObject::connect(clear, &QPushButton::clicked, clear, [self] {
        if (self)
            self->setSearchText(QString());
    });
    return clear;
}

KitChipRow* smartChips(MailHomeController& home, QWidget* parent)
{
    if (!home.activeAccount() || !MailHomeViewState::inboxOpen(home.state()))
        return nullptr;
    auto* row = new KitChipRow(parent);
    row->setObjectName(QStringLiteral("smart-inbox-filters"));
    // Each chip carries the view's name as its value; the handler below turns it back into the
    // view. A value that matches no view changes nothing.
    QList<KitChip> chips;
    for (MailSmartView view : mailSmartViews()) {
        const QString name = mailSmartViewName(view);
        chips.append(KitChip{.value = name, .label = mailSmartViewLabel(view), .objectName = QStringLiteral("smart-view-") + name});
    }
    row->setChips(chips);
    row->setSelected(mailSmartViewName(home.state().smartView));
    const QPointer<MailHomeController> self(&home);
    QObject::connect(row, &KitChipRow::chosen, row, [self](const QString& value) {
        if (!self)
            return;
        for (MailSmartView view : mailSmartViews()) {
            if (mailSmartViewName(view) == value)
                MailHomeViewState::setSmartView(*self, view);
        }
    });
    return row;
}

// Builds the handlers for both layouts. Each tests the guarded pointer first, since a list may
// still deliver a gesture after the controller is gone. The longer actions are spawned, so the
// gesture returns without waiting for them.
MailTileList::Callbacks tileCallbacks(MailHomeController& home, bool desktop)
{
    const QPointer<MailHomeController> self(&home);
    MailTileList::Callbacks callbacks;
    callbacks.tapped = [self, desktop](const MailListRow& row) {
        if (!self)
            return;
        // Selection mode comes before the layout: while it is on, a tap marks the row and neither
        // previews nor opens it.
        if (self->state().selectionMode)
            self->_toggleSelected(row.message);
        else if (desktop)
            MailHomeViewState::setPreview(*self, row.message);
        else
            spawn(self->_open(row.message, row.conversation));
    };
    callbacks.longPressed = [self](const MailListRow& row) {
        if (self)
            self->_startSelection(row.message);
    };
    callbacks.context = [self](const MailListRow& row, std::function<void()> copyCode) {
        if (self)
            spawn(self->_showMailActions(row.message, row.content.code, std::move(copyCode)));
    };
    callbacks.swiped = [self](const MailListRow& row, bool towardsEnd) {
        // A swipe towards the end marks as read, and one the other way deletes. The direction is
        // already logical here, as MailTileList derives it from startToEnd.
        if (self)
            spawn(self->_actOnMail(row.message, towardsEnd ? QStringLiteral("read") : QStringLiteral("delete")));
    };
    callbacks.loadMore = [self] {
        if (self)
            spawn(self->_loadMore());
    };
    // The narrow list loads older mail as its end comes near. For the desktop `scrolled` stays
    // empty, and MailTileList::reportScroll then returns at once; loading there goes through
    // `loadMore`.
    if (!desktop) {
        callbacks.scrolled = [self](bool canScroll, double below) {
            if (self)
                self->_loadMoreWhenNearBottom(canScroll, below);
        };
    }
    return callbacks;
}

}  // namespace MailHomeParts

namespace {

// The returned task awaits the refresh instead of spawning it, so whoever awaits the task learns
// when the refresh has ended.
std::function<QCoro::Task<void>()> refresher(MailHomeController* home)
{
    const QPointer<MailHomeController> self(home);
    return [self]() -> QCoro::Task<void> {
        if (self)
            co_await self->_refresh();
    };
}

// The bulk-actions pop-up of the selection bar and the app bar.
QToolButton* bulkMenuButton(MailHomeController& home, const QString& objectName)
{
    // The menu is read once, here. Items and enabled state stay as they are until the bar is made
    // again.
    const MailHomeController::BulkActionsMenu menu = home._bulkActionsMenu();
    auto* button = new KitIconButton(KitIcon::moreVert, QStringLiteral("More actions for selected emails"));
    button->setObjectName(objectName);
    button->setEnabled(menu.enabled);
    // The button owns the pop-up, so both go away together when the bar is replaced.
    auto* popup = new QMenu(button);
    popup->setObjectName(objectName + QStringLiteral("-items"));
    const QPointer<MailHomeController> self(&home);
    for (const MailHomeController::BulkMenuItem& item : menu.items) {
        QAction* entry = popup->addAction(item.label);
        // Copied for the handler, because `menu` is a local that is gone when the entry is chosen.
        const QString action = item.action;
        QObject::connect(entry, &QAction::triggered, button, [self, action] {
            if (self)
                spawn(self->_bulkAction(action));
        });
    }
    QObject::connect(button, &QToolButton::clicked, button, [button, popup] {
        // Opens the menu below the button: for a button 40 pixels high, the point (0, 40) is
        // translated to screen coordinates.
        popup->popup(button->mapToGlobal(QPoint(0, button->height())));
    });
    return button;
}

}  // namespace

// The list and the loading page stay in the stack for the life of the view. The part above the
// list and the empty page are made by render() when first needed, so the constructor leaves their
// slots alone.
MailHomeNarrowView::MailHomeNarrowView(MailHomeController* home, MailListRowsProducer* rows, MailReadingServices services,
                                       QWidget* parent)
    : QWidget(parent), _home(home), _rows(rows), _column(new QVBoxLayout(this)), _fill(new QStackedWidget),
      _list(new MailTileList(QStringLiteral("mail-pull-refresh-list"), refresher(home),
                             MailHomeParts::tileCallbacks(*home, false), services, MailHomeViewState::timers(*home))),
      _loading(new MailLoadingIndicator(QString()))
{
    setObjectName(QStringLiteral("home-narrow"));
    // Tells the producer each time the list is about to paint rows.
    connect(_list, &MailTileList::drawingRows, _rows, &MailListRowsProducer::drawn);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(0);
    _fill->addWidget(_list);
    _fill->addWidget(_loading);
    _column->addWidget(_fill, 1);
    // The header is made anew as the folder changes: Tab still reads it before the list.
    KitKeyboardFocus::keepTabOrder(this, [this] { return QList<QWidget*>{_top, _fill}; });
    // Counts theme changes. The number goes into the keys of the top part and the empty page,
    // whose colours may be fixed at creation, so the next render() makes them anew. Nothing is
    // rebuilt here.
    connect(&KitTheme::instance(), &KitTheme::changed, this, [this] { ++_theme; });
}

QWidget* MailHomeNarrowView::filling() const { return _fill->currentWidget(); }

// Null while the loading or empty page is shown, as there is no list to start reading from.
QWidget* MailHomeNarrowView::readingStart() const { return _fill->currentWidget() == _list ? _list->view() : nullptr; }

// Builds the folder card from the present state. The status line and the sync dot carry object
// names because render() looks them up and changes them in place; everything else here has to be
// covered by the key in render().
QWidget* MailHomeNarrowView::header()
{
    const MailHomeController::State& state = _home->state();
    auto* card = new KitCard;
    card->setTinted(true);
    card->setObjectName(QStringLiteral("home-folder-header"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(18, 14, 18, 12);
    column->setSpacing(6);
    auto* top = new QHBoxLayout;
    auto* name = new KitLabel(_home->_activeFolderName(), MailTextRole::headlineSmall);
    name->setObjectName(QStringLiteral("home-folder-name"));
    name->setMinimumWidth(40);
    // An ignored horizontal size hint lets the layout shrink a long folder name down to the 40
    // pixels set above, instead of pushing the column wider than the window.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    top->addWidget(name, 1);
    if (_home->activeAccount())
        top->addWidget(MailHomeParts::connectionPill(), 0, Qt::AlignVCenter);
    column->addLayout(top);
    auto* status = new QHBoxLayout;
    status->setSpacing(6);
    {
        // Shown while syncing; the view turns it on and off in place.
        auto* dot = new QLabel;
        dot->setObjectName(QStringLiteral("home-folder-sync-dot"));
        dot->setVisible(state.syncing);
        QPixmap pixmap(8, 8);
        // A new pixmap has undefined content, so it is cleared before the circle is drawn. The
        // inner block ends the painter before the label takes the pixmap.
        pixmap.fill(Qt::transparent);
        {
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(ActiveAppearance::sky());
            painter.drawEllipse(0, 0, 8, 8);
        }
        dot->setPixmap(pixmap);
        status->addWidget(dot);
    }
    auto* line = new KitLabel(MailHomeViewState::folderStatus(state, _rows->digest().allConversations), MailTextRole::labelSmall,
                              KitTone::muted);
    line->setObjectName(QStringLiteral("home-folder-status"));
    status->addWidget(line);
    status->addStretch();
    // A search closed with its text still filters the list: say so, and offer the way out.
    if (QWidget* clear = MailHomeParts::clearFilterButton(*_home, QStringLiteral("narrow-clear-filter")))
        status->addWidget(clear, 0, Qt::AlignVCenter);
    column->addLayout(status);
    if (!state.folders.isEmpty()) {
        auto* chips = new KitChipRow;
        chips->setObjectName(QStringLiteral("home-folder-chips"));
        QList<KitChip> list;
        // The path is the chip's value and the title just its label: the handler finds the folder
        // by path, whatever it is called on screen.
        for (const MailFolder& folder : state.folders)
            list.append(KitChip{.value = folder.path, .label = _home->_folderTitle(folder),
                                .objectName = QStringLiteral("folder-chip-") + folder.path});
        chips->setChips(list);
        chips->setSelected(state.folderPath);
        const QPointer<MailHomeController> self(_home);
        connect(chips, &KitChipRow::chosen, chips, [self](const QString& path) {
            if (!self)
                return;
            // Searches the folders as they are at the click. If the folder has gone since the
            // chips were made, nothing is selected.
            for (const MailFolder& folder : self->state().folders) {
                if (folder.path == path) {
                    spawn(self->_selectFolder(folder));
                    return;
                }
            }
        });
        column->addWidget(chips);
    }
    return card;
}

// Builds the bar that covers the header while messages are being selected. top() makes it outside
// selection mode too, because its height counts towards the shared slot.
QWidget* MailHomeNarrowView::selectionBar()
{
    const MailHomeController::SelectionBar model = _home->_mobileSelectionBar();
    auto* bar = new KitCard;
    bar->setTinted(true);
    bar->setObjectName(QStringLiteral("mobile-selection-bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(18, 2, 10, 2);
    auto* check = new QCheckBox;
    check->setObjectName(QStringLiteral("selection-check"));
    check->setChecked(model.checked);
    check->setEnabled(model.checkEnabled);
    const QPointer<MailHomeController> self(_home);
    // `clicked` comes from the user alone, whereas setChecked above would also set off `toggled`.
    // The controller is asked to change the selection; the box does not do so itself.
    connect(check, &QCheckBox::clicked, check, [self] {
        if (self)
            self->_toggleSelectAllVisible();
    });
    row->addWidget(check);
    auto* label = new KitLabel(model.label, MailTextRole::labelLarge);
    label->setObjectName(QStringLiteral("selection-label"));
    row->addWidget(label, 1);
    // The menu and the delete button come and go together. The exit button stands outside this
    // condition, so there is a way out of selection even without bulk actions.
    if (model.showBulkActions) {
        row->addWidget(bulkMenuButton(*_home, QStringLiteral("selection-bulk-menu")));
        auto* remove = new KitIconButton(KitIcon::deleteOutline, QStringLiteral("Delete selected emails"));
        remove->setObjectName(QStringLiteral("selection-delete"));
        remove->setEnabled(model.deleteEnabled);
        connect(remove, &QToolButton::clicked, remove, [self] {
            if (self)
                spawn(self->_bulkDelete());
        });
        row->addWidget(remove);
    }
    auto* exit = new KitIconButton(KitIcon::close, QStringLiteral("Exit selection"));
    exit->setObjectName(QStringLiteral("selection-exit"));
    exit->setEnabled(model.exitEnabled);
    connect(exit, &QToolButton::clicked, exit, [self] {
        if (self)
            self->_exitSelection();
    });
    row->addWidget(exit);
    return bar;
}

// Makes the whole part above the list in one go. render() calls it through replaceWhenChanged when
// the key changes, and afterwards updates the status line, dot and progress bar of the result.
QWidget* MailHomeNarrowView::top()
{
    const MailHomeController::State& state = _home->state();
    auto* top = new QWidget;
    auto* column = new QVBoxLayout(top);
    column->setContentsMargins(12, 10, 12, 4);
    column->setSpacing(8);
    // While selecting, the selection bar takes the header's place in a slot
    // as tall as the taller of the two: the list stays where it is when
    // selection starts or ends, so the next tap lands on the row aimed at.
    auto* slot = new QWidget;
    slot->setObjectName(QStringLiteral("home-header-slot"));
    auto* stack = new QStackedLayout(slot);
    stack->addWidget(header());
    stack->addWidget(selectionBar());
    // Page 0 is the header and page 1 the selection bar. With no messages the header stays, even
    // if selection mode is still on.
    stack->setCurrentIndex(state.selectionMode && !state.messages.isEmpty() ? 1 : 0);
    column->addWidget(slot);
    // Shown while syncing a shown list; turned on and off in place.
    QWidget* progress = MailHomeParts::syncProgress();
    progress->setVisible(state.syncing && !state.messages.isEmpty());
    column->addWidget(progress);
    // The next three builders return null when they do not apply. Nothing is added then, so the
    // column has no gap where they would be.
    if (QWidget* empty = MailHomeParts::emptyTrashButton(*_home))
        column->addWidget(empty, 0, Qt::AlignRight);
    if (QWidget* card = MailHomeParts::errorCard(*_home))
        column->addWidget(card);
    if (KitChipRow* chips = MailHomeParts::smartChips(*_home))
        column->addWidget(chips);
    return top;
}

// Brings the view up to date with the controller's state and may be called as often as that
// changes. First the top part is rebuilt or adjusted, then one of three pages is chosen: loading,
// empty or list. The window width plays no part.
void MailHomeNarrowView::render(int windowWidth)
{
    Q_UNUSED(windowWidth);
    const MailHomeController::State& state = _home->state();
    const MailListDigest& digest = _rows->digest();

    // The part above the list, made again only when what it shows changed.
    const QString status = MailHomeViewState::folderStatus(state, digest.allConversations);
    // Holds what top() reads apart from what is changed in place below. A new input of top()
    // belongs here, or the part above the list would go on showing its old value.
    QStringList key{QString::number(_theme), _home->_activeFolderName(),
                    QString::number(_home->activeAccount().has_value()), state.folderPath,
                    QString::number(_home->_isTrashOpen()),
                    MailHomeParts::errorCardKey(*_home), MailHomeParts::smartChipsKey(*_home),
                    QString::number(!state.searchText.isEmpty())};
    // Added just for the Trash, where the button depends on it. Elsewhere it would rebuild the
    // header at the start and end of every sync, and with it the chips the user may be touching.
    if (_home->_isTrashOpen())
        key << QString::number(!state.syncing && !state.deleting && !state.loadingOlder);
    // Path and title both count: a renamed folder needs a new label, and a moved one a new value.
    for (const MailFolder& folder : state.folders)
        key << folder.path << _home->_folderTitle(folder);
    // The condition is the one top() uses to show the bar, so entering or leaving selection
    // changes the key and swaps the page. While the bar is hidden its values are left out, as they
    // would cause needless rebuilds.
    if (state.selectionMode && !state.messages.isEmpty()) {
        const MailHomeController::SelectionBar bar = _home->_mobileSelectionBar();
        key << bar.label << QString::number(bar.checked) << QString::number(bar.checkEnabled)
            << QString::number(bar.showBulkActions) << QString::number(bar.deleteEnabled)
            << QString::number(bar.exitEnabled) << QString::number(_home->_bulkActionsMenu().enabled);
    }
    // Joined with another separator than the one inside errorCardKey, so the fields of the card
    // cannot be mistaken for entries of this list.
    MailHomeParts::replaceWhenChanged(_column, _top, _topKey, key.join(u'\x1e'), [this] { return top(); }, 0);
    // What a refresh or a page of older mail changes, changed in place.
    if (auto* line = _top->findChild<QLabel*>(QStringLiteral("home-folder-status")); line && line->text() != status)
        line->setText(status);
    // Flipping visibility keeps the header widgets alive, and with them the focus and the scroll
    // position of the chips, each time a sync starts or ends.
    if (QWidget* dot = _top->findChild<QWidget*>(QStringLiteral("home-folder-sync-dot")))
        dot->setVisible(state.syncing);
    if (QWidget* progress = _top->findChild<QWidget*>(QStringLiteral("home-sync-progress")))
        progress->setVisible(state.syncing && !state.messages.isEmpty());

    // The loading page is for an empty mailbox that is still syncing or loading. With messages
    // present the list stays up during a sync; with none and nothing under way, the empty page
    // follows below.
    const bool showList = !state.messages.isEmpty() || !(state.syncing || state.loading);
    if (!showList) {
        static_cast<MailLoadingIndicator*>(_loading)->setMessage(MailHomeViewState::loadingText(*_home, QStringLiteral("Loading")));
        _fill->setCurrentWidget(_loading);
        return;
    }
    // No messages at all is a different case from messages that a filter hides: the latter goes on
    // to the list, which shows its own text when it has no rows.
    if (state.messages.isEmpty()) {
        MailHomeParts::showEmptyInbox(*_home, _fill, _empty, _emptyKey, _theme);
        return;
    }
    // Until the rows of this state are made, the list shows what it showed.
    if (!_rows->current() && _fill->currentWidget() != _list)
        return;
    // Without current rows no text is given, since rows of an earlier state cannot tell whether
    // anything matches now.
    const std::optional<QString> emptyText =
        _rows->current() ? std::optional<QString>(MailHomeViewState::listEmptyText(*_home, false)) : std::nullopt;
    // If the list is already up, this also runs with rows of an earlier state, so that a changed
    // selection shows at once without waiting for the producer.
    _list->setRows(digest.rows, QString(), state.selectedIds,
                   MailHomeViewState::narrowListStyle(KitTheme::instance().appearance().layout, !state.accounts.isEmpty()),
                   MailHomeViewState::loadMoreRow(*_home, digest.rows), emptyText);
    // Switched to after the rows are set, so the page does not come up with what it held before.
    _fill->setCurrentWidget(_list);
}
