/*
 * Stands in for the user in controller tests. A call that asks something is packed into a Call and
 * passed to answer(), which records it and yields a std::any from the script, from a held wait, or
 * empty; typed() then turns that into the caller's return type. Calls that ask nothing, such as
 * snack bars and pops, are only recorded or act on the page count. Recorded calls are addressed by
 * their position in _calls, which stays the same because entries are added at the end and not
 * removed.
 */
#include "tests/support/scripted_ui_port.h"

#include "core/saved_file.h"

#include <QPointer>

namespace {

// The any_cast matches the exact type only. An any holding a plain QString does not count as
// std::optional<QString>, so such an answer to a dialog ends as the fallback, just like an empty
// one.
template <class T>
T typed(const std::any& value, T fallback = {})
{
    if (const T* found = std::any_cast<T>(&value))
        return *found;
    return fallback;
}

}  // namespace

// Held calls end when the port goes, so no coroutine stays suspended.
ScriptedUiPort::~ScriptedUiPort()
{
    for (Call& call : _calls) {
        if (call.pending)
            call.pending->complete();
    }
}

// Indexing creates an empty queue on first use, so a kind without any scripted answer needs no
// special case.
std::deque<std::any>& ScriptedUiPort::scriptFor(Kind kind) { return _scripts[int(kind)]; }

void ScriptedUiPort::answerConfirm(bool confirmed) { scriptFor(Kind::confirm).push_back(confirmed); }
void ScriptedUiPort::answerDialog(std::optional<QString> value) { scriptFor(Kind::dialog).push_back(value); }
void ScriptedUiPort::answerChoice(std::optional<QString> value) { scriptFor(Kind::choice).push_back(value); }
void ScriptedUiPort::answerFolder(std::optional<QString> path) { scriptFor(Kind::folder).push_back(path); }
void ScriptedUiPort::answerPage(const QString& name, std::any result) { _pageScripts[name].push_back(std::move(result)); }
void ScriptedUiPort::answerViewDialog(const QString& name, std::any result)
{
    _viewScripts[name].push_back(std::move(result));
}
void ScriptedUiPort::answerOpenFile(std::optional<UiPickedFile> file) { scriptFor(Kind::openFile).push_back(file); }
void ScriptedUiPort::answerOpenFiles(QList<UiPickedFile> files) { scriptFor(Kind::openFiles).push_back(files); }
void ScriptedUiPort::answerSaveFile(std::optional<QString> path) { scriptFor(Kind::saveFile).push_back(path); }
void ScriptedUiPort::answerText(std::optional<QString> text) { scriptFor(Kind::text).push_back(text); }

void ScriptedUiPort::holdNext(Kind kind) { _holds.append(kind); }

void ScriptedUiPort::release(qsizetype callIndex, std::any answer)
{
    if (callIndex < 0 || callIndex >= _calls.size() || !_calls[callIndex].pending)
        return;
    // Taken out of the record before completing, so code that resumes already sees the call as
    // answered, and a second release of the same index does nothing.
    auto pending = std::move(_calls[callIndex].pending);
    _calls[callIndex].pending.reset();
    _calls[callIndex].answer = answer;
    pending->complete(std::move(answer));
}

bool ScriptedUiPort::isWaiting(qsizetype callIndex) const
{
    return callIndex >= 0 && callIndex < _calls.size() && _calls[callIndex].pending != nullptr;
}

QList<ScriptedUiPort::Call> ScriptedUiPort::callsOf(Kind kind) const
{
    QList<Call> matching;
    for (const Call& call : _calls) {
        if (call.kind == kind)
            matching.append(call);
    }
    return matching;
}

QStringList ScriptedUiPort::snackBarTexts() const
{
    QStringList texts;
    for (const Call& call : callsOf(Kind::snackBar))
        texts.append(call.snackBar.text);
    return texts;
}

void ScriptedUiPort::triggerSnackBarAction(qsizetype snackBarIndex)
{
    // The index counts snack bars only: after confirm, snackBar, page, snackBar, index 1 means the
    // fourth call. Working on a copy lets the action record new calls meanwhile.
    const QList<Call> bars = callsOf(Kind::snackBar);
    if (snackBarIndex >= 0 && snackBarIndex < bars.size() && bars[snackBarIndex].snackBar.onAction)
        bars[snackBarIndex].snackBar.onAction();
}

QCoro::Task<std::any> ScriptedUiPort::answer(Call call, std::deque<std::any>& script)
{
    const qsizetype index = _calls.size();
    // A scripted answer wins over a hold, which then stays for a later call of that kind. The
    // queue is used only before the wait below, so the reference need not outlast it.
    if (!script.empty()) {
        call.answer = script.front();
        script.pop_front();
        _calls.append(call);
        co_return _calls[index].answer;
    }
    if (const qsizetype hold = _holds.indexOf(call.kind); hold >= 0) {
        _holds.removeAt(hold);
        // This local share keeps the completion alive through the wait, since release() moves the
        // recorded one out. No member is touched after the wait.
        auto pending = std::make_shared<KitCompletion>();
        call.pending = pending;
        _calls.append(call);
        co_return co_await pending->wait();
    }
    _calls.append(call);
    co_return std::any();
}

QCoro::Task<bool> ScriptedUiPort::confirm(UiConfirmRequest request)
{
    Call call{.kind = Kind::confirm, .confirm = std::move(request)};
    co_return typed<bool>(co_await answer(std::move(call), scriptFor(Kind::confirm)), false);
}

QCoro::Task<std::optional<QString>> ScriptedUiPort::showMailDialog(UiDialogRequest request)
{
    Call call{.kind = Kind::dialog, .dialog = std::move(request)};
    co_return typed<std::optional<QString>>(co_await answer(std::move(call), scriptFor(Kind::dialog)));
}

QCoro::Task<std::optional<QString>> ScriptedUiPort::askText(UiTextRequest request)
{
    Call call{.kind = Kind::text};
    call.text = std::move(request);
    co_return typed<std::optional<QString>>(co_await answer(std::move(call), scriptFor(Kind::text)));
}

QCoro::Task<std::optional<QString>> ScriptedUiPort::choose(UiChoiceRequest request)
{
    Call call{.kind = Kind::choice, .choice = std::move(request)};
    co_return typed<std::optional<QString>>(co_await answer(std::move(call), scriptFor(Kind::choice)));
}

QCoro::Task<std::optional<QString>> ScriptedUiPort::pickFolder(QString heading, QList<UiFolderChoice> folders)
{
    Call call{.kind = Kind::folder, .heading = std::move(heading), .folders = std::move(folders)};
    co_return typed<std::optional<QString>>(co_await answer(std::move(call), scriptFor(Kind::folder)));
}

void ScriptedUiPort::showSnackBar(UiSnackBar snackBar)
{
    _calls.append(Call{.kind = Kind::snackBar, .snackBar = std::move(snackBar)});
}

void ScriptedUiPort::clearSnackBars() { _calls.append(Call{.kind = Kind::clearSnackBars}); }
void ScriptedUiPort::removeCurrentSnackBar() { _calls.append(Call{.kind = Kind::removeCurrentSnackBar}); }

QCoro::Task<std::any> ScriptedUiPort::openPage(UiViewRequest request)
{
    // The name has to be read before the request is moved into the Call.
    auto& script = _pageScripts[request.name];
    // Counted as open until the answer comes, so canPop() holds while a page is held; a page
    // answered at once leaves the count as it was.
    ++_openPages;
    const std::any result = co_await answer(Call{.kind = Kind::page, .view = std::move(request)}, script);
    --_openPages;
    co_return result;
}

bool ScriptedUiPort::canPop() const { return _openPages > 0; }

void ScriptedUiPort::pop()
{
    _calls.append(Call{.kind = Kind::pop});
    // The top page closes without a result: a held page call ends.
    for (qsizetype i = _calls.size() - 1; i >= 0; --i) {
        if (_calls[i].kind == Kind::page && _calls[i].pending) {
            release(i);
            return;
        }
    }
    if (_openPages > 0)
        --_openPages;
}

QCoro::Task<std::any> ScriptedUiPort::openDialog(UiViewRequest request)
{
    auto& script = _viewScripts[request.name];
    co_return co_await answer(Call{.kind = Kind::viewDialog, .view = std::move(request)}, script);
}

QCoro::Task<void> ScriptedUiPort::runBlocking(QString title, std::function<QCoro::Task<void>(UiProgressReport)> operation)
{
    const qsizetype index = _calls.size();
    _calls.append(Call{.kind = Kind::blocking, .heading = title});
    auto open = std::make_shared<bool>(true);
    // Finds the call by index because appending to the list may move its elements. The flag is
    // shared so that a copy of the report kept past the end still reads it; the port itself must
    // outlive such copies.
    UiProgressReport report = [this, index, open](QString text) {
        if (*open)
            _calls[index].reports.append(text);
        else
            _calls[index].lateReports.append(text);
    };
    // The failure is kept until the call is marked closed, so the record is right even when the
    // operation throws.
    std::exception_ptr failure;
    try {
        co_await operation(report);
    } catch (...) {
        failure = std::current_exception();
    }
    *open = false;
    _calls[index].blockingClosed = true;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<std::optional<UiPickedFile>> ScriptedUiPort::pickFileToOpen(UiOpenFileRequest request)
{
    Call call{.kind = Kind::openFile, .openFile = std::move(request)};
    co_return typed<std::optional<UiPickedFile>>(co_await answer(std::move(call), scriptFor(Kind::openFile)));
}

QCoro::Task<QList<UiPickedFile>> ScriptedUiPort::pickFilesToOpen(UiOpenFileRequest request)
{
    Call call{.kind = Kind::openFiles, .openFile = std::move(request)};
    co_return typed<QList<UiPickedFile>>(co_await answer(std::move(call), scriptFor(Kind::openFiles)));
}

QCoro::Task<std::optional<QString>> ScriptedUiPort::saveFile(UiSaveFileRequest request)
{
    // Copied out first, as the request is moved into the record.
    QByteArray bytes = request.bytes;
    const bool write = _writeSaves;  // the port may be gone once a held save is answered
    Call call{.kind = Kind::saveFile, .saveFile = std::move(request)};
    const std::optional<QString> path =
        typed<std::optional<QString>>(co_await answer(std::move(call), scriptFor(Kind::saveFile)));
    // Awaited before the path is returned, so the caller goes on only after the write has ended. A
    // dismissed save writes nothing.
    if (path && write)
        co_await saveFileOffThread(*path, std::move(bytes));
    co_return path;
}
