// Tests of the soundimport tool as users run it, one process per call on a real root: two
// imports at once into one root, an import while the sqlite3 shell holds the write lock, a
// damaged database rebuilt, a full disk and a read-only root; each failure says why on
// standard error, with its own exit status, and prints no counts of work rolled back.
#include "DatabaseTestSupport.h"
#include "SoundLibraryTestSupport.h"
#include "TemporaryFolder.h"
#include "Util/FileUtil.h"
#include "Util/UuidUtil.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Calliven
{
namespace
{
using FileTestSupport::ReadWholeFile;
using FileTestSupport::WriteWholeFile;

struct ToolRun
{
    int status = -1;
    std::string out;
    std::string err;
};

// A started process whose standard output and error go to files of the folder.
class ToolProcess
{
public:
    ToolProcess(const std::vector<std::string>& arguments, const std::string& outputBase)
        : mOutPath(outputBase + ".out"), mErrPath(outputBase + ".err")
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, mOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, mErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    void Kill()
    {
        if (mPid > 0 && !mReaped)
            ::kill(mPid, SIGKILL);
    }

    /** Whether the tool has not ended yet (an ended one is reaped here and Wait reports it). */
    bool Running()
    {
        if (mPid <= 0 || mReaped)
            return false;
        const pid_t ended = ::waitpid(mPid, &mStatus, WNOHANG);
        mReaped = ended == mPid;
        return ended == 0;
    }

    ToolRun Wait()
    {
        ToolRun run;
        int status = mStatus;
        if (mPid > 0 && (mReaped || ::waitpid(mPid, &status, 0) == mPid) && WIFEXITED(status))
            run.status = WEXITSTATUS(status);
        mPid = -1;
        run.out = ReadWholeFile(mOutPath);
        run.err = ReadWholeFile(mErrPath);
        return run;
    }

private:
    pid_t mPid = -1;
    bool mReaped = false;
    int mStatus = 0;
    std::string mOutPath;
    std::string mErrPath;
};

// The sqlite3 shell on a file, reading commands from a pipe and writing to another.
class SqliteShell
{
public:
    explicit SqliteShell(const std::string& file)
    {
        int input[2];
        int output[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        std::string program = "sqlite3";
        std::string batch = "-batch";
        std::string path = file;
        char* argv[] = {program.data(), batch.data(), path.data(), nullptr};
        if (::posix_spawnp(&mPid, "sqlite3", &actions, nullptr, argv, environ) != 0)
            mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        mInput = input[1];
        mOutput = output[0];
    }
    ~SqliteShell()
    {
        if (mInput >= 0)
            ::close(mInput);
        if (mPid > 0)
        {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mOutput >= 0)
            ::close(mOutput);
    }
    bool Send(const std::string& commands)
    {
        return mInput >= 0 && ::write(mInput, commands.data(), commands.size()) == ssize_t(commands.size());
    }
    // Reads the shell's output until it holds text; false when the shell ends first or the
    // time limit (scaled by the test time factor) passes.
    bool WaitFor(const std::string& text, int seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds * PELVANA_TEST_TIME_FACTOR);
        while (mText.find(text) == std::string::npos)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd poll{mOutput, POLLIN, 0};
            if (::poll(&poll, 1, int(left.count())) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::read(mOutput, buffer, sizeof(buffer));
            if (n <= 0)
                return false;
            mText.append(buffer, size_t(n));
        }
        return true;
    }
    const std::string& GetText() const { return mText; }

private:
    pid_t mPid = -1;
    int mInput = -1;
    int mOutput = -1;
    std::string mText;
};

Poco::UUID ToolUuid(int folder, int i)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-9dad-41d1-80b4-%012d", 0x10000000u + unsigned(folder) * 0x1000000u + unsigned(i), i);
    return Poco::UUID(text);
}

class SoundImportToolTest : public ::testing::Test
{
protected:
    std::string Root() const { return mRootFolder + "/Root"; }
    std::string Database() const { return Root() + "/Internal/SoundDatabase.db"; }
    std::string Sql(const std::string& command) const { return DatabaseTestSupport::RunShell(Database(), command); }

    // count sound files of about size bytes each in a new folder; its path.
    std::string MakeSounds(const std::string& name, int folder, int count, size_t padding = 300)
    {
        const std::string path = mFolder / name;
        std::filesystem::create_directories(path);
        for (int i = 0; i < count; ++i)
        {
            VellProtocolMessage::ObjectInfo info;
            UuidUtil::CopyToBytes(ToolUuid(folder, i), *info.mutable_uuid());
            info.set_name(name + std::to_string(i));
            mUuidByName[info.name()] = ToolUuid(folder, i).toString();
            info.set_last_modified_unix_time(1000);
            WriteWholeFile(path + "/sound" + std::to_string(i) + ".prog",
                           SoundLibraryTestSupport::MakeObjectImage("Program", info, info.name(), padding));
        }
        return path;
    }
    // Gives the stored file of the sound imported under name the hidden name a deletion killed
    // before its commit leaves beside it (its row stays): the stored path in stored, the hidden
    // one in aside.
    void SetAsideAsAKilledDeletionLeavesIt(const std::string& name, std::string& stored, std::string& aside)
    {
        stored.clear();
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(Root() + "/Internal/SoundLibrary/Sounds"))
            if (entry.path().filename() == mUuidByName[name])
                stored = entry.path().string();
        ASSERT_FALSE(stored.empty());
        const std::filesystem::path storedPath(stored);
        aside = storedPath.parent_path().string() + "/." + storedPath.filename().string() + ".999999.1.del";
        ASSERT_EQ(::rename(stored.c_str(), aside.c_str()), 0);
    }
    // As root, command runs as "nobody" over the test's tree opened to every user, so that a
    // folder of mode 0 is one it may not read; false when that cannot be done here (no
    // setpriv). As another user, command runs as it is.
    bool RunAsAUserWithoutRights(std::vector<std::string>& command) const
    {
        if (::geteuid() != 0)
            return true;
        if (::access("/usr/bin/setpriv", X_OK) != 0)
            return false;
        // (A link is left as it is: a change through it would reach its target.)
        for (const auto& entry : std::filesystem::recursive_directory_iterator(mFolder.GetPath()))
            if (!entry.is_symlink())
                ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
        ::chmod(mFolder.GetPath().c_str(), 0777);
        command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        return true;
    }
    ToolRun Run(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all{PELVANA_SOUNDIMPORT, Root()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return ToolProcess(all, mFolder / ("run" + std::to_string(mRuns++))).Wait();
    }
    // Hidden temporary files left anywhere below the root.
    /** The files below the folder now, staged ones too; entries that go while they are
        listed (a running import renames them) are passed over. */
    static int FilesBelow(const std::string& folder)
    {
        int files = 0;
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error))
            if (entry->is_regular_file(error))
                ++files;
        return files;
    }

    std::vector<std::string> Temporaries() const
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Root()))
            if (entry.path().extension() == ".tmp" || entry.path().extension() == ".old")
                found.push_back(entry.path().string());
        return found;
    }
    // Rows whose stored file is missing and stored files without a row.
    std::string Disagreements() const
    {
        std::string text;
        const std::string names = DatabaseTestSupport::RunShell(Database(), "SELECT Name FROM Sounds");
        std::set<std::string> rows;
        for (size_t start = 0; start < names.size();)
        {
            const size_t end = names.find('\n', start);
            const auto uuid = mUuidByName.find(names.substr(start, end - start));
            rows.insert(uuid != mUuidByName.end() ? uuid->second : "unknown " + names.substr(start, end - start));
            start = end + 1;
        }
        std::set<std::string> files;
        const std::string sounds = Root() + "/Internal/SoundLibrary/Sounds";
        if (std::filesystem::exists(sounds))
            for (const auto& entry : std::filesystem::recursive_directory_iterator(sounds))
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                {
                    files.insert(entry.path().filename().string());
                }
        for (const std::string& row : rows)
            if (!files.count(row))
                text += "row without file " + row + "\n";
        for (const std::string& file : files)
            if (!rows.count(file))
                text += "file without row " + file + "\n";
        return text;
    }

    FileTestSupport::TemporaryFolder mFolder;
    std::string mRootFolder = mFolder.GetPath();
    int mRuns = 0;
    std::map<std::string, std::string> mUuidByName;
};

TEST_F(SoundImportToolTest, TwoImportsAtOnceIntoOneRootBothSucceed)
{
    const std::string first = MakeSounds("First", 1, 100);
    const std::string second = MakeSounds("Second", 2, 100);
    ASSERT_EQ(Run({"folder", MakeSounds("Seed", 3, 1)}).status, 0);
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        ToolProcess a({PELVANA_SOUNDIMPORT, Root(), "folder", first}, mFolder / "a");
        ToolProcess b({PELVANA_SOUNDIMPORT, Root(), "folder", second}, mFolder / "b");
        const ToolRun ra = a.Wait();
        const ToolRun rb = b.Wait();
        EXPECT_EQ(ra.status, 0) << ra.err;
        EXPECT_EQ(rb.status, 0) << rb.err;
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "201\n");
    EXPECT_EQ(Disagreements(), "");
}

TEST_F(SoundImportToolTest, AnImportWaitsForTheShellHoldingTheWriteLock)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Seed", 3, 1)}).status, 0);
    SqliteShell shell(Database());
    ASSERT_TRUE(shell.Send("BEGIN IMMEDIATE;\n.print locked\n"
                           ".shell sleep 3\nROLLBACK;\n.print released\n"));
    ASSERT_TRUE(shell.WaitFor("locked", 30)) << shell.GetText();

    const ToolRun run = Run({"folder", MakeSounds("Waiting", 4, 20)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(shell.WaitFor("released", 30)) << shell.GetText();
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "21\n");
}

// Imports killed at points spread over an uninterrupted import's run (fixed seed): after the
// next start, no temporary file is left and every row has its file and every file its row;
// each killed call stayed whole or left nothing.
TEST_F(SoundImportToolTest, AKilledImportIsFinishedOrUndoneAtTheNextStart)
{
    // Files large enough that staging, flushing and placing take most of a run.
    const int count = 80;
    const size_t padding = 30000;
    const std::string empty = mFolder / "Empty";
    std::filesystem::create_directories(empty);
    ASSERT_EQ(Run({"folder", MakeSounds("Seed", 3, 1)}).status, 0);
    ASSERT_EQ(Run({"folder", MakeSounds("Probe", 4, count, padding)}).status, 0);
    // Each round kills the import once a chosen number of its files stand in the library,
    // staged or placed: the kill falls inside the work that follows.
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> point(0, count);
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE(round);
        const std::string name = "Killed" + std::to_string(round);
        ToolProcess import({PELVANA_SOUNDIMPORT, Root(), "folder", MakeSounds(name, 10 + round, count, padding)},
                           mFolder / name);
        const int files = point(random);
        const int before = FilesBelow(Root());
        // An import that ends first is killed when it has ended: a whole call is a point too.
        Testing::WaitUntil([&] { return FilesBelow(Root()) >= before + files || !import.Running(); });
        import.Kill();
        import.Wait();

        const ToolRun next = Run({"folder", empty});
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(Temporaries(), std::vector<std::string>{});
        EXPECT_EQ(Disagreements(), "");
        const std::string rows = Sql("SELECT count(*) FROM Sounds WHERE Name LIKE '" + name + "%'");
        EXPECT_TRUE(rows == "0\n" || rows == std::to_string(count) + "\n") << rows;
    }
}

TEST_F(SoundImportToolTest, ARebuildMovesADamagedDatabaseAsideAndRebuildsFromTheFiles)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Sounds", 1, 120)}).status, 0);
    const auto size = std::filesystem::file_size(Database());
    std::filesystem::resize_file(Database(), size / 2);

    const ToolRun broken = Run({"folder", MakeSounds("More", 2, 1)});
    EXPECT_NE(broken.status, 0);
    EXPECT_NE(broken.err.find(Database()), std::string::npos) << broken.err;

    const ToolRun rebuilt = Run({"rebuild"});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_NE(rebuilt.err.find("moved to " + Database() + ".damaged-1"), std::string::npos) << rebuilt.err;
    EXPECT_EQ(std::filesystem::file_size(Database() + ".damaged-1"), size / 2);
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "120\n");
    EXPECT_EQ(Disagreements(), "");
}

// Damaged files moved aside earlier (and a dangling link, and a journal left alone) keep
// their names: the next one takes the first name free of all of them.
TEST_F(SoundImportToolTest, ARebuildNeverReplacesAnEarlierDamagedFile)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Sounds", 1, 3)}).status, 0);
    WriteWholeFile(Database() + ".damaged-1", "earlier");
    ASSERT_EQ(::symlink((Database() + ".gone").c_str(), (Database() + ".damaged-2").c_str()), 0);
    WriteWholeFile(Database() + ".damaged-3-wal", "earlier journal");
    const auto size = std::filesystem::file_size(Database());
    std::filesystem::resize_file(Database(), size / 2);

    const ToolRun rebuilt = Run({"rebuild"});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_NE(rebuilt.err.find("moved to " + Database() + ".damaged-4"), std::string::npos) << rebuilt.err;
    EXPECT_EQ(ReadWholeFile(Database() + ".damaged-1"), "earlier");
    EXPECT_TRUE(std::filesystem::is_symlink(Database() + ".damaged-2"));
    EXPECT_EQ(ReadWholeFile(Database() + ".damaged-3-wal"), "earlier journal");
    EXPECT_EQ(std::filesystem::file_size(Database() + ".damaged-4"), size / 2);
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "3\n");
}

// A rebuild that cannot read one hash folder (one its user may not list: as root, the tool runs
// as "nobody" over a tree opened to every user) fails with that folder's path and its own
// status, and leaves every row and file as it was: the rows of that folder's sounds stay, and a
// file a deletion killed before its commit set aside there comes back at the next start that
// reads the folder, instead of going with its row.
TEST_F(SoundImportToolTest, ARebuildThatCannotReadAHashFolderFailsAndKeepsEveryRow)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Sounds", 1, 6)}).status, 0);
    const std::string rows = Sql("SELECT * FROM Sounds");
    std::string stored;
    std::string aside;
    ASSERT_NO_FATAL_FAILURE(SetAsideAsAKilledDeletionLeavesIt("Sounds0", stored, aside));
    const std::string locked = std::filesystem::path(stored).parent_path().string();

    std::vector<std::string> rebuild{PELVANA_SOUNDIMPORT, Root(), "rebuild"};
    if (!RunAsAUserWithoutRights(rebuild))
        GTEST_SKIP() << "needs setpriv to run the tool as a user without rights";
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    const ToolRun run = ToolProcess(rebuild, mFolder / "rebuild").Wait();
    ::chmod(locked.c_str(), 0755);

    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_NE(run.err.find(locked + ": the folder cannot be read: " + std::strerror(EACCES)), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "failed\n");
    EXPECT_EQ(Sql("SELECT * FROM Sounds"), rows);
    EXPECT_TRUE(std::filesystem::exists(aside));

    // A start that reads the folder: the deletion never committed, so its file is put back.
    const std::string empty = mFolder / "Empty";
    std::filesystem::create_directories(empty);
    ASSERT_EQ(Run({"folder", empty}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(stored));
    EXPECT_FALSE(std::filesystem::exists(aside));
    EXPECT_EQ(Sql("SELECT * FROM Sounds"), rows);
    EXPECT_EQ(Disagreements(), "");
}

// A rebuild of a damaged database puts back what a deletion killed before its commit set aside
// before the damaged file goes aside, since the rows rebuilt from the files skip hidden names.
// Where one set-aside file cannot be put back (its hash folder may be read but not written: as
// root, the tool runs as "nobody" over a tree opened to every user) while the database could
// still be moved aside, the rebuild is refused with that cause and the status of a folder that
// cannot be written, and leaves the damaged file and the set-aside one as they are: rebuilt, the
// sound would have no row, and the next start would remove its file. Once the folder can be
// written, a rebuild puts the file back and every sound keeps its row, then and at the next start.
TEST_F(SoundImportToolTest, ADamagedRebuildThatCannotPutBackASetAsideFileIsRefusedAndLosesNoSound)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Sounds", 1, 6)}).status, 0);
    struct Case
    {
        const char* name;
        mode_t mode;         // of the set-aside file's hash folder
        int status;          // the refused rebuild's
        bool folderUnlisted; // the cause names the folder, else the file
    };
    // A folder that may be listed but not written, and one that may not be listed either (its
    // set-aside file unseen by the recovery: found before the damaged file goes aside).
    const Case cases[] = {{"not writable", 0555, 8, false}, {"not listable", 0, 4, true}};
    int damaged = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string stored;
        std::string aside;
        ASSERT_NO_FATAL_FAILURE(SetAsideAsAKilledDeletionLeavesIt("Sounds" + std::to_string(damaged), stored, aside));
        const std::string locked = std::filesystem::path(stored).parent_path().string();
        const auto size = std::filesystem::file_size(Database());
        std::filesystem::resize_file(Database(), size / 2);
        const std::string movedTo = Database() + ".damaged-" + std::to_string(++damaged);

        std::vector<std::string> rebuild{PELVANA_SOUNDIMPORT, Root(), "rebuild"};
        if (!RunAsAUserWithoutRights(rebuild))
            GTEST_SKIP() << "needs setpriv to run the tool as a user without rights";
        ASSERT_EQ(::chmod(locked.c_str(), c.mode), 0);
        const ToolRun refused = ToolProcess(rebuild, mFolder / ("rebuild" + std::to_string(damaged))).Wait();
        ::chmod(locked.c_str(), 0777);

        EXPECT_EQ(refused.status, c.status) << refused.out << refused.err;
        const std::string cause =
            c.folderUnlisted
                ? locked + ": the folder cannot be read: " + std::strerror(EACCES)
                : stored + ": the file set aside by a deletion that did not commit cannot be put back: " +
                      std::strerror(EACCES);
        EXPECT_NE(refused.err.find(cause), std::string::npos) << refused.err;
        // The damaged file's open may print a line of its own before the verdict.
        EXPECT_NE(refused.out.find("failed\n"), std::string::npos) << refused.out;
        EXPECT_EQ(refused.out.find("files "), std::string::npos) << refused.out;
        EXPECT_TRUE(std::filesystem::exists(aside));
        EXPECT_FALSE(std::filesystem::exists(movedTo));
        EXPECT_EQ(std::filesystem::file_size(Database()), size / 2);

        const ToolRun rebuilt = Run({"rebuild"});
        ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
        EXPECT_NE(rebuilt.err.find("moved to " + movedTo), std::string::npos) << rebuilt.err;
        EXPECT_TRUE(std::filesystem::exists(stored));
        EXPECT_FALSE(std::filesystem::exists(aside));
        EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "6\n");
        EXPECT_EQ(Disagreements(), "");

        const std::string empty = mFolder / ("Empty" + std::to_string(damaged));
        std::filesystem::create_directories(empty);
        ASSERT_EQ(Run({"folder", empty}).status, 0);
        EXPECT_TRUE(std::filesystem::exists(stored));
        EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "6\n");
        EXPECT_EQ(Disagreements(), "");
    }
}

// A start clears what killed calls left below the library's folders: a folder it cannot read
// on the way (here the first hash folder its walk meets) holds what lies in it for a start that
// can, but the files left in the folders after it are cleared too. As root, the tool runs as
// "nobody" over a tree opened to every user.
TEST_F(SoundImportToolTest, AStartClearsStaleFilesPastAFolderItCannotRead)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Sounds", 1, 40)}).status, 0);
    const std::string sounds = Root() + "/Internal/SoundLibrary/Sounds";
    std::vector<std::string> hashFolders;
    for (const auto& entry : std::filesystem::directory_iterator(sounds))
        if (entry.is_directory())
            hashFolders.push_back(entry.path().string());
    ASSERT_GT(hashFolders.size(), 10u);
    // The first in the listing's own order is the one the walk meets first.
    const std::string locked = hashFolders.front();
    std::vector<std::string> stale;
    for (std::size_t i = 1; i < hashFolders.size(); ++i)
    {
        stale.push_back(hashFolders[i] + "/.stale.999999." + std::to_string(i) + ".tmp");
        WriteWholeFile(stale.back(), "left by a killed call");
    }
    const std::string lockedStale = locked + "/.stale.999999.0.tmp";
    WriteWholeFile(lockedStale, "left by a killed call");
    const std::string empty = mFolder / "Empty";
    std::filesystem::create_directories(empty);
    std::vector<std::string> start{PELVANA_SOUNDIMPORT, Root(), "folder", empty};
    if (!RunAsAUserWithoutRights(start))
        GTEST_SKIP() << "needs setpriv to run the tool as a user without rights";
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    const ToolRun run = ToolProcess(start, mFolder / "start").Wait();
    ::chmod(locked.c_str(), 0777);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const std::string& path : stale)
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(std::filesystem::exists(lockedStale));
}

// A folder the rebuild cannot read where no stored file's place can lie (the lost+found of a
// file system mounted as the sounds', the library's or the collections' folder, or at a
// collection type's folder) is passed over as any import passes over it: the rebuild succeeds
// with every sound. One where a place can lie (a collection's vendor and bank folder, as a hash
// folder above) still fails it. As root, the tool runs as "nobody" over a tree opened to every
// user.
TEST_F(SoundImportToolTest, ARebuildPassesOverAnUnreadableFolderWhereNoStoredFileCanLie)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Sounds", 1, 6)}).status, 0);
    const std::string names = Sql("SELECT Name FROM Sounds ORDER BY Name");
    struct Case
    {
        const char* folder;
        int status;
    };
    int runs = 0;
    for (const Case& c : {Case{"/Internal/SoundLibrary/Sounds/lost+found", 0}, Case{"/Internal/SoundLibrary/lost+found", 0},
                          Case{"/Internal/Collections/lost+found", 0}, Case{"/Internal/Collections/Sample/lost+found", 0},
                          Case{"/Internal/Collections/Sample/01-0002", 4}})
    {
        SCOPED_TRACE(c.folder);
        const std::string locked = Root() + c.folder;
        std::filesystem::create_directories(locked);
        std::vector<std::string> rebuild{PELVANA_SOUNDIMPORT, Root(), "rebuild"};
        if (!RunAsAUserWithoutRights(rebuild))
            GTEST_SKIP() << "needs setpriv to run the tool as a user without rights";
        ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
        const ToolRun run = ToolProcess(rebuild, mFolder / ("rebuild" + std::to_string(runs++))).Wait();
        ::chmod(locked.c_str(), 0755);
        std::filesystem::remove(locked);

        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        if (c.status != 0)
        {
            EXPECT_NE(run.err.find(locked + ": the folder cannot be read: " + std::strerror(EACCES)), std::string::npos)
                << run.err;
        }
        EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY Name"), names);
        EXPECT_EQ(Disagreements(), "");
    }
}

// A rebuild of a damaged database looks, before the damaged file moves, at the folders its walk
// will go through, as that walk goes: from the library's folder, then the collections' when they
// exist, through links to folders, each folder once. One it cannot list that the walk passes
// over (a lost+found where no stored file's place can lie; a link loop, a dangling link or a
// plain file where a hash folder would be; a link loop as the collections' folder) refuses
// nothing: the damaged file moves aside and every sound is rebuilt. One the walk would fail on (the library's
// folder itself, a collection's vendor and bank folder, a hash folder reached through a link)
// refuses the rebuild with the folder's path as the walk reaches it, and leaves the damaged file
// as it is; with rights back, a rebuild (the link still in place) keeps every sound. As root,
// the tool runs as "nobody" over a tree opened to every user.
TEST_F(SoundImportToolTest, ADamagedRebuildLooksAtTheFoldersItsWalkGoesThroughBeforeTheDatabaseMoves)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Sounds", 1, 6)}).status, 0);
    const std::string names = Sql("SELECT Name FROM Sounds ORDER BY Name");
    const std::string library = Root() + "/Internal/SoundLibrary";
    const std::string sounds = library + "/Sounds";
    const std::string collections = Root() + "/Internal/Collections";
    std::set<std::string> hashFolders;
    for (const auto& entry : std::filesystem::directory_iterator(sounds))
        hashFolders.insert(entry.path().filename().string());
    ASSERT_FALSE(hashFolders.empty());
    std::string freeHash;
    for (int hash = 0; hash < 256 && freeHash.empty(); ++hash)
    {
        const char* const digits = "0123456789ABCDEF";
        const std::string name{digits[hash >> 4], digits[hash & 15]};
        if (!hashFolders.count(name))
            freeHash = name;
    }
    ASSERT_FALSE(freeHash.empty());
    const std::string hashFolder = sounds + "/" + *hashFolders.begin();
    const std::string linkTarget = mFolder / "LinkedHashFolder";

    struct Case
    {
        std::string name;
        // Makes what the case needs; returns the folder to take rights from (given lockedMode), or
        // none.
        std::function<std::string()> make;
        std::function<void()> undo;
        int status;
        std::string cause; // the path the refusal names
        mode_t lockedMode = 0;
    };
    const auto lostAndFound = [](const std::string& folder) {
        return Case{folder, [folder] {
                        std::filesystem::create_directories(folder);
                        return folder;
                    },
                    [folder] { std::filesystem::remove(folder); }, 0, std::string()};
    };
    const std::string soundsLost = sounds + "/lost+found";
    const std::string libraryLost = library + "/lost+found";
    const std::string collectionsLost = collections + "/lost+found";
    const std::string typeLost = collections + "/Sample/lost+found";
    const std::string bankFolder = collections + "/Sample/01-0002";
    const std::string loopHash = sounds + "/" + freeHash;
    const std::vector<Case> cases{
        lostAndFound(soundsLost),
        lostAndFound(libraryLost),
        lostAndFound(collectionsLost),
        lostAndFound(typeLost),
        {"a link loop where a hash folder would be",
         [&] {
             std::filesystem::create_symlink(freeHash, loopHash);
             return std::string();
         },
         [&] { std::filesystem::remove(loopHash); }, 0, std::string()},
        {"a dangling link where a hash folder would be",
         [&] {
             std::filesystem::create_symlink(mFolder / "Gone", loopHash);
             return std::string();
         },
         [&] { std::filesystem::remove(loopHash); }, 0, std::string()},
        {"a plain file where a hash folder would be",
         [&] {
             WriteWholeFile(loopHash, "not a folder");
             return std::string();
         },
         [&] { std::filesystem::remove(loopHash); }, 0, std::string()},
        {"a link loop as the collections' folder",
         [&] {
             std::filesystem::remove_all(collections);
             std::filesystem::create_symlink("Collections", collections);
             return std::string();
         },
         [&] { std::filesystem::remove(collections); }, 0, std::string()},
        {"the library's folder, which may be gone through but not listed",
         [&] { return library; }, [] {}, 4, library + "/", 0111},
        {"a collection's vendor and bank folder",
         [&] {
             std::filesystem::create_directories(bankFolder);
             return bankFolder;
         },
         [&] { std::filesystem::remove(bankFolder); }, 4, bankFolder},
        {"a hash folder reached through a link",
         [&] {
             std::filesystem::rename(hashFolder, linkTarget);
             std::filesystem::create_symlink(linkTarget, hashFolder);
             return linkTarget;
         },
         [&] {
             std::filesystem::remove(hashFolder);
             std::filesystem::rename(linkTarget, hashFolder);
         },
         4, hashFolder},
    };
    int damaged = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string locked = c.make();
        const auto size = std::filesystem::file_size(Database());
        std::filesystem::resize_file(Database(), size / 2);
        const std::string movedTo = Database() + ".damaged-" + std::to_string(++damaged);
        std::vector<std::string> rebuild{PELVANA_SOUNDIMPORT, Root(), "rebuild"};
        if (!RunAsAUserWithoutRights(rebuild))
            GTEST_SKIP() << "needs setpriv to run the tool as a user without rights";
        if (!locked.empty())
        {
            ASSERT_EQ(::chmod(locked.c_str(), c.lockedMode), 0);
        }
        const ToolRun run = ToolProcess(rebuild, mFolder / ("rebuild" + std::to_string(damaged))).Wait();
        if (!locked.empty())
            ::chmod(locked.c_str(), 0777);

        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        if (c.status == 0)
        {
            EXPECT_NE(run.err.find("moved to " + movedTo), std::string::npos) << run.err;
        }
        else
        {
            EXPECT_NE(run.err.find(c.cause + ": the folder cannot be read: " + std::strerror(EACCES) +
                                   "; the damaged database is left as it is"),
                      std::string::npos)
                << run.err;
            EXPECT_FALSE(std::filesystem::exists(movedTo));
            EXPECT_EQ(std::filesystem::file_size(Database()), size / 2);
            // With rights back, what the look found is walked.
            const ToolRun rebuilt = Run({"rebuild"});
            EXPECT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
            EXPECT_NE(rebuilt.err.find("moved to " + movedTo), std::string::npos) << rebuilt.err;
        }
        EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY Name"), names);
        c.undo();
        EXPECT_EQ(Disagreements(), "");
    }
}

// Each refused or failed call: its exit status, the cause and path on standard error, and no
// counts on standard output. A folder that cannot be read is read by a user it refuses (as
// root, the tool runs as "nobody" over a tree opened to every user).
TEST_F(SoundImportToolTest, EachFailureSaysWhyWithThePathAndItsOwnStatus)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Seed", 3, 1)}).status, 0);
    struct Case
    {
        std::vector<std::string> arguments;
        int status;
        std::string cause;
        bool locked = false; // run where the folder of the last argument refuses to be read
    };
    const std::string internal = Root() + "/Internal/SoundLibrary";
    const std::string notSound = mFolder / "notes.txt";
    WriteWholeFile(notSound, "plain text, no payload");
    VellProtocolMessage::ObjectInfo tagged;
    UuidUtil::CopyToBytes(ToolUuid(7, 1), *tagged.mutable_uuid());
    tagged.set_name("Tagged");
    tagged.add_tag("a;b");
    const std::string taggedFile = mFolder / "tagged.prog";
    WriteWholeFile(taggedFile, SoundLibraryTestSupport::MakeObjectImage("Program", tagged, "Tagged", 300));
    const std::string locked = MakeSounds("Locked", 8, 1);
    const Case cases[] = {
        {{"folder", internal}, 3, internal + ": the path lies below the library's root"},
        {{"folder", mFolder / "Seed/../Root/Internal"}, 3, "the path lies below the library's root"},
        {{"folder", mFolder / "Missing"}, 4, mFolder / "Missing: No such file or directory"},
        {{"file", mFolder / "Seed"}, 4, mFolder / "Seed: not a file"},
        {{"folder", locked}, 4, locked + ": the folder cannot be read: " + std::strerror(EACCES), true},
        {{"file", notSound}, 13,
         notSound + ": not a sound file (no payload type can be read: the file does not start as an object file)"},
        {{"file", taggedFile}, 13, taggedFile + ": its list item \"a;b\" holds \";\", which separates list items"},
        {{"frobnicate"}, 2, "usage:"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.arguments.back());
        ToolRun run;
        if (!c.locked)
        {
            run = Run(c.arguments);
        }
        else
        {
            ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
            std::vector<std::string> all{PELVANA_SOUNDIMPORT, Root()};
            if (::geteuid() == 0)
            {
                // Root reads any folder: a user without rights runs the tool, with the rest of
                // the test's tree open to it.
                for (const auto& entry : std::filesystem::recursive_directory_iterator(mFolder.GetPath()))
                    if (entry.path().string() != locked)
                        ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
                ::chmod(mFolder.GetPath().c_str(), 0777);
                all.insert(all.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
            }
            all.insert(all.end(), c.arguments.begin(), c.arguments.end());
            run = ToolProcess(all, mFolder / "locked").Wait();
            ::chmod(locked.c_str(), 0755);
        }
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("files "), std::string::npos) << run.out;
    }
}

// Files the folder import does not take are listed on standard output, each with why on
// standard error; a name holding line breaks and other control characters (C1 ones written in
// UTF-8, such as U+009B which a terminal may take for an escape, and bytes that are no UTF-8)
// is printed escaped, so it never adds a line of its own ("files 999", "ok") to the output nor
// drives the terminal.
TEST_F(SoundImportToolTest, SkippedFilesSayWhyAndANameNeverForgesALine)
{
    const std::string folder = MakeSounds("Named", 2, 1);
    const std::string forged = "x\nfiles 999\nok\n\x1b[2J\xC2\x9B" "2J\x9B" "2J\xC2\xA0\xE2\x82\xACy.txt";
    const std::string printed = "x\\nfiles 999\\nok\\n\\x1b[2J\\xc2\\x9b" "2J\\x9b" "2J\xC2\xA0\xE2\x82\xACy.txt";
    WriteWholeFile(folder + "/" + forged, "plain text");
    const ToolRun run = Run({"folder", folder});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "files 1\nrecords 1\nupdated 0\nobject infos 0\npcm and bank files 0\n"
                       "skipped " + printed + "\nok\n");
    EXPECT_EQ(run.err, "soundimport: skipped " + printed + ": not a sound file (no "
                       "payload type can be read: the file does not start as an object file)\n");
}

// A file without a UUID is stored under a new one with its name as its original file path: a
// name that is not UTF-8 is stored with each bad byte replaced, so the stored file reads back,
// the import reports no error and a rebuild keeps its row.
TEST_F(SoundImportToolTest, ANameThatIsNotUtf8IsStoredReadableAndARebuildKeepsIt)
{
    const std::string folder = MakeSounds("Names", 2, 1);
    VellProtocolMessage::ObjectInfo info;
    info.set_name("NoUuid");
    WriteWholeFile(folder + "/bad\xff\xfe name.prog", SoundLibraryTestSupport::MakeObjectImage("Program", info, "NoUuid", 300));
    const ToolRun run = Run({"folder", folder});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("skipped"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Sql("SELECT FilePath FROM Sounds WHERE Name='NoUuid'"), "bad\xEF\xBF\xBD\xEF\xBF\xBD name.prog\n");
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "2\n");

    const ToolRun rebuilt = Run({"rebuild"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY Name"), "Names0\nNoUuid\n");
}

// A moved file that cannot leave its folder (an immutable file or folder as root, a folder
// without write permission otherwise) is staged inside the library before the commit: the
// import stays and every row has its file, nothing is left for a later start to finish, and
// the source kept where it is is named on standard output with the cause on standard error.
TEST_F(SoundImportToolTest, AMovedFileThatCannotLeaveItsFolderIsPlacedAndKept)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Seed", 3, 1)}).status, 0);
    const bool asRoot = ::geteuid() == 0;
    struct Case
    {
        const char* name;
        bool pinFolder; // as root: the folder made immutable rather than the file
    };
    const std::vector<Case> cases = {{"File", false}, {"Folder", true}};
    int first = 5;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string moved = MakeSounds(std::string("Moved") + c.name, first, 3);
        first += 3;
        const std::string pinned = moved + "/sound1.prog";
        const auto pin = [&](bool on) {
            if (asRoot)
                return std::system(("chattr " + std::string(on ? "+i" : "-i") + " '" +
                                    (c.pinFolder ? moved : pinned) + "' 2>/dev/null")
                                       .c_str()) == 0;
            return ::chmod(moved.c_str(), on ? 0555 : 0755) == 0;
        };
        if (!pin(true))
            GTEST_SKIP() << "the file system of " << moved << " cannot make a file immutable";
        const ToolRun run = Run({"folder", moved, "--move"});
        pin(false);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("records 3\n"), std::string::npos) << run.out;
        EXPECT_EQ(Disagreements(), "");
        EXPECT_EQ(Temporaries(), std::vector<std::string>{});
        EXPECT_TRUE(std::filesystem::exists(pinned));
        EXPECT_NE(run.out.find("placed, source kept (it could not be removed) sound1.prog\n"), std::string::npos)
            << run.out;
        EXPECT_NE(run.err.find(pinned), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(std::strerror(asRoot ? EPERM : EACCES)), std::string::npos) << run.err;
        // The kept source is the user's own file, never another name of a stored one: a
        // change to it must not change the library's file.
        struct stat kept;
        ASSERT_EQ(::stat(pinned.c_str(), &kept), 0);
        EXPECT_EQ(kept.st_nlink, 1u);
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "7\n");

    ASSERT_EQ(Run({"folder", MakeSounds("Later", 11, 1)}).status, 0);
    EXPECT_EQ(Disagreements(), "");
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

// A file moved in alone from a folder its user may write and search but not list (a drop
// folder): it is placed and its name goes from that folder, as from any other; nothing is kept.
// As root the tool runs as "nobody" over a tree opened to every user.
TEST_F(SoundImportToolTest, AFileMovedFromAFolderItsUserCannotListLeavesIt)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Seed", 3, 1)}).status, 0);
    const std::string drop = MakeSounds("Drop", 4, 1);
    const std::string moved = drop + "/sound0.prog";
    std::vector<std::string> all{PELVANA_SOUNDIMPORT, Root(), "file", moved, "--move"};
    if (::geteuid() == 0)
    {
        if (::access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "needs setpriv to run the tool as a user without rights";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(mFolder.GetPath()))
            ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
        ::chmod(mFolder.GetPath().c_str(), 0777);
        all.insert(all.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    ASSERT_EQ(::chmod(drop.c_str(), 0333), 0);
    const ToolRun run = ToolProcess(all, mFolder / "drop").Wait();
    ::chmod(drop.c_str(), 0755);

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("records 1\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("source kept"), std::string::npos) << run.out << run.err;
    EXPECT_FALSE(std::filesystem::exists(moved));
    EXPECT_EQ(Disagreements(), "");
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

// A rebuild drops or moves aside the database under every other opener: while another program
// has the library open it is refused with its own status, the database untouched; once that
// program has closed it, the same rebuild runs.
TEST_F(SoundImportToolTest, ARebuildIsRefusedWhileAnotherProgramHasTheLibraryOpen)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Sounds", 1, 5)}).status, 0);
    const std::string rows = Sql("SELECT * FROM Sounds");
    FileSystem::GetInstance()->SetRootPath(Poco::Path(Root() + "/"));
    SoundLibrary* open = SoundLibrary::GetInstance();
    ASSERT_TRUE(open->SetUp());

    const ToolRun refused = Run({"rebuild"});
    EXPECT_EQ(refused.status, 12) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(Database() + ": the library is open in another program"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out.find("files "), std::string::npos) << refused.out;
    EXPECT_EQ(Sql("SELECT * FROM Sounds"), rows);
    EXPECT_FALSE(std::filesystem::exists(Database() + ".damaged-1"));
    // The open library still reads its rows.
    SoundLibraryBase::Record record;
    EXPECT_TRUE(open->ReadRecord(1, record));

    delete SoundLibrary::GetInstanceIfExists();
    FileSystem::GetInstance()->SetRootPath(Poco::Path());
    const ToolRun rebuilt = Run({"rebuild"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "5\n");
}

// A dry-run rebuild while another program has the library open (so the tool's start recovers
// nothing) and a deleted file is still set aside: it prints the "pending:" line before "ok",
// and changes no row and no file. Without such a file it prints none, also beside entries that
// only look like work files and that no recovery touches: a folder and a link under such names.
TEST_F(SoundImportToolTest, ADryRunRebuildSaysWhenACallLeftFilesAndChangesNothing)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Sounds", 1, 5)}).status, 0);
    const std::string rows = Sql("SELECT * FROM Sounds");
    FileSystem::GetInstance()->SetRootPath(Poco::Path(Root() + "/"));
    SoundLibrary* open = SoundLibrary::GetInstance();
    ASSERT_TRUE(open->SetUp());
    const std::string pendingLine =
        "pending: a call, interrupted or still running in another program, left files that a "
        "rebuild settles first; these counts are of the files before that\n";

    std::string stored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Root() + "/Internal/SoundLibrary/Sounds"))
        if (entry.is_regular_file())
            stored = entry.path().string();
    ASSERT_FALSE(stored.empty());
    const std::filesystem::path storedPath(stored);
    long pid = 0;
    ASSERT_TRUE(FileUtil::IsWorkFileName(".look-alike.999999.3.tmp", pid));
    std::filesystem::create_directory(storedPath.parent_path() / ".look-alike.999999.3.tmp");
    std::filesystem::create_symlink(stored, storedPath.parent_path() / ".look-alike.999999.4.tmp");

    const ToolRun plain = Run({"rebuild", "--dry-run"});
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_EQ(plain.out.find("pending:"), std::string::npos) << plain.out;

    // A stored file as a deletion killed before its commit leaves it.
    const std::string aside =
        (storedPath.parent_path() / ("." + storedPath.filename().string() + ".999999.1.del")).string();
    std::string original;
    ASSERT_TRUE(FileUtil::IsSetAsideName(std::filesystem::path(aside).filename().string(), original));
    ASSERT_EQ(::rename(stored.c_str(), aside.c_str()), 0);

    const ToolRun pending = Run({"rebuild", "--dry-run"});
    EXPECT_EQ(pending.status, 0) << pending.out << pending.err;
    const std::size_t line = pending.out.find(pendingLine);
    EXPECT_NE(line, std::string::npos) << pending.out;
    EXPECT_EQ(pending.out.substr(line == std::string::npos ? 0 : line + pendingLine.size()), "ok\n")
        << pending.out;
    EXPECT_TRUE(std::filesystem::exists(aside));
    EXPECT_FALSE(std::filesystem::exists(stored));
    EXPECT_EQ(Sql("SELECT * FROM Sounds"), rows);

    // The database damaged as well: the dry run fails on it, and still says that a call left
    // files, before "failed"; the set-aside file stays where it is.
    const std::string database = Root() + "/Internal/SoundDatabase.db";
    {
        const auto size = std::filesystem::file_size(database);
        ASSERT_GE(size, 4u * 4096) << "a database of a few pages";
        std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(std::streamoff(4096));
        const std::string garbage(size - 4096, 'x');
        file.write(garbage.data(), std::streamsize(garbage.size()));
    }
    const ToolRun damaged = Run({"rebuild", "--dry-run"});
    EXPECT_NE(damaged.status, 0) << damaged.out << damaged.err;
    EXPECT_EQ(damaged.out,
              "pending: a call, interrupted or still running in another program, left files that a "
              "rebuild settles first\nfailed\n")
        << damaged.err;
    EXPECT_TRUE(std::filesystem::exists(aside));

    // With the library alone the tool's start settles nothing of a database that does not open:
    // the line shows all the same.
    delete SoundLibrary::GetInstanceIfExists();
    FileSystem::GetInstance()->SetRootPath(Poco::Path());
    const ToolRun alone = Run({"rebuild", "--dry-run"});
    EXPECT_NE(alone.status, 0) << alone.out << alone.err;
    EXPECT_EQ(alone.out,
              "pending: a call, interrupted or still running in another program, left files that a "
              "rebuild settles first\nfailed\n")
        << alone.err;
    EXPECT_TRUE(std::filesystem::exists(aside));
}

// A disk that fills up under the import fails it with its cause and status and leaves
// nothing of it: met by the importing thread (a few large files, each the first of its folder)
// or by the file workers, which write most files of a large import (each but the first of its
// folder), and met in a subfolder of the folder imported (larger files, which the importing
// thread writes itself): the walk never passes over it as over a folder it cannot read.
TEST_F(SoundImportToolTest, AFullDiskFailsTheImportWithItsCauseAndLeavesNoStrayFile)
{
    struct Case
    {
        const char* name;
        int diskKiB;
        int files;
        size_t padding;
        bool nested = false; // the files in a subfolder of the folder imported
    };
    for (const Case& c : {Case{"Big", 1024, 60, 40000}, Case{"Many", 12 * 1024, 2000, 8000},
                          Case{"Nested", 1024, 8, 300000, true}})
    {
        SCOPED_TRACE(c.name);
        FileTestSupport::SmallTmpfs disk(c.diskKiB);
        if (!disk.IsMounted())
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        mRootFolder = disk / "Top";
        ASSERT_EQ(Run({"folder", MakeSounds("Seed", 3, 5)}).status, 0);
        const std::string rows = Sql("SELECT * FROM Sounds");

        const std::string made = MakeSounds(c.nested ? std::string(c.name) + "/Sub" : std::string(c.name), 1, c.files,
                                            c.padding);
        const ToolRun full = Run({"folder", c.nested ? std::filesystem::path(made).parent_path().string() : made});
        EXPECT_EQ(full.status, 7) << full.out << full.err;
        EXPECT_NE(full.err.find("no space left"), std::string::npos) << full.err;
        EXPECT_EQ(full.out.find("files "), std::string::npos) << full.out;
        EXPECT_EQ(Sql("SELECT * FROM Sounds"), rows);
        EXPECT_EQ(Temporaries(), std::vector<std::string>{});
        EXPECT_EQ(Disagreements(), "");
    }
}

TEST_F(SoundImportToolTest, AReadOnlyRootFailsWithItsCause)
{
    FileTestSupport::SmallTmpfs disk(1024);
    if (!disk.IsMounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    mRootFolder = disk / "Top";
    ASSERT_EQ(Run({"folder", MakeSounds("Seed", 3, 5)}).status, 0);
    const std::string rows = Sql("SELECT * FROM Sounds");
    const std::string mountPoint = std::filesystem::path(disk / "Top").parent_path().string();
    ASSERT_EQ(::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);

    const ToolRun run = Run({"folder", MakeSounds("More", 1, 5)});
    EXPECT_EQ(run.status, 8) << run.out << run.err;
    EXPECT_NE(run.err.find(Root()), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("files "), std::string::npos) << run.out;
    // The shell cannot read a database of this journal mode on a read-only disk either.
    ASSERT_EQ(::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    EXPECT_EQ(Sql("SELECT * FROM Sounds"), rows);
}

// The first import into a new root on a full disk: the database cannot be made, so the import
// fails with the cause and status a made database meeting a full disk gives, and no hidden file
// of the making is left beside the database's place.
TEST_F(SoundImportToolTest, AFirstImportThatCannotMakeTheDatabaseFailsWithItsCause)
{
    FileTestSupport::SmallTmpfs disk(1024);
    if (!disk.IsMounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    mRootFolder = disk / "Top";
    const std::string internal = Root() + "/Internal";
    std::filesystem::create_directories(internal);
    const std::string sounds = MakeSounds("First", 1, 3);
    // Filled to the last block: the folder's entries still fit, the database's pages not.
    const int filler = ::open((disk / "Filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0)
    {
    }
    ::close(filler);

    const ToolRun run = Run({"folder", sounds});
    EXPECT_EQ(run.status, 7) << run.out << run.err;
    EXPECT_NE(run.err.find(Database() + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("no space left"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("files "), std::string::npos) << run.out;
    std::vector<std::string> hidden;
    for (const auto& entry : std::filesystem::directory_iterator(internal))
        if (entry.path().filename().string().rfind(".SoundDatabase.db.", 0) == 0)
            hidden.push_back(entry.path().filename().string());
    EXPECT_EQ(hidden, std::vector<std::string>{});

    // An opener in this process that failed the same way holds no part of the library: another
    // may take it alone (to rebuild or recover). (The opening in place may have left an empty
    // file.)
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink((Database() + suffix).c_str());
    FileSystem::GetInstance()->SetRootPath(Poco::Path(Root() + "/"));
    SoundLibrary* failed = SoundLibrary::GetInstance();
    EXPECT_FALSE(failed->SetUp());
    const int folder = ::open(internal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(::flock(folder, LOCK_EX | LOCK_NB), 0) << "the failed opener holds the library: " << std::strerror(errno);
    ::close(folder);
    delete SoundLibrary::GetInstanceIfExists();
    FileSystem::GetInstance()->SetRootPath(Poco::Path());
}

// A move killed after its commit, right before it removes its sources (a library call in a
// child process): each source stays as a second name of its stored file, which a change made
// through it would change. The next start places the files and reports each such source (the
// tool prints it, with the stored file's place on standard error); it removes none of them, as
// it cannot tell that the source's path still leads through the folders the move walked. A
// source whose folder was swapped since for a link to a hash folder names the stored file
// itself: it is not reported as a name to remove.
TEST_F(SoundImportToolTest, AMoveKilledBeforeItsSourcesWentReportsThemAtTheNextStart)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Seed", 3, 1)}).status, 0);
    const std::string empty = mFolder / "Empty";
    std::filesystem::create_directories(empty);
    int rows = 1;
    for (const bool swapped : {false, true})
    {
        SCOPED_TRACE(swapped ? "the source folder swapped for a link to a hash folder" : "the sources as left");
        const std::string name = swapped ? "Swapped" : "Moved";
        const std::string moved = MakeSounds(name, swapped ? 5 : 4, 3);
        // Named by their UUIDs, as stored files are, so a path through a link to a hash folder
        // leads to a stored file.
        std::vector<std::string> sources;
        for (int i = 0; i < 3; ++i)
        {
            sources.push_back(moved + "/" + mUuidByName[name + std::to_string(i)]);
            ASSERT_EQ(::rename((moved + "/sound" + std::to_string(i) + ".prog").c_str(), sources.back().c_str()), 0);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            FileSystem::GetInstance()->SetRootPath(Poco::Path(Root() + "/"));
            SoundLibrary* library = SoundLibrary::GetInstance();
            if (library == nullptr || !library->SetUp())
                ::_exit(3);
            SoundLibrary::sCallStepHook = [](SoundLibrary::CallStep step) {
                if (step == SoundLibrary::CallStep::RemovingMovedSources)
                    ::kill(::getpid(), SIGKILL);
            };
            SoundLibraryBase::ImportOption option;
            option.path = Poco::Path(moved);
            option.move_files = true;
            SoundLibraryBase::ImportResult result;
            library->ImportFilesFromFolder(option, result);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the move never reached its removals: " << status;
        if (swapped)
        {
            std::string hashFolder;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(Root() + "/Internal/SoundLibrary/Sounds"))
                if (entry.path().filename() == mUuidByName[name + "0"])
                    hashFolder = entry.path().parent_path().string();
            ASSERT_FALSE(hashFolder.empty());
            ASSERT_EQ(::rename(moved.c_str(), (moved + ".aside").c_str()), 0);
            ASSERT_EQ(::symlink(hashFolder.c_str(), moved.c_str()), 0);
        }

        const ToolRun next = Run({"folder", empty});
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_EQ(Disagreements(), "");
        EXPECT_EQ(Temporaries(), std::vector<std::string>{});
        rows += 3;
        EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), std::to_string(rows) + "\n");
        if (swapped)
        {
            EXPECT_EQ(next.out.find("source left"), std::string::npos) << next.out;
            EXPECT_EQ(next.err.find("second name"), std::string::npos) << next.err;
            continue;
        }
        for (const std::string& source : sources)
        {
            SCOPED_TRACE(source);
            struct stat left;
            ASSERT_EQ(::stat(source.c_str(), &left), 0) << "a source the start cannot prove its own is kept";
            EXPECT_EQ(left.st_nlink, 2u);
            EXPECT_NE(next.out.find("source left by an interrupted move " + source + "\n"), std::string::npos)
                << next.out;
            const std::string place = Root() + "/Internal/SoundLibrary/Sounds/";
            EXPECT_NE(next.err.find(source + ": an interrupted move left it as a second name of the stored file " +
                                    place),
                      std::string::npos)
                << next.err;
        }
    }
}

// A move of files that already are the stored files, by their places (allowed below the root
// on request) or by second names (as a start that finished a killed move leaves them), leaves
// each stored file in place with its row and no staged name, now and after the next start;
// a second name goes as a moved file's source does.
TEST_F(SoundImportToolTest, AMoveOfTheStoredFilesThemselvesKeepsThem)
{
    ASSERT_EQ(Run({"folder", MakeSounds("Seed", 3, 2)}).status, 0);
    const std::string sounds = Root() + "/Internal/SoundLibrary/Sounds";
    const ToolRun run = Run({"folder", sounds, "--move", "--allow-internal"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Disagreements(), "");
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});

    const std::string names = mFolder / "SecondNames";
    std::filesystem::create_directories(names);
    int linked = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sounds))
    {
        if (entry.is_regular_file())
        {
            ASSERT_EQ(::link(entry.path().c_str(), (names + "/" + std::to_string(linked++) + ".prog").c_str()), 0);
        }
    }
    ASSERT_EQ(linked, 2);
    const ToolRun again = Run({"folder", names, "--move"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(std::filesystem::is_empty(names));
    EXPECT_EQ(Disagreements(), "");
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "2\n");

    ASSERT_EQ(Run({"folder", MakeSounds("Later", 6, 1)}).status, 0);
    EXPECT_EQ(Disagreements(), "");
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "3\n");
}

} // namespace
} // namespace Calliven
