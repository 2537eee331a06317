// Tag edits on one thread while another pages through a view of the table: every record the
// reader sees is a whole row (its own name, a tag list that is one of the written states),
// and after the edits every row and its file hold the same tags.
#include "Bank/Program.pb.h"
#include "Database/SoundDatabaseViewBase.h"
#include "SoundLibraryTestSupport.h"
#include "Storage/StorableObjectBase.h"
#include "Util/UuidUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace Calliven
{
namespace
{
using namespace VellProtocolMessage::SoundDatabase;

constexpr int kSounds = 24;

Poco::UUID SoundUuid(int n)
{
    return Poco::UUID("6ba7b810-9dad-41d1-80b4-00c04fd4" + std::to_string(4000 + n));
}

std::string NameOf(long long id)
{
    return "Sound " + std::to_string(id);
}

class TagThreadTest : public SoundLibraryTestSupport::SoundLibraryTest
{
};

TEST_F(TagThreadTest, TagEditsWhileAViewPagesThroughTheTable)
{
    for (int n = 1; n <= kSounds; ++n)
    {
        VellProtocolMessage::Program program;
        program.set_name(NameOf(n));
        SoundLibraryTestSupport::StoreSound(*mLibrary, SoundLibraryTestSupport::MakeSound(DATA_TYPE_PROGRAM, NameOf(n), SoundUuid(n)),
                                            program, "Program", 2);
    }
    std::unique_ptr<SoundDatabaseViewBase> view(mLibrary->CreateView());
    ASSERT_NE(view, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> pages{0};
    std::thread reader([&] {
        SoundDatabaseViewBase::Records records;
        // At least one full pass, however late this thread starts.
        do
        {
            const int count = view->CountResults();
            for (int first = 0; first < count; first += 5)
            {
                view->ReadRecords(records, 5, first);
                for (const auto& record : records)
                {
                    const auto& tags = record.info().tag();
                    const bool whole = tags.empty() || (tags.size() == 1 && tags[0] == "Hot")
                                       || (tags.size() == 2 && tags[0] == "Hot" && tags[1] == "Cold");
                    if (record.id() != 0 && (record.info().name() != NameOf(record.id()) || !whole))
                        ++bad;
                }
                ++pages;
            }
        } while (!stop.load());
    });

    SoundLibraryBase::RowIds all;
    all.AddRange({1, kSounds + 1});
    SoundLibraryBase::RowIds half;
    half.AddRange({1, kSounds / 2 + 1});
    std::vector<std::string> hot{"Hot"};
    std::vector<std::string> cold{"Cold"};
    for (int round = 0; round < 6; ++round)
    {
        EXPECT_TRUE(mLibrary->AddTag(all, hot));
        EXPECT_TRUE(mLibrary->AddTag(half, cold));
        EXPECT_TRUE(mLibrary->RemoveTag(all, cold));
        if (round % 2 == 1)
        {
            EXPECT_TRUE(mLibrary->RemoveTag(all, hot));
        }
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(pages.load(), 0);

    // The last round removed every tag: rows and files agree.
    SoundDatabaseViewBase::Records records;
    view->ReadRecords(records, kSounds, 0);
    ASSERT_EQ(records.size(), kSounds);
    for (const auto& record : records)
    {
        EXPECT_EQ(record.info().tag_size(), 0) << record.id();
        VellProtocolMessage::ObjectInfo info;
        ASSERT_TRUE(StorableObjectBase::ReadObjectInfoFromFile(
            mLibrary->GetFilePathForUuid(SoundUuid(int(record.id()))).toString(), info));
        EXPECT_EQ(info.tag_size(), 0) << record.id();
    }
}
} // namespace
} // namespace Calliven
