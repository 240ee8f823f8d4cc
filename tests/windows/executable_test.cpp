// Runs the built vorn_mail.exe with the fake engine and plug-in DLLs beside it.

#include "runner/runner_config.h"
#include "tests/windows/fake_engine/fake_engine.h"
#include "tests/windows/test_support.h"

#include <gtest/gtest.h>

namespace {

using fake_engine::hexBytes;
using vorn_test::runProgram;

std::wstring program()
{
    return vorn_test::programFolder() + L"\\vorn_mail.exe";
}

TEST(Executable, RunsUntilTheWindowIsClosedAndExitsZero)
{
    // The monitor DPI the fake reports, and the outer window rectangle expected for it as left,
    // top, right, bottom.
    struct Case {
        const wchar_t* dpi;
        const char* window;
    };
    // At 96 DPI the window is 1280 by 720 at 10,10. 144 DPI scales by 1.5: the origin becomes
    // 15,15 and the size 1920 by 1080, so the right edge is 1935 and the bottom 1095.
    const Case cases[] = {{L"96", "10,10,1290,730"}, {L"144", "15,15,1935,1095"}};
    for (const Case& c : cases) {
        // Covers a quoted argument with a space, an empty one, one with a lone surrogate that has
        // no UTF-8 form, and non-ASCII text. Closing after the first frame lets the program end by
        // itself.
        const auto run = runProgram(program(), L"--account \"Zo\u00EB Doe\" \"\" bad\xD800 Gr\u00FC\u00DFe\u2709",
                                    {{L"VORN_FAKE_ENGINE_CLOSE_AFTER_FRAME", L"1"}, {L"VORN_FAKE_ENGINE_DPI", c.dpi}});
        EXPECT_EQ(run.exitCode, static_cast<DWORD>(runner::kExitSuccess)) << run.standardError;
        EXPECT_EQ(run.standardError, "");
        EXPECT_EQ(run.value("title"), runner::kWindowTitle);
        EXPECT_EQ(run.value("window"), c.window);
        EXPECT_EQ(run.value("visible_before"), "0");
        EXPECT_EQ(run.value("visible_after"), "1");
        EXPECT_EQ(run.value("embedded"), "1");
        EXPECT_EQ(run.value("icon"), "1");
        EXPECT_EQ(run.value("assets"), "data\\app_assets");
        EXPECT_EQ(run.value("app"), "data\\app.so");

        std::vector<std::string> expectedArguments;
        // The lone surrogate argument is expected as an empty string in its place, not dropped, so
        // later arguments keep their positions. The last literal is split because the hex escape
        // would otherwise take in the following "e".
        for (const char* argument : {"--account", "Zo\xC3\xAB Doe", "", "", "Gr\xC3\xBC\xC3\x9F" "e\xE2\x9C\x89"})
            expectedArguments.push_back(hexBytes(argument));
        EXPECT_EQ(run.values("arg"), expectedArguments);

        std::vector<std::string> registrars(runner::kPluginOrder.begin(), runner::kPluginOrder.end());
        EXPECT_EQ(run.values("registrar"), registrars);
        const std::vector<std::string> plugins = run.values("plugin");
        ASSERT_EQ(plugins.size(), registrars.size());
        // A plugin line reads "library registrar", so the leading space ties the match to the
        // start of the registrar name. Comparing by index checks the order as well.
        for (size_t i = 0; i < plugins.size(); ++i)
            EXPECT_NE(plugins[i].find(" " + registrars[i]), std::string::npos) << plugins[i];
    }
}

TEST(Executable, ExitsOneWithAMessageWhenTheViewCannotBeCreated)
{
    // Both failures must look the same from outside: the same message, exit code and empty
    // registrar list.
    for (const wchar_t* failing : {L"view", L"engine"}) {
        const auto run = runProgram(program(), L"", {{L"VORN_FAKE_ENGINE_FAIL", failing}});
        EXPECT_EQ(run.exitCode, static_cast<DWORD>(runner::kExitFailure));
        // Standard error is in text mode: the line ends in CR LF.
        EXPECT_EQ(run.standardError, "Failed to create view controller.\r\n");
        EXPECT_TRUE(run.values("registrar").empty());
    }
}

TEST(Executable, DoesNotStartWithoutTheEngineLibrary)
{
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns a path that ends in a backslash, so the name is appended directly. The
    // process id keeps test programs running at the same time apart.
    const std::wstring folder = std::wstring(temp) + L"vorn_alone_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring alone = folder + L"\\vorn_mail.exe";
    // FALSE lets the copy overwrite a file left by an earlier run.
    ASSERT_TRUE(CopyFileW(program().c_str(), alone.c_str(), FALSE));

    const auto run = runProgram(alone, L"", {{L"VORN_FAKE_ENGINE_CLOSE_AFTER_FRAME", L"1"}});
    // The loader ends the process before any of the program's own code runs, which is also why
    // there is no log.
    EXPECT_EQ(run.exitCode, static_cast<DWORD>(0xC0000135));  // STATUS_DLL_NOT_FOUND
    EXPECT_TRUE(run.log.empty());
    // The file goes first because RemoveDirectoryW only removes an empty folder.
    DeleteFileW(alone.c_str());
    RemoveDirectoryW(folder.c_str());
}

}  // namespace
