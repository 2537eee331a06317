// The built-in modulation sources over a stand-in voice vector: the value table (scalings,
// controller defaults, bend, aftertouch preference, counts, notes, velocities, tempo, record
// and performance missing), names, Exp.Velocity's table, the singletons' first use from two
// threads, and that evaluating sources allocates nothing.
#include "Engine/Context.h"
#include "MIDI/ControlChangeDescriptorTable.h"
#include "ModulationTestSupport.h"
#include "SubRate/Modulation/ChannelModulationSources.h"
#include "SubRate/Modulation/GlobalModulationSources.h"
#include "SubRate/Modulation/ModulationContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

using namespace Calliven;
using namespace Calliven::Testing;

namespace
{
// The source of a built-in id, as every modulation context resolves it.
const ModulationSource* GetBuiltInSource(ModulationSourceId id)
{
    return ModulationContext::GetBuiltInModulationSource(id);
}

// A context, a channel, one voice vector on it, a performance and a modulation record; rows
// of the value table change what they need.
struct Voices
{
    // The voice vector reads mChannel through a pointer, so a row may still change the channel
    // after construction. For the same reason a Voices object must stay where it was built: a copy
    // would keep pointing into the first one.
    explicit Voices(Context& context) : mContext(context), mVoiceVector(&context, &mChannel)
    {
        // The context is shared by the rows, so the aftertouch preference and both sets of tempos
        // are put back here. Otherwise the 120 set by one tempo row would still be there for the
        // next.
        context.SetAftertouchSource(3);
        for (int index = 0; index < TempoState::kNumEntries; ++index)
            for (bool alternate : {false, true})
                context.GetTempoState().SetTempo(alternate, index, 0.0f);
    }

    void SetPerformanceNoteCount(std::uint32_t count, bool alternate = false)
    {
        // The count is the difference of the pair, so 101 is written as 1101 and 1000. Starting at
        // 1000 shows that the source subtracts rather than reading the first counter alone. The
        // performance is attached only here, which leaves the rows without one at null.
        mPerformance.mCounters[alternate ? 1 : 0] = {1000 + count, 1000};
        mVoiceVector.mPerformance = &mPerformance;
    }

    Context& mContext;
    ChannelValues mChannel;
    TestVoiceVector mVoiceVector;
    TestPerformance mPerformance;
    VoiceVectorModulationValues mRecord;
};

// One line of the value table: mSetUp changes a fresh Voices, then the source mId must give
// mExpected, one number for each of the four lanes.
struct Row
{
    const char* mWhat;
    ModulationSourceId mId;
    std::function<void(Voices&)> mSetUp;
    float mExpected[4];
};

std::function<void(Voices&)> Controller(int controller, std::uint8_t value)
{
    // The capture is by value because the function runs long after the parameters of this call are
    // gone.
    return [=](Voices& v) { v.mChannel.SetControllerValue(controller, value); };
}

std::function<void(Voices&)> ChannelNoteCount(std::uint32_t count)
{
    // With the second counter at 0 the count is the first one. The expected value is (count - 1) /
    // 100, held at 0 from below: 101 gives 1, 2 gives 0.01, and both 1 and 0 give 0.
    return [=](Voices& v) { v.mChannel.SetNoteCounters({count, 0}); };
}

std::function<void(Voices&)> Aftertouch(std::uint8_t preference)
{
    // Pressure is the same in each aftertouch row and only the preference differs. Scaled, the
    // channel gives 1 and the lanes give 1, 0.5, 0 and 0.507937. Preference 1 picks the channel, 2
    // the lanes, 3 their sum and 0 nothing.
    return [=](Voices& v)
    {
        v.mContext.SetAftertouchSource(preference);
        v.mChannel.SetChannelAftertouch(127.0);
        const float poly[4] = {127.0f, 64.0f, 0.0f, 65.0f};
        std::copy(poly, poly + 4, v.mVoiceVector.mPolyAftertouch);
    };
}

const auto kNothing = [](Voices&) {};
} // namespace

TEST(ModulationSources, ValueTableOverAVoiceVector)
{
    // The unipolar scale has two halves that meet at exactly 0.5 for 64, and the upper half
    // spreads over the 63 steps to 127. So 65 gives 0.5 + 0.5 / 63, which equals 1 - 62 / 126.
    const float u65 = 1.0f - 62.0f / 126.0f; // U(65) = 0.507937
    // Controller ids come in two runs, unipolar at number + 5 and bipolar at number + 124, so
    // controller 20 is id 25 and id 144. Bipolar values are symmetric about 64, which leaves 0 and
    // 1 both at -1. The unreceived rows matter because a controller's default need not be 0:
    // controller 7 starts at full and drops to 0 only when a 0 arrives.
    const std::vector<Row> rows = {
        {"U(0), received", 25, Controller(20, 0), {0, 0, 0, 0}},
        {"U(64)", 25, Controller(20, 64), {0.5f, 0.5f, 0.5f, 0.5f}},
        {"U(65)", 25, Controller(20, 65), {u65, u65, u65, u65}},
        {"U(127)", 25, Controller(20, 127), {1, 1, 1, 1}},
        {"B(0)", 144, Controller(20, 0), {-1, -1, -1, -1}},
        {"B(1)", 144, Controller(20, 1), {-1, -1, -1, -1}},
        {"B(64)", 144, Controller(20, 64), {0, 0, 0, 0}},
        {"B(127)", 144, Controller(20, 127), {1, 1, 1, 1}},
        {"CC 7 unreceived", 12, kNothing, {1, 1, 1, 1}},
        {"CC 7 unreceived", 131, kNothing, {1, 1, 1, 1}},
        {"CC 11 unreceived", 16, kNothing, {1, 1, 1, 1}},
        {"CC 11 unreceived", 135, kNothing, {1, 1, 1, 1}},
        {"CC 10 unreceived", 15, kNothing, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"CC 10 unreceived", 134, kNothing, {0, 0, 0, 0}},
        {"CC 20 unreceived", 25, kNothing, {0, 0, 0, 0}},
        {"CC 16 unreceived", 140, kNothing, {0, 0, 0, 0}},
        {"CC 7 received 0", 12, Controller(7, 0), {0, 0, 0, 0}},
        {"CC 1 high resolution 64.0 (byte 127)",
         6,
         [](Voices& v)
         {
             // The byte alone would scale to 1, so the expected 0.5 proves that the high
             // resolution value takes precedence over it.
             v.mChannel.SetControllerValue(1, 127);
             v.mChannel.SetHighResolutionValue(0, 64.0);
         },
         {0.5f, 0.5f, 0.5f, 0.5f}},
        {"pitch bend -0.5",
         244,
         [](Voices& v) { v.mChannel.SetPitchBend(-0.5); },
         {-0.5f, -0.5f, -0.5f, -0.5f}},
        {"pitch bend -0.5", 245, [](Voices& v) { v.mChannel.SetPitchBend(-0.5); }, {0, 0, 0, 0}},
        {"pitch bend -0.5", 246, [](Voices& v) { v.mChannel.SetPitchBend(-0.5); }, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"pitch bend +0.25",
         245,
         [](Voices& v) { v.mChannel.SetPitchBend(0.25); },
         {0.25f, 0.25f, 0.25f, 0.25f}},
        {"aftertouch pref 3, channel 127, poly 127/64/0/65",
         247,
         Aftertouch(3),
         {2.0f, 1.5f, 1.0f, 1.0f + u65}},
        {"aftertouch pref 0", 247, Aftertouch(0), {0, 0, 0, 0}},
        {"aftertouch pref 1", 247, Aftertouch(1), {1, 1, 1, 1}},
        {"aftertouch pref 2", 247, Aftertouch(2), {1.0f, 0.5f, 0.0f, u65}},
        {"aftertouch pref 200 (out of range: channel)", 247, Aftertouch(200), {1, 1, 1, 1}},
        {"poly aftertouch 127/64/0/65", 248, Aftertouch(0), {1.0f, 0.5f, 0.0f, u65}},
        {"gate set", 249, [](Voices& v) { v.mChannel.SetFlag(ChannelValues::Gate, true); }, {1, 1, 1, 1}},
        {"gate set, damper flag clear",
         250,
         [](Voices& v) { v.mChannel.SetFlag(ChannelValues::Gate, true); },
         {0, 0, 0, 0}},
        {"note-on trigger + damper set",
         252,
         [](Voices& v) { v.mChannel.SetFlag(ChannelValues::NoteOnTriggerPlusDamper, true); },
         {1, 1, 1, 1}},
        {"channel note count 0", 253, ChannelNoteCount(0), {0, 0, 0, 0}},
        {"channel note count 1", 253, ChannelNoteCount(1), {0, 0, 0, 0}},
        {"channel note count 2", 253, ChannelNoteCount(2), {0.01f, 0.01f, 0.01f, 0.01f}},
        {"channel note count 101", 253, ChannelNoteCount(101), {1, 1, 1, 1}},
        {"channel note count 201", 253, ChannelNoteCount(201), {2, 2, 2, 2}},
        {"channel counters wrapped (on 3, off 2^32 - 1)",
         253,
         [](Voices& v) {
             // Unsigned subtraction wraps: 3 - (2^32 - 1) is 4, and (4 - 1) / 100 is 0.03. Signed
             // or floating-point subtraction of the counters would break this row.
             v.mChannel.SetNoteCounters({3, 0xffffffffu});
         },
         {0.03f, 0.03f, 0.03f, 0.03f}},
        {"program voices 101", 254, [](Voices& v) { v.mVoiceVector.mNumSoundingVoices = 101; }, {1, 1, 1, 1}},
        {"notes 0/60/120/127",
         255,
         [](Voices& v)
         {
             // The scale is (note - 60) / 60 with no upper limit, so note 127 gives 67 / 60 =
             // 1.1166667 instead of stopping at 1.
             const std::int32_t notes[4] = {0, 60, 120, 127};
             std::copy(notes, notes + 4, v.mVoiceVector.mNoteNumbers);
         },
         {-1.0f, 0.0f, 1.0f, 1.1166667f}},
        {"velocities 127/64/0/65",
         256,
         [](Voices& v)
         {
             // Each lane has its own velocity, on the same unipolar scale as the controllers.
             const std::int32_t velocities[4] = {127, 64, 0, 65};
             std::copy(velocities, velocities + 4, v.mVoiceVector.mVelocities);
         },
         {1.0f, 0.5f, 0.0f, u65}},
        {"release velocities 127/64/0/1",
         258,
         [](Voices& v)
         {
             // Release velocity runs to 2, with 64 at 1 and a single step at 2 / 128. The top
             // value must be the full 2, not 127 / 64 = 1.984375.
             const std::int32_t velocities[4] = {127, 64, 0, 1};
             std::copy(velocities, velocities + 4, v.mVoiceVector.mReleaseVelocities);
         },
         {2.0f, 1.0f, 0.0f, 2.0f / 128.0f}},
        {"constant", 4, kNothing, {1, 1, 1, 1}},
        {"legato without record", 312, kNothing, {0, 0, 0, 0}},
        {"random 1 without record", 313, kNothing, {0, 0, 0, 0}},
        {"random 4 without record", 316, kNothing, {0, 0, 0, 0}},
        {"legato lanes 1 and 3",
         312,
         [](Voices& v)
         {
             // The record is attached only by rows that need it, so the rows without one test the
             // null case. The alternating mask shows that lanes are not mixed or reversed.
             v.mRecord.mLegatoMask = BoolVectorBase(false, true, false, true);
             v.mVoiceVector.mModulationValues = &v.mRecord;
         },
         {0, 1, 0, 1}},
        {"random 3",
         315,
         [](Voices& v)
         {
             // Index 2 belongs to id 315, since the random ids start at 313. The numbers pass
             // through unscaled, including the negative one.
             v.mRecord.mRandom[2] = FloatVectorBase(-0.5f, 0.25f, 0.0f, 1.0f);
             v.mVoiceVector.mModulationValues = &v.mRecord;
         },
         {-0.5f, 0.25f, 0.0f, 1.0f}},
        {"tempo without performance", 1, kNothing, {0, 0, 0, 0}},
        {"performance note count without performance", 2, kNothing, {0, 0, 0, 0}},
        {"performance voice count without performance", 3, kNothing, {0, 0, 0, 0}},
        {"performance note count 101", 2, [](Voices& v) { v.SetPerformanceNoteCount(101); }, {1, 1, 1, 1}},
        {"performance note count 201 (alternate pair, used)",
         2,
         [](Voices& v)
         {
             // The count goes into the second counter pair, which is read only when the voice
             // vector uses the alternate state. The next row fills the same pair without that flag
             // and must see 0.
             v.SetPerformanceNoteCount(201, true);
             v.mVoiceVector.mUsesAlternateState = true;
         },
         {2, 2, 2, 2}},
        {"performance note count (alternate pair, not used)",
         2,
         [](Voices& v) { v.SetPerformanceNoteCount(201, true); },
         {0, 0, 0, 0}},
        {"performance voices 2",
         3,
         [](Voices& v)
         {
             // Voice counts are scaled like note counts: (2 - 1) / 100 = 0.01.
             v.mPerformance.mNumSoundingVoices = 2;
             v.mVoiceVector.mPerformance = &v.mPerformance;
         },
         {0.01f, 0.01f, 0.01f, 0.01f}},
        {"tempo index 2 = 120",
         1,
         [](Voices& v)
         {
             // Both tempo sets are filled with different numbers, so reading the wrong one would
             // give 90 instead of 120.
             v.mContext.GetTempoState().SetTempo(false, 2, 120.0f);
             v.mContext.GetTempoState().SetTempo(true, 2, 90.0f);
             v.mPerformance.mTempoIndex = 2;
             v.mVoiceVector.mPerformance = &v.mPerformance;
         },
         {120, 120, 120, 120}},
        {"tempo index 2, alternate = 90",
         1,
         [](Voices& v)
         {
             // Only the alternate tempo is set. The other stays at the 0 from the constructor, so
             // a source that ignored the flag would give 0.
             v.mContext.GetTempoState().SetTempo(true, 2, 90.0f);
             v.mPerformance.mTempoIndex = 2;
             v.mVoiceVector.mPerformance = &v.mPerformance;
             v.mVoiceVector.mUsesAlternateState = true;
         },
         {90, 90, 90, 90}},
        {"tempo index -1 (outside)",
         1,
         [](Voices& v)
         {
             // An index outside the tempo table, below it here and above it in the next row, must
             // give 0 and not read past the table.
             v.mPerformance.mTempoIndex = -1;
             v.mVoiceVector.mPerformance = &v.mPerformance;
         },
         {0, 0, 0, 0}},
        {"tempo index 127 (outside)",
         1,
         [](Voices& v)
         {
             v.mPerformance.mTempoIndex = 127;
             v.mVoiceVector.mPerformance = &v.mPerformance;
         },
         {0, 0, 0, 0}},
        {"off", 0, kNothing, {0, 0, 0, 0}},
    };

    Context context;
    std::printf("%-5s %-26s %-52s %s\n", "id", "source", "case", "lanes");
    for (const Row& row : rows)
    {
        // A fresh Voices for each row drops the channel, performance and record of the row before
        // and resets the shared context.
        Voices voices(context);
        row.mSetUp(voices);
        const ModulationSource* source = GetBuiltInSource(row.mId);
        // ASSERT and not EXPECT, because the source is dereferenced next.
        ASSERT_NE(source, nullptr) << row.mId;
        const FloatVectorBase value = source->GetValueVector(&voices.mVoiceVector, 0);
        std::printf("%-5d %-26s %-52s %.7g %.7g %.7g %.7g\n", row.mId, source->GetName().c_str(), row.mWhat,
                    value[0], value[1], value[2], value[3]);
        // The tolerance covers rounding in scaled values such as 0.01. Near 120 neighbouring
        // floats are further apart than 1e-6, so the tempo rows in effect need an exact match.
        for (int lane = 0; lane < 4; ++lane)
            EXPECT_NEAR(value[lane], row.mExpected[lane], 1e-6f)
                << row.mWhat << " (id " << row.mId << ") lane " << lane;
        // The default second vector is empty; the first is the value.
        const ModulationValue both = source->GetModulationValueVector(&voices.mVoiceVector, 0);
        // Both calls see the same unchanged state, so they must agree exactly, without a
        // tolerance.
        EXPECT_TRUE((both.mValue == value).AreAllTrue()) << row.mWhat;
        EXPECT_TRUE((both.mSecondValue == FloatVectorBase()).AreAllTrue()) << row.mWhat;
    }
}

TEST(ModulationSources, ChannelSetNamesAndIds)
{
    const ChannelModulationSources* set = ChannelModulationSources::GetInstance();
    ASSERT_NE(set, nullptr);
    // The sign in a controller's name tells the unipolar run from the bipolar one, so the same
    // number appears twice, as CC 119 does at ids 124 and 243.
    const std::vector<std::pair<ModulationSourceId, const char*>> names = {
        {6, "CC 1: JS +Y"},
        {7, "CC 2: JS -Y"},
        {8, "CC 3 (+)"},
        {9, "CC 4: Pedal"},
        {16, "CC 11: Expression"},
        {69, "CC 64: Damper"},
        {70, "CC 65: Portamento"},
        {71, "CC 66: Sostenuto"},
        {72, "CC 67: Soft Pedal"},
        {73, "CC 68 (+)"},
        {124, "CC 119 (+)"},
        {125, "CC 1 (+/-)"},
        {140, "CC 16 (+/-): Ribbon"},
        {141, "CC 17 (+/-)"},
        {243, "CC 119 (+/-)"},
        {244, "JS X/Pitch Bend"},
        {245, "JS X/Pitch Bend +"},
        {246, "JS X/Pitch Bend -"},
        {247, "Aftertouch"},
        {248, "Poly Aftertouch"},
        {249, "Gate"},
        {250, "Gate + Damper"},
        {251, "Note-On Trigger"},
        {252, "Note-On Trigger + Damper"},
        {253, "Program Note Count"},
        {254, "Program Voice Count"},
        {255, "Note Number"},
        {256, "Velocity"},
        {257, "Exp.Velocity"},
        {258, "Release Velocity"},
    };
    for (const auto& [id, name] : names)
    {
        const ModulationSource* source = set->GetModulationSource(id);
        ASSERT_NE(source, nullptr) << id;
        EXPECT_EQ(source->GetName(), name) << id;
        EXPECT_EQ(source->GetModulatorName(id), name) << id;
        EXPECT_EQ(source->GetModulationSourceCategory(), ModulationSourceCategoryOther) << id;
        EXPECT_TRUE(source->HasOutputIndex(0));
        EXPECT_FALSE(source->HasOutputIndex(1));
    }
    // The static_cast does not check the type, so the bounds of these two loops must stay within
    // the controller ids. Subtracting 5 here and 124 below turns each run into controllers 1 to
    // 119.
    for (ModulationSourceId id = 6; id <= 124; ++id)
        EXPECT_EQ(
            static_cast<const ModulationSourceMidiCC*>(set->GetModulationSource(id))->GetControllerNumber(),
            id - 5);
    for (ModulationSourceId id = 125; id <= 243; ++id)
        EXPECT_EQ(
            static_cast<const ModulationSourceMidiCC*>(set->GetModulationSource(id))->GetControllerNumber(),
            id - 124);
    // The channel set answers only for its own ids, 6 to 258. Ids of global sources such as 0, 4
    // and 312 give null here although the context resolves them.
    for (ModulationSourceId id : {-1, 0, 1, 4, 5, 259, 312, 969})
        EXPECT_EQ(set->GetModulationSource(id), nullptr) << id;

    const char* globalNames[] = {"Off", "Tempo", "Performance Note Count", "Performance Voice Count",
                                 "Constant Max"};
    for (ModulationSourceId id = 0; id <= 4; ++id)
        EXPECT_EQ(GetBuiltInSource(id)->GetName(), globalNames[id]);
    EXPECT_EQ(GetBuiltInSource(312)->GetName(), "Poly Legato");
    EXPECT_EQ(GetBuiltInSource(313)->GetName(), "Random 1 Unipolar");
    EXPECT_EQ(GetBuiltInSource(316)->GetName(), "Random 4 Bipolar");

    // The loop runs to the category count, so a new category needs its name added to this array as
    // well.
    const char* categories[] = {"Off", "EG", "LFO", "KeyTrack", "Other"};
    for (int category = 0; category < kNumModulationSourceCategories; ++category)
        EXPECT_STREQ(ModulationSourceCategoryNames[category], categories[category]);
}

TEST(ModulationSources, OffIsNeverValidAndHasNoOutput)
{
    ModulationSourceOff* off = ModulationSourceOff::GetInstance();
    TestVoiceVector voices;
    // The value alone cannot tell Off from a source that happens to be at 0. HasValidValue and
    // HasOutputIndex make the difference, and Off refuses even output 0, which the channel sources
    // accept.
    EXPECT_TRUE((off->GetValueVector(&voices, 0) == FloatVectorBase()).AreAllTrue());
    EXPECT_FALSE(off->HasValidValue(&voices));
    for (int index : {-1, 0, 1, 3, 4})
        EXPECT_FALSE(off->HasOutputIndex(index)) << index;
    EXPECT_EQ(off->GetModulationSourceCategory(), ModulationSourceCategoryOff);
    EXPECT_EQ(off->GetObject(), nullptr);
    EXPECT_TRUE(ModulationSourceConstantMax::GetInstance()->HasValidValue(&voices));
}

TEST(ModulationSources, ControllerIsValidOnlyOnceReceived)
{
    ChannelValues channel;
    TestVoiceVector voices(nullptr, &channel);
    // Id 12 is controller 7 on the unipolar scale. Its default value is 1, so validity is what
    // tells a default from a received value.
    const ModulationSource* cc7 = ChannelModulationSources::GetInstance()->GetModulationSource(12);
    EXPECT_FALSE(cc7->HasValidValue(&voices));
    channel.SetControllerValue(7, 64);
    EXPECT_TRUE(cc7->HasValidValue(&voices));
    EXPECT_FLOAT_EQ(cc7->GetValueVector(&voices, 0)[0], 0.5f);

    // A controller number beyond the table: never valid, the all-zero defaults.
    ModulationSourceMidiUnipolarCC beyond;
    // This source is set up by hand outside the shared set, because no id of the set leads to a
    // controller number above 119.
    beyond.Initialize("CC 200 (+)", 200);
    EXPECT_FALSE(beyond.HasValidValue(&voices));
    EXPECT_FLOAT_EQ(beyond.GetValueVector(&voices, 0)[0], 0.0f);

    // A view without a channel reads an empty one: defaults, nothing valid.
    TestVoiceVector noChannel;
    EXPECT_FALSE(cc7->HasValidValue(&noChannel));
    // The result is controller 7's default of 1, not the 0.5 that the other view's channel would
    // give.
    EXPECT_FLOAT_EQ(cc7->GetValueVector(&noChannel, 0)[0], 1.0f);
}

TEST(ModulationSources, AftertouchWithoutContextUsesTheDefaultPreference)
{
    // Channel and lane 0 each scale to 1, so a sum of 2 shows that the missing context acts like
    // preference 3.
    ChannelValues channel;
    channel.SetChannelAftertouch(127.0);
    TestVoiceVector voices(nullptr, &channel);
    voices.mPolyAftertouch[0] = 127.0f;
    EXPECT_FLOAT_EQ(
        ChannelModulationSources::GetInstance()->GetModulationSource(247)->GetValueVector(&voices, 0)[0],
        2.0f);
}

TEST(ModulationSources, ExpVelocityTableKeepsItsAnchorsAndRises)
{
    const float* table = ModulationSourceExpVelocity::VelocityExpTable;
    // These points are compared exactly, so a recomputed table with other rounding fails. Indexes
    // 0 to 2 share one floor value, and 127 and 128 are both 1.
    const std::pair<int, float> anchors[] = {
        {0, 0.003662165f}, {1, 0.003662165f}, {2, 0.003662165f}, {10, 0.0042115f}, {32, 0.0201572f},
        {64, 0.1326467f},  {96, 0.4356298f},  {126, 0.97673f},   {127, 1.0f},      {128, 1.0f}};
    for (const auto& [velocity, value] : anchors)
        EXPECT_EQ(table[velocity], value) << velocity;
    // The strict rise is checked only from 2 up to the step from 126 to 127, because the table is
    // flat at both ends.
    for (int velocity = 2; velocity < 127; ++velocity)
        EXPECT_LT(table[velocity], table[velocity + 1]) << velocity;

    TestVoiceVector voices;
    // Velocities outside the table are held to its ends: -5 reads entry 0 and 500 reads entry 128.
    const std::int32_t velocities[4] = {-5, 500, 64, 127};
    std::copy(velocities, velocities + 4, voices.mVelocities);
    const FloatVectorBase value =
        ChannelModulationSources::GetInstance()->GetModulationSource(257)->GetValueVector(&voices, 0);
    EXPECT_EQ(value[0], table[0]);
    EXPECT_EQ(value[1], table[128]);
    EXPECT_EQ(value[2], 0.1326467f);
    EXPECT_EQ(value[3], 1.0f);
}

TEST(ModulationSources, EvaluatingSourcesAllocatesNothing)
{
    Context context;
    ChannelValues channel(&context);
    channel.SetControllerValue(1, 100);
    TestVoiceVector voices(&context, &channel);
    TestPerformance performance;
    VoiceVectorModulationValues record;
    voices.mPerformance = &performance;
    voices.mModulationValues = &record;

    // The sources are gathered before counting starts, since the first request may create them and
    // the vector itself allocates.
    std::vector<const ModulationSource*> sources;
    for (ModulationSourceId id = 0; id <= 316; ++id)
        if (const ModulationSource* source = GetBuiltInSource(id))
            sources.push_back(source);
    // Ids 0 to 4 give 5 sources, 6 to 258 give 253 and 312 to 316 give 5. The other ids up to 316
    // return null and are skipped.
    ASSERT_EQ(sources.size(), 5u + 253u + 5u);

    // The counter is a running total, so only the difference across the loop counts. Nothing
    // inside the loop may allocate, not even a test macro.
    const std::uint64_t before = GetAllocationCount();
    float sum = 0.0f;
    for (int round = 0; round < 1000; ++round)
        for (const ModulationSource* source : sources)
        {
            sum += source->GetValueVector(&voices, 0).GetSum();
            sum += source->GetModulationValueVector(&voices, 0).mValue.GetSum();
            sum += source->HasValidValue(&voices) ? 1.0f : 0.0f;
        }
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    EXPECT_GT(sum, 0.0f);
}

// The edit and sub-rate threads may both be first to ask. Each round deletes the instances
// and lets two threads ask for all of them at once: both must get the same objects (a second
// instance would also leak, which the sanitizer build reports).
TEST(ModulationSources, SingletonsAreMadeOnceWhenTwoThreadsAskFirst)
{
    using Getter = ModulationSource* (*)();
    // Lambdas without captures convert to plain function pointers, which gives the differently
    // typed getters one common type.
    const Getter globals[] = {
        [] { return static_cast<ModulationSource*>(ModulationSourceOff::GetInstance()); },
        [] { return static_cast<ModulationSource*>(ModulationSourceTempo::GetInstance()); },
        [] { return static_cast<ModulationSource*>(ModulationSourceNoteCount::GetInstance()); },
        [] { return static_cast<ModulationSource*>(ModulationSourceVoiceCount::GetInstance()); },
        [] { return static_cast<ModulationSource*>(ModulationSourceConstantMax::GetInstance()); },
        [] { return static_cast<ModulationSource*>(ModulationSourcePolyLegato::GetInstance()); },
        [] { return static_cast<ModulationSource*>(ModulationSourceRandom1Unipolar::GetInstance()); },
        [] { return static_cast<ModulationSource*>(ModulationSourceRandom2Unipolar::GetInstance()); },
        [] { return static_cast<ModulationSource*>(ModulationSourceRandom3Bipolar::GetInstance()); },
        [] { return static_cast<ModulationSource*>(ModulationSourceRandom4Bipolar::GetInstance()); },
    };
    // This must equal the number of getters above, because it sizes Seen and bounds the loops that
    // index them.
    constexpr int kNumGlobals = 10;
    struct Seen
    {
        ModulationSource* mGlobals[kNumGlobals];
        ChannelModulationSources* mChannel;
        ControlChangeDescriptorTable* mTable;
    };

    // One round may miss the moment when both threads ask at once, so the race is repeated with
    // new instances.
    for (int round = 0; round < 100; ++round)
    {
        // The getter returns the existing instance, or makes one, and deleting it leaves the next
        // request to build anew. The dynamic_cast crosses from the source to its other base,
        // through which the object is deleted.
        for (Getter get : globals)
            delete dynamic_cast<DeletedAtShutdown*>(get());
        delete ChannelModulationSources::GetInstance();
        delete ControlChangeDescriptorTable::GetInstance();

        // Each thread adds one and spins until both have arrived, so thread start-up time does not
        // separate their first requests. The limit of 2 must match the number of threads or the
        // spin never ends.
        std::atomic<int> ready{0};
        Seen seen[2] = {};
        auto ask = [&](Seen& mine, bool channelFirst)
        {
            ready.fetch_add(1);
            while (ready.load() < 2)
            {
            }
            // In even rounds both threads start with the channel set. In odd rounds one starts
            // with the globals, so the set is requested while the globals are being requested too.
            if (channelFirst)
                mine.mChannel = ChannelModulationSources::GetInstance();
            for (int i = 0; i < kNumGlobals; ++i)
                mine.mGlobals[i] = globals[i]();
            if (!channelFirst)
                mine.mChannel = ChannelModulationSources::GetInstance();
            mine.mTable = ControlChangeDescriptorTable::GetInstance();
        };
        // std::thread copies its arguments, so std::ref is needed to have the thread write into
        // this round's Seen.
        std::thread edit(ask, std::ref(seen[0]), round % 2 == 0);
        std::thread subrate(ask, std::ref(seen[1]), true);
        // Both joins must come before the comparisons, which read what the threads wrote, and
        // before ready and seen go out of scope.
        edit.join();
        subrate.join();

        for (int i = 0; i < kNumGlobals; ++i)
        {
            ASSERT_NE(seen[0].mGlobals[i], nullptr);
            ASSERT_EQ(seen[0].mGlobals[i], seen[1].mGlobals[i]) << "round " << round << ", singleton " << i;
        }
        ASSERT_NE(seen[0].mChannel, nullptr);
        ASSERT_EQ(seen[0].mChannel, seen[1].mChannel) << "round " << round;
        ASSERT_EQ(seen[0].mTable, seen[1].mTable) << "round " << round;
    }
}

namespace
{
// A global source whose constructor asks for itself, as a source reaching its own id through
// a context while it is being made would.
class SelfAskingSource : public GlobalModulationSource<SelfAskingSource>
{
  public:
    FloatVectorBase GetValueVector(const ModulationSourceData*, int) const override
    {
        return FloatVectorBase();
    }
    // It starts as this, which is not null, so a null seen later can only have come from the
    // request made in the constructor.
    SelfAskingSource* mSeenWhileBuilt = this;

  private:
    // The constructor is private, and the base template needs this friendship to create the one
    // instance.
    friend class GlobalModulationSource<SelfAskingSource>;
    // The body runs after the member initializers and so replaces the starting value. GetInstance
    // is entered here a second time on the same thread, and must neither wait for itself nor build
    // another instance.
    SelfAskingSource() : GlobalModulationSource("Self Asking") { mSeenWhileBuilt = GetInstance(); }
};
} // namespace

TEST(ModulationSources, ARequestWhileTheInstanceIsBuiltGetsNull)
{
    SelfAskingSource* source = SelfAskingSource::GetInstance();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->mSeenWhileBuilt, nullptr);
    // Null is given only during construction. Once it is finished, each request returns the same
    // object.
    EXPECT_EQ(SelfAskingSource::GetInstance(), source);
    delete source;
}

TEST(ModulationSources, SingletonsAreDeletedAtShutdownAndMadeAfresh)
{
    ModulationSourceTempo* tempo = ModulationSourceTempo::GetInstance();
    ChannelModulationSources* channel = ChannelModulationSources::GetInstance();
    ASSERT_NE(tempo, nullptr);
    ASSERT_NE(channel, nullptr);
    // From here on tempo and channel dangle and must not be used. Other singletons registered by
    // earlier tests go too, so no test may keep an instance pointer for a later one.
    DeletedAtShutdown::DeleteAllInstances(); // the sanitizer build would report a leak or a double delete
    ModulationSourceTempo* again = ModulationSourceTempo::GetInstance();
    ASSERT_NE(again, nullptr);
    // The name is checked instead of the address, because the new instance may be placed where the
    // old one was.
    EXPECT_EQ(again->GetName(), "Tempo");
    EXPECT_NE(ChannelModulationSources::GetInstance(), nullptr);
}
