/*
 * Builds the mail home screen: an app bar above a stack of bodies, with a compose button floating
 * over them. Control runs one way round: clicks and typing go to the controller, whose changed
 * signal brings back render(), which sets widgets from the controller's state and the page's
 * width. Rows for the lists come from a producer that works off this thread and calls render()
 * again when they are ready. The desktop, narrow and search bodies are made on demand, so code
 * that reads their members has to go through the getter that makes them first.
 */
#include "main/mail_home_page.h"

#include "core/async.h"
#include "main/mail_home_controller.h"
#include "main/mail_home_view_state.h"
#include "main/mail_home_views.h"
#include "ui/floating_action_button.h"
#include "ui/kit_focus.h"
#include "ui/kit_modal.h"
#include "ui/kit_widgets.h"
#include "ui/spinner.h"
#include "ui/ui_port.h"
#include "ui/window_layers.h"
#include "widgets/mail_first_account_welcome.h"
#include "widgets/mail_loading_indicator.h"
#include "widgets/mail_secure_storage_problem.h"
#include "widgets/quillet_brand_mark.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QShortcut>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The field is returned without a parent; the layout it is added to gives it one. The built-in
// clear button is off, and the desktop layout places its own button beside the field instead.
QLineEdit* searchField(const QString& objectName, const QString& name, const QString& hint)
{
    auto* field = new QLineEdit;
    field->setObjectName(objectName);
    // A hint is no name: it goes once the person types.
    field->setAccessibleName(name);
    field->setPlaceholderText(hint);
    field->setProperty("kitInput", true);
    field->setClearButtonEnabled(false);
    field->addAction(KitIcons::icon(KitIcon::search, ActiveAppearance::muted(), 20), QLineEdit::LeadingPosition);
    return field;
}

}  // namespace

// Order matters here. The app bar, the stack, the row producer and the compose button must exist
// before the first render(), because that call reads all of them, and making a view asks the
// compose button for its footprint.
MailHomePage::MailHomePage(MailHomeController* controller, UiPort* ui, MailReadingServices services, QWidget* parent)
    : QWidget(parent), _home(controller), _alive(controller), _ui(ui), _services(std::move(services))
{
    setObjectName(QStringLiteral("mail-home"));
    // Filled in before any view is made, since the views are handed _services when they are built.
    if (!_services.ui)
        _services.ui = ui;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _appBar = buildAppBar();
    column->addWidget(_appBar);

    auto* bodyHost = new QWidget(this);
    bodyHost->setObjectName(QStringLiteral("home-body"));
    _bodies = new QStackedLayout(bodyHost);
    _bodies->setContentsMargins(0, 0, 0, 0);
    _restoring = new QWidget(bodyHost);
    _restoring->setObjectName(QStringLiteral("home-restoring"));
    // Watches for the spinner's first paint; eventFilter() takes the filter off again.
    _restoring->installEventFilter(this);
    {
        auto* centre = new QVBoxLayout(_restoring);
        centre->addStretch();
        centre->addWidget(new KitSpinner(40, 4), 0, Qt::AlignHCenter);
        centre->addStretch();
    }
    _welcomeColumn = new QWidget;
    _welcomeColumn->setObjectName(QStringLiteral("home-welcome"));
    (new QVBoxLayout(_welcomeColumn))->setContentsMargins(0, 0, 0, 0);
    _rows = new MailListRowsProducer(this);
    // The narrow column, the desktop panes and the narrow search are made when
    // first shown (or asked for): a start builds only the body its width shows.
    // Each is made in the body's host: placing a made widget in another walks
    // all it holds to restyle it.
    for (QWidget* body : {_restoring, _welcomeColumn})
        _bodies->addWidget(body);
    column->addWidget(bodyHost, 1);

    _compose = new KitFloatingActionButton(KitIcon::compose, QStringLiteral("Compose email"));
    _compose->setObjectName(QStringLiteral("compose-email"));
    _compose->floatOver(bodyHost, 20);
    {
        // The controller is not owned through this pointer and may go before the page does, so the
        // handlers check a QPointer at the moment of the click.
        const QPointer<MailHomeController> self(_home);
        connect(_compose, &QAbstractButton::clicked, this, [self] {
            if (self)
                spawn(self->_compose());
        });
    }

    // The three bindings work wherever the focus is on the screen.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_F), QKeySequence(Qt::META | Qt::Key_F)}) {
        // Qt maps CTRL to the Command key and META to the Control key on macOS, so the pair makes
        // both keys work there.
        auto* find = new QShortcut(keys, this);
        find->setContext(Qt::WidgetWithChildrenShortcut);
        connect(find, &QShortcut::activated, this, [this] {
            if (desktopMode())
                focusSearch();
        });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    // Clears the query in the desktop layout. In the narrow one Escape leaves the text as it is.
    connect(escape, &QShortcut::activated, this, [this] {
        if (desktopMode())
            _home->setSearchText(QString());
    });

    // The compose button floats over the body's end.
    KitKeyboardFocus::keepTabOrder(this, [this, bodyHost] { return QList<QWidget*>{_appBar, bodyHost, _compose}; });

    // Run once by hand so that visibility and texts are right before any signal arrives. The
    // connections follow, so nothing can call render() on a half-built page.
    render();
    connect(_home, &MailHomeController::changed, this, &MailHomePage::render);
    // Rows made on the worker come back here.
    connect(_rows, &MailListRowsProducer::ready, this, &MailHomePage::render);
    // A new appearance changes the tiles' sizes and the sidebar's colours.
    connect(&KitTheme::instance(), &KitTheme::changed, this, &MailHomePage::render);
}

MailHomePage::~MailHomePage() = default;

// Makes the view on the first call and returns the same one afterwards. It is const so that const
// callers can ask for it, yet that first call adds a body to the stack.
MailHomeNarrowView* MailHomePage::narrow() const
{
    if (!_narrow) {
        _narrow = new MailHomeNarrowView(_home, _rows, _services, _bodies->parentWidget());
        addBody(_narrow);
    }
    return _narrow;
}

MailHomeDesktopView* MailHomePage::desktop() const
{
    if (!_desktop) {
        _desktop = new MailHomeDesktopView(_home, _rows, _services, _bodies->parentWidget());
        // Tells the panes how much of their corner the floating button covers. This is why
        // _compose has to be made before the first call.
        _desktop->setFloatingCorner(_compose->footprint());
        addBody(_desktop);
    }
    return _desktop;
}

// Builds the search body in one go: progress bar, list and loading indicator. _search,
// _searchProgress and _searchLoading are null until this has run, so renderBody() calls it before
// touching them.
MailTileList* MailHomePage::searchList() const
{
    // Testing _search is enough, because the list and the indicator are set in the same pass.
    if (_search)
        return _searchList;
    _search = new QWidget(_bodies->parentWidget());
    _search->setObjectName(QStringLiteral("home-search-results"));
    auto* searchColumn = new QVBoxLayout(_search);
    searchColumn->setContentsMargins(0, 0, 0, 0);
    _searchProgress = MailHomeParts::syncProgress();
    searchColumn->addWidget(_searchProgress);
    const QPointer<MailHomeController> self(_home);
    // The list can ask for a refresh after the controller has gone; the coroutine then ends
    // without doing anything.
    _searchList = new MailTileList(
        QStringLiteral("mail-pull-refresh-list"),
        [self]() -> QCoro::Task<void> {
            if (self)
                co_await self->_refresh();
        },
        MailHomeParts::tileCallbacks(*_home, false), _services, MailHomeViewState::timers(*_home));
    connect(_searchList, &MailTileList::drawingRows, _rows, &MailListRowsProducer::drawn);
    searchColumn->addWidget(_searchList, 1);
    _searchLoading = new MailLoadingIndicator(QString());
    searchColumn->addWidget(_searchLoading, 1);
    addBody(_search);
    return _searchList;
}

bool MailHomePage::eventFilter(QObject* watched, QEvent* event)
{
    // Once the spinner is on screen, the desktop body is made (hidden) in a
    // turn of its own while the stored list is read and decoded on other
    // threads: the turn that brings the list then has it to fill, not the
    // panes to make as well.
    if (watched == _restoring && event->type() == QEvent::Paint) {
        // Removed at the first paint, so later frames of the spinner do not queue the work again.
        _restoring->removeEventFilter(this);
        // A zero timer lets this paint finish before the costly build starts. Both conditions are
        // tested when it fires, as the restore may have ended or the window narrowed in between.
        QTimer::singleShot(0, this, [this] {
            if (_home->state().restoring && desktopMode())
                desktop();
        });
    }
    // The paint event is passed on, not swallowed, so the spinner still draws.
    return QWidget::eventFilter(watched, event);
}

void MailHomePage::addBody(QWidget* body) const
{
    _bodies->addWidget(body);
    // The stack shows its first body and hides the rest; the compose button floats above them all.
    _compose->raise();
}

// Makes the controls of both layouts at once, in their order from left to right. None is made or
// removed later: renderAppBar() picks which are visible. The search row, the inline field and the
// two titles have the same stretch, and as exactly one of the four is visible at a time, it takes
// the free width.
QWidget* MailHomePage::buildAppBar()
{
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("home-app-bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 10, 6);
    row->setSpacing(4);
    const QPointer<MailHomeController> self(_home);

    _drawerButton = new KitIconButton(KitIcon::menu, QStringLiteral("Open navigation menu"));
    _drawerButton->setObjectName(QStringLiteral("home-drawer-button"));
    connect(_drawerButton, &QToolButton::clicked, this, &MailHomePage::openDrawer);
    row->addWidget(_drawerButton);
    _closeSearch = new KitIconButton(KitIcon::arrowBack, QStringLiteral("Close search"));
    _closeSearch->setObjectName(QStringLiteral("close-search"));
    connect(_closeSearch, &QToolButton::clicked, this, [this, self] {
        // The focus leaves the field while it is still visible, before the state change can lead
        // to a render that hides it.
        _inlineField->clearFocus();
        if (self)
            MailHomeViewState::setSearchOpen(*self, false);
    });
    row->addWidget(_closeSearch);

    // Desktop: the brand mark and the search field.
    _desktopSearch = new QWidget(bar);
    {
        auto* searchRow = new QHBoxLayout(_desktopSearch);
        searchRow->setContentsMargins(4, 0, 0, 0);
        searchRow->setSpacing(12);
        _brand = new QuilletBrandMark(36);
        searchRow->addWidget(_brand);
        _desktopField = searchField(QStringLiteral("desktop-mail-search"), QStringLiteral("Search this folder"),
                                    QStringLiteral("Search this folder \u00b7 Ctrl+F"));
        _desktopField->setMaximumWidth(680);
        searchRow->addWidget(_desktopField, 1);
        _clearSearch = new KitIconButton(KitIcon::close, QStringLiteral("Clear search"));
        _clearSearch->setObjectName(QStringLiteral("clear-search"));
        connect(_clearSearch, &QToolButton::clicked, this, [self] {
            if (self)
                self->setSearchText(QString());
        });
        searchRow->addWidget(_clearSearch);
        searchRow->addStretch();
    }
    row->addWidget(_desktopSearch, 1);
    _inlineField = searchField(QStringLiteral("inline-mail-search-field"), QStringLiteral("Search emails"),
                               QStringLiteral("Search emails"));
    row->addWidget(_inlineField, 1);
    for (QLineEdit* field : {_desktopField, _inlineField}) {
        // textEdited fires for the person's typing but not for setText(), so the text
        // renderAppBar() writes into a field does not come back here as a new search.
        connect(field, &QLineEdit::textEdited, this, [self](const QString& text) {
            if (self)
                self->setSearchText(text);
        });
    }
    _plainTitle = new KitLabel(QStringLiteral("Quillet Pro"), MailTextRole::titleLarge);
    _plainTitle->setObjectName(QStringLiteral("home-title"));
    row->addWidget(_plainTitle, 1);
    _twoLineTitle = new QWidget(bar);
    {
        auto* lines = new QVBoxLayout(_twoLineTitle);
        lines->setContentsMargins(6, 0, 0, 0);
        lines->setSpacing(0);
        auto* brand = new KitLabel(QStringLiteral("QUILLET PRO"), MailTextRole::labelSmall, KitTone::accent);
        brand->setObjectName(QStringLiteral("home-title-brand"));
        QFont font = brand->font();
        font.setWeight(QFont::Black);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
        brand->setFont(font);
        lines->addWidget(brand);
        _titleAccount = new KitLabel(QString(), MailTextRole::titleSmall);
        _titleAccount->setObjectName(QStringLiteral("home-title-account"));
        // With an Ignored width the text's length does not count towards the bar's minimum, so a
        // long account line cannot force the window wider.
        _titleAccount->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        lines->addWidget(_titleAccount);
    }
    row->addWidget(_twoLineTitle, 1);

    _selectAll = new KitIconButton(KitIcon::selectAll, QStringLiteral("Select or deselect all loaded messages"));
    _selectAll->setObjectName(QStringLiteral("select-all-visible"));
    connect(_selectAll, &QToolButton::clicked, this, [self] {
        if (self)
            self->_toggleSelectAllVisible();
    });
    row->addWidget(_selectAll);
    _bulkMenu = new KitIconButton(KitIcon::moreVert, QStringLiteral("More actions for selected emails"));
    _bulkMenu->setObjectName(QStringLiteral("bulk-actions-menu"));
    connect(_bulkMenu, &QToolButton::clicked, this, [this, self] {
        if (!self)
            return;
        auto* menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("bulk-actions-menu-items"));
        // popup() returns at once, so the menu has to outlive this handler; it deletes itself when
        // it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        for (const MailHomeController::BulkMenuItem& item : self->_bulkActionsMenu().items) {
            // Copied because the choice is made after the loop has ended, when the reference to
            // the item no longer holds.
            const QString action = item.action;
            connect(menu->addAction(item.label), &QAction::triggered, this, [self, action] {
                if (self)
                    spawn(self->_bulkAction(action));
            });
        }
        // Opens with the menu's top left corner at the button's bottom left one.
        menu->popup(_bulkMenu->mapToGlobal(QPoint(0, _bulkMenu->height())));
    });
    row->addWidget(_bulkMenu);
    _bulkDelete = new KitIconButton(KitIcon::deleteOutline, QStringLiteral("Delete selected"));
    _bulkDelete->setObjectName(QStringLiteral("bulk-delete"));
    connect(_bulkDelete, &QToolButton::clicked, this, [self] {
        if (self)
            spawn(self->_bulkDelete());
    });
    row->addWidget(_bulkDelete);
    _exitSelection = new KitIconButton(KitIcon::close, QStringLiteral("Exit selection"));
    _exitSelection->setObjectName(QStringLiteral("exit-selection"));
    connect(_exitSelection, &QToolButton::clicked, this, [self] {
        if (self)
            self->_exitSelection();
    });
    row->addWidget(_exitSelection);
    _serverSearch = new KitIconButton(KitIcon::refresh, QStringLiteral("Advanced server search"));
    _serverSearch->setKitIcon(KitIcon::description);
    _serverSearch->setObjectName(QStringLiteral("advanced-server-search"));
    connect(_serverSearch, &QToolButton::clicked, this, [self] {
        if (self)
            MailHomeViewState::openServerSearch(*self);
    });
    row->addWidget(_serverSearch);
    _searchToggle = new KitIconButton(KitIcon::search, QStringLiteral("Search"));
    _searchToggle->setObjectName(QStringLiteral("toggle-search"));
    connect(_searchToggle, &QToolButton::clicked, this, [this, self] {
        if (!self)
            return;
        if (desktopMode()) {
            focusSearch();
            return;
        }
        // Read before the state is changed, since the focus handling below needs to know which way
        // the toggle went.
        const bool open = !self->state().searchOpen;
        MailHomeViewState::setSearchOpen(*self, open);
        if (open) {
            // The inline field is hidden until a render shows it, so the focus is asked for in a
            // later turn of the event loop. The QPointer covers a field deleted by then.
            const QPointer<QLineEdit> field(_inlineField);
            QTimer::singleShot(0, this, [field] {
                if (field)
                    field->setFocus();
            });
        } else {
            _inlineField->clearFocus();
        }
    });
    row->addWidget(_searchToggle);
    _accounts = new KitIconButton(KitIcon::person, QStringLiteral("Accounts"));
    _accounts->setObjectName(QStringLiteral("accounts-button"));
    connect(_accounts, &QToolButton::clicked, this, [self] {
        if (self)
            spawn(self->_accountPicker());
    });
    row->addWidget(_accounts);
    // The desktop layout has no drawer, so without an account this is the only
    // way to Settings and its backup import.
    _settings = new KitIconButton(KitIcon::settings, QStringLiteral("Settings"));
    _settings->setObjectName(QStringLiteral("desktop-settings"));
    connect(_settings, &QToolButton::clicked, this, [self] {
        if (self)
            spawn(self->_openSettings());
    });
    row->addWidget(_settings);
    _quit = new KitIconButton(KitIcon::power, QStringLiteral("Quit Quillet Pro (fully close)"));
    _quit->setObjectName(QStringLiteral("desktop-quit-app"));
    connect(_quit, &QToolButton::clicked, this, [self] {
        if (self)
            spawn(self->_quitFromTray());
    });
    row->addWidget(_quit);
    return bar;
}

// Judged by the page's own width, not the screen's, so the answer can change with any resize.
// Callers ask again instead of keeping it.
bool MailHomePage::desktopMode() const { return MailHomeViewState::desktopMode(width()); }

QWidget* MailHomePage::body() const { return _bodies->currentWidget(); }

void MailHomePage::focusSearch()
{
    _desktopField->setFocus();
    // With the old query selected, the next key typed replaces it.
    _desktopField->selectAll();
}

// Renders on each resize, because crossing the desktop width swaps the body and the bar's
// controls, and the narrow view is given the width as a number.
void MailHomePage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    render();
}

// Does nothing without a layer host, while a drawer is already set, or in the desktop layout.
void MailHomePage::openDrawer()
{
    KitWindowLayers* layers = KitWindowLayers::of(this);
    if (!layers || _drawer || desktopMode())
        return;
    // The content needs a way to close the modal, but the modal needs the content to be built. The
    // shared holder breaks the circle: it is empty when the callback is made and filled once the
    // modal exists. The QPointer in it turns null if the modal is deleted, which makes a late
    // callback harmless.
    auto holder = std::make_shared<QPointer<KitModal>>();
    QWidget* content = mailHomeDrawer(*_home, [holder] {
        if (*holder)
            (*holder)->finish();
    });
    auto* modal = new KitModal(layers, KitModal::Placement::start, content);
    *holder = modal;
    _drawer = modal;
    const QPointer<KitModal> opened(modal);
    // The drawer is passed as an argument, not captured. A coroutine copies its parameters into
    // its own frame, while captures live in the lambda object, which is gone after this statement
    // though open() may still be waiting.
    spawn([](QPointer<KitModal> drawer) -> QCoro::Task<void> {
        if (drawer)
            co_await drawer->open();
    }(opened));
}

// Brings the whole page in line with the state and may be called at any time. A call that arrives
// during a render is dropped, not queued.
void MailHomePage::render()
{
    // Rows made on the worker can come back after the controller went.
    if (_rendering || !_alive)
        return;
    // Showing and filling widgets can resize the page, and resizeEvent() calls render(); the flag
    // stops that from nesting.
    _rendering = true;
    // Asked first, so that the body knows whether its rows are current;
    // made after, so that the workers making them leave this render the heap.
    _rows->hold();
    // The second argument asks for search rows, which only the narrow search body uses; the
    // desktop panes stay in place while searching.
    _rows->request(*_home, _home->state().searchOpen && !desktopMode());
    renderAppBar();
    renderBody();
    // Cleared before release(), because a render started from there would otherwise meet the guard
    // and be dropped.
    _rendering = false;
    // Last: a run that ends at once renders its rows from here.
    _rows->release();
}

// Sets each control's visibility from the state alone, without regard to what was shown before, so
// it can be repeated freely. For example, a narrow page with search open shows just the back
// button and the inline field: searchOpen hides the drawer button and both titles, and makes
// actions false, which hides the rest.
void MailHomePage::renderAppBar()
{
    const MailHomeController::State& state = _home->state();
    const bool desktop = desktopMode();
    const bool account = _home->activeAccount().has_value();
    // An open search counts only in the narrow layout, since the desktop bar has its field on show
    // permanently. A page widened during a search therefore changes to the desktop bar without
    // altering the state.
    const bool searchOpen = state.searchOpen && !desktop;
    const int width = this->width();

    _closeSearch->setVisible(searchOpen);
    _drawerButton->setVisible(!desktop && !searchOpen);
    _desktopSearch->setVisible(desktop);
    _inlineField->setVisible(searchOpen);
    _plainTitle->setVisible(!desktop && !searchOpen && !account);
    _twoLineTitle->setVisible(!desktop && !searchOpen && account);
    _titleAccount->setText(MailHomeViewState::accountLine(*_home));
    for (QLineEdit* field : {_desktopField, _inlineField}) {
        // setText() moves the cursor to the end, so a field that already matches is left alone and
        // typing in the middle of a query is not disturbed. Writing to both fields carries the
        // query over when the layout changes.
        if (field->text() != state.searchText)
            field->setText(state.searchText);
    }
    _clearSearch->setVisible(desktop && !state.searchText.isEmpty());

    const bool actions = !searchOpen;
    // The bar holds the selection actions only above this width; at exactly barSelectionAboveWidth
    // they stay hidden.
    const bool wideSelection = actions && account && state.selectionMode && width > MailHomeViewState::barSelectionAboveWidth;
    _selectAll->setVisible(wideSelection && !state.messages.isEmpty());
    _bulkMenu->setVisible(wideSelection);
    _bulkMenu->setEnabled(_home->_bulkActionsMenu().enabled);
    _bulkDelete->setVisible(wideSelection);
    _bulkDelete->setEnabled(!state.deleting);
    _exitSelection->setVisible(wideSelection);
    _serverSearch->setVisible(actions && account);
    _searchToggle->setVisible(actions && account);
    _searchToggle->setKitIcon(state.searchOpen ? KitIcon::close : KitIcon::search);
    _accounts->setVisible(actions && account);
    _settings->setVisible(actions && desktop && !account && !state.restoring);
    _quit->setVisible(actions && desktop);
    _quit->setEnabled(!state.quitting);

    _compose->setVisible(account && !state.searchOpen && !state.restoring);
    // A drawer opened in the narrow layout has no place once the page is wide or a search opens,
    // so it is closed from here.
    if (_drawer && (desktop || state.searchOpen))
        _drawer->finish();
}

// Chooses one body, fills it, then switches the stack to it. The tests run in order of precedence:
// restoring or waiting for first rows, no account, the mail views, and last the narrow search.
void MailHomePage::renderBody()
{
    const MailHomeController::State& state = _home->state();
    const bool account = _home->activeAccount().has_value();
    QWidget* shown = nullptr;
    // The first list waits for its rows: the spinner stays until they can be painted.
    const bool firstRows = _bodies->currentWidget() == _restoring && !_rows->current() && !state.messages.isEmpty();
    // Say the state already has 30 messages while their rows are still being made: firstRows is
    // true and the spinner stays. When the producer reports ready, render() runs again, current()
    // is true, and the list replaces the spinner. With no messages there is nothing to wait for.
    if (firstRows) {
        // Meanwhile the body that will show is made, hidden, so that only the
        // list is left to fill when the rows come.
        if (desktopMode())
            desktop()->render();
        else if (!state.searchOpen)
            narrow()->render(width());
    }
    if (state.restoring || firstRows) {
        shown = _restoring;
    } else if (!account) {
        // The cast holds because the constructor gave this widget a QVBoxLayout.
        auto* column = static_cast<QVBoxLayout*>(_welcomeColumn->layout());
        if (!_welcome) {
            const QPointer<MailHomeController> self(_home);
            _welcome = new MailFirstAccountWelcome([self] {
                if (self)
                    spawn(self->_addAccount());
            });
            _welcome->setObjectName(QStringLiteral("first-account-welcome"));
            column->addWidget(_welcome, 1);
        }
        // The card may be null when there is no error to show, hence the test before its margins
        // are set.
        QWidget* card = MailHomeParts::errorCard(*_home);
        if (card)
            card->setContentsMargins(12, 12, 12, 0);
        MailHomeParts::replace(column, _welcomeError, card, 0);
        const std::optional<MailRestoreProblemModel> problem = MailHomeViewState::restoreProblem(*_home);
        if (problem) {
            const QPointer<MailHomeController> self(_home);
            // The outer lambda captures by reference and so is good only during this call. The
            // retry handler outlives it and holds its own copy of the guarded pointer.
            MailHomeParts::replaceWhenChanged(column, _restoreProblem, _restoreProblemMade, problem->title, [&] {
                return new MailSecureStorageProblem(problem->title, problem->text, [self] {
                    if (self)
                        spawn(self->_retrySecureConnection());
                });
            }, -1);
        } else {
            MailHomeParts::replace(column, _restoreProblem, nullptr, -1);
            // The remembered title goes with the widget, so it does not stand for a card that is
            // no longer there.
            _restoreProblemMade.clear();
        }
        // The free height goes to the problem when there is one; the welcome is then hidden but
        // kept for later.
        column->setStretchFactor(_restoreProblem ? _restoreProblem : _welcome, 1);
        _welcome->setVisible(!problem);
        shown = _welcomeColumn;
    } else if (!state.searchOpen || desktopMode()) {
        if (MailHomeViewState::desktopMode(width())) {
            desktop()->render();
            shown = _desktop;
        } else {
            narrow()->render(width());
            shown = _narrow;
        }
    } else {
        // Called for its effect: it makes the widgets used below.
        searchList();
        _searchProgress->setVisible(state.syncing);
        // With no messages and a sync running this is false, and the loading indicator shows. With
        // no messages and nothing running it is true, so the list can show its empty text. With
        // three messages it is true even during a sync, and the progress bar shows above them.
        const bool showList = !state.messages.isEmpty() || !(state.syncing || state.loading);
        _searchList->setVisible(showList);
        _searchLoading->setVisible(!showList);
        // Rows that are not current are not put into a search body about to appear, as they may
        // belong to the previous list. Once that body is on show it is filled regardless, which
        // keeps the selection up to date.
        if (showList && (_rows->current() || _bodies->currentWidget() == _search)) {
            const std::optional<QString> emptyText =
                _rows->current() ? std::optional<QString>(MailHomeViewState::listEmptyText(*_home, true)) : std::nullopt;
            _searchList->setRows(_rows->digest().searchRows, QString(), state.selectedIds,
                                 MailHomeViewState::narrowListStyle(KitTheme::instance().appearance().layout, true),
                                 MailHomeViewState::loadMoreRow(*_home, _rows->digest().searchRows), emptyText);
        } else if (!showList) {
            static_cast<MailLoadingIndicator*>(_searchLoading)
                ->setMessage(MailHomeViewState::loadingText(*_home, QStringLiteral("Searching")));
        }
        shown = _search;
    }
    if (_bodies->currentWidget() != shown) {
        QWidget* left = _bodies->currentWidget();
        QWidget* focus = QApplication::focusWidget();
        // True only when the focus is in the body being left. Someone typing in the app bar's
        // search field keeps it when the results appear.
        const bool focusLeaves = focus && left && (focus == left || left->isAncestorOf(focus));
        // The stack would hand the focus to the first control the new body
        // made, such as a pane divider, as if Tab had been pressed (ringing
        // it after a click); it goes where the person reads instead, ringed
        // only when the keys had it.
        QWidget* start = nullptr;
        bool byKeys = false;
        if (focusLeaves) {
            // The search, welcome and spinner bodies name no starting point, so start stays null
            // for them. The narrow view falls back to the drawer button.
            start = shown == _desktop ? _desktop->readingStart() : shown == _narrow ? _narrow->readingStart() : nullptr;
            if (!start && shown == _narrow)
                start = _drawerButton;
            // Asked before clearFocus(), while the old control still has the focus to report on.
            byKeys = KitKeyboardFocus::shows(focus);
            // After a click the focus is dropped even without a new place for it, so the stack has
            // none to pass on. With the keys in use and no start, it is left for the stack to
            // move, so that keyboard users do not lose their place.
            if (start || !byKeys)
                focus->clearFocus();
        }
        _bodies->setCurrentWidget(shown);
        // A body made while hidden was laid out at the sizes it had then; its
        // panes are placed at those it has now before its first frame, which
        // could draw them where they were (the list over the reading pane).
        if (QLayout* panes = shown->layout())
            panes->activate();
        // The stack raises the body it shows; the compose button floats above it.
        _compose->raise();
        // Done after the switch, since a control in a hidden body cannot take the focus yet.
        if (start)
            start->setFocus(byKeys ? Qt::TabFocusReason : Qt::OtherFocusReason);
    }
}
