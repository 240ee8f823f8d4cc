#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn_test {

// Dispatches this thread's messages until `done` holds or `timeoutMs` passed.
bool pumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 30000);

// The folder of the test program, where the built vorn_mail.exe and the fake
// engine's DLLs lie.
std::wstring programFolder();

// Sets or, for nullopt, removes the user's AppsUseLightTheme value.
void setAppsUseLightTheme(std::optional<DWORD> value);

// Replaces the title-bar attribute call for its lifetime and records each call.
class TitleBarRecorder {
public:
    struct Call {
        HWND window;
        DWORD attribute;
        BOOL value;
        DWORD size;
    };
    TitleBarRecorder();
    ~TitleBarRecorder();
    const std::vector<Call>& calls() const;
    void clear();

private:
    HRESULT(WINAPI* _previous)(HWND, DWORD, LPCVOID, DWORD);
};

struct ProgramRun {
    DWORD exitCode = 0;
    std::string standardError;
    // The fake engine's record: key to the values of its lines, in order.
    std::multimap<std::string, std::string> log;
    std::vector<std::string> values(const std::string& key) const;
    std::string value(const std::string& key) const;
};

// Runs `exe` with the arguments text after its quoted path and the fake engine
// options as environment variables, and waits for it to end.
ProgramRun runProgram(const std::wstring& exe, const std::wstring& arguments,
                      const std::vector<std::pair<std::wstring, std::wstring>>& environment);

}  // namespace vorn_test
