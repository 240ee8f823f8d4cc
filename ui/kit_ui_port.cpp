/*
 * Answers requests for dialogs, sheets, pages, snack bars and file choices with widgets in one
 * window. Modal requests are coroutines that build a dialog, wait for its result and turn it into
 * a plain value. Pages and named dialogs come from functions registered beforehand under the name
 * that the request carries. File dialogs are windows of their own, so askForFiles() notes the
 * opener first and hands the keyboard back afterwards, with FocusReturn waiting while the opener
 * cannot take it. Calls that must have the window go through layers(), which throws once it is
 * gone.
 */
#include "ui/kit_ui_port.h"

#include "core/errors.h"
#include "core/saved_file.h"
#include "ui/choice_sheet.h"
#include "ui/date_picker.h"
#include "ui/kit_focus.h"
#include "ui/kit_widgets.h"
#include "ui/page_stack.h"
#include "ui/show_mail_dialog.h"
#include "ui/snack_bar_host.h"
#include "ui/window_layers.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QCompleter>
#include <QCoroSignal>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace {

std::optional<QString> textOf(const std::any& value)
{
    // The pointer form of any_cast gives null instead of throwing, so an empty result or one of
    // another type becomes nullopt.
    if (const QString* text = std::any_cast<QString>(&value))
        return *text;
    return std::nullopt;
}

KitModal::Placement placementOf(UiChoiceRequest::Presentation presentation)
{
    return presentation == UiChoiceRequest::Presentation::sheet ? KitModal::Placement::bottom
                                                                : KitModal::Placement::center;
}

bool canHoldFocus(const QWidget* widget, const QWidget* window)
{
    return widget && widget != window && widget->window() == window && widget->isEnabled() && widget->isVisible();
}

bool isStop(const QWidget* widget, const QWidget* scope)
{
    // StrongFocus contains the TabFocus bit and passes, ClickFocus does not. A control with a
    // focus proxy is skipped, since focus given to it would land on the proxy. The widget must not
    // be null here.
    return (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy() && scope->isAncestorOf(widget)
           && canHoldFocus(widget, scope->window());
}

// The first control Tab reaches in `scope` after `from`.
QWidget* nextStop(QWidget* from, QWidget* scope)
{
    // The focus chain is a ring through the whole window, so the walk ends when it is back at
    // `from`, which is never returned itself.
    for (QWidget* at = from->nextInFocusChain(); at && at != from; at = at->nextInFocusChain()) {
        if (isStop(at, scope))
            return at;
    }
    return nullptr;
}

void focusOn(QWidget* control)
{
    control->setFocus(Qt::OtherFocusReason);
    KitKeyboardFocus::reveal(control);
}

// Brings the focus back to `opener` as soon as it can hold it again (the work
// the dialog started keeps it disabled a moment longer), unless the focus has
// moved on from where it waits meanwhile.
class FocusReturn : public QObject {
public:
    // As a child of the opener it goes when the opener does. It also ends when the waiting control
    // is destroyed, when the focus moves to another control, or once the opener can hold the focus
    // again.
    FocusReturn(QWidget* opener, QWidget* waiting) : QObject(opener), _opener(opener), _waiting(waiting)
    {
        opener->installEventFilter(this);
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
            // A null `now` means that no widget of the program has the focus, for example while
            // another program is in front, so the wait goes on.
            if (now && now != _waiting)
                deleteLater();
        });
        connect(waiting, &QObject::destroyed, this, &QObject::deleteLater);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        // An opener may be both disabled and hidden, so either event can be the one that makes it
        // usable; canHoldFocus() decides whether anything still stands in the way.
        if (watched == _opener && (type == QEvent::EnabledChange || type == QEvent::Show)
            && canHoldFocus(_opener, _opener->window())) {
            if (_waiting && _opener->window()->focusWidget() == _waiting)
                focusOn(_opener);
            // Not a plain delete, because the object is still inside its own event filter.
            deleteLater();
        }
        return false;
    }

private:
    QPointer<QWidget> _opener;
    QPointer<QWidget> _waiting;
};

// What the window shows on top: its open dialog or sheet, else its top page.
QWidget* shownScreen(KitWindowLayers* layers)
{
    if (KitOverlay* overlay = layers->topOverlay())
        return overlay;
    return layers->pages()->top();
}

// The control that opened a dialog: the one the person pressed last on the
// screen shown now (a menu or a sheet pressed after it has gone), else the
// control that has the focus; none when only a page holds it.
QWidget* openerIn(KitWindowLayers* layers)
{
    QWidget* scope = shownScreen(layers);
    if (!scope)
        return nullptr;
    for (QWidget* pressed : KitKeyboardFocus::actedOnLately()) {
        // Looser than isStop(): the control may already be disabled or hidden by what it started,
        // and giveFocusBack() copes with that.
        if (scope->isAncestorOf(pressed) && (pressed->focusPolicy() & Qt::TabFocus))
            return pressed;
    }
    QWidget* focused = layers->window()->focusWidget();
    return focused && isStop(focused, scope) ? focused : nullptr;
}

// The keyboard goes back to the opener once a window of its own has closed,
// or to the next control in the chain while the opener cannot take it: Qt
// restores only what the window last focused, which may be disabled, hidden
// or gone by now, and then nothing has the focus. The control is scrolled
// into view.
void giveFocusBack(KitWindowLayers* layers, QWidget* opener)
{
    QWidget* window = layers->window();
    QWidget* scope = shownScreen(layers);
    if (!scope)
        return;
    // The screen may have changed while the dialog was open, and an opener that is not on the one
    // shown now must not draw the focus.
    if (opener && !scope->isAncestorOf(opener))
        opener = nullptr;
    if (opener && canHoldFocus(opener, window)) {
        focusOn(opener);
        return;
    }
    QWidget* now = window->focusWidget();
    if (opener) {
        // Say a button opened the dialog and is now disabled: the focus stays where it is if that
        // control is usable on this screen, else it goes to the next stop after the button. With
        // neither, there is nowhere to wait.
        QWidget* waiting = canHoldFocus(now, window) && scope->isAncestorOf(now) ? now : nextStop(opener, scope);
        if (!waiting)
            return;
        focusOn(waiting);
        new FocusReturn(opener, waiting);
        return;
    }
    if (now && isStop(now, scope)) {
        focusOn(now);
        return;
    }
    // Starting from the screen itself finds a stop inside it; when a widget within the screen has
    // the focus but is no stop, the search goes on from there.
    if (QWidget* next = nextStop(now && scope->isAncestorOf(now) ? now : scope, scope))
        focusOn(next);
}

// A file dialog of the window, opened without a nested loop and awaited.
QCoro::Task<QStringList> askForFiles(KitWindowLayers* layers, QFileDialog::AcceptMode mode, QString title,
                                     QStringList filters, QString suggested, bool several = false)
{
    // The window, the opener and the dialog can be destroyed during the wait, so each is held in a
    // QPointer and tested again after it.
    const QPointer<KitWindowLayers> keptLayers(layers);
    const QPointer<QWidget> window = layers->window();
    const QPointer<QWidget> opener = openerIn(layers);
    QPointer<QFileDialog> dialog = new QFileDialog(window, title);
    // The chosen files are read after the dialog has closed, so it must outlive its closing; the
    // deleteLater() at the end frees it.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setAcceptMode(mode);
    if (mode == QFileDialog::AcceptOpen)
        dialog->setFileMode(several ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    else
        dialog->setFileMode(QFileDialog::AnyFile);
    if (!filters.isEmpty())
        dialog->setNameFilters(filters);
    if (!suggested.isEmpty())
        dialog->selectFile(suggested);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    // A name typed fast and Return leave the name field's completion list
    // standing when the dialog is gone; while it stands it is the program's
    // popup, and every key goes to it.
    if (dialog) {
        for (QCompleter* completer : dialog->findChildren<QCompleter*>()) {
            if (QAbstractItemView* list = completer->popup())
                list->hide();
        }
    }
    // Not every window manager gives the keyboard back to the window.
    if (window)
        window->activateWindow();
    if (keptLayers)
        giveFocusBack(keptLayers, opener);
    QStringList files;
    if (dialog) {
        if (result == QDialog::Accepted)
            files = dialog->selectedFiles();
        dialog->deleteLater();
    }
    co_return files;
}

// What the file system tells of a chosen file.
UiPickedFile pickedFile(const QString& path)
{
    const QFileInfo info(path);
    UiPickedFile picked{.path = info.absoluteFilePath(), .name = info.fileName()};
    // Only an existing file gets its size from disk, because QFileInfo answers 0 for a missing
    // one, which would look like an empty file.
    if (info.exists())
        picked.size = info.size();
    return picked;
}

}  // namespace

KitUiPort::KitUiPort(KitWindowLayers* layers) : _layers(layers)
{
    registerDialog(kitDatePickerView, &buildKitDatePicker);
}

// For calls that cannot do without the window; clearing snack bars and popping a page test _layers
// themselves and do nothing when it is gone.
KitWindowLayers* KitUiPort::layers() const
{
    if (!_layers)
        throw StateError(QStringLiteral("The window is gone"));
    return _layers;
}

void KitUiPort::registerPage(const QString& name, PageFactory factory) { _pages.insert(name, std::move(factory)); }

void KitUiPort::registerDialog(const QString& name, DialogFactory factory)
{
    _dialogs.insert(name, std::move(factory));
}

// openDialog() asks the flows first, so a flow hides a dialog factory of the same name.
void KitUiPort::registerDialogFlow(const QString& name, DialogFlow flow) { _flows.insert(name, std::move(flow)); }

QCoro::Task<bool> KitUiPort::confirm(UiConfirmRequest request)
{
    const auto chosen = co_await showMailDialog(UiDialogRequest{
        .title = request.title,
        .text = request.text,
        .actions = {UiAction{.value = QStringLiteral("cancel"), .label = request.cancelLabel,
                             .objectName = QStringLiteral("kit-confirm-cancel")},
                    UiAction{.value = QStringLiteral("confirm"), .label = request.confirmLabel,
                             .emphasis = request.destructive ? UiAction::Emphasis::destructive : UiAction::Emphasis::filled,
                             .objectName = QStringLiteral("kit-confirm-accept")}},
        .objectName = request.objectName,
    });
    // Cancel, and a dialog left without an answer (nullopt), both compare unequal and give false.
    co_return chosen == QStringLiteral("confirm");
}

// The request is taken by value so that it lives in the coroutine's frame; a reference could
// dangle once the caller has moved on.
QCoro::Task<std::optional<QString>> KitUiPort::showMailDialog(UiDialogRequest request)
{
    QList<MailDialogButton> buttons;
    for (const UiAction& action : request.actions)
        buttons.append({action.label, action.value, action.emphasis != UiAction::Emphasis::text, action.objectName});
    auto* holder = new QWidget;
    auto* dialog = new KitModal(layers(), KitModal::Placement::center, holder);
    if (!request.objectName.isEmpty())
        dialog->setObjectName(request.objectName);
    dialog->setDismissible(request.dismissible);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(buildMailAlert(*dialog, request.title, request.text, buttons));
    co_return textOf(co_await dialog->open());
}

QCoro::Task<std::optional<QString>> KitUiPort::askText(UiTextRequest request)
{
    auto* holder = new QWidget;
    auto* dialog = new KitModal(layers(), KitModal::Placement::center, holder);
    if (!request.objectName.isEmpty())
        dialog->setObjectName(request.objectName);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* heading = new KitLabel(request.title, MailTextRole::headlineSmall);
    heading->setObjectName(QStringLiteral("kit-dialog-title"));
    heading->setWordWrap(true);
    column->addWidget(heading);
    auto* field = new QLineEdit(request.initialText);
    field->setObjectName(QStringLiteral("kit-text-field"));
    field->setPlaceholderText(request.label);
    field->setAccessibleName(request.label);
    column->addWidget(field);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch();
    auto* cancel = new KitButton(request.cancelLabel, KitButtonKind::text);
    cancel->setObjectName(QStringLiteral("kit-text-cancel"));
    auto* accept = new KitButton(request.confirmLabel, KitButtonKind::filled);
    accept->setObjectName(QStringLiteral("kit-text-accept"));
    row->addWidget(cancel);
    row->addWidget(accept);
    column->addLayout(row);
    QPointer<KitModal> target(dialog);
    QObject::connect(cancel, &QPushButton::clicked, cancel, [target] {
        if (target)
            target->finish();
    });
    // Shared by the button and the Return key. An empty field submits an empty string, which the
    // caller can tell from the nullopt of a cancelled dialog.
    const auto submit = [target, field] {
        if (target)
            target->finish(field->text());
    };
    QObject::connect(accept, &QPushButton::clicked, accept, submit);
    QObject::connect(field, &QLineEdit::returnPressed, field, submit);
    dialog->present();
    // Runs once control is back in the event loop, after present() has returned; with the field as
    // its context it is dropped if the field has gone by then.
    QTimer::singleShot(0, field, [field] { field->setFocus(Qt::OtherFocusReason); });
    co_return textOf(co_await dialog->closed());
}

QCoro::Task<std::optional<QString>> KitUiPort::choose(UiChoiceRequest request)
{
    auto* holder = new QWidget;
    auto* modal = new KitModal(layers(), placementOf(request.presentation), holder);
    if (!request.objectName.isEmpty())
        modal->setObjectName(request.objectName);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(buildChoiceContent(*modal, request));
    co_return textOf(co_await modal->open());
}

QCoro::Task<std::optional<QString>> KitUiPort::pickFolder(QString heading, QList<UiFolderChoice> folders)
{
    UiChoiceRequest request{.heading = std::move(heading), .objectName = QStringLiteral("kit-folder-picker")};
    // The path is the entry's value and the title is its label, so two folders with the same title
    // stay distinct. A folder without an icon gets the plain "folder" one.
    for (const UiFolderChoice& folder : folders)
        request.entries.append(UiChoiceEntry{.value = folder.path, .label = folder.title,
                                             .icon = folder.icon.isEmpty() ? QStringLiteral("folder") : folder.icon});
    co_return co_await choose(std::move(request));
}

void KitUiPort::showSnackBar(UiSnackBar snackBar)
{
    layers()->snackBars()->show(KitSnackBar{.text = snackBar.text,
                                            .duration = snackBar.duration,
                                            .actionLabel = snackBar.actionLabel,
                                            .onAction = snackBar.onAction,
                                            .progress = snackBar.progress,
                                            .objectName = snackBar.objectName});
}

void KitUiPort::clearSnackBars()
{
    if (_layers)
        _layers->snackBars()->clearAll();
}

void KitUiPort::removeCurrentSnackBar()
{
    if (_layers)
        _layers->snackBars()->removeCurrent();
}

QCoro::Task<std::any> KitUiPort::openPage(UiViewRequest request)
{
    const auto factory = _pages.value(request.name);
    if (!factory)
        throw StateError(QStringLiteral("No page is registered as ") + request.name);
    KitPage* page = factory(request.arguments);
    co_return co_await layers()->pages()->push(page);
}

bool KitUiPort::hasPage(const QString& name) const { return _pages.contains(name); }

bool KitUiPort::canPop() const { return _layers && _layers->pages()->canPop(); }

void KitUiPort::pop()
{
    if (_layers)
        _layers->pages()->pop();
}

QCoro::Task<std::any> KitUiPort::openDialog(UiViewRequest request)
{
    // `flow` is a copy that lives until its await is over. A coroutine lambda needs that, as its
    // captures stay in the function object and not in the coroutine's frame.
    if (const auto flow = _flows.value(request.name))
        co_return co_await flow(request.arguments);
    const auto factory = _dialogs.value(request.name);
    if (!factory)
        throw StateError(QStringLiteral("No dialog is registered as ") + request.name);
    // The lambda can capture by reference because this coroutine's frame, with the request and the
    // factory in it, stays alive until the await ends.
    co_return co_await showMailDialogIn(layers(), [&](KitModal& dialog) {
        dialog.setObjectName(request.name);
        return factory(dialog, request.arguments);
    });
}

QCoro::Task<void> KitUiPort::runBlocking(QString title, std::function<QCoro::Task<void>(UiProgressReport)> operation)
{
    co_await ::runBlockingMailOperation(layers(), std::move(title), std::move(operation));
}

QCoro::Task<std::optional<UiPickedFile>> KitUiPort::pickFileToOpen(UiOpenFileRequest request)
{
    const QStringList files =
        co_await askForFiles(layers(), QFileDialog::AcceptOpen, request.title, request.nameFilters, QString());
    if (files.isEmpty())
        co_return std::nullopt;
    co_return pickedFile(files.first());
}

QCoro::Task<QList<UiPickedFile>> KitUiPort::pickFilesToOpen(UiOpenFileRequest request)
{
    // The last argument allows several files; a cancelled dialog gives an empty list, and so an
    // empty result.
    const QStringList files =
        co_await askForFiles(layers(), QFileDialog::AcceptOpen, request.title, request.nameFilters, QString(), true);
    QList<UiPickedFile> picked;
    for (const QString& path : files)
        picked.append(pickedFile(path));
    co_return picked;
}

QCoro::Task<std::optional<QString>> KitUiPort::saveFile(UiSaveFileRequest request)
{
    const QStringList files = co_await askForFiles(layers(), QFileDialog::AcceptSave, request.title,
                                                   request.nameFilters, request.suggestedName);
    if (files.isEmpty())
        co_return std::nullopt;
    // The path goes back only once the awaited write has ended. The bytes are moved rather than
    // copied, so the request must not be read for them afterwards.
    co_await saveFileOffThread(files.first(), std::move(request.bytes));
    co_return files.first();
}
