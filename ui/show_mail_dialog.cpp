/*
 * Shows modal dialogs in a window's layers and lets coroutines await their outcome. A general
 * entry point takes a builder for the content, buildMailAlert supplies the usual title, text and
 * buttons, and runBlockingMailOperation keeps a progress dialog up while an operation runs.
 * Dialogs end through finish(), whose value completes the awaiting task.
 */
#include "ui/show_mail_dialog.h"

#include "core/errors.h"
#include "ui/kit_widgets.h"
#include "ui/spinner.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace {

KitWindowLayers* layersFor(QWidget* context)
{
    KitWindowLayers* layers = KitWindowLayers::of(context);
    if (!layers)
        throw StateError(QStringLiteral("No window to show the dialog in"));
    return layers;
}

}  // namespace

// Not a coroutine itself, so a missing window throws at the call, not when the task is awaited.
QCoro::Task<std::any> showMailDialog(QWidget* context, MailDialogBuilder builder)
{
    return showMailDialogIn(layersFor(context), std::move(builder));
}

QCoro::Task<std::any> showMailDialogIn(KitWindowLayers* layers, MailDialogBuilder builder)
{
    // The modal wants its content at construction, while the builder wants the modal. The empty
    // holder breaks that circle and receives the built content afterwards.
    auto* holder = new QWidget;
    auto* dialog = new KitModal(layers, KitModal::Placement::center, holder);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* content = builder(*dialog);
    layout->addWidget(content);
    co_return co_await dialog->open();
}

QWidget* buildMailAlert(KitModal& dialog, const QString& title, const QString& text,
                        const QList<MailDialogButton>& buttons)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    // An empty title or text adds no label, so it leaves no gap in the column either.
    if (!title.isEmpty()) {
        auto* heading = new KitLabel(title, MailTextRole::headlineSmall);
        heading->setObjectName(QStringLiteral("kit-dialog-title"));
        heading->setWordWrap(true);
        column->addWidget(heading);
    }
    if (!text.isEmpty()) {
        auto* body = new KitLabel(text, MailTextRole::bodyMedium, KitTone::muted);
        body->setObjectName(QStringLiteral("kit-dialog-text"));
        body->setWordWrap(true);
        column->addWidget(body);
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch();
    // Guarded, so a click that arrives after the modal has been destroyed does nothing.
    QPointer<KitModal> target(&dialog);
    for (const MailDialogButton& button : buttons) {
        auto* control = new KitButton(button.label, button.filled ? KitButtonKind::filled : KitButtonKind::text);
        if (!button.objectName.isEmpty())
            control->setObjectName(button.objectName);
        // Copied for the handler, which runs long after the caller's button list may have gone.
        const QString value = button.value;
        QObject::connect(control, &QPushButton::clicked, control, [target, value] {
            if (target)
                target->finish(value);
        });
        row->addWidget(control);
        // The keyboard opens on a button a screen reader names, not on the box round the text.
        if (&button == &buttons.first())
            dialog.setInitialFocus(control);
    }
    column->addLayout(row);
    return content;
}

const QString KitProgressDialog::initialText = QStringLiteral("Please wait\u2026");

namespace {

// Hands the text label back through `text`, so that the dialog can change it later.
QWidget* progressContent(const QString& title, KitLabel*& text)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);
    auto* heading = new KitLabel(title, MailTextRole::headlineSmall);
    heading->setObjectName(QStringLiteral("kit-progress-title"));
    heading->setWordWrap(true);
    column->addWidget(heading);
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    auto* spinner = new KitSpinner(24, 2.5);
    spinner->setObjectName(QStringLiteral("kit-progress-spinner"));
    row->addWidget(spinner, 0, Qt::AlignTop);
    text = new KitLabel(KitProgressDialog::initialText, MailTextRole::bodyMedium);
    text->setObjectName(QStringLiteral("kit-progress-text"));
    text->setWordWrap(true);
    text->setAccessibleDescription(QStringLiteral("progress"));
    row->addWidget(text, 1);
    column->addLayout(row);
    return content;
}

}  // namespace

// progressContent fills _text while the base class's arguments are evaluated. An initializer on
// the _text member would run after KitModal's constructor and overwrite the pointer.
KitProgressDialog::KitProgressDialog(KitWindowLayers* layers, const QString& title)
    : KitModal(layers, Placement::center, progressContent(title, _text))
{
    setObjectName(QStringLiteral("kit-progress-dialog"));
    setDismissible(false);
    setMaximumCardWidth(440);
}

void KitProgressDialog::setText(const QString& text) { _text->setText(text); }
QString KitProgressDialog::text() const { return _text->text(); }

QCoro::Task<void> runBlockingMailOperation(QWidget* context, QString title,
                                           std::function<QCoro::Task<void>(ProgressReport)> operation)
{
    // Inside a coroutine the StateError for a missing window is kept in the task and thrown when
    // that is awaited.
    KitWindowLayers* layers = layersFor(context);
    QPointer<KitProgressDialog> dialog = new KitProgressDialog(layers, title);
    // Shared with the report, which the operation may keep and call after this coroutine has
    // ended.
    auto open = std::make_shared<bool>(true);
    ProgressReport report = [dialog, open](QString text) {
        if (*open && dialog && !dialog->isFinished())
            dialog->setText(text);
    };
    dialog->present();
    // Kept for later because co_await is not allowed inside a catch handler, and the dialog has to
    // close first after a failure too.
    std::exception_ptr failure;
    try {
        co_await operation(std::move(report));
    } catch (...) {
        failure = std::current_exception();
    }
    *open = false;
    // The dialog can be destroyed while the operation runs; then there is nothing to close or wait
    // for.
    if (dialog) {
        dialog->finish();
        co_await dialog->closed();
    }
    if (failure)
        std::rethrow_exception(failure);
}
