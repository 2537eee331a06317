/*
 * Checks which addresses count as openable links and how one is handed to xdg-open. The fixture
 * puts a recording script of that name first in PATH, a test opens a link, and WaitForRecord polls
 * for the file the script leaves. PATH belongs to the whole process, so the tests that change it
 * also put it back.
 */
#include "LinkOpener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using Calliven::Platform::IsOpenableLink;
using Calliven::Platform::OpenLinkInBrowser;

TEST(LinkOpener, OnlyWebAddressesWithoutBlanksOrControlsAreOpenable)
{
    const std::pair<const char*, bool> cases[] = {
        {"https://www.vell-instruments.example/support/", true},
        {"http://127.0.0.1:8080/manual.pdf", true},
        {"HTTPS://example.org/a?b=c&d=$(id)", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"--help", false},
        {"https://", false},
        {"https:///path", false},
        {"https://example.org/a b", false},
        {"https://example.org/\nsecond-line", false},
        {"ftp://example.org/file", false},
        {"", false},
    };
    for (const auto& [url, openable] : cases)
    {
        SCOPED_TRACE(url);
        EXPECT_EQ(IsOpenableLink(url), openable);
    }
}

// A stand-in xdg-open early in PATH records the arguments it was given, one per line.
class LinkOpenerWithRecordingOpener : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mFolder = fs::temp_directory_path() / ("link-opener-" + std::to_string(::getpid()));
        fs::create_directories(mFolder);
        mRecord = mFolder / "arguments";
        const fs::path opener = mFolder / "xdg-open";
        // The script writes a .tmp file and renames it when done, so a record that exists is
        // complete; written in place, WaitForRecord could read half of it.
        std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                              << mRecord.string() << ".tmp\"\nmv \"" << mRecord.string() << ".tmp\" \""
                              << mRecord.string() << "\"\n";
        fs::permissions(opener, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // Copied, because the setenv below may invalidate the pointer from getenv.
        mOldPath = path != nullptr ? path : "";
        ::setenv("PATH", (mFolder.string() + ":" + mOldPath).c_str(), 1);
    }
    void TearDown() override
    {
        ::setenv("PATH", mOldPath.c_str(), 1);
        fs::remove_all(mFolder);
    }

    // Returns an empty string if no record appears in time.
    std::string WaitForRecord()
    {
        // Up to 5 s, stretched in the sanitizer trees: starting a shell on a loaded machine.
        for (int i = 0; i < 500 * PELVANA_TEST_TIME_FACTOR && !fs::exists(mRecord); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(mRecord);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path mFolder;
    fs::path mRecord;
    std::string mOldPath;
};

TEST_F(LinkOpenerWithRecordingOpener, PassesTheAddressAsOneArgumentWithoutAShell)
{
    // A shell would run the touch and leave a file named pwned in the current folder; ${IFS}
    // replaces the blank that a link may not contain.
    const std::string url = "https://example.org/a?x=1&y=$(touch${IFS}pwned);`id`|'q'\"";
    ASSERT_TRUE(OpenLinkInBrowser(url));
    EXPECT_EQ(WaitForRecord(), url + "\n");
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(LinkOpenerWithRecordingOpener, RefusesOtherSchemesWithoutStartingTheOpener)
{
    EXPECT_FALSE(OpenLinkInBrowser("file:///etc/passwd"));
    // Gives an opener started by mistake time to leave its record.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(mRecord));
}

TEST(LinkOpener, ReportsFailureWhenNoOpenerIsInstalled)
{
    const char* path = std::getenv("PATH");
    const std::string oldPath = path != nullptr ? path : "";
    ::setenv("PATH", "/nonexistent-folder", 1);
    EXPECT_FALSE(OpenLinkInBrowser("https://example.org/"));
    ::setenv("PATH", oldPath.c_str(), 1);
}
