#pragma once

#include "ui/kit_modal.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <any>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

class KitLabel;
class KitWindowLayers;
class QWidget;

// Builds a dialog's content; the content closes the dialog with dialog.finish(value).
using MailDialogBuilder = std::function<QWidget*(KitModal& dialog)>;

// Shows a dialog above every page of the window that holds `context` and
// completes with the value it was closed with, or an empty value when the
// user dismissed it (a click on the scrim, Escape), after its closing
// transition. Throws StateError when `context` is in no kit window.
QCoro::Task<std::any> showMailDialog(QWidget* context, MailDialogBuilder builder);
// The same above the pages of `layers`.
QCoro::Task<std::any> showMailDialogIn(KitWindowLayers* layers, MailDialogBuilder builder);

template <class T>
QCoro::Task<std::optional<T>> showMailDialogFor(QWidget* context, MailDialogBuilder builder)
{
    const std::any value = co_await showMailDialog(context, std::move(builder));
    if (const T* typed = std::any_cast<T>(&value))
        co_return *typed;
    co_return std::nullopt;
}

// The usual content: a title, a text and buttons, each closing with its value.
struct MailDialogButton {
    QString label;
    QString value;
    bool filled = false;
    QString objectName;
};
QWidget* buildMailAlert(KitModal& dialog, const QString& title, const QString& text,
                        const QList<MailDialogButton>& buttons);

// The modal progress dialog of a long operation: a title and one row of a
// 24 x 24 spinner and the progress text. It cannot be dismissed.
class KitProgressDialog : public KitModal {
    Q_OBJECT
public:
    static const QString initialText;  // "Please wait…"

    KitProgressDialog(KitWindowLayers* layers, const QString& title);
    void setText(const QString& text);
    QString text() const;

private:
    KitLabel* _text;
};

// Reports a progress text while the operation runs.
using ProgressReport = std::function<void(QString)>;

// Runs `operation` behind a progress dialog that the user cannot close. Every
// report replaces the text while the dialog is shown; later reports change
// nothing. The dialog is gone (closing transition ended) before the result is
// returned or the operation's failure is thrown on, unchanged.
QCoro::Task<void> runBlockingMailOperation(QWidget* context, QString title,
                                           std::function<QCoro::Task<void>(ProgressReport)> operation);

template <class T>
    requires(!std::is_void_v<T>)
QCoro::Task<T> runBlockingMailOperation(QWidget* context, QString title,
                                        std::function<QCoro::Task<T>(ProgressReport)> operation)
{
    auto result = std::make_shared<std::optional<T>>();
    std::function<QCoro::Task<void>(ProgressReport)> wrapped =
        [operation = std::move(operation), result](ProgressReport report) -> QCoro::Task<void> {
        result->emplace(co_await operation(std::move(report)));
    };
    co_await runBlockingMailOperation(context, std::move(title), std::move(wrapped));
    co_return std::move(**result);
}
