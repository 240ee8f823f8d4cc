#pragma once

#include "ui/kit_completion.h"
#include "ui/ui_port.h"

#include <QList>
#include <QMap>
#include <QStringList>

#include <deque>
#include <exception>
#include <memory>

// The interaction port for controller tests: records every call in order and
// answers from a script. Answers are taken in order per kind (pages and
// dialog views per name); a call with no answer left gets the dismissal
// (false, none, no result) at once, unless holdNext() asked for it to wait
// until the test releases it - to order what happens while a dialog is open.
class ScriptedUiPort : public UiPort {
public:
    enum class Kind {
        confirm, dialog, choice, folder, snackBar, clearSnackBars, removeCurrentSnackBar, page, pop,
        viewDialog, blocking, openFile, saveFile, openFiles, text,
    };

    struct Call {
        Kind kind = Kind::confirm;
        UiConfirmRequest confirm;
        UiDialogRequest dialog;
        UiChoiceRequest choice;
        QString heading;                 // folder picker, or the blocking operation's title
        QList<UiFolderChoice> folders;
        UiSnackBar snackBar;
        UiViewRequest view;
        UiOpenFileRequest openFile;
        UiSaveFileRequest saveFile;
        QStringList reports;             // blocking: the texts shown, in turn
        QStringList lateReports;         // blocking: reports after the operation ended (not shown)
        bool blockingClosed = false;     // blocking: the dialog is gone
        std::any answer;                 // what the call completed with
        std::shared_ptr<KitCompletion> pending;  // while held
        UiTextRequest text;
    };

    ScriptedUiPort() = default;
    ~ScriptedUiPort() override;

    void answerConfirm(bool confirmed);
    void answerDialog(std::optional<QString> value);
    void answerChoice(std::optional<QString> value);
    void answerFolder(std::optional<QString> path);
    void answerPage(const QString& name, std::any result);
    void answerViewDialog(const QString& name, std::any result);
    void answerOpenFile(std::optional<UiPickedFile> file);
    // The files of the next several-files pick (empty: cancelled).
    void answerOpenFiles(QList<UiPickedFile> files);
    void answerSaveFile(std::optional<QString> path);
    void answerText(std::optional<QString> text);
    // Pages this window does not have (every other name opens).
    void setMissingPages(QStringList names) { _missingPages = std::move(names); }

    // The next call of `kind` waits for release().
    void holdNext(Kind kind);
    // Completes a held call with an answer of its kind's type (bool for
    // confirm, std::optional<QString> for dialogs, choices and folders,
    // std::optional<UiPickedFile>,
    // QList<UiPickedFile> for several files, the page's
    // result as it is); an empty value means dismissed.
    void release(qsizetype callIndex, std::any answer = {});
    bool isWaiting(qsizetype callIndex) const;

    QList<Call> calls() const { return _calls; }
    QList<Call> callsOf(Kind kind) const;
    qsizetype count(Kind kind) const { return callsOf(kind).size(); }
    // The texts of every snack bar shown, in order.
    QStringList snackBarTexts() const;
    // Runs the action of the index-th snack bar shown (as a press would).
    void triggerSnackBarAction(qsizetype snackBarIndex);
    // Pages the test says are open besides those the controller pushed.
    void setOpenPages(int pages) { _openPages = pages; }
    // A save answered with a path then writes the bytes there, as the window's port does.
    void writeSaves() { _writeSaves = true; }

    // UiPort
    QCoro::Task<bool> confirm(UiConfirmRequest request) override;
    QCoro::Task<std::optional<QString>> showMailDialog(UiDialogRequest request) override;
    QCoro::Task<std::optional<QString>> choose(UiChoiceRequest request) override;
    QCoro::Task<std::optional<QString>> askText(UiTextRequest request) override;
    bool hasPage(const QString& name) const override { return !_missingPages.contains(name); }
    QCoro::Task<std::optional<QString>> pickFolder(QString heading, QList<UiFolderChoice> folders) override;
    void showSnackBar(UiSnackBar snackBar) override;
    void clearSnackBars() override;
    void removeCurrentSnackBar() override;
    QCoro::Task<std::any> openPage(UiViewRequest request) override;
    bool canPop() const override;
    void pop() override;
    QCoro::Task<std::any> openDialog(UiViewRequest request) override;
    QCoro::Task<void> runBlocking(QString title, std::function<QCoro::Task<void>(UiProgressReport)> operation) override;
    QCoro::Task<std::optional<UiPickedFile>> pickFileToOpen(UiOpenFileRequest request) override;
    QCoro::Task<QList<UiPickedFile>> pickFilesToOpen(UiOpenFileRequest request) override;
    QCoro::Task<std::optional<QString>> saveFile(UiSaveFileRequest request) override;

private:
    // Records the call and gives its answer: the scripted one, a held wait, or none.
    QCoro::Task<std::any> answer(Call call, std::deque<std::any>& script);
    std::deque<std::any>& scriptFor(Kind kind);

    QList<Call> _calls;
    QMap<int, std::deque<std::any>> _scripts;
    QMap<QString, std::deque<std::any>> _pageScripts;
    QMap<QString, std::deque<std::any>> _viewScripts;
    QList<Kind> _holds;
    int _openPages = 0;
    QStringList _missingPages;
    bool _writeSaves = false;
};
