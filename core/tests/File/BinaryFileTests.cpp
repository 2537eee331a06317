// Unbuffered file streams: complete reads and writes, seeking from each origin with 64-bit
// offsets, the retry hook of a failed open, and truncating writes that replace the old file
// only when they complete; and the readers of object files and imported sounds, which open a
// FIFO put at a file's place without waiting for a writer.
#include "Database/SoundLibrary.h"
#include "File/BinaryFileRead.h"
#include "File/BinaryFileWrite.h"
#include "Storage/CodedStream.h"
#include "Storage/StorableObjectBase.h"
#include "TemporaryFolder.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using Calliven::BinaryFileRead;
using Calliven::BinaryFileWrite;
using namespace FileTestSupport;

TEST(BinaryFileTests, ReadsExactlyWhatIsAskedAndSeeksFromEachOrigin)
{
    TemporaryFolder folder;
    WriteWholeFile(folder / "f", "0123456789");
    BinaryFileRead reader;
    ASSERT_TRUE(reader.Open(folder / "f"));
    EXPECT_EQ(reader.GetSize(), 10);

    char buffer[16] = {};
    ASSERT_TRUE(reader.Read(buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(reader.Tell(), 4);
    ASSERT_TRUE(reader.Seek(2, BinaryFileRead::SeekFromCurrent));
    ASSERT_TRUE(reader.Read(buffer, 1));
    EXPECT_EQ(buffer[0], '6');
    ASSERT_TRUE(reader.Seek(-2, BinaryFileRead::SeekFromEnd));
    ASSERT_TRUE(reader.Read(buffer, 2));
    EXPECT_EQ(std::string(buffer, 2), "89");
    ASSERT_TRUE(reader.Seek(5, 7));  // any other origin counts from the end
    EXPECT_EQ(reader.Tell(), 15);
    EXPECT_FALSE(reader.Seek(-1, BinaryFileRead::SeekFromStart));

    ASSERT_TRUE(reader.Seek(8, BinaryFileRead::SeekFromStart));
    EXPECT_FALSE(reader.Read(buffer, 3));  // only two bytes remain

    std::string whole;
    ASSERT_TRUE(reader.ReadEntireFile(whole));
    EXPECT_EQ(whole, "0123456789");

    reader.Close();
    EXPECT_EQ(reader.GetSize(), 0);
    EXPECT_EQ(reader.Tell(), -1);
    EXPECT_FALSE(reader.Read(buffer, 1));
}

TEST(BinaryFileTests, FailedOpenIsRetriedOnlyWhenTheHandlerAsks)
{
    TemporaryFolder folder;
    const std::string path = folder / "late";
    BinaryFileRead reader;
    EXPECT_FALSE(reader.Open(path));  // the default handler never retries

    // A handler that makes the file appear on its second call.
    struct Handler : BinaryFileRead::ErrorHandler
    {
        int calls = 0;
        int createOnCall = 2;
        bool BinaryFileReadShouldRetryOpen(BinaryFileRead*, const std::string& path) override
        {
            if (++calls == createOnCall)
                WriteWholeFile(path, "here");
            return calls < 5;
        }
    } handler;
    BinaryFileRead::ErrorHandler* const saved = BinaryFileRead::mErrorHandler;
    BinaryFileRead::mErrorHandler = &handler;
    EXPECT_TRUE(reader.Open(path));
    EXPECT_EQ(handler.calls, 2);
    EXPECT_EQ(reader.GetSize(), 4);

    handler.calls = 0;
    handler.createOnCall = 0;  // the file never appears: the handler gives up after 5 calls
    EXPECT_FALSE(reader.Open(folder / "never"));
    EXPECT_EQ(handler.calls, 5);
    BinaryFileRead::mErrorHandler = saved;
}

TEST(BinaryFileTests, TheReadersOfObjectFilesAndImportedSoundsRefuseAFifoAtOnce)
{
    // A file can be swapped for a FIFO between a look at it and its opening (an import looks
    // at a folder's files before it reads them). Opening it must not wait for a writer that
    // never comes: the import would wait forever inside its transaction.
    struct Reader
    {
        const char* name;
        std::function<bool(const std::string&)> read;
    };
    const Reader readers[] = {
        {"BinaryFileRead::OpenWithoutWaiting",
         [](const std::string& path) { return BinaryFileRead().OpenWithoutWaiting(path); }},
        {"CodedStreamInput", [](const std::string& path) { return Calliven::CodedStreamInput().Open(path, 0); }},
        {"ReadObjectInfoFromFile",
         [](const std::string& path) {
             VellProtocolMessage::ObjectInfo info;
             return Calliven::StorableObjectBase::ReadObjectInfoFromFile(path, info);
         }},
        {"ReadFileImage",
         [](const std::string& path) {
             std::optional<Calliven::SoundLibrary::FileImage> image;
             return Calliven::SoundLibrary::ReadFileImage(path, 1 << 20, image) && image.has_value();
         }},
    };
    TemporaryFolder folder;
    const std::string fifo = folder / "sound.prog";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    for (const Reader& reader : readers)
    {
        SCOPED_TRACE(reader.name);
        std::atomic<bool> done{false};
        bool read = true;
        std::thread opener([&] {
            read = reader.read(fifo);
            done = true;
        });
        const bool ended = Calliven::Testing::WaitUntil([&] { return done.load(); });
        // A writer lets a waiting open through, so the thread ends before the test does.
        const int writer = ended ? -1 : ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
        opener.join();
        EXPECT_TRUE(ended) << "the open waits for a writer of the FIFO";
        EXPECT_FALSE(read) << "a FIFO is not a file to read";
    }
}

TEST(BinaryFileTests, OffsetsBeyondFourGigabytes)
{
    TemporaryFolder folder;
    const int64_t offset = (int64_t(5) << 30) + 3;  // a sparse file: no disk space is used
    {
        BinaryFileWrite writer;
        ASSERT_TRUE(writer.Open(folder / "sparse", false));
        ASSERT_TRUE(writer.Seek(offset, BinaryFileWrite::SeekFromStart));
        EXPECT_EQ(writer.Tell(), offset);
        ASSERT_TRUE(writer.Write("z", 1));
        EXPECT_TRUE(writer.Close());
    }
    BinaryFileRead reader;
    ASSERT_TRUE(reader.Open(folder / "sparse"));
    EXPECT_EQ(reader.GetSize(), offset + 1);
    ASSERT_TRUE(reader.Seek(-1, BinaryFileRead::SeekFromEnd));
    EXPECT_EQ(reader.Tell(), offset);
    char byte = 0;
    ASSERT_TRUE(reader.Read(&byte, 1));
    EXPECT_EQ(byte, 'z');
}

TEST(BinaryFileTests, InPlaceWritesKeepTheRestOfTheFile)
{
    TemporaryFolder folder;
    WriteWholeFile(folder / "f", "0123456789");
    BinaryFileWrite writer;
    ASSERT_TRUE(writer.Open(folder / "f", false));
    ASSERT_TRUE(writer.Seek(3, BinaryFileWrite::SeekFromStart));
    ASSERT_TRUE(writer.Write("ab", 2));
    ASSERT_TRUE(writer.Seek(0, BinaryFileWrite::SeekFromEnd));
    ASSERT_TRUE(writer.Write("!", 1));
    EXPECT_TRUE(writer.Close());
    EXPECT_EQ(ReadWholeFile(folder / "f"), "012ab56789!");
    EXPECT_FALSE(writer.Write("x", 1));  // closed
    EXPECT_FALSE(writer.Open(folder / "no/such/folder/f", false));
}

TEST(BinaryFileTests, TruncatingWriteReplacesTheFileOnlyWhenClosed)
{
    TemporaryFolder folder;
    WriteWholeFile(folder / "f", "old content");
    {
        BinaryFileWrite writer;
        ASSERT_TRUE(writer.Open(folder / "f", true));
        ASSERT_TRUE(writer.Write("new", 3));
        EXPECT_EQ(ReadWholeFile(folder / "f"), "old content");  // still the old file
        EXPECT_TRUE(writer.Close());
    }
    EXPECT_EQ(ReadWholeFile(folder / "f"), "new");
    {
        BinaryFileWrite writer;  // the destructor closes and keeps what was written
        ASSERT_TRUE(writer.Open(folder / "g", true));
        ASSERT_TRUE(writer.Write("fresh", 5));
    }
    EXPECT_EQ(ReadWholeFile(folder / "g"), "fresh");
    EXPECT_EQ(ListNames(folder.GetPath()), "f;g;");
}

TEST(BinaryFileTests, TruncatingWriteThatRunsOutOfSpaceKeepsTheOldFile)
{
    SmallTmpfs disk(64);
    if (!disk.IsMounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string old(40 * 1024, 'o');
    WriteWholeFile(disk / "f", old);

    BinaryFileWrite writer;
    ASSERT_TRUE(writer.Open(disk / "f", true));
    const std::string chunk(8 * 1024, 'n');
    bool failed = false;
    for (int i = 0; i < 8 && !failed; ++i)
        failed = !writer.Write(chunk.data(), chunk.size());
    EXPECT_TRUE(failed);
    EXPECT_FALSE(writer.Close());
    EXPECT_EQ(ReadWholeFile(disk / "f"), old);
    EXPECT_EQ(ListNames(disk / ""), "f;");
}
} // namespace
