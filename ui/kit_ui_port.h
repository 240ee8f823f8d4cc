#pragma once

#include "ui/ui_port.h"

#include <QHash>
#include <QPointer>

#include <functional>

class KitModal;
class KitPage;
class KitWindowLayers;
class QWidget;

// The interaction port over the kit in one window: dialogs and sheets over
// its pages, its snack bars, its page stack, the file pickers and the
// blocking progress dialog. Pages and dialog views are registered by name by
// whoever wires the program together.
class KitUiPort : public UiPort {
public:
    using PageFactory = std::function<KitPage*(const std::any& arguments)>;
    // Builds a dialog's content; the content closes `dialog` with its value.
    using DialogFactory = std::function<QWidget*(KitModal& dialog, const std::any& arguments)>;

    // A dialog view that is a flow of its own (several dialogs and notices
    // in turn, or none): openDialog runs it and completes with its value.
    using DialogFlow = std::function<QCoro::Task<std::any>(const std::any& arguments)>;

    explicit KitUiPort(KitWindowLayers* layers);

    void registerPage(const QString& name, PageFactory factory);
    void registerDialog(const QString& name, DialogFactory factory);
    void registerDialogFlow(const QString& name, DialogFlow flow);

    QCoro::Task<bool> confirm(UiConfirmRequest request) override;
    QCoro::Task<std::optional<QString>> showMailDialog(UiDialogRequest request) override;
    QCoro::Task<std::optional<QString>> choose(UiChoiceRequest request) override;
    QCoro::Task<std::optional<QString>> askText(UiTextRequest request) override;
    QCoro::Task<std::optional<QString>> pickFolder(QString heading, QList<UiFolderChoice> folders) override;
    void showSnackBar(UiSnackBar snackBar) override;
    void clearSnackBars() override;
    void removeCurrentSnackBar() override;
    QCoro::Task<std::any> openPage(UiViewRequest request) override;
    bool hasPage(const QString& name) const override;
    bool canPop() const override;
    void pop() override;
    QCoro::Task<std::any> openDialog(UiViewRequest request) override;
    QCoro::Task<void> runBlocking(QString title, std::function<QCoro::Task<void>(UiProgressReport)> operation) override;
    QCoro::Task<std::optional<UiPickedFile>> pickFileToOpen(UiOpenFileRequest request) override;
    QCoro::Task<QList<UiPickedFile>> pickFilesToOpen(UiOpenFileRequest request) override;
    QCoro::Task<std::optional<QString>> saveFile(UiSaveFileRequest request) override;

private:
    KitWindowLayers* layers() const;
    QPointer<KitWindowLayers> _layers;
    QHash<QString, PageFactory> _pages;
    QHash<QString, DialogFactory> _dialogs;
    QHash<QString, DialogFlow> _flows;
};
