/*
 * Checks the UTF-16 to UTF-8 conversion and the splitting of a command line against tables of
 * inputs and expected results. Text that cannot be converted becomes an empty string as a whole,
 * with no partial result.
 */
#include "runner/windows/utf8_arguments.h"

#include <gtest/gtest.h>

namespace {

using vorn::CommandLineArgumentsUtf8;
using vorn::kMaxArgumentUnits;
using vorn::Utf16ToUtf8;

TEST(Utf16ToUtf8, ConvertsValidTextAndGivesEmptyForWhatCannotBeConverted)
{
    // An x is one UTF-16 unit and one UTF-8 byte, so the limit in units is also the expected
    // length in bytes.
    const std::wstring longest(kMaxArgumentUnits, L'x');
    // A valid pair that the cut splits leaves an unpaired high surrogate.
    const std::wstring pairAcrossTheCut = std::wstring(kMaxArgumentUnits - 1, L'x') + L"\xD83D\xDE00";
    struct Case {
        const char* name;
        std::wstring input;
        std::string expected;
    };
    const Case cases[] = {
        {"ascii", L"--switch", "--switch"},
        {"empty", L"", ""},
        {"non-ascii", L"Gr\u00FC\u00DFe \u2709 \xD83D\xDE00", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x89 \xF0\x9F\x98\x80"},
        {"unpaired high surrogate", L"a\xD800" L"b", ""},
        {"lone low surrogate", L"\xDC00", ""},
        {"exactly the limit", longest, std::string(kMaxArgumentUnits, 'x')},
        {"over the limit is cut", longest + L"yyyy", std::string(kMaxArgumentUnits, 'x')},
        {"cut inside a pair", pairAcrossTheCut, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf16ToUtf8(c.input.c_str()), c.expected) << c.name;
    // Tested outside the table because its std::wstring inputs cannot hold a null pointer.
    EXPECT_EQ(Utf16ToUtf8(nullptr), "");
}

TEST(CommandLineArgumentsUtf8, DropsTheProgramPathAndKeepsEveryArgumentInPlace)
{
    struct Case {
        const wchar_t* commandLine;
        std::vector<std::string> expected;
    };
    // In the last case the first argument ends in an unpaired surrogate and comes out empty, yet
    // the second keeps its position.
    const Case cases[] = {
        {L"vorn_mail.exe", {}},
        {L"\"C:\\Program Files\\Vorn\\vorn_mail.exe\" --open \"two words\"", {"--open", "two words"}},
        {L"vorn_mail.exe \"\" last", {"", "last"}},
        {L"vorn_mail.exe bad\xD800 Zo\u00EB", {"", "Zo\xC3\xAB"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommandLineArgumentsUtf8(c.commandLine), c.expected) << testing::PrintToString(c.expected);
}

}  // namespace
