/*
 * Turns the Windows command line into UTF-8 strings: it is split into UTF-16 arguments, and each
 * one after the first is converted on its own.
 */
#include "runner/windows/utf8_arguments.h"

#include <windows.h>

#include <shellapi.h>

#include <cwchar>

namespace vorn {

std::string Utf16ToUtf8(const wchar_t* utf16)
{
    if (!utf16)
        return {};
    const int units = static_cast<int>(wcsnlen(utf16, kMaxArgumentUnits));
    // This call only measures. The explicit length leaves the terminator out, so the single unit
    // U+00E9 gives 2 bytes; a lone surrogate gives 0.
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16, units, nullptr, 0, nullptr, nullptr);
    if (bytes == 0)
        return {};
    std::string utf8(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16, units, utf8.data(), bytes, nullptr, nullptr) == 0)
        return {};
    return utf8;
}

std::vector<std::string> CommandLineArgumentsUtf8(const wchar_t* commandLine)
{
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine, &count);
    if (!argv)
        return {};
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(Utf16ToUtf8(argv[i]));
    // The array and its strings are one block, so a single LocalFree ends both once the copies are
    // made.
    LocalFree(argv);
    return arguments;
}

std::vector<std::string> CommandLineArgumentsUtf8()
{
    return CommandLineArgumentsUtf8(GetCommandLineW());
}

}  // namespace vorn
