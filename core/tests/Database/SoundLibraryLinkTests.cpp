// Tests that the library's writes stay below the file-system root whatever links lie in its
// folders or in an imported tree: a link at a stored file's place or a hash folder linked out
// of the root never lets an import, a buffer import or a metadata edit write outside; a walk
// never enters the library's own folders; a move never removes a file outside the chosen tree.
#include "DatabaseTestSupport.h"
#include "SoundLibraryTestSupport.h"
#include "Util/FileUtil.h"
#include "Util/UuidUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Calliven
{
namespace
{
using FileTestSupport::ReadWholeFile;
using FileTestSupport::WriteWholeFile;
using SoundLibraryTestSupport::MakeObjectImage;
using SoundLibraryTestSupport::SoundLibraryTest;

VellProtocolMessage::ObjectInfo LinkInfo(const Poco::UUID& uuid, const std::string& name)
{
    VellProtocolMessage::ObjectInfo info;
    UuidUtil::CopyToBytes(uuid, *info.mutable_uuid());
    info.set_name(name);
    info.set_last_modified_unix_time(1000);
    return info;
}

std::string LinkImage(const Poco::UUID& uuid, const std::string& name)
{
    return MakeObjectImage("Program", LinkInfo(uuid, name), name, 300);
}

// Every entry below folder (links not entered) with its kind and, for files, its bytes' size
// and first differing mark: a listing that any write into the folder changes.
std::string OutsideSnapshot(const std::string& folder)
{
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    {
        const std::string path = entry.path().string();
        if (entry.is_symlink())
            lines.push_back(path + " -> " + std::filesystem::read_symlink(entry.path()).string());
        else if (entry.is_regular_file())
            lines.push_back(path + " " + std::to_string(std::hash<std::string>()(ReadWholeFile(path))));
        else
            lines.push_back(path + "/");
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

bool IsSymbolicLink(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

class LinkTest : public SoundLibraryTest
{
public:
    void SetUp() override
    {
        SoundLibraryTest::SetUp();
        mOutside = mFolder.GetPath() + "/Outside";
        mSource = mFolder.GetPath() + "/Source";
        std::filesystem::create_directories(mOutside);
        std::filesystem::create_directories(mSource);
    }

    std::string Sql(const std::string& command) const
    {
        return DatabaseTestSupport::RunShell(mLibrary->GetDatabaseFilePath().toString(), command);
    }
    std::string Place(const Poco::UUID& uuid) const { return mLibrary->GetFilePathForUuid(uuid).toString(); }

    bool UpdateInfo(const VellProtocolMessage::ObjectInfo& info)
    {
        long long row = 0;
        return mLibrary->UpdateObjectInfo(info, row);
    }
    bool ImportBuffer(const std::string& image)
    {
        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        return mLibrary->ImportFromBuffer(image, option, result);
    }
    bool ImportFolder(bool move)
    {
        SoundLibraryBase::ImportOption option;
        option.path = Poco::Path(mSource);
        option.move_files = move;
        mResult = SoundLibraryBase::ImportResult();
        return mLibrary->ImportFilesFromFolder(option, mResult);
    }

    std::string mOutside;
    std::string mSource;
    SoundLibraryBase::ImportResult mResult;
};

// One way the library writes a stored file, given the UUID and the new name.
struct Writer
{
    const char* name;
    std::function<bool(LinkTest&, const Poco::UUID&, const std::string&)> write;
};

class LinkAtStoredPlaceTest : public LinkTest, public ::testing::WithParamInterface<Writer>
{
};

// The two stored sounds lie in different hash folders: one gets a link to an outside file at
// its place, the other's hash folder becomes a link to an outside folder. Whatever writes the
// two sounds again, nothing outside the root changes.
TEST_P(LinkAtStoredPlaceTest, AWriteNeverFollowsALinkOutOfTheRoot)
{
    const Poco::UUID fileLinked("11111111-9dad-41d1-80b4-000000000001");
    const Poco::UUID folderLinked("22222222-9dad-41d1-80b4-000000000002");
    ASSERT_NE(Poco::Path(Place(fileLinked)).parent().toString(), Poco::Path(Place(folderLinked)).parent().toString());
    ASSERT_TRUE(ImportBuffer(LinkImage(fileLinked, "Old")));
    ASSERT_TRUE(ImportBuffer(LinkImage(folderLinked, "Old")));

    // The outside copies are whole stored files, so a write that follows the links can read them.
    std::filesystem::create_directories(mOutside + "/folder");
    std::filesystem::copy_file(Place(fileLinked), mOutside + "/victim");
    std::filesystem::remove(Place(fileLinked));
    ASSERT_EQ(::symlink((mOutside + "/victim").c_str(), Place(fileLinked).c_str()), 0);
    const std::string hashFolder = Poco::Path(Place(folderLinked)).parent().toString();
    std::filesystem::copy_file(Place(folderLinked), mOutside + "/folder/" + Poco::Path(Place(folderLinked)).getFileName());
    std::filesystem::remove_all(hashFolder);
    std::filesystem::create_directory_symlink(mOutside + "/folder", hashFolder.substr(0, hashFolder.size() - 1));
    const std::string outsideBefore = OutsideSnapshot(mOutside);

    GetParam().write(*this, fileLinked, "New");
    GetParam().write(*this, folderLinked, "New");

    EXPECT_EQ(OutsideSnapshot(mOutside), outsideBefore);
    // The link at the place was replaced by the stored file itself.
    EXPECT_FALSE(IsSymbolicLink(Place(fileLinked)));
    EXPECT_NE(ReadWholeFile(Place(fileLinked)).find("New"), std::string::npos);
}

// The folder above the hash folders leads out of the root to a copy of them: the hash folders
// writes go into are real folders where they lie, so only a check of the whole way finds that
// the write would leave the root. Neither a stored sound written again nor a new one is written
// outside, and the new one gets no row.
TEST_P(LinkAtStoredPlaceTest, AFolderAboveTheHashFoldersLinkedOutOfTheRootRefusesTheWrite)
{
    const Poco::UUID stored("88888888-9dad-41d1-80b4-000000000008");
    const Poco::UUID fresh("88888888-9dad-41d1-80b4-000000000009");
    ASSERT_TRUE(ImportBuffer(LinkImage(stored, "Old")));
    std::filesystem::create_directories(Poco::Path(Place(fresh)).parent().toString());
    const std::string hashFolder = Poco::Path(Place(stored)).parent().toString();
    const std::string soundsFolder = Poco::Path(hashFolder).parent().toString();
    const std::string soundsLink = soundsFolder.substr(0, soundsFolder.size() - 1);
    std::filesystem::copy(soundsLink, mOutside + "/Sounds", std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(soundsLink);
    std::filesystem::create_directory_symlink(mOutside + "/Sounds", soundsLink);
    const std::string outsideBefore = OutsideSnapshot(mOutside);

    GetParam().write(*this, stored, "New");
    GetParam().write(*this, fresh, "Fresh");

    EXPECT_EQ(OutsideSnapshot(mOutside), outsideBefore);
    // The new sound, whose file could not be placed, has no row.
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds WHERE Name='Fresh'"), "0\n");
}

const Writer kWriters[] = {
    {"BufferImport",
     [](LinkTest& test, const Poco::UUID& uuid, const std::string& name) { return test.ImportBuffer(LinkImage(uuid, name)); }},
    {"FolderImport",
     [](LinkTest& test, const Poco::UUID& uuid, const std::string& name) {
         std::filesystem::remove_all(test.mSource);
         std::filesystem::create_directories(test.mSource);
         WriteWholeFile(test.mSource + "/sound.prog", LinkImage(uuid, name));
         return test.ImportFolder(false);
     }},
    {"FolderImportByMoving",
     [](LinkTest& test, const Poco::UUID& uuid, const std::string& name) {
         std::filesystem::remove_all(test.mSource);
         std::filesystem::create_directories(test.mSource);
         WriteWholeFile(test.mSource + "/sound.prog", LinkImage(uuid, name));
         return test.ImportFolder(true);
     }},
    {"ObjectInfoUpdate",
     [](LinkTest& test, const Poco::UUID& uuid, const std::string& name) {
         return test.UpdateInfo(LinkInfo(uuid, name));
     }},
};

INSTANTIATE_TEST_SUITE_P(Writers, LinkAtStoredPlaceTest, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer>& info) { return std::string(info.param.name); });

// A hash folder linked out of the root refuses the write: no row names a file outside.
TEST_F(LinkTest, AHashFolderLinkedOutOfTheRootRefusesTheImportAndKeepsTheRow)
{
    const Poco::UUID uuid("33333333-9dad-41d1-80b4-000000000003");
    ASSERT_TRUE(ImportBuffer(LinkImage(uuid, "Old")));
    const std::string hashFolder = Poco::Path(Place(uuid)).parent().toString();
    std::filesystem::create_directories(mOutside + "/folder");
    std::filesystem::copy_file(Place(uuid), mOutside + "/folder/" + Poco::Path(Place(uuid)).getFileName());
    std::filesystem::remove_all(hashFolder);
    std::filesystem::create_directory_symlink(mOutside + "/folder", hashFolder.substr(0, hashFolder.size() - 1));

    EXPECT_FALSE(ImportBuffer(LinkImage(uuid, "New")));
    EXPECT_EQ(Sql("SELECT Name FROM Sounds"), "Old\n");
}
// A deletion removes stored files only below the root: a hash folder linked to an outside
// folder keeps the file of the same name there (the row goes: that file is not the library's),
// and a link at a stored file's place is removed itself, never the file it names.
TEST_F(LinkTest, ADeletionNeverRemovesAFileOutsideTheRoot)
{
    const Poco::UUID linkedFolder("55555555-9dad-41d1-80b4-000000000005");
    const Poco::UUID linkedFile("66666666-9dad-41d1-80b4-000000000006");
    ASSERT_TRUE(ImportBuffer(LinkImage(linkedFolder, "Folder")));
    ASSERT_TRUE(ImportBuffer(LinkImage(linkedFile, "File")));
    const std::string hashFolder = Poco::Path(Place(linkedFolder)).parent().toString();
    std::filesystem::create_directories(mOutside + "/folder");
    std::filesystem::copy_file(Place(linkedFolder), mOutside + "/folder/" + Poco::Path(Place(linkedFolder)).getFileName());
    std::filesystem::remove_all(hashFolder);
    std::filesystem::create_directory_symlink(mOutside + "/folder", hashFolder.substr(0, hashFolder.size() - 1));
    std::filesystem::copy_file(Place(linkedFile), mOutside + "/file");
    std::filesystem::remove(Place(linkedFile));
    std::filesystem::create_symlink(mOutside + "/file", Place(linkedFile));
    const std::string outside = OutsideSnapshot(mOutside);

    SoundLibraryBase::RowIds fileRow;
    fileRow.AddRange({2, 3});
    EXPECT_TRUE(mLibrary->DeleteSounds(fileRow));
    EXPECT_FALSE(IsSymbolicLink(Place(linkedFile)));
    SoundLibraryBase::RowIds folderRow;
    folderRow.AddRange({1, 2});
    EXPECT_TRUE(mLibrary->DeleteSounds(folderRow));
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "0\n");
    EXPECT_EQ(OutsideSnapshot(mOutside), outside);
}

// A thread swaps a stored sound's hash folder for a link to a folder outside the root and back,
// over and over, while the library writes into that folder in each way it has: buffer imports
// of the sound, tag and info edits, and the file system's own writes below the root. Each write
// lands in the real folder or is refused; none puts a byte, a file or a folder outside.
TEST_F(LinkTest, AHashFolderSwappedForALinkWhileWritesRunNeverLeadsAWriteOutside)
{
    const Poco::UUID uuid("44444444-9dad-41d1-80b4-000000000004");
    ASSERT_TRUE(ImportBuffer(LinkImage(uuid, "Start")));
    SoundLibraryBase::RowIds rows;
    rows.AddRange({1, 2});
    const std::string hashFolder = Poco::Path(Place(uuid)).parent().toString();
    const std::string folder = hashFolder.substr(0, hashFolder.size() - 1);
    const std::string aside = folder + ".aside";
    const std::string root = mFolder.GetPath() + "/Root/";
    const std::string extra = folder.substr(root.size()) + "/extra.bin";
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop)
        {
            std::error_code error;
            std::filesystem::remove_all(aside, error);
            if (::rename(folder.c_str(), aside.c_str()) != 0)
                continue; // missing for a moment: the library makes it again
            if (::symlink(mOutside.c_str(), folder.c_str()) == 0)
            {
                ++swaps;
                std::this_thread::yield();
                ::unlink(folder.c_str());
            }
            // Refused while the library has made a new folder there; that one is swapped next.
            ::rename(aside.c_str(), folder.c_str());
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 * PELVANA_TEST_TIME_FACTOR);
    int round = 0;
    for (; (round < 40 || swaps < 30) && std::chrono::steady_clock::now() < deadline; ++round)
    {
        const std::string name = "Round " + std::to_string(round);
        ImportBuffer(LinkImage(uuid, name));
        std::vector<std::string> tags{"tag" + std::to_string(round)};
        mLibrary->AddTag(rows, tags);
        UpdateInfo(LinkInfo(uuid, name + " info"));
        FileSystem::GetInstance()->WriteFile(Poco::Path(extra), 0, std::string(4096, 'x'));
    }
    stop = true;
    swapper.join();
    EXPECT_GE(round, 40);
    EXPECT_GE(swaps, 30);
    EXPECT_EQ(OutsideSnapshot(mOutside), "");
}

// The descriptors this process has open.
int OpenDescriptors()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        (void)entry;
        ++count;
    }
    return count;
}

// The UUID of the i-th sound of a set whose places spread over many hash folders.
Poco::UUID SpreadUuid(int i)
{
    const std::string n = std::to_string(i);
    return Poco::UUID("8" + std::string(7 - n.size(), '0') + n + "-9dad-41d1-80b4-000000000008");
}

// Sounds whose places spread over many hash folders.
std::vector<std::string> SpreadImages(int count, const std::string& name)
{
    std::vector<std::string> images;
    for (int i = 0; i < count; ++i)
        images.push_back(LinkImage(SpreadUuid(i), name + std::to_string(i)));
    return images;
}

// A call keeps the folders it writes into open while it runs; every one of them is closed when
// the call ends, whether it committed, failed or wrote nothing.
TEST_F(LinkTest, CallsKeepNoFolderOpenOnceTheyEnd)
{
    const std::vector<std::string> images = SpreadImages(80, "Spread");
    for (std::size_t i = 0; i < 40; ++i)
        WriteWholeFile(mSource + "/sound" + std::to_string(i) + ".prog", images[i]);
    SoundLibraryBase::RowIds rows;
    rows.AddRange({1, 41});
    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"folder import", [&] { return ImportFolder(false); }},
        {"buffer import",
         [&] {
             SoundLibraryBase::ImportResult result;
             return mLibrary->ImportFromBuffers({images.begin() + 40, images.end()}, {}, result, 0);
         }},
        {"tag edit",
         [&] {
             std::vector<std::string> tags{"kept"};
             return mLibrary->AddTag(rows, tags);
         }},
        {"refused import",
         [&] {
             // A hash folder linked out of the root refuses the call after others were written.
             const Poco::UUID linked("8ffffff0-9dad-41d1-80b4-000000000008");
             const std::string hashFolder = Poco::Path(Place(linked)).parent().toString();
             std::filesystem::create_directory_symlink(mOutside, hashFolder.substr(0, hashFolder.size() - 1));
             std::vector<std::string> refused(images.begin(), images.begin() + 20);
             refused.push_back(LinkImage(linked, "Refused"));
             SoundLibraryBase::ImportResult result;
             return !mLibrary->ImportFromBuffers(refused, {}, result, 0);
         }},
    };
    // The library keeps the folder of its publish lock's file open for its reads while it
    // lives: the first read opens it.
    std::uint64_t bytes = 0;
    ASSERT_TRUE(mLibrary->GetStorageSize(SoundLibraryBase::RowIds(), &bytes));
    for (const auto& [name, call] : calls)
    {
        SCOPED_TRACE(name);
        const int before = OpenDescriptors();
        EXPECT_TRUE(call());
        EXPECT_EQ(OpenDescriptors(), before);
    }
    EXPECT_EQ(OutsideSnapshot(mOutside), "");
}

// A library that goes leaves no descriptor behind, the folder its reads kept open included
// (it would keep a volume from being unmounted after the library was closed).
TEST_F(LinkTest, ALibraryThatGoesLeavesNoDescriptorOpen)
{
    delete SoundLibrary::GetInstanceIfExists();
    const int withoutLibrary = OpenDescriptors();
    mLibrary = SoundLibrary::GetInstance();
    ASSERT_TRUE(mLibrary->SetUp());
    WriteWholeFile(mSource + "/sound.prog", SpreadImages(1, "Gone")[0]);
    ASSERT_TRUE(ImportFolder(false));
    std::uint64_t bytes = 0;
    ASSERT_TRUE(mLibrary->GetStorageSize(SoundLibraryBase::RowIds(), &bytes));
    delete SoundLibrary::GetInstanceIfExists();
    mLibrary = nullptr;
    EXPECT_EQ(OpenDescriptors(), withoutLibrary);
}

// A call that may open only a few more descriptors than the process holds still places every
// file: the folders it keeps open never take the descriptors its files and its database need.
TEST_F(LinkTest, ACallShortOfDescriptorsStillPlacesEveryFile)
{
    const std::vector<std::string> images = SpreadImages(120, "Short");
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 24);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    SoundLibraryBase::ImportResult result;
    const bool imported = mLibrary->ImportFromBuffers(images, {}, result, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(imported) << result.failure_text;
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "120\n");
    for (int i = 0; i < 120; ++i)
        EXPECT_TRUE(std::filesystem::is_regular_file(Place(SpreadUuid(i)))) << i;
}

// The hash folder a call writes into is moved out of the root after the call staged its file
// there (a link or a new folder left at its name), just before the commit. The file is never
// put in place in the moved folder: nothing outside the root changes after the move, and the
// call does not report a success whose file is missing.
TEST_F(LinkTest, AHashFolderMovedOutOfTheRootBeforeTheCommitNeverReceivesTheFile)
{
    const Poco::UUID uuid("99999999-9dad-41d1-80b4-000000000009");
    ASSERT_TRUE(ImportBuffer(LinkImage(uuid, "Old")));
    const std::string hashFolder = Poco::Path(Place(uuid)).parent().toString();
    static std::string sFolder;
    static std::string sMoved;
    static std::string sLeft; // "link" or "folder"
    static std::string sOutsideAfterMove;
    sFolder = hashFolder.substr(0, hashFolder.size() - 1);
    for (const char* left : {"link", "folder"})
    {
        SCOPED_TRACE(left);
        sLeft = left;
        sMoved = mOutside + "/moved-" + sLeft;
        sOutsideAfterMove.clear();
        SoundLibrary::sCallStepHook = [](SoundLibrary::CallStep step) {
            if (step != SoundLibrary::CallStep::Journalled || !sOutsideAfterMove.empty())
                return;
            ASSERT_EQ(::rename(sFolder.c_str(), sMoved.c_str()), 0);
            if (sLeft == "link")
            {
                ASSERT_EQ(::symlink(sMoved.c_str(), sFolder.c_str()), 0);
            }
            else
            {
                ASSERT_EQ(::mkdir(sFolder.c_str(), 0777), 0);
            }
            sOutsideAfterMove = OutsideSnapshot(Poco::Path(sMoved).parent().toString());
        };
        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        const bool imported = mLibrary->ImportFromBuffer(LinkImage(uuid, "New " + sLeft), option, result);
        SoundLibrary::sCallStepHook = nullptr;

        ASSERT_FALSE(sOutsideAfterMove.empty());
        EXPECT_EQ(OutsideSnapshot(mOutside), sOutsideAfterMove);
        if (imported)
        {
            EXPECT_TRUE(std::filesystem::is_regular_file(Place(uuid)));
        }
        // The real folder again for the next round.
        std::filesystem::remove(sFolder);
        std::filesystem::remove_all(sFolder);
        std::filesystem::create_directories(sFolder);
    }
}

// The folder above the hash folders is moved out of the root while a folder import of many
// files (spread over many hash folders, looked at and put in place on the file workers) runs:
// a link to where it went, or a new folder holding new hash folders of the same names, is left
// at its name once the files are staged and looked at, or once the rows are committed. No file
// lands where the folder went, and nothing outside changes after the move.
TEST_F(LinkTest, TheFolderAboveTheHashFoldersMovedOutDuringAFolderImportReceivesNoFile)
{
    ASSERT_TRUE(ImportBuffer(LinkImage(SpreadUuid(0), "First")));
    const std::string hashFolder = Poco::Path(Place(SpreadUuid(0))).parent().toString();
    const std::string sounds = Poco::Path(hashFolder).parent().toString();
    static std::string sSounds;
    static std::string sMoved;
    static bool sLink;
    static SoundLibrary::CallStep sStep;
    static std::string sOutsideAfterMove;
    sSounds = sounds.substr(0, sounds.size() - 1);
    int round = 0;
    const std::pair<SoundLibrary::CallStep, const char*> steps[] = {
        {SoundLibrary::CallStep::Journalled, "journalled"},
        {SoundLibrary::CallStep::Committed, "committed"},
    };
    for (const auto& [step, stepName] : steps)
        for (const bool link : {true, false})
        {
            SCOPED_TRACE(std::string(stepName) + (link ? ", a link left" : ", a new folder left"));
            ++round;
            std::filesystem::remove_all(mSource);
            std::filesystem::create_directories(mSource);
            const std::vector<std::string> images = SpreadImages(100, "Round" + std::to_string(round) + "-");
            for (std::size_t i = 0; i < images.size(); ++i)
                WriteWholeFile(mSource + "/" + std::to_string(i) + ".prog", images[i]);
            sMoved = mOutside + "/moved" + std::to_string(round);
            sLink = link;
            sStep = step;
            sOutsideAfterMove.clear();
            SoundLibrary::sCallStepHook = [](SoundLibrary::CallStep at) {
                if (at != sStep || !sOutsideAfterMove.empty())
                    return;
                ASSERT_EQ(::rename(sSounds.c_str(), sMoved.c_str()), 0);
                if (sLink)
                {
                    ASSERT_EQ(::symlink(sMoved.c_str(), sSounds.c_str()), 0);
                }
                else
                {
                    ASSERT_EQ(::mkdir(sSounds.c_str(), 0777), 0);
                    for (const auto& entry : std::filesystem::directory_iterator(sMoved))
                        if (entry.is_directory())
                            std::filesystem::create_directory(sSounds + "/" + entry.path().filename().string());
                }
                sOutsideAfterMove = OutsideSnapshot(Poco::Path(sMoved).parent().toString());
            };
            ImportFolder(false);
            SoundLibrary::sCallStepHook = nullptr;
            ASSERT_FALSE(sOutsideAfterMove.empty());
            EXPECT_EQ(OutsideSnapshot(mOutside), sOutsideAfterMove);
            // The real folder back for the next round.
            std::filesystem::remove_all(sSounds);
            ASSERT_EQ(::rename(sMoved.c_str(), sSounds.c_str()), 0);
        }
}

class LinkedTreeTest : public LinkTest, public ::testing::WithParamInterface<bool>
{
};

// A tree with a folder link and a file link into the library, a folder link and a file link
// out of the tree, and one plain file. Copied or moved, the library's stored files stay and
// keep their rows, and nothing outside the tree is removed or changed.
TEST_P(LinkedTreeTest, LinksIntoTheLibraryAreSkippedAndAMoveLeavesFilesOutsideTheTree)
{
    const bool move = GetParam();
    const Poco::UUID stored("44444444-9dad-41d1-80b4-000000000004");
    const Poco::UUID plain("55555555-9dad-41d1-80b4-000000000005");
    const Poco::UUID far("66666666-9dad-41d1-80b4-000000000006");
    const Poco::UUID single("77777777-9dad-41d1-80b4-000000000007");
    ASSERT_TRUE(ImportBuffer(LinkImage(stored, "Stored")));
    const std::string storedBytes = ReadWholeFile(Place(stored));

    WriteWholeFile(mSource + "/plain.prog", LinkImage(plain, "Plain"));
    std::filesystem::create_directory_symlink(mLibrary->GetLibraryPath().toString(), mSource + "/lib");
    ASSERT_EQ(::symlink(Place(stored).c_str(), (mSource + "/stored.prog").c_str()), 0);
    std::filesystem::create_directories(mOutside + "/ext");
    WriteWholeFile(mOutside + "/ext/far.prog", LinkImage(far, "Far"));
    std::filesystem::create_directory_symlink(mOutside + "/ext", mSource + "/ext");
    WriteWholeFile(mOutside + "/single.prog", LinkImage(single, "Single"));
    ASSERT_EQ(::symlink((mOutside + "/single.prog").c_str(), (mSource + "/single.prog").c_str()), 0);
    const std::string outsideBefore = OutsideSnapshot(mOutside);

    ASSERT_TRUE(ImportFolder(move));

    EXPECT_EQ(OutsideSnapshot(mOutside), outsideBefore);
    EXPECT_EQ(ReadWholeFile(Place(stored)), storedBytes);
    EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY Name"), "Far\nPlain\nSingle\nStored\n");
    for (const Poco::UUID& uuid : {stored, plain, far, single})
        EXPECT_TRUE(std::filesystem::is_regular_file(Place(uuid))) << uuid.toString();
    std::vector<std::string> skipped = mResult.skipped_file;
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{"lib", "stored.prog"}));
    EXPECT_EQ(mResult.copied_not_moved_file, move ? std::vector<std::string>{"ext/far.prog"} : std::vector<std::string>{});
    // A moved tree keeps only what it may not give up: the links and what they lead to.
    if (move)
    {
        EXPECT_FALSE(std::filesystem::exists(mSource + "/plain.prog"));
    }
}

// What the swap hook below does: the tree's subfolders it swaps for links to the outside
// folders of the same names, once the folder named watched has been listed.
struct FolderSwap
{
    std::string tree;
    std::string outside;
    std::string aside;
    std::string watched; // the top of the tree, or "" for each subfolder itself
    std::vector<std::string> names;
    int swapped = 0;
};
FolderSwap* sSwap = nullptr;

void SwapForLinks(const std::string& listed)
{
    for (const std::string& name : sSwap->names)
    {
        const std::string folder = sSwap->tree + "/" + name;
        if (sSwap->watched.empty() ? listed != folder : listed != sSwap->watched)
            continue;
        std::filesystem::rename(folder, sSwap->aside + "/" + name);
        std::filesystem::create_directory_symlink(sSwap->outside + "/" + name, folder);
        ++sSwap->swapped;
    }
}

class FolderSwapTest : public LinkTest, public ::testing::WithParamInterface<bool>
{
};

// A move of a tree whose subfolders are swapped for links to outside folders after the walk
// has listed them: after the tree's own listing (each subfolder is then met as a link in the
// tree's place: copied, never moved, and listed so), or right after a subfolder's own listing
// (its files' path now leads outside: none of them is moved). No file outside the tree moves
// or changes either way.
TEST_P(FolderSwapTest, AMoveNeverTakesAFileFromAFolderSwappedForALinkDuringTheWalk)
{
    const bool afterTheTreesListing = GetParam();
    constexpr int kFolders = 10;
    constexpr int kFiles = 10;
    FolderSwap swap{mSource, mOutside, mFolder.GetPath() + "/Aside", afterTheTreesListing ? mSource : "", {}, 0};
    std::filesystem::create_directories(swap.aside);
    for (int folder = 0; folder < kFolders; ++folder)
    {
        const std::string name = "F" + std::to_string(folder);
        swap.names.push_back(name);
        std::filesystem::create_directories(mSource + "/" + name);
        std::filesystem::create_directories(mOutside + "/" + name);
        for (int file = 0; file < kFiles; ++file)
        {
            char inside[40];
            char outside[40];
            std::snprintf(inside, sizeof(inside), "%08x-9dad-41d1-80b4-%012d", 0x31000000 + folder * 100 + file, file);
            std::snprintf(outside, sizeof(outside), "%08x-9dad-41d1-80b4-%012d", 0x32000000 + folder * 100 + file, file);
            const std::string fileName = "/s" + std::to_string(file) + ".prog";
            WriteWholeFile(mSource + "/" + name + fileName, LinkImage(Poco::UUID(inside), "In"));
            WriteWholeFile(mOutside + "/" + name + fileName, LinkImage(Poco::UUID(outside), "Out"));
        }
    }
    const std::string outsideBefore = OutsideSnapshot(mOutside);
    sSwap = &swap;
    SoundLibrary::sFolderListedHook = SwapForLinks;
    const bool imported = ImportFolder(true);
    SoundLibrary::sFolderListedHook = nullptr;
    sSwap = nullptr;

    EXPECT_TRUE(imported);
    EXPECT_EQ(swap.swapped, kFolders);
    EXPECT_EQ(OutsideSnapshot(mOutside), outsideBefore);
    if (afterTheTreesListing)
    {
        // The outside files were reached through the links: copied and listed as copied.
        EXPECT_EQ(mResult.copied_not_moved_file.size(), std::size_t(kFolders * kFiles));
        EXPECT_EQ(Sql("SELECT count(*) FROM Sounds WHERE Name='Out'"), std::to_string(kFolders * kFiles) + "\n");
    }
    else
    {
        // The walk took each folder as it was opened; its files' paths lead outside now, so
        // none is moved, and each is skipped with why.
        EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "0\n");
        ASSERT_EQ(mResult.skipped_cause.size(), std::size_t(kFolders * kFiles));
        EXPECT_NE(mResult.skipped_cause[0].find("its folder was replaced while it was imported"), std::string::npos)
            << mResult.skipped_cause[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, FolderSwapTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AfterTheTreesListing" : "AfterTheSubfoldersListing";
                         });

// How a tree folder of moved files is replaced right before the move removes their sources,
// the files being in place: a link to the library's hash folder holding their stored files
// (other names of the same files), a link to an outside folder holding other names of them, or
// that outside folder itself renamed into the tree.
enum class SourceFolderSwap
{
    LinkToHashFolder,
    LinkOutside,
    FolderFromOutside,
};

struct RemovalSwap
{
    SourceFolderSwap how;
    std::string tree;
    std::string aside;
    std::string outside;
    std::string hashFolder;
    std::vector<std::string> names;
    int swapped = 0;
};
RemovalSwap* sRemovalSwap = nullptr;

void SwapBeforeSourcesGo(SoundLibrary::CallStep step)
{
    if (step != SoundLibrary::CallStep::RemovingMovedSources || sRemovalSwap == nullptr)
        return;
    for (const std::string& name : sRemovalSwap->names)
    {
        const std::string folder = sRemovalSwap->tree + "/" + name;
        std::filesystem::rename(folder, sRemovalSwap->aside + "/" + name);
        if (sRemovalSwap->how == SourceFolderSwap::LinkToHashFolder)
            std::filesystem::create_directory_symlink(sRemovalSwap->hashFolder, folder);
        else if (sRemovalSwap->how == SourceFolderSwap::LinkOutside)
            std::filesystem::create_directory_symlink(sRemovalSwap->outside + "/" + name, folder);
        else
            std::filesystem::rename(sRemovalSwap->outside + "/" + name, folder);
        ++sRemovalSwap->swapped;
    }
}

class RemovalSwapTest : public LinkTest, public ::testing::WithParamInterface<SourceFolderSwap>
{
};

// Files named by their UUIDs, all of one hash folder, in three tree folders, are moved; right
// before their sources go every tree folder is replaced. No stored file and no outside name of
// a moved file is removed: each source stays in the folder that was walked, and is listed as
// kept with why.
TEST_P(RemovalSwapTest, AMoveRemovesItsSourcesOnlyInTheFoldersItWalked)
{
    constexpr int kFolders = 3;
    constexpr int kFiles = 4;
    RemovalSwap swap{GetParam(), mSource, mFolder.GetPath() + "/Aside", mOutside, std::string(), {}, 0};
    std::filesystem::create_directories(swap.aside);
    // UUIDs whose stored files share one hash folder, so a path through the link names each.
    std::vector<Poco::UUID> uuids;
    for (unsigned candidate = 0; uuids.size() < std::size_t(kFolders * kFiles); ++candidate)
    {
        char text[40];
        std::snprintf(text, sizeof(text), "%08x-9dad-41d1-80b4-0000000000%02u", 0x41000000u + candidate * 0x10001u,
                      candidate % 100u);
        const Poco::UUID uuid(text);
        const std::string hashFolder = Poco::Path(Place(uuid)).parent().toString();
        if (swap.hashFolder.empty())
            swap.hashFolder = hashFolder;
        if (hashFolder == swap.hashFolder)
            uuids.push_back(uuid);
    }
    if (!swap.hashFolder.empty() && swap.hashFolder.back() == '/')
        swap.hashFolder.pop_back();
    std::map<std::string, std::string> images; // by UUID text
    for (int folder = 0; folder < kFolders; ++folder)
    {
        const std::string name = "F" + std::to_string(folder);
        swap.names.push_back(name);
        std::filesystem::create_directories(mSource + "/" + name);
        std::filesystem::create_directories(mOutside + "/" + name);
        for (int file = 0; file < kFiles; ++file)
        {
            const Poco::UUID& uuid = uuids[std::size_t(folder * kFiles + file)];
            const std::string fileName = "/" + uuid.toString();
            images[uuid.toString()] = LinkImage(uuid, "Moved");
            WriteWholeFile(mSource + "/" + name + fileName, images[uuid.toString()]);
            if (swap.how != SourceFolderSwap::LinkToHashFolder)
                std::filesystem::create_hard_link(mSource + "/" + name + fileName, mOutside + "/" + name + fileName);
        }
    }
    const std::string outsideBefore = OutsideSnapshot(mOutside);
    sRemovalSwap = &swap;
    void (*previous)(SoundLibrary::CallStep) = SoundLibrary::sCallStepHook;
    SoundLibrary::sCallStepHook = SwapBeforeSourcesGo;
    const bool imported = ImportFolder(true);
    SoundLibrary::sCallStepHook = previous;
    sRemovalSwap = nullptr;

    EXPECT_TRUE(imported) << mResult.failure_text;
    EXPECT_EQ(swap.swapped, kFolders);
    EXPECT_EQ(mResult.num_files_imported, kFolders * kFiles);
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds WHERE Name='Moved'"), std::to_string(kFolders * kFiles) + "\n");
    for (const auto& [uuid, image] : images)
        EXPECT_TRUE(ReadWholeFile(Place(Poco::UUID(uuid))) == image) << "stored file of " << uuid << " lost or changed";
    if (swap.how == SourceFolderSwap::LinkOutside)
    {
        EXPECT_EQ(OutsideSnapshot(mOutside), outsideBefore);
    }
    // Every source is still in the folder the walk took it from (now set aside), and so is
    // every outside name of it (moved into the tree or not).
    for (int folder = 0; folder < kFolders; ++folder)
        for (int file = 0; file < kFiles; ++file)
        {
            const std::string name = swap.names[std::size_t(folder)];
            const std::string fileName = "/" + uuids[std::size_t(folder * kFiles + file)].toString();
            EXPECT_TRUE(std::filesystem::is_regular_file(swap.aside + "/" + name + fileName)) << name << fileName;
            if (swap.how == SourceFolderSwap::FolderFromOutside)
            {
                EXPECT_TRUE(std::filesystem::is_regular_file(mSource + "/" + name + fileName)) << name << fileName;
            }
        }
    ASSERT_EQ(mResult.kept_source_file.size(), std::size_t(kFolders * kFiles));
    ASSERT_EQ(mResult.kept_source_cause.size(), std::size_t(kFolders * kFiles));
    std::vector<std::string> kept = mResult.kept_source_file;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept[0], "F0/" + uuids[0].toString());
    EXPECT_NE(mResult.kept_source_cause[0].find(swap.how == SourceFolderSwap::FolderFromOutside
                                                    ? "was replaced by another folder since it was walked"
                                                    : "was replaced by a link since it was walked"),
              std::string::npos)
        << mResult.kept_source_cause[0];
}

INSTANTIATE_TEST_SUITE_P(Swaps, RemovalSwapTest,
                         ::testing::Values(SourceFolderSwap::LinkToHashFolder, SourceFolderSwap::LinkOutside,
                                           SourceFolderSwap::FolderFromOutside),
                         [](const ::testing::TestParamInfo<SourceFolderSwap>& info) {
                             return info.param == SourceFolderSwap::LinkToHashFolder ? "LinkToTheHashFolder"
                                    : info.param == SourceFolderSwap::LinkOutside    ? "LinkOutsideTheTree"
                                                                                      : "FolderFromOutside";
                         });

// A single file moved in goes only from the folder it was taken from, held open by the call:
// with its folder left as it is, or moved aside and replaced by a link to the library's hash
// folder right before the removal, its source goes from that folder wherever it went, and the
// stored file, which the path through the link now names, stays.
TEST_F(LinkTest, AMovedSingleFileIsRemovedOnlyFromItsOwnFolder)
{
    for (const bool swapped : {false, true})
    {
        SCOPED_TRACE(swapped ? "folder swapped for a link" : "folder left as it is");
        const Poco::UUID uuid(swapped ? "44000001-9dad-41d1-80b4-000000000001" : "44000002-9dad-41d1-80b4-000000000002");
        const std::string folder = mSource + (swapped ? "/Swapped" : "/Kept");
        const std::string source = folder + "/" + uuid.toString();
        std::filesystem::create_directories(folder);
        const std::string image = LinkImage(uuid, "Single");
        WriteWholeFile(source, image);
        std::string hashFolder = Poco::Path(Place(uuid)).parent().toString();
        hashFolder.pop_back();
        RemovalSwap swap{SourceFolderSwap::LinkToHashFolder, mSource, mFolder.GetPath() + "/AsideSingle", mOutside,
                         hashFolder, {swapped ? "Swapped" : ""}, 0};
        if (!swapped)
            swap.names.clear();
        std::filesystem::create_directories(swap.aside);
        sRemovalSwap = &swap;
        void (*previous)(SoundLibrary::CallStep) = SoundLibrary::sCallStepHook;
        SoundLibrary::sCallStepHook = SwapBeforeSourcesGo;
        SoundLibraryBase::ImportOption option;
        option.path = Poco::Path(source);
        option.move_files = true;
        SoundLibraryBase::ImportResult result;
        const bool imported = mLibrary->ImportFile(option, result);
        SoundLibrary::sCallStepHook = previous;
        sRemovalSwap = nullptr;

        EXPECT_TRUE(imported) << result.failure_text;
        EXPECT_TRUE(ReadWholeFile(Place(uuid)) == image) << "the stored file is lost or changed";
        EXPECT_EQ(result.kept_source_cause, std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(swapped ? swap.aside + "/Swapped/" + uuid.toString() : source));
        EXPECT_EQ(IsSymbolicLink(folder), swapped);
    }
}

// A tree chosen inside the library through a link to a hash folder, the link replaced right
// after the listing by a folder holding a second name of each stored file under the stored
// file's own name: the walk took the hash folder itself, whose files are the stored ones, so
// nothing is removed from it, whatever the tree's path names by the time of the move.
struct TreeSwap
{
    std::string tree;
    std::string hashFolder;
    std::vector<std::string> names;
    int swapped = 0;
};
TreeSwap* sTreeSwap = nullptr;

void SwapTreeForSecondNames(const std::string& listed)
{
    if (sTreeSwap == nullptr || listed != sTreeSwap->tree)
        return;
    std::filesystem::remove(sTreeSwap->tree);
    std::filesystem::create_directory(sTreeSwap->tree);
    for (const std::string& name : sTreeSwap->names)
        std::filesystem::create_hard_link(sTreeSwap->hashFolder + "/" + name, sTreeSwap->tree + "/" + name);
    ++sTreeSwap->swapped;
}

TEST_F(LinkTest, AMoveOfAHashFolderWhosePathIsSwappedKeepsItsStoredFiles)
{
    const Poco::UUID uuid("45000001-9dad-41d1-80b4-000000000001");
    const std::string image = LinkImage(uuid, "Stored");
    ASSERT_TRUE(ImportBuffer(image));
    const Poco::Path place(Place(uuid));
    std::string hashFolder = place.parent().toString();
    hashFolder.pop_back();
    TreeSwap swap{mFolder.GetPath() + "/Tree", hashFolder, {place.getFileName()}, 0};
    std::filesystem::create_directory_symlink(hashFolder, swap.tree);
    sTreeSwap = &swap;
    SoundLibrary::sFolderListedHook = SwapTreeForSecondNames;
    SoundLibraryBase::ImportOption option;
    option.path = Poco::Path(swap.tree);
    option.move_files = true;
    option.allow_internal_path = true;
    SoundLibraryBase::ImportResult result;
    const bool imported = mLibrary->ImportFilesFromFolder(option, result);
    SoundLibrary::sFolderListedHook = nullptr;
    sTreeSwap = nullptr;

    EXPECT_TRUE(imported) << result.failure_text;
    EXPECT_EQ(swap.swapped, 1);
    EXPECT_TRUE(ReadWholeFile(place.toString()) == image) << "the stored file is lost or changed";
    EXPECT_EQ(Sql("SELECT Name FROM Sounds"), "Stored\n");
}

// A move of the library's own stored files asking for new UUIDs would store each sound again
// under a new UUID and remove the file its row still names: such a call is refused before it
// does anything, whether the tree chosen is a hash folder, the library's folder, a folder
// holding them or a link outside the root leading to a hash folder. The stored file, its row and
// the library's files stay as they were.
TEST_F(LinkTest, AMoveOfTheLibrarysOwnFilesUnderNewUuidsIsRefused)
{
    const Poco::UUID uuid("47000001-9dad-41d1-80b4-000000000001");
    const std::string image = LinkImage(uuid, "Stored");
    ASSERT_TRUE(ImportBuffer(image));
    const Poco::Path place(Place(uuid));
    std::string hashFolder = place.parent().toString();
    hashFolder.pop_back();
    const std::string linked = mOutside + "/HashFolder";
    std::filesystem::create_directory_symlink(hashFolder, linked);
    const std::string sounds = mLibrary->GetSoundFilePath().toString();
    const auto storedFiles = [&] {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(sounds))
            if (!entry.is_directory())
                files.push_back(entry.path().string());
        return files;
    };
    const std::vector<std::string> before = storedFiles();
    ASSERT_EQ(before, std::vector<std::string>{place.toString()});

    for (const std::string& tree :
         {hashFolder, mLibrary->GetLibraryPath().toString(),
          FileSystem::GetInstance()->GetInternalRootPath().toString(), linked})
    {
        SCOPED_TRACE(tree);
        SoundLibraryBase::ImportOption option;
        option.path = Poco::Path(tree);
        option.move_files = true;
        option.make_unique = true;
        option.allow_internal_path = true;
        SoundLibraryBase::ImportResult result;
        EXPECT_FALSE(mLibrary->ImportFilesFromFolder(option, result));
        EXPECT_EQ(result.failure, SoundLibraryBase::ImportFailure::RefusedPath);
        EXPECT_NE(result.failure_text.find(tree + ": "), std::string::npos) << result.failure_text;
        EXPECT_EQ(result.num_files_imported, 0);
        EXPECT_TRUE(ReadWholeFile(place.toString()) == image) << "the stored file is lost or changed";
        EXPECT_EQ(storedFiles(), before);
        EXPECT_EQ(Sql("SELECT Name FROM Sounds"), "Stored\n");
    }
}

// The walk passes over hidden entries: a move with new UUIDs of a tree that holds the library
// only below a hidden folder (a home folder holding the application's) never reaches the
// library's files, and is not refused. Its own file is moved under a new UUID; the stored file
// and its row stay.
TEST_F(LinkTest, AMoveUnderNewUuidsOfATreeHoldingTheLibraryBelowAHiddenFolderGoesOn)
{
    delete SoundLibrary::GetInstanceIfExists();
    const std::string tree = mFolder.GetPath() + "/Home";
    std::filesystem::create_directories(tree + "/.app/Root");
    std::filesystem::create_directories(tree + "/Music");
    FileSystem::GetInstance()->SetRootPath(Poco::Path(tree + "/.app/Root/"));
    mLibrary = SoundLibrary::GetInstance();
    ASSERT_TRUE(mLibrary->SetUp());
    const Poco::UUID uuid("47000001-9dad-41d1-80b4-000000000001");
    const std::string image = LinkImage(uuid, "Stored");
    ASSERT_TRUE(ImportBuffer(image));
    const std::string source = tree + "/Music/own.prog";
    WriteWholeFile(source, LinkImage(Poco::UUID("47000002-9dad-41d1-80b4-000000000002"), "Own"));

    SoundLibraryBase::ImportOption option;
    option.path = Poco::Path(tree);
    option.move_files = true;
    option.make_unique = true;
    SoundLibraryBase::ImportResult result;
    EXPECT_TRUE(mLibrary->ImportFilesFromFolder(option, result)) << result.failure_text;
    EXPECT_EQ(result.num_files_imported, 1);
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_TRUE(ReadWholeFile(Place(uuid)) == image) << "the stored file is lost or changed";
    EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY Name"), "Own\nStored\n");
}

// Renames another file over the watched one when the import starts checking its bytes: the
// bytes its row is made of are read by then, and the name leads to another file.
class SwapWhenChecked : public Object::Listener
{
public:
    SwapWhenChecked(Context& context, std::string replacement, std::string watched)
        : mProgress(context.GetProgressObject()), mReplacement(std::move(replacement)), mWatched(std::move(watched))
    {
        mProgress->AddListener(this);
    }
    ~SwapWhenChecked() override { mProgress->RemoveListener(this); }
    void ChildAdded(Object* parent, int index, int) override
    {
        auto* item = dynamic_cast<ProgressItem*>(parent->GetMutableChildObject(index));
        if (item != nullptr && std::string(item->GetName()) == "Checking files" && !mSwapped)
            mSwapped = ::rename(mReplacement.c_str(), mWatched.c_str()) == 0;
    }
    bool mSwapped = false;

private:
    ServerObject* mProgress;
    std::string mReplacement;
    std::string mWatched;
};

// A file replaced by another under its name after its bytes were read is neither moved nor
// copied: the stored file never holds other bytes than its row was made of, and never stays a
// second name of the file now in the tree (a change there would change the library's file).
TEST_F(LinkTest, AFileReplacedAfterItsBytesWereReadIsNotPlaced)
{
    for (const bool move : {true, false})
    {
        SCOPED_TRACE(move ? "move" : "copy");
        const Poco::UUID read(move ? "46000001-9dad-41d1-80b4-000000000001" : "46000003-9dad-41d1-80b4-000000000003");
        const Poco::UUID other(move ? "46000002-9dad-41d1-80b4-000000000002" : "46000004-9dad-41d1-80b4-000000000004");
        const std::string readImage = MakeObjectImage("Program", LinkInfo(read, "Read"), "Read", 200000);
        const std::string otherImage = MakeObjectImage("Program", LinkInfo(other, "Other"), "Other", 200000);
        const std::string tree = mSource + (move ? "/Moved" : "/Copied");
        const std::string name = tree + "/s.prog";
        std::filesystem::create_directories(tree);
        WriteWholeFile(name, readImage);
        WriteWholeFile(tree + "/.other", otherImage);
        Context context;
        SwapWhenChecked swap(context, tree + "/.other", name);
        SoundLibraryBase::ImportOption option;
        option.path = Poco::Path(tree);
        option.move_files = move;
        option.context = &context;
        mResult = SoundLibraryBase::ImportResult();
        mLibrary->ImportFilesFromFolder(option, mResult);

        ASSERT_TRUE(swap.mSwapped);
        EXPECT_FALSE(std::filesystem::exists(Place(other)));
        const bool stored = std::filesystem::exists(Place(read));
        if (stored)
        {
            EXPECT_TRUE(ReadWholeFile(Place(read)) == readImage) << "the stored file holds other bytes than its row";
        }
        EXPECT_EQ(Sql("SELECT count(*) FROM Sounds WHERE Name='Read'"), stored ? "1\n" : "0\n");
        if (!stored)
        {
            ASSERT_EQ(mResult.skipped_cause.size(), 1u);
            EXPECT_NE(mResult.skipped_cause[0].find("replaced while it was imported"), std::string::npos)
                << mResult.skipped_cause[0];
        }
        // The file now in the tree stays there, a file of its own.
        ASSERT_TRUE(ReadWholeFile(name) == otherImage);
        struct stat info;
        ASSERT_EQ(::stat(name.c_str(), &info), 0);
        EXPECT_EQ(info.st_nlink, 1u);
    }
}

// A moved tree of many folders needs no descriptor per folder to remove its sources after the
// commit: with few descriptors to spare, every source still goes.
TEST_F(LinkTest, AMovedTreeOfManyFoldersRemovesEverySourceWithFewDescriptors)
{
    constexpr int kFolders = 150;
    for (int folder = 0; folder < kFolders; ++folder)
    {
        char uuid[40];
        std::snprintf(uuid, sizeof(uuid), "%08x-9dad-41d1-80b4-%012d", 0x43000000 + folder, folder);
        const std::string place = mSource + "/F" + std::to_string(folder);
        std::filesystem::create_directories(place);
        WriteWholeFile(place + "/s.prog", LinkImage(Poco::UUID(uuid), "Many"));
    }
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool imported = ImportFolder(true);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(imported) << mResult.failure_text;
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds WHERE Name='Many'"), std::to_string(kFolders) + "\n");
    EXPECT_EQ(mResult.kept_source_file, std::vector<std::string>{});
    for (int folder = 0; folder < kFolders; ++folder)
        EXPECT_FALSE(std::filesystem::exists(mSource + "/F" + std::to_string(folder) + "/s.prog")) << folder;
}

INSTANTIATE_TEST_SUITE_P(CopyAndMove, LinkedTreeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Move" : "Copy"; });

// The journal of renames is read back from the database file like any input: a damaged or
// hostile file may hold any entry.
class RenameJournalTest : public LinkTest
{
public:
    void SetUp() override
    {
        LinkTest::SetUp();
        mHashFolder = Poco::Path(Place(kStored)).parent().toString();
        std::filesystem::create_directories(mHashFolder);
    }
    static std::string Quoted(const std::string& text)
    {
        std::string quoted = "'";
        for (char c : text)
            quoted += c == '\'' ? std::string("''") : std::string(1, c);
        return quoted + "'";
    }
    // Journals the renames as a process that ended (a process id no system gives) would have.
    void Journal(const std::vector<std::pair<std::string, std::string>>& renames)
    {
        std::string sql = "CREATE TABLE IF NOT EXISTS FileRenameJournal(Process INTEGER, Call INTEGER, Source TEXT, "
                          "Destination TEXT);";
        for (const auto& [from, to] : renames)
            sql += "INSERT INTO FileRenameJournal VALUES(1073741823,1," + Quoted(from) + "," + Quoted(to) + ");";
        Sql(sql);
    }
    /** Takes the opener lock shared on the returned descriptor, as another program that has
        the library open: a start then leaves journals and temporary files alone. */
    int HoldAsAnotherOpener() const
    {
        const int other = ::open(Internal().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (other >= 0 && ::flock(other, LOCK_SH) != 0)
        {
            ::close(other);
            return -1;
        }
        return other;
    }
    /** What a call killed after its commit leaves: its file staged beside the stored sound's
        place and its journal entry. The staged file's path. */
    std::string LeaveKilledCallEntry(const std::string& bytes)
    {
        const std::string staged = mHashFolder + "/." + kStored.toString() + ".1073741823.1.tmp";
        WriteWholeFile(staged, bytes);
        Journal({{staged, Place(kStored)}});
        return staged;
    }
    void Reopen()
    {
        delete mLibrary;
        mLibrary = SoundLibrary::GetInstance();
        ASSERT_TRUE(mLibrary->SetUp());
    }
    std::string JournalTables() const
    {
        return Sql("SELECT count(*) FROM sqlite_master WHERE name='FileRenameJournal';");
    }

    const Poco::UUID kStored{"33333333-9dad-41d1-80b4-000000000003"};
    std::string mHashFolder;
};

// A call's journal entries stay while its renames may not be on disk yet: the next call drops
// them in its transaction (after its flush), and only when that transaction commits; a start
// with the library alone drops what is left.
TEST_F(RenameJournalTest, ACallsEntriesStayUntilALaterCallCommits)
{
    const Poco::UUID first("a1000000-9dad-41d1-80b4-00000000000a");
    const Poco::UUID refused("a2000000-9dad-41d1-80b4-00000000000a");
    const Poco::UUID later("a3000000-9dad-41d1-80b4-00000000000a");
    const auto destinations = [&] { return Sql("SELECT Destination FROM FileRenameJournal ORDER BY rowid;"); };
    ASSERT_TRUE(ImportBuffer(LinkImage(first, "First")));
    EXPECT_EQ(destinations(), Place(first) + "\n");
    {
        DatabaseTestSupport::CommitRefusal refusal(mLibrary->GetSoundDatabase().GetSession());
        EXPECT_FALSE(ImportBuffer(LinkImage(refused, "Refused")));
        EXPECT_GE(refusal.GetNumRefused(), 1);
    }
    EXPECT_EQ(destinations(), Place(first) + "\n") << "dropped by a call that did not commit";
    ASSERT_TRUE(ImportBuffer(LinkImage(later, "Later")));
    EXPECT_EQ(destinations(), Place(later) + "\n");
    Reopen();
    EXPECT_EQ(JournalTables(), "0\n");
    for (const Poco::UUID& uuid : {first, later})
        EXPECT_EQ(Sql("SELECT count(*) FROM Sounds WHERE Name LIKE '" + std::string(uuid == first ? "First" : "Later") +
                      "';"),
                  "1\n");
}

// A call of many files journals one entry per rename, each naming the file staged beside its
// place (counts on both sides of the journal's batches of 200).
TEST_F(RenameJournalTest, ACallJournalsEveryRenameOfItsFiles)
{
    for (const int count : {1, 200, 450})
    {
        SCOPED_TRACE(count);
        std::vector<std::string> buffers;
        std::set<std::string> places;
        for (int i = 0; i < count; ++i)
        {
            char text[64]; // a count too large makes no UUID, and Poco says so
            std::snprintf(text, sizeof(text), "c%07d-9dad-41d1-80b4-%012d", count, i);
            buffers.push_back(LinkImage(Poco::UUID(text), "Many"));
            places.insert(Place(Poco::UUID(text)));
        }
        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        ASSERT_TRUE(mLibrary->ImportFromBuffers(buffers, option, result, 0));
        std::istringstream entries(Sql("SELECT Source || '|' || Destination FROM FileRenameJournal;"));
        std::set<std::string> journalled;
        for (std::string line; std::getline(entries, line);)
        {
            const std::size_t bar = line.find('|');
            ASSERT_NE(bar, std::string::npos) << line;
            const std::string source = line.substr(0, bar);
            const std::string place = line.substr(bar + 1);
            EXPECT_EQ(Poco::Path(source).parent().toString(), Poco::Path(place).parent().toString()) << line;
            EXPECT_EQ(Poco::Path(source).getFileName().rfind("." + Poco::Path(place).getFileName() + ".", 0), 0u)
                << line;
            EXPECT_TRUE(journalled.insert(place).second) << "twice: " << place;
        }
        EXPECT_EQ(journalled, places);
    }
}

// The entries a call leaves for the next one can leave the database before that call runs: a
// start with the library alone drops the journal, and another opener that writes the same
// place drops the entry and, with its own entries gone, the table. The next call still
// commits, and so do the ones after it.
TEST_F(RenameJournalTest, AJournalDroppedBeforeTheNextCallNeverFailsIt)
{
    const std::pair<const char*, std::function<void(const Poco::UUID&)>> droppers[] = {
        {"second start", [&](const Poco::UUID&) { ASSERT_TRUE(mLibrary->SetUp()); }},
        {"other opener",
         [&](const Poco::UUID& uuid) {
             Sql("DELETE FROM FileRenameJournal WHERE Destination=" + Quoted(Place(uuid)) +
                 "; DROP TABLE FileRenameJournal;");
         }},
    };
    int n = 0;
    for (const auto& [name, drop] : droppers)
    {
        SCOPED_TRACE(name);
        const auto uuid = [&](int i) {
            return Poco::UUID("b" + std::to_string(n) + std::to_string(i) + "00000-9dad-41d1-80b4-00000000000b");
        };
        ASSERT_TRUE(ImportBuffer(LinkImage(uuid(0), "Before")));
        ASSERT_EQ(JournalTables(), "1\n");
        drop(uuid(0));
        ASSERT_EQ(JournalTables(), "0\n");
        EXPECT_TRUE(ImportBuffer(LinkImage(uuid(1), "After")));
        EXPECT_TRUE(ImportBuffer(LinkImage(uuid(2), "Later")));
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(std::filesystem::is_regular_file(Place(uuid(i)))) << i;
        ++n;
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds;"), "6\n");
}


// An entry a finished call left names its staged file by process id and number. Processes that
// start from one state (forked children, or a process given an id an earlier one had) number
// their staged files apart, so no later call's staged file carries the name an entry names.
TEST_F(RenameJournalTest, ProcessesStartingFromOneStateNumberTheirStagedFilesApart)
{
    std::vector<std::string> numbers;
    for (int child = 0; child < 2; ++child)
    {
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            std::string temporary;
            const int fd = FileUtil::CreateTemporaryFileBeside(Place(kStored), temporary);
            const std::string name = Poco::Path(temporary).getFileName();
            // ".<name>.<pid>.<number>.tmp": the number.
            const std::string::size_type end = name.size() - 4;
            const std::string number = name.substr(name.rfind('.', end - 1) + 1, end - name.rfind('.', end - 1) - 1);
            ::unlink(temporary.c_str());
            ::_exit(fd >= 0 && ::write(report[1], number.data(), number.size()) ==
                                   static_cast<ssize_t>(number.size())
                        ? 0
                        : 1);
        }
        ::close(report[1]);
        char buffer[32] = {};
        const ssize_t got = ::read(report[0], buffer, sizeof(buffer) - 1);
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_GT(got, 0);
        numbers.emplace_back(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_NE(numbers[0], numbers[1]);
}

// Entries that lead out of the library's folders, onto its database or a temporary name,
// through a hash folder linked out of the root, or that would take a file from outside: none
// renames or removes anything outside the root or touches the database, and no file from
// outside the library's folders, nor one of them that is no staged file, is brought in.
TEST_F(RenameJournalTest, AHostileJournalNeverMovesAFileOutsideTheLibrary)
{
    WriteWholeFile(mOutside + "/victim", "victim bytes");
    WriteWholeFile(mOutside + "/moved", "moved bytes");
    const std::string staged = mHashFolder + "/." + kStored.toString() + ".1073741823.1.tmp";
    WriteWholeFile(staged, "staged bytes");
    const std::string linkedFolder = Internal("SoundLibrary/Sounds/ff");
    ASSERT_EQ(::symlink(mOutside.c_str(), linkedFolder.c_str()), 0);
    const std::string database = mLibrary->GetDatabaseFilePath().toString();
    const std::string outsideBefore = OutsideSnapshot(mOutside);

    Journal({
        {mOutside + "/victim", mOutside + "/renamed"},                              // outside to outside
        {staged, mOutside + "/placed"},                                             // out of the root
        {mOutside + "/victim", mHashFolder + "/../../../../../Outside/climbed"},    // ".." out of the root
        {staged, database},                                                         // onto the database
        {staged, Internal("SoundLibrary/Preferences")},                             // beside the folders
        {mOutside + "/victim", linkedFolder + "/through"},                          // a folder linked out
        {mOutside + "/victim", mHashFolder + "/.x.1073741823.2.tmp"},               // onto a temporary name
        {linkedFolder + "/victim", mHashFolder + "/" + kStored.toString() + "-b"}, // taken through the link
        {mOutside + "/moved", Place(kStored)},                                      // a move's waiting file
    });
    ASSERT_NO_FATAL_FAILURE(Reopen());

    EXPECT_EQ(OutsideSnapshot(mOutside), outsideBefore);
    EXPECT_FALSE(std::filesystem::exists(Place(kStored))) << "a file from outside copied in";
    EXPECT_FALSE(std::filesystem::exists(mHashFolder + "/" + kStored.toString() + "-b"))
        << "a file taken through a link out of the root";
    EXPECT_FALSE(std::filesystem::exists(Internal("SoundLibrary/Preferences")));
    EXPECT_EQ(Sql("PRAGMA quick_check;"), "ok\n");
    EXPECT_EQ(JournalTables(), "0\n");
    EXPECT_FALSE(std::filesystem::exists(staged)); // a stale temporary file
}

// A journal the start cannot read may name staged files a committed call still needs: they
// stay for a start that can read it, rather than being removed as stale.
TEST_F(RenameJournalTest, AJournalThatCannotBeReadKeepsTheStagedFilesItMayName)
{
    const std::string staged = mHashFolder + "/." + kStored.toString() + ".1073741823.1.tmp";
    WriteWholeFile(staged, "staged bytes");
    Sql("CREATE TABLE FileRenameJournal(Process INTEGER, Call INTEGER, Destination TEXT);");

    delete mLibrary;
    mLibrary = SoundLibrary::GetInstance();
    mLibrary->SetUp();

    EXPECT_EQ(ReadWholeFile(staged), "staged bytes");
    EXPECT_EQ(JournalTables(), "1\n");
}

// A killed move leaves its file staged inside the library under a second name: the next start
// puts it in place from there, and the file in the imported tree stays.
TEST_F(RenameJournalTest, AMoveKilledAfterItsCommitIsFinishedFromItsStagedName)
{
    const std::string moved = mSource + "/moved.prog";
    WriteWholeFile(moved, "moved bytes");
    ASSERT_TRUE(FileUtil::IsFlushDeferred() == false);
    std::string staged;
    {
        FileUtil::ScopedDeferredFlush deferred;
        ASSERT_TRUE(FileUtil::DeferLinkedRename(moved, Place(kStored)));
        FileUtil::ForEachPendingRename([&](const std::string& from, const std::string&, bool) { staged = from; });
        ASSERT_FALSE(staged.empty());
        Journal({{staged, Place(kStored)}});
        // The process ends here: its renames are neither committed nor undone.
        ASSERT_EQ(::link(staged.c_str(), (staged + ".kept").c_str()), 0);
    }
    ASSERT_EQ(::rename((staged + ".kept").c_str(), staged.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(Reopen());
    EXPECT_EQ(ReadWholeFile(Place(kStored)), "moved bytes");
    EXPECT_FALSE(IsSymbolicLink(Place(kStored)));
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_EQ(ReadWholeFile(moved), "moved bytes");
    EXPECT_EQ(JournalTables(), "0\n");
}

// A link at a stored file's place is no stored file, whatever it names: an import of the file
// it names replaces it, rather than taking the file as already placed and keeping the link.
TEST_F(LinkTest, ALinkAtAPlaceToTheImportedFileIsReplacedByTheFile)
{
    const Poco::UUID uuid("44444444-9dad-41d1-80b4-000000000004");
    const std::string image = LinkImage(uuid, "linked");
    const std::string source = mSource + "/linked.prog";
    WriteWholeFile(source, image);
    std::filesystem::create_directories(Poco::Path(Place(uuid)).parent().toString());
    ASSERT_EQ(::symlink(source.c_str(), Place(uuid).c_str()), 0);

    ASSERT_TRUE(ImportFolder(false));
    EXPECT_FALSE(IsSymbolicLink(Place(uuid)));
    EXPECT_TRUE(std::filesystem::is_regular_file(Place(uuid)));
    EXPECT_EQ(ReadWholeFile(Place(uuid)), image);
    EXPECT_EQ(ReadWholeFile(source), image);
}

// A mode set at a place below the root where a link has been swapped in changes no file the
// link names.
TEST_F(LinkTest, AModeSetAtALinkedPlaceNeverChangesTheFileItNames)
{
    const Poco::UUID uuid("55555555-9dad-41d1-80b4-000000000005");
    const std::string victim = mOutside + "/victim";
    WriteWholeFile(victim, "victim bytes");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    std::filesystem::create_directories(Poco::Path(Place(uuid)).parent().toString());
    ASSERT_EQ(::symlink(victim.c_str(), Place(uuid).c_str()), 0);

    EXPECT_FALSE(FileUtil::SetModeAtWritePlace(Place(uuid), 0600));
    struct stat info;
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_TRUE(IsSymbolicLink(Place(uuid)));
}

// Temporary files are cleared only below the library's own folders: a collections folder
// linked out of the root keeps whatever lies where it leads.
TEST_F(RenameJournalTest, TemporaryFilesOutsideTheRootAreNeverCleared)
{
    const std::string outsideTemporary = mOutside + "/.someone.1073741823.1.tmp";
    WriteWholeFile(outsideTemporary, "not the library's");
    std::filesystem::remove_all(Internal("Collections"));
    ASSERT_EQ(::symlink(mOutside.c_str(), Internal("Collections").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(Reopen());
    EXPECT_EQ(ReadWholeFile(outsideTemporary), "not the library's");
}

// While another opener holds the library (any process, whatever its process id says) its
// journalled renames and temporary files may be in flight: a start leaves them, and the first
// start that opens the library alone finishes them.
TEST_F(RenameJournalTest, AnotherOpenersJournalAndTemporaryFilesWaitUntilItHasGone)
{
    const std::string staged = mHashFolder + "/." + kStored.toString() + ".1073741823.1.tmp";
    const std::string stray = mHashFolder + "/.other.1073741823.2.tmp";
    WriteWholeFile(staged, "staged bytes");
    WriteWholeFile(stray, "stray bytes");
    Journal({{staged, Place(kStored)}});

    const int other = HoldAsAnotherOpener();
    ASSERT_GE(other, 0);
    ASSERT_NO_FATAL_FAILURE(Reopen());
    EXPECT_EQ(ReadWholeFile(staged), "staged bytes");
    EXPECT_EQ(ReadWholeFile(stray), "stray bytes");
    EXPECT_FALSE(std::filesystem::exists(Place(kStored)));
    EXPECT_EQ(JournalTables(), "1\n");

    ::close(other);
    ASSERT_NO_FATAL_FAILURE(Reopen());
    EXPECT_EQ(ReadWholeFile(Place(kStored)), "staged bytes");
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_FALSE(std::filesystem::exists(stray));
    EXPECT_EQ(JournalTables(), "0\n");
}

// A call killed after its commit while another opener held the library leaves its entry for the
// next start that opens the library alone. A later call that writes the same stored file (its
// row and file newer) supersedes it: that start must not put the older file back over it.
TEST_F(RenameJournalTest, ALaterWriteOfThePlaceSupersedesAnEntryLeftByAKilledCall)
{
    const std::string staged = LeaveKilledCallEntry("older bytes of a call killed after its commit");
    const int other = HoldAsAnotherOpener();
    ASSERT_GE(other, 0);
    ASSERT_NO_FATAL_FAILURE(Reopen());
    ASSERT_TRUE(ImportBuffer(LinkImage(kStored, "Newer")));
    const std::string newer = ReadWholeFile(Place(kStored));
    ::close(other);

    ASSERT_NO_FATAL_FAILURE(Reopen());
    EXPECT_EQ(ReadWholeFile(Place(kStored)), newer);
    EXPECT_EQ(Sql("SELECT Name FROM Sounds"), "Newer\n");
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_EQ(JournalTables(), "0\n");
}

// The same for a later deletion of the sound: that start must not bring its file back without
// a row.
TEST_F(RenameJournalTest, ALaterDeletionSupersedesAnEntryLeftByAKilledCall)
{
    ASSERT_TRUE(ImportBuffer(LinkImage(kStored, "Stored")));
    const std::string staged = LeaveKilledCallEntry("older bytes of a call killed after its commit");
    const int other = HoldAsAnotherOpener();
    ASSERT_GE(other, 0);
    ASSERT_NO_FATAL_FAILURE(Reopen());
    SoundLibraryBase::RowIds rows;
    rows.AddRange({1, 2});
    ASSERT_TRUE(mLibrary->DeleteSounds(rows));
    ::close(other);

    ASSERT_NO_FATAL_FAILURE(Reopen());
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "0\n");
    EXPECT_FALSE(std::filesystem::exists(Place(kStored)));
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_EQ(JournalTables(), "0\n");
}

// A rebuild refused while another program has the library open leaves this opener holding it:
// once that program has gone, a new opener does not take itself for the only one (it would
// finish journals and remove temporary files this opener's calls may have in flight).
TEST_F(RenameJournalTest, ARefusedRebuildKeepsTheLibraryOpenHere)
{
    const int other = HoldAsAnotherOpener();
    ASSERT_GE(other, 0);
    SoundLibraryBase::ImportOption option;
    SoundLibraryBase::ImportResult refused;
    EXPECT_FALSE(mLibrary->RebuildDatabase(option, refused));
    EXPECT_EQ(refused.failure, SoundLibraryBase::ImportFailure::LibraryInUse);
    ::close(other);

    const int next = ::open(Internal().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    const int alone = ::flock(next, LOCK_EX | LOCK_NB);
    const int error = errno;
    ::close(next);
    EXPECT_NE(alone, 0);
    EXPECT_EQ(error, EWOULDBLOCK);
}
} // namespace
} // namespace Calliven
