#pragma once

// The one way a screen's controller reaches the user. The controller awaits
// every call; nothing here opens a nested event loop. This header needs no
// widgets: controllers include it, the kit implements it (KitUiPort), and
// controller tests script it (tests/support/scripted_ui_port.h).

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

// A button of a dialog or the top of a sheet; choosing it closes with `value`.
struct UiAction {
    enum class Emphasis { text, filled, tonal, destructive };
    QString value;
    QString label;
    Emphasis emphasis = Emphasis::text;
    QString objectName;
    QString icon;  // a kit icon name ("delete"), or empty
};

// A dialog with a title, a text and buttons. A click outside it or Escape
// closes it without a value unless it is not dismissible.
struct UiDialogRequest {
    QString title;
    QString text;
    QList<UiAction> actions;
    bool dismissible = true;
    QString objectName;
};

// The common two-button question.
struct UiConfirmRequest {
    QString title;
    QString text;
    QString confirmLabel = QStringLiteral("OK");
    QString cancelLabel = QStringLiteral("Cancel");
    bool destructive = false;
    QString objectName;
};

// The round avatar in front of a row (an account's provider badge).
struct UiAvatar {
    QString glyph;
    std::optional<quint32> color;  // 0xAARRGGBB; none: the theme's primary colour
    QString accessibleName;
};

struct UiChoiceEntry {
    QString value;  // what choosing the row gives; empty: the row is only a text
    QString label;
    QString subtitle;
    QString icon;  // a kit icon name, or empty
    std::optional<UiAvatar> avatar;
    QString objectName;
    bool selected = false;
    bool enabled = true;
    // Small buttons at the row's end (their tooltips are their labels).
    QList<UiAction> trailing;
};

// A list to choose one entry from, shown as a modal bottom sheet (or a
// dialog); dismissing it chooses nothing.
struct UiChoiceRequest {
    enum class Presentation { sheet, dialog };
    QString heading;
    QString text;
    QList<UiAction> headerActions;  // buttons side by side under the heading
    QList<UiChoiceEntry> entries;
    Presentation presentation = Presentation::sheet;
    QString objectName;
};

struct UiFolderChoice {
    QString path;
    QString title;
    QString icon;
};

// One snack bar; see KitSnackBar for the queue.
struct UiSnackBar {
    QString text;
    std::chrono::milliseconds duration{4000};  // zero: until acted on or dismissed; at most 120 s
    QString actionLabel;
    std::function<void()> onAction;
    bool progress = false;
    QString objectName;
};

// A registered page or dialog view by name, with the arguments it is built
// with (the records and callbacks the view's constructor takes).
struct UiViewRequest {
    QString name;
    std::any arguments;
};

// A dialog asking for one line of text; the confirming button closes it with
// the text as typed.
struct UiTextRequest {
    QString title;
    QString label;  // the field's label
    QString initialText;
    QString confirmLabel = QStringLiteral("OK");
    QString cancelLabel = QStringLiteral("Cancel");
    QString objectName;
};

struct UiOpenFileRequest {
    QString title;
    QStringList nameFilters;  // "Quillet Pro backup (*.vrmail)"; empty: any file
};

struct UiPickedFile {
    QString path;
    QString name;
    std::optional<qint64> size;  // when the file system tells it
};

struct UiSaveFileRequest {
    QString title;
    QString suggestedName;
    QByteArray bytes;
    QStringList nameFilters;
};

using UiProgressReport = std::function<void(QString)>;

class UiPort {
public:
    virtual ~UiPort() = default;

    // True only when the user chose the confirming button.
    virtual QCoro::Task<bool> confirm(UiConfirmRequest request) = 0;
    // The chosen action's value, or none when dismissed.
    virtual QCoro::Task<std::optional<QString>> showMailDialog(UiDialogRequest request) = 0;
    // The chosen entry's or action's value, or none when dismissed.
    virtual QCoro::Task<std::optional<QString>> choose(UiChoiceRequest request) = 0;
    // The text as typed, or none when cancelled or dismissed. The field
    // takes the focus when the dialog opens.
    virtual QCoro::Task<std::optional<QString>> askText(UiTextRequest request);
    // A mail folder from a sheet; its path, or none.
    virtual QCoro::Task<std::optional<QString>> pickFolder(QString heading, QList<UiFolderChoice> folders) = 0;

    virtual void showSnackBar(UiSnackBar snackBar) = 0;
    // A short notice of the standard 4 seconds.
    void notice(const QString& text) { showSnackBar(UiSnackBar{.text = text}); }
    virtual void clearSnackBars() = 0;
    virtual void removeCurrentSnackBar() = 0;

    // Pushes a registered page and completes with its result when it closes
    // (an empty value: none).
    virtual QCoro::Task<std::any> openPage(UiViewRequest request) = 0;
    template <class R>
    QCoro::Task<std::optional<R>> pushPage(QString name, std::any arguments = {});
    // Whether this window can open the page `name`.
    virtual bool hasPage(const QString& name) const;
    // Whether a page above the first one is open, and closing the top one.
    virtual bool canPop() const = 0;
    virtual void pop() = 0;
    // Opens a registered dialog view and completes with its value.
    virtual QCoro::Task<std::any> openDialog(UiViewRequest request) = 0;

    // Runs `operation` behind a progress dialog the user cannot close; its
    // failure comes back unchanged after the dialog is gone.
    virtual QCoro::Task<void> runBlocking(QString title, std::function<QCoro::Task<void>(UiProgressReport)> operation) = 0;
    template <class T>
    QCoro::Task<T> runBlockingMailOperation(QString title, std::function<QCoro::Task<T>(UiProgressReport)> operation);

    virtual QCoro::Task<std::optional<UiPickedFile>> pickFileToOpen(UiOpenFileRequest request) = 0;
    // Any number of files in one go, in the picker's order; empty when cancelled.
    // By default one file through pickFileToOpen.
    virtual QCoro::Task<QList<UiPickedFile>> pickFilesToOpen(UiOpenFileRequest request);
    // Lets the user choose where, writes the bytes there, and gives the path;
    // none when cancelled. A failing write throws.
    virtual QCoro::Task<std::optional<QString>> saveFile(UiSaveFileRequest request) = 0;
};

inline QCoro::Task<std::optional<QString>> UiPort::askText(UiTextRequest) { co_return std::nullopt; }

inline bool UiPort::hasPage(const QString&) const { return true; }

template <class R>
QCoro::Task<std::optional<R>> UiPort::pushPage(QString name, std::any arguments)
{
    const std::any value = co_await openPage(UiViewRequest{std::move(name), std::move(arguments)});
    if (const R* typed = std::any_cast<R>(&value))
        co_return *typed;
    co_return std::nullopt;
}

inline QCoro::Task<QList<UiPickedFile>> UiPort::pickFilesToOpen(UiOpenFileRequest request)
{
    QList<UiPickedFile> files;
    if (std::optional<UiPickedFile> file = co_await pickFileToOpen(std::move(request)))
        files.append(std::move(*file));
    co_return files;
}

template <class T>
QCoro::Task<T> UiPort::runBlockingMailOperation(QString title, std::function<QCoro::Task<T>(UiProgressReport)> operation)
{
    if constexpr (std::is_void_v<T>) {
        co_await runBlocking(std::move(title), std::move(operation));
    } else {
        auto result = std::make_shared<std::optional<T>>();
        co_await runBlocking(std::move(title),
                             [operation = std::move(operation), result](UiProgressReport report) -> QCoro::Task<void> {
                                 result->emplace(co_await operation(std::move(report)));
                             });
        co_return std::move(**result);
    }
}
