// Collection files: item offsets, reading one item with its metadata through the cache, the
// item budget with eviction of the oldest cache, and files that change on disk.

#include "File/CollectionFileCache.h"
#include "MidiSync.pb.h"
#include "Storage/CodedStream.h"
#include "Storage/FileHeader.h"
#include "Storage/ObjectInfo.pb.h"
#include "Storage/TypedStorableObjectBase.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

using namespace Calliven;
using FileTestSupport::ReadWholeFile;
using FileTestSupport::TemporaryFolder;
using FileTestSupport::WriteWholeFile;

namespace
{
// Stands in for an object kept in a collection. It counts its recalls, so a test can tell a
// refused read that never reached the object from one that overwrote it.
class CachedMidiSyncSettings : public TypedStorableObjectBase<VellProtocolMessage::MidiSync>
{
public:
    void Store(VellProtocolMessage::MidiSync& message) const override { message.set_duration(mDuration); }
    void Recall(const VellProtocolMessage::MidiSync& message) override
    {
        ++mRecalls;
        mDuration = message.duration();
    }
    // Starts at -1, which no item written by these tests holds, so a value from a file always
    // shows.
    int mDuration = -1;
    int mRecalls = 0;
};

struct Payload
{
    std::string type;
    std::vector<std::string> items; // serialized messages
};

// Builds the file image in memory: the header with one entry per payload, then every item as a
// 4-byte length followed by its bytes. Nothing marks where one payload ends and the next begins,
// so a reader has only the item counts in the header to go by.
std::string MakeCollection(const std::vector<Payload>& payloads)
{
    FileHeader header;
    for (const Payload& p : payloads)
        header.AddPayload(p.type, 0, static_cast<int>(p.items.size()));
    std::string image;
    CodedStreamOutput output;
    output.Open(&image);
    header.Write(output);
    // Must walk the payloads in the same order as the header loop. A payload without items has a
    // header entry but adds no bytes here.
    for (const Payload& p : payloads)
        for (const std::string& item : p.items)
            output.WriteSizedMessage(item);
    output.Close();
    return image;
}

// Item i holds the duration 100 + i, so the value read back names the item it came from: 104 can
// only be item 4.
std::vector<std::string> MidiSyncItems(int count)
{
    std::vector<std::string> items;
    for (int i = 0; i < count; ++i)
    {
        VellProtocolMessage::MidiSync message;
        message.set_duration(100 + i);
        items.push_back(message.SerializeAsString());
    }
    return items;
}

// Name and index both follow the item's position, so metadata taken from the wrong place shows in
// its name.
std::vector<std::string> InfoItems(int count)
{
    std::vector<std::string> items;
    for (int i = 0; i < count; ++i)
    {
        VellProtocolMessage::ObjectInfo info;
        info.set_name("Item " + std::to_string(i));
        info.set_index_in_collection(static_cast<unsigned>(i));
        items.push_back(info.SerializeAsString());
    }
    return items;
}

/** A file of one payload of count empty items, written fast for the budget tests. */
void WriteEmptyItems(const std::string& path, int count)
{
    FileHeader header;
    header.AddPayload("MidiSync", 0, count);
    std::string image;
    {
        // The stream holds a pointer to the image, so it is closed and gone before the string is
        // appended to directly.
        CodedStreamOutput output;
        output.Open(&image);
        header.Write(output);
        output.Close();
    }
    // An empty item is just its 4-byte length of zero, so count items are count * 4 zero bytes:
    // 60000 items take 240000 bytes.
    image.append(static_cast<size_t>(count) * 4, '\0');
    WriteWholeFile(path, image);
}

class CollectionFileCacheTest : public ::testing::Test
{
protected:
    // The manager is shared through GetInstance and the tests count its caches and items from
    // zero, so it must not outlive a test. TearDown runs before mFolder is destroyed.
    void TearDown() override { delete CollectionFileCacheManager::GetInstance(); }

    TemporaryFolder mFolder;
};
} // namespace

// Works on a cache directly, without the manager, and compares its offsets with a sum made from
// the item sizes. The empty payload in the middle must keep its own index and shift nothing.
TEST_F(CollectionFileCacheTest, PayloadsOfTwoZeroAndFiveItemsGiveTheirOffsets)
{
    const auto two = MidiSyncItems(2);
    const auto five = InfoItems(5);
    WriteWholeFile(mFolder / "c.vell", MakeCollection({{"MidiSync", two}, {"Empty", {}}, {"ObjectInfo", five}}));

    CollectionFileCache cache;
    ASSERT_TRUE(cache.ReadCollectionFileInfo(mFolder / "c.vell"));
    ASSERT_EQ(cache.GetNumPayloads(), 3);
    EXPECT_EQ(cache.GetItemOffsets(0).size(), 2u);
    EXPECT_EQ(cache.GetItemOffsets(1).size(), 0u);
    EXPECT_EQ(cache.GetItemOffsets(2).size(), 5u);
    EXPECT_EQ(cache.GetItemCount(), 7);

    // The first item starts right behind the header.
    std::int64_t expected = static_cast<std::int64_t>(cache.GetHeader().ByteSize());
    std::vector<std::string> all = two;
    all.insert(all.end(), five.begin(), five.end());
    std::vector<std::int32_t> offsets = cache.GetItemOffsets(0);
    // Payload 1 has no items, so the offsets of payloads 0 and 2 joined together run on without a
    // gap.
    offsets.insert(offsets.end(), cache.GetItemOffsets(2).begin(), cache.GetItemOffsets(2).end());
    for (size_t i = 0; i < all.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(offsets[i], expected);
        // An offset points at an item's length, not at its data, so the next one lies 4 bytes plus
        // the item's size further on.
        expected += 4 + static_cast<std::int64_t>(all[i].size());
    }
}

TEST_F(CollectionFileCacheTest, AnItemIsReadWithItsMetadata)
{
    WriteWholeFile(mFolder / "c.vell", MakeCollection({{"MidiSync", MidiSyncItems(5)}, {"ObjectInfo", InfoItems(5)}}));
    CachedMidiSyncSettings settings;
    VellProtocolMessage::ObjectInfo info;
    // The item is read from payload 0 and its metadata from the item of the same index in the
    // ObjectInfo payload: duration 104 goes with "Item 4".
    ASSERT_TRUE(settings.ReadFromCollectionFile(mFolder / "c.vell", 0, 4, &info));
    EXPECT_EQ(settings.mDuration, 104);
    EXPECT_EQ(info.name(), "Item 4");
    ASSERT_TRUE(settings.ReadFromCollectionFile(mFolder / "c.vell", 0, 1, nullptr));
    EXPECT_EQ(settings.mDuration, 101);
    EXPECT_EQ(CollectionFileCacheManager::GetInstance()->GetNumCaches(), 1);

    struct Case
    {
        const char* name;
        int payload;
        int item;
    };
    // The file has payloads 0 and 1 with five items each, so 5 and -1 are just outside the items
    // and 2 is just outside the payloads. Payload 1 exists, but it holds ObjectInfo and not the
    // object's own type.
    for (const Case& c : {Case{"item past the payload", 0, 5}, Case{"negative item", 0, -1},
                          Case{"payload past the header", 2, 0}, Case{"payload of another type", 1, 0}})
    {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(settings.ReadFromCollectionFile(mFolder / "c.vell", c.payload, c.item, nullptr));
    }
    // Only the two successful reads above reached Recall; the four refused ones left the object
    // alone.
    EXPECT_EQ(settings.mRecalls, 2);
}

TEST_F(CollectionFileCacheTest, MetadataIsNotReadFromAPayloadOfAnotherType)
{
    // The second payload has as many items as the first, so only its type name keeps it from
    // serving as metadata.
    WriteWholeFile(mFolder / "c.vell", MakeCollection({{"MidiSync", MidiSyncItems(3)}, {"Other", MidiSyncItems(3)}}));
    CachedMidiSyncSettings settings;
    VellProtocolMessage::ObjectInfo info;
    EXPECT_FALSE(settings.ReadFromCollectionFile(mFolder / "c.vell", 0, 1, &info));
    EXPECT_EQ(settings.mRecalls, 0) << "nothing is read before the request is known to fit the file";
    // The same item is readable once no metadata is asked for, so the refusal above came from the
    // metadata alone.
    EXPECT_TRUE(settings.ReadFromCollectionFile(mFolder / "c.vell", 0, 1, nullptr));
}

TEST_F(CollectionFileCacheTest, ACutShortFileIsNotCachedAndIsReadAgainLater)
{
    const std::string whole = MakeCollection({{"MidiSync", MidiSyncItems(4)}});
    // Drops the last byte of the last item. The header and the first three items are intact, yet
    // the file as a whole must be refused.
    WriteWholeFile(mFolder / "c.vell", whole.substr(0, whole.size() - 1));
    CollectionFileCacheManager* manager = CollectionFileCacheManager::GetInstance();
    EXPECT_EQ(manager->FindOrCreateCollectionFileCache(mFolder / "c.vell"), nullptr);
    EXPECT_EQ(manager->GetNumCaches(), 0);

    WriteWholeFile(mFolder / "c.vell", whole);
    // The failure under this path must not be remembered: the same path now gives a cache.
    CollectionFileCache* cache = manager->FindOrCreateCollectionFileCache(mFolder / "c.vell");
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->GetItemCount(), 4);
    EXPECT_EQ(manager->FindOrCreateCollectionFileCache(mFolder / "c.vell"), cache) << "found, not read again";
}

TEST_F(CollectionFileCacheTest, AFileChangedOnDiskIsReadAgain)
{
    WriteWholeFile(mFolder / "c.vell", MakeCollection({{"MidiSync", MidiSyncItems(3)}}));
    CachedMidiSyncSettings settings;
    ASSERT_TRUE(settings.ReadFromCollectionFile(mFolder / "c.vell", 0, 2, nullptr));
    EXPECT_EQ(settings.mDuration, 102);

    // Longer items move every offset; an old cache would read item 2 from the wrong place.
    std::vector<std::string> longer;
    for (int i = 0; i < 3; ++i)
    {
        VellProtocolMessage::MidiSync message;
        message.set_duration(5000 + i);
        // The extra field makes each item longer than its counterpart in the first file.
        message.set_times(123456);
        longer.push_back(message.SerializeAsString());
    }
    WriteWholeFile(mFolder / "c.vell", MakeCollection({{"MidiSync", longer}}));
    ASSERT_TRUE(settings.ReadFromCollectionFile(mFolder / "c.vell", 0, 2, nullptr));
    EXPECT_EQ(settings.mDuration, 5002);
    // Three and not six: the cache of the old content was replaced, not kept beside the new one.
    EXPECT_EQ(CollectionFileCacheManager::GetInstance()->GetTotalItemCount(), 3);
}

TEST_F(CollectionFileCacheTest, AFileReplacedByOneOfEqualSizeAndTimeIsReadAgain)
{
    // Two collections of one size whose item offsets differ: three short items, and one long
    // item followed by a short one. The long item spans exactly the first two short ones, so
    // offsets left over from the first file would find the second file's short item as item
    // 2, which that file does not have.
    const std::vector<std::string> three = MidiSyncItems(3);
    VellProtocolMessage::MidiSync longer;
    longer.set_duration(7000);
    std::string spanning = longer.SerializeAsString();
    // The space of the first two short items behind the first one's length: item 0, the 4-byte
    // length of item 1, and item 1. With items of 2 bytes that is 2 * 2 + 4 = 8.
    const size_t span = 2 * three[0].size() + 4;
    // The filler needs at least its tag byte and its length byte.
    ASSERT_GE(span, spanning.size() + 2);
    const size_t unknownBytes = span - spanning.size() - 2;
    spanning += '\x7A';  // an unknown length-delimited field (15) as filler
    // One byte is a complete length only below 128, which this small filler stays under.
    spanning += static_cast<char>(unknownBytes);
    spanning.append(unknownBytes, 'x');
    VellProtocolMessage::MidiSync shortItem;
    shortItem.set_duration(55);
    const std::string a = MakeCollection({{"MidiSync", three}});
    const std::string b = MakeCollection({{"MidiSync", {spanning, shortItem.SerializeAsString()}}});
    ASSERT_EQ(a.size(), b.size());

    const std::string path = mFolder / "c.vell";
    WriteWholeFile(path, a);
    struct stat original;
    // Taken before the first read; both rounds below put these times back on the file.
    ASSERT_EQ(::stat(path.c_str(), &original), 0);
    MidiSyncSettings settings;
    ASSERT_TRUE(settings.ReadFromCollectionFile(path, 0, 2, nullptr));
    EXPECT_EQ(settings.mDuration, 102);

    // The order matters: the first round puts the two-item file in place and gets it cached, and
    // the second writes the three-item file over it.
    for (const bool inPlace : {false, true})
    {
        SCOPED_TRACE(inPlace ? "rewritten in place" : "replaced by another file");
        if (inPlace)
        {
            WriteWholeFile(path, a);  // same inode, new change time
        }
        else
        {
            WriteWholeFile(mFolder / "other.vell", b);
            ASSERT_EQ(::rename((mFolder / "other.vell").c_str(), path.c_str()), 0);
        }
        // Same size and the same modification time as before.
        const struct timespec times[2] = {original.st_atim, original.st_mtim};
        // Sets access and modification time only. The change time cannot be set this way, so it
        // still tells a rewritten file from the earlier one.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        struct stat now;
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        ASSERT_EQ(now.st_size, original.st_size);
        ASSERT_EQ(now.st_mtim.tv_nsec, original.st_mtim.tv_nsec);

        if (inPlace)
        {
            // The cache of the replacing file (two items) must not be used for this one.
            ASSERT_TRUE(settings.ReadFromCollectionFile(path, 0, 2, nullptr));
            EXPECT_EQ(settings.mDuration, 102);
        }
        else
        {
            // With the offsets of the first file this read would succeed and give 55.
            EXPECT_FALSE(settings.ReadFromCollectionFile(path, 0, 2, nullptr)) << "the new file has two items";
            ASSERT_TRUE(settings.ReadFromCollectionFile(path, 0, 1, nullptr));
            EXPECT_EQ(settings.mDuration, 55);
            ASSERT_TRUE(settings.ReadFromCollectionFile(path, 0, 0, nullptr));
            EXPECT_EQ(settings.mDuration, 7000);
        }
    }
}

TEST_F(CollectionFileCacheTest, TheBudgetEvictsOnlyTheOldestCache)
{
    // Only the item counts matter to the budget, so the items can be empty.
    WriteEmptyItems(mFolder / "a.vell", 60000);
    WriteEmptyItems(mFolder / "b.vell", 30000);
    WriteEmptyItems(mFolder / "c.vell", 20000);
    WriteEmptyItems(mFolder / "huge.vell", 120000);
    CollectionFileCacheManager* manager = CollectionFileCacheManager::GetInstance();
    ASSERT_NE(manager->FindOrCreateCollectionFileCache(mFolder / "a.vell"), nullptr);
    ASSERT_NE(manager->FindOrCreateCollectionFileCache(mFolder / "b.vell"), nullptr);
    EXPECT_EQ(manager->GetTotalItemCount(), 90000);
    // Finding a cache does not refresh its place.
    ASSERT_NE(manager->FindOrCreateCollectionFileCache(mFolder / "a.vell"), nullptr);
    // 60000 + 30000 + 20000 would make 110000 items, which is over the budget, while 90000 was
    // not. Dropping the oldest cache, a.vell, leaves 50000, so b.vell may stay.
    ASSERT_NE(manager->FindOrCreateCollectionFileCache(mFolder / "c.vell"), nullptr);
    EXPECT_FALSE(manager->HasCache(mFolder / "a.vell"));
    EXPECT_TRUE(manager->HasCache(mFolder / "b.vell"));
    EXPECT_TRUE(manager->HasCache(mFolder / "c.vell"));
    EXPECT_EQ(manager->GetTotalItemCount(), 50000);

    // Evicting b.vell and c.vell cannot make room for 120000 items, but the new cache is still
    // returned and kept.
    ASSERT_NE(manager->FindOrCreateCollectionFileCache(mFolder / "huge.vell"), nullptr);
    EXPECT_EQ(manager->GetNumCaches(), 1) << "a cache above the whole budget is still held, alone";
    EXPECT_EQ(manager->GetTotalItemCount(), 120000);
}
