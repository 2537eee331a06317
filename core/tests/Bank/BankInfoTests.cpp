// The bankinfo tool run as a program on the fixture and on refused files: its lines and its
// exit status.
#include "SampleBankWriter.h"

#include "File/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

using namespace BankTestSupport;

namespace
{
// What one run of the tool left behind. The two streams are kept apart so that a test can demand
// an empty one beside a filled one.
struct ToolRun
{
    // An exit status lies in 0..255, so -1 cannot be mistaken for one; it stands for a run that
    // did not end by exiting.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the tool through the shell and waits for it, then reads both streams back from files in the
// folder. The arguments are not quoted: the shell splits them at spaces, which lets one string
// carry a path and options but rules out paths with spaces.
ToolRun RunBankInfo(const FileTestSupport::TemporaryFolder& folder, const std::string& arguments)
{
    // Each redirection truncates its file, so several runs may share a folder without seeing
    // earlier output.
    const std::string command =
        std::string(PELVANA_BANKINFO) + " " + arguments + " >" + folder / "out" + " 2>" + folder / "err";
    const int result = std::system(command.c_str());
    ToolRun run;
    // The result of std::system is a wait status, not the exit code, and must be unpacked before
    // it is compared.
    run.status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    run.out = FileTestSupport::ReadWholeFile(folder / "out");
    run.err = FileTestSupport::ReadWholeFile(folder / "err");
    return run;
}
} // namespace

TEST(BankInfo, PrintsTheFixtureBankAndItsZones)
{
    FileTestSupport::TemporaryFolder folder;
    const std::string bank = WriteBankFolder(folder.GetPath(), FixtureBank(), false);
    ToolRun run = RunBankInfo(folder, bank);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        run.out,
        "name: Test Bank\n"
        "vendor id: 2\n"
        "bank number: 5\n"
        "multisamples: 2\n"
        "samples: 4\n"
        "multisample 0: \"Keys\" author \"Vell\" uuid 56656c6c-0200-0000-0002-050000000000 zones 0-40 41-80 "
        "81-127\n"
        "multisample 1: \"Pad\" author \"Someone\" uuid 56656c6c-0000-0000-0002-090007000000 zones 0-127\n");
    EXPECT_EQ(run.err, "");

    // Note 100 lies in 81-127, the third zone of the first multisample, hence zone 2 counted from
    // 0.
    run = RunBankInfo(folder, bank + " --note 100");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("multisample 0: note 100 zone 2 81-127\nmultisample 1: note 100 zone 0 0-127\n"),
              std::string::npos)
        << run.out;
    // The option also works ahead of the file, and its negative value is taken as a note that no
    // zone holds.
    run = RunBankInfo(folder, "--note -1 " + bank);
    EXPECT_NE(run.out.find("multisample 0: note -1 no zone\n"), std::string::npos) << run.out;
}

TEST(BankInfo, RefusedFilesExitNonZeroWithTheReason)
{
    FileTestSupport::TemporaryFolder folder;
    BankRecipe recipe = FixtureBank();
    recipe.samples[3].referenceIndex = 3;
    const std::string good = BuildBankBuffer(FixtureBank());
    std::string wrongIdentifier = good;
    // Bytes 0 to 3 are the root offset and 4 to 7 the identifier, so this spoils only the
    // identifier's first letter.
    wrongIdentifier[4] = 'X';
    FileTestSupport::WriteWholeFile(folder / "self", BuildBankBuffer(recipe));
    FileTestSupport::WriteWholeFile(folder / "short", good.substr(0, 5));
    FileTestSupport::WriteWholeFile(folder / "truncated", good.substr(0, good.size() / 2));
    FileTestSupport::WriteWholeFile(folder / "identifier", wrongIdentifier);

    // Status 1 goes with a refused file, 2 with a bad command line. The file "self" with a bad
    // note expects 2, so the usage error wins over the file's own.
    struct Case
    {
        std::string arguments;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {folder / "self", 1,
         "bankinfo: " + folder / "self" + ": Sample 3 refers to sample 3, not an earlier one\n"},
        {folder / "short", 1, "bankinfo: " + folder / "short" + ": the file is shorter than 8 bytes\n"},
        {folder / "truncated", 1,
         "bankinfo: " + folder / "truncated" + ": the bank file failed verification\n"},
        {folder / "identifier", 1,
         "bankinfo: " + folder / "identifier" + ": the file identifier is not \"VBnk\"\n"},
        {folder / "missing", 1,
         "bankinfo: " + folder / "missing" + ": cannot open " + folder / "missing" + "\n"},
        {"", 2, "usage: bankinfo BANK_FILE [--note N]\n"},
        {folder / "self --note x", 2, "usage: bankinfo BANK_FILE [--note N]\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments);
        ToolRun run = RunBankInfo(folder, c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}
