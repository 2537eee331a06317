// The initial-state pool: every record built up front, records handed out once, double and
// foreign frees refused, and its free list never growing.
#include "Engine/Context.h"
#include "Voice/VoiceInitialState.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace Calliven::Testing
{
namespace
{
// Checks the pool from both ends: a hand-built pool of four is drained, misused and drained again,
// and the pool a Context owns is emptied and refilled. Take signals exhaustion with a null
// pointer, which both tests rely on, and the free count shows which Free calls were accepted.
TEST(VoiceInitialStatePoolTest, HandsOutEveryRecordOnceAndRefusesBadFrees)
{
    VoiceInitialStatePool pool(4);
    VoiceInitialStatePool other(1);
    std::set<VoiceInitialState*> taken;
    for (int i = 0; i < 4; ++i)
        taken.insert(pool.Take());
    EXPECT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken.count(nullptr), 0u);
    EXPECT_EQ(pool.Take(), nullptr) << "all in use";

    VoiceInitialState* record = *taken.begin();
    // Dirties the record before it goes back, so the default values checked after the next Take
    // can't be leftovers of an untouched record.
    record->mChordNoteIndex = 3;
    record->mRandomValue = 0.5f;
    record->mNoteOn = MidiMessage(MidiMessage::NoteOn, 1, 60, 100);
    pool.Free(record);
    pool.Free(record);          // twice
    pool.Free(nullptr);         // none
    pool.Free(other.Take());    // another pool's
    VoiceInitialState stranger; // nobody's
    pool.Free(&stranger);
    // Five Free calls were made but only the first counts: four records taken, one returned, so
    // one is free.
    EXPECT_EQ(pool.GetNumFreeRecords(), 1);

    // With a single free record, Take has to give back the same address.
    VoiceInitialState* again = pool.Take();
    EXPECT_EQ(again, record);
    EXPECT_EQ(again->mChordNoteIndex, -1) << "taken records start clean";
    EXPECT_EQ(again->mRandomValue, 0.0f);
    EXPECT_EQ(again->mNoteOn.GetNumBytes(), 0);
    EXPECT_EQ(again->mChordNoteVelocity, 127);
    EXPECT_EQ(pool.Take(), nullptr);
}

TEST(VoiceInitialStatePoolTest, TheContextHoldsARecordPerVoice)
{
    Context context;
    VoiceInitialStatePool& pool = context.GetVoiceInitialStatePool();
    EXPECT_EQ(pool.GetNumRecords(), 96);
    EXPECT_EQ(pool.GetNumFreeRecords(), 96);
    std::vector<VoiceInitialState*> records;
    while (VoiceInitialState* record = pool.Take())
        records.push_back(record);
    EXPECT_EQ(records.size(), 96u);
    for (VoiceInitialState* record : records)
        pool.Free(record);
    EXPECT_EQ(pool.GetNumFreeRecords(), 96);
}
} // namespace
} // namespace Calliven::Testing
