/*
 * Gives the Windows tests a message pump with a deadline, a switch for the theme value in the
 * registry, a recorder put in place of the title-bar hook, and a runner that starts a program and
 * gathers its exit code, standard error and key=value log. The hook is a plain function pointer
 * that carries no object, so recorded calls go to one list for the whole file and two recorders
 * must not overlap. The runner passes its options through this process's own environment, which
 * the child inherits, and removes them right after the start.
 */
#include "tests/windows/test_support.h"

#include "runner/windows/system_hooks.h"

#include <cstdio>

namespace vorn_test {

namespace {

std::vector<TitleBarRecorder::Call> recordedCalls;

HRESULT WINAPI recordAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size)
{
    // A value of another size is recorded as FALSE without being read, so a test should check the
    // size as well as the value.
    BOOL flag = FALSE;
    if (size == sizeof(BOOL))
        flag = *static_cast<const BOOL*>(value);
    recordedCalls.push_back({window, attribute, flag, size});
    return S_OK;
}

}  // namespace

bool pumpUntil(const std::function<bool()>& done, DWORD timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!done()) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return false;
        // Sleeps until a message arrives or the time left runs out. The check above keeps the
        // subtraction from wrapping below zero.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return true;
}

std::wstring programFolder()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    return folder.substr(0, folder.find_last_of(L"\\/"));
}

void setAppsUseLightTheme(std::optional<DWORD> value)
{
    const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    if (value) {
        RegSetKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme", REG_DWORD, &*value, sizeof(DWORD));
    } else {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme");
    }
}

// The current hook is saved here, before the body replaces it, so that the destructor can put it
// back.
TitleBarRecorder::TitleBarRecorder() : _previous(vorn::systemHooks().setWindowAttribute)
{
    recordedCalls.clear();
    vorn::systemHooks().setWindowAttribute = recordAttribute;
}

TitleBarRecorder::~TitleBarRecorder()
{
    vorn::systemHooks().setWindowAttribute = _previous;
    recordedCalls.clear();
}

const std::vector<TitleBarRecorder::Call>& TitleBarRecorder::calls() const
{
    return recordedCalls;
}

void TitleBarRecorder::clear()
{
    recordedCalls.clear();
}

std::vector<std::string> ProgramRun::values(const std::string& key) const
{
    std::vector<std::string> out;
    auto [begin, end] = log.equal_range(key);
    for (auto it = begin; it != end; ++it)
        out.push_back(it->second);
    return out;
}

std::string ProgramRun::value(const std::string& key) const
{
    auto it = log.find(key);
    // With a repeated key, find may return whichever of its entries it likes; values() gives them
    // all in log order.
    return it == log.end() ? std::string("(missing)") : it->second;
}

ProgramRun runProgram(const std::wstring& exe, const std::wstring& arguments,
                      const std::vector<std::pair<std::wstring, std::wstring>>& environment)
{
    ProgramRun run;
    wchar_t tempFolder[MAX_PATH] = {};
    wchar_t logPath[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, tempFolder);
    GetTempFileNameW(tempFolder, L"vfe", 0, logPath);
    // GetTempFileNameW has created the file to reserve its name. Without it, a program that logs
    // nothing leaves nothing to read.
    DeleteFileW(logPath);

    SetEnvironmentVariableW(L"VORN_FAKE_ENGINE_LOG", logPath);
    for (const auto& [name, value] : environment)
        SetEnvironmentVariableW(name.c_str(), value.c_str());

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16);
    // The pipe's attributes make both ends inheritable; the child is to get only the write end.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = writeEnd;
    // CreateProcessW may write into the command line, so it needs a modifiable buffer of its own.
    std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    // While this copy stays open, the read loop below would never see the end of the pipe.
    CloseHandle(writeEnd);
    for (const auto& [name, value] : environment)
        SetEnvironmentVariableW(name.c_str(), nullptr);
    SetEnvironmentVariableW(L"VORN_FAKE_ENGINE_LOG", nullptr);
    if (!started) {
        CloseHandle(readEnd);
        run.exitCode = static_cast<DWORD>(-1);
        run.standardError = "could not start the program";
        return run;
    }
    // A program still running after 60 seconds is ended with exit code 99; the second wait lets
    // that finish before the code is read.
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, 10000);
    }
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
        run.standardError.append(buffer, got);
    CloseHandle(readEnd);

    if (FILE* file = _wfopen(logPath, L"rb")) {
        char text[8192];
        while (std::fgets(text, sizeof text, file)) {
            std::string line(text);
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            // Splits at the first equals sign, so "a=b=c" gives key "a" and value "b=c". Lines
            // without one are dropped.
            const size_t equals = line.find('=');
            if (equals != std::string::npos)
                run.log.emplace(line.substr(0, equals), line.substr(equals + 1));
        }
        std::fclose(file);
    }
    DeleteFileW(logPath);
    return run;
}

}  // namespace vorn_test
