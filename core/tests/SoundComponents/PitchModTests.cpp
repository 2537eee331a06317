// Pitch modulation over a stand-in voice vector: interval, clamps, voice variation, per-voice
// pitch variation, master and track tune, built-in modulations, pitch bend, the lane mask and
// the step generator's offset; the pitch descriptors and their tapers; the voice-variation
// settings object.
#include "SoundComponentTestSupport.h"

#include "Bank/VoiceVariationSettings.h"
#include "Engine/SystemPreferences.h"
#include "SubRate/Components/PitchMod/PitchModBase.h"
#include "SubRate/Components/PitchMod/PitchModParamDescriptors.h"
#include "SubRate/Components/PitchMod/SystemMasterTune.h"
#include "SubRate/Modulation/ChannelValues.h"
#include "SubRate/Modulation/Modulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace Calliven::Testing
{
namespace
{
// Copies the four lanes into a vector so they can be compared by index.
std::vector<float> PitchLanes(const FloatVectorBase& v)
{
    return {v.GetLane(0), v.GetLane(1), v.GetLane(2), v.GetLane(3)};
}

// Compares lane by lane within 1e-4, because the pitches are sums and products of floats. The
// expected list must hold four values, as it is indexed without a size check.
void ExpectPitchLanes(const FloatVectorBase& actual, std::vector<float> expected)
{
    const std::vector<float> lanes = PitchLanes(actual);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_NEAR(lanes[lane], expected[lane], 1e-4f) << "lane " << lane;
}

/** An engine with a voice pitch modulator under its root, a channel and a voice vector. */
class PitchModTest : public ::testing::Test
{
protected:
    // Sets an upper clamp of 72 and a voice variation of 0, so a test starts with a variation
    // factor of 1 whatever the settings hold, and changes the variation only if it needs to.
    PitchModTest()
    {
        pitch.SetMaxPitch(72.0f);
        params.mVoiceVariation = FloatVectorBase(0.0f);
    }

    /** A routing of the tune from member 0 of the test context (value 1.0 in every lane). */
    void AddTuneRouting(int intensityCents) { AddTestRouting(pitch.GetTune(), kFirstMemberId, intensityCents); }

    /** One tick over all lanes from a base pitch; the resulting pitch. */
    FloatVectorBase Tick(float basePitch)
    {
        // Overwrites the base pitch in all lanes, so a test that needs a different base in each
        // lane must fill params and call ProcessSubRate itself. The other fields of params keep
        // their values from one tick to the next.
        params.mBasePitch = FloatVectorBase(basePitch);
        pitch.ProcessSubRate(&voices, &params, BoolVectorBase(true));
        return params.mPitch;
    }

    // The order matters, as members are built downwards and destroyed upwards: the root needs the
    // context, and the attachment needs both root and pitch, so it is undone while they still
    // exist.
    Context context;
    TestContextRoot root{context, "Root"};
    VoicePitchMod pitch{"Pitch"};
    ScopedChild attached{root, pitch};
    ChannelValues channel{&context};
    PitchTestVoiceVector voices{&context, &channel};
    VoicePitchModSubRateParams params;
};
} // namespace

// One octave up, three semitones down and 50 cents give 12 - 3 + 0.5 = 9.5 semitones. The interval
// itself is checked first, then its sum with a base pitch.
TEST_F(PitchModTest, OctaveTransposeAndTuneGiveTheIntervalAndTheResultIsClamped)
{
    pitch.GetOctave().SetValue(ParameterValue(1), Object::InternalImmediate);
    pitch.GetTranspose().SetValue(ParameterValue(-3), Object::InternalImmediate);
    pitch.GetTune().SetValue(ParameterValue(50), Object::InternalImmediate);
    ExpectPitchLanes(pitch.GetPitchModInterval(&voices, FloatVectorBase(0.0f)), {9.5f, 9.5f, 9.5f, 9.5f});

    struct Case
    {
        float basePitch;
        float expected;
    };
    // The clamp applies to the sum, not to the base: -68.5 + 9.5 lands on the lowest pitch, -59,
    // and 62.5 + 9.5 on the maximum of 72. Far larger inputs stay at the same two limits.
    const Case cases[] = {
        {0.0f, 9.5f},     {-60.0f, -50.5f}, {-68.5f, -59.0f}, {-1000.0f, -59.0f},
        {62.5f, 72.0f},   {50.0f, 59.5f},   {1.0e9f, 72.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.basePitch);
        ExpectPitchLanes(Tick(c.basePitch), {c.expected, c.expected, c.expected, c.expected});
    }
    // The maximum can be changed between ticks: 5 + 9.5 = 14.5 is now held at 10.
    pitch.SetMaxPitch(10.0f);
    ExpectPitchLanes(Tick(5.0f), {10.0f, 10.0f, 10.0f, 10.0f});
}

// The factor is 1 + k x variation, with k taken from the voice variation settings. It is 1 in
// every lane when the vector has no settings, and also when the vector itself is null.
TEST_F(PitchModTest, WithoutVoiceVariationSettingsTheFactorIsOne)
{
    const FloatVectorBase variation(-1.0f, 0.25f, 0.5f, 1.0f);
    ExpectPitchLanes(pitch.GetTuneModulationIntensityVariationFactor(&voices, variation), {1, 1, 1, 1});
    ExpectPitchLanes(pitch.GetTuneModulationIntensityVariationFactor(nullptr, variation), {1, 1, 1, 1});

    // With the settings (Pitch 100 %, Master 100 %): k = 1.0 x 100 x 0.0002 = 0.02.
    VoiceVariationSettings settings;
    voices.mSettings = &settings;
    ExpectPitchLanes(pitch.GetTuneModulationIntensityVariationFactor(&voices, variation), {0.98f, 1.005f, 1.01f, 1.02f});
    // Master doubled and Pitch halved give the same k, 0.5 x 200 x 0.0002 = 0.02, so the factors
    // must not move.
    settings.GetMaster().SetValue(ParameterValue(200), Object::InternalImmediate);
    settings.GetPitch().SetValue(ParameterValue(50), Object::InternalImmediate);
    ExpectPitchLanes(pitch.GetTuneModulationIntensityVariationFactor(&voices, variation), {0.98f, 1.005f, 1.01f, 1.02f});

    // The factor scales only the tune's routings: 50 cents plus 600 cents x factor.
    pitch.GetTune().SetValue(ParameterValue(50), Object::InternalImmediate);
    // Adds the source that the next line's routing reads.
    root.AddMember(0);
    AddTuneRouting(600);
    ExpectPitchLanes(pitch.GetPitchModInterval(&voices, variation),
                     {0.5f + 6.0f * 0.98f, 0.5f + 6.0f * 1.005f, 0.5f + 6.0f * 1.01f, 0.5f + 6.0f * 1.02f});
    // Without settings the factor returns to 1, giving 0.5 + 6 = 6.5. The fixture's voices also
    // outlive the local settings, so the pointer must not be left set.
    voices.mSettings = nullptr;
    ExpectPitchLanes(pitch.GetPitchModInterval(&voices, variation), {6.5f, 6.5f, 6.5f, 6.5f});
}

// An upward bend is multiplied by the up range, and a downward one by the down range with its sign
// turned: -0.5 with a down range of -2 gives -1, and with +2 it raises the pitch by 1.
TEST_F(PitchModTest, PitchBendUsesTheUpRangeOrMinusTheDownRange)
{
    // With its source off this modulation contributes no pitch, but its presence is what lets
    // pitch bend through, as the end of the test shows.
    ModulationBase firstBuiltIn("Tune LFO", &pitch.GetTune(), &root, -1); // source Off: adds nothing itself
    ModulationBase secondBuiltIn("Tune EG", &pitch.GetTune(), &root, -1);
    pitch.SetBuiltInModulations(&firstBuiltIn, &secondBuiltIn);
    struct Case
    {
        double bend;
        int up;
        int down;
        float expected;
    };
    const Case cases[] = {
        {0.5, 12, -2, 6.0f}, {-0.5, 12, -2, -1.0f}, {-0.5, 12, 2, 1.0f}, {0.0, 12, -2, 0.0f},
        {1.0, 2, -12, 2.0f}, {-1.0, 2, -12, -12.0f}, {-1.0, 60, -60, -59.0f}, // clamped at the lowest pitch
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "bend " << c.bend << " up " << c.up << " down " << c.down);
        // All three inputs are set for each row, so no row depends on the one before it.
        channel.SetPitchBend(c.bend);
        pitch.GetPitchBendRangeUp().SetValue(ParameterValue(c.up), Object::InternalImmediate);
        pitch.GetPitchBendRangeDown().SetValue(ParameterValue(c.down), Object::InternalImmediate);
        ExpectPitchLanes(Tick(0.0f), {c.expected, c.expected, c.expected, c.expected});
    }

    // Without the first built-in modulation, pitch bend is not added.
    channel.SetPitchBend(0.5);
    // Set again because the last row left the up range at 60. If bend were still added, 0.5 x 12
    // would show as 6 semitones.
    pitch.GetPitchBendRangeUp().SetValue(ParameterValue(12), Object::InternalImmediate);
    pitch.SetBuiltInModulations(nullptr, &secondBuiltIn);
    ExpectPitchLanes(Tick(0.0f), {0, 0, 0, 0});
    // The modulations are locals and the modulator belongs to the fixture, so it must let go of
    // them before they are destroyed.
    pitch.SetBuiltInModulations(nullptr, nullptr);
}

// Routings on Master and Pitch change the percentages before k is formed: Master becomes 100 + 50
// = 150 and Pitch 100 - 50 = 50. The two changes are made one after the other, so each shows up in
// the factors by itself.
TEST_F(PitchModTest, RoutedMasterAndPitchAmountsSetTheFactorChannelWide)
{
    // Master 100 % routed +50 % and Pitch 100 % routed -50 % by a source at 1.0.
    VoiceVariationSettings settings;
    // Attached under the root, so that the two amounts can be given routings.
    ScopedChild settingsAttached(root, settings);
    voices.mSettings = &settings;
    CountingSource& source = root.AddMember(0);
    source.mValue = FloatVectorBase(1.0f);
    const FloatVectorBase variation(-1.0f, 0.0f, 0.5f, 1.0f);

    AddTestRouting(settings.GetMaster(), kFirstMemberId, 50); // k = 1.0 x 150 x 0.0002 = 0.03
    ExpectPitchLanes(pitch.GetTuneModulationIntensityVariationFactor(&voices, variation),
                     {0.97f, 1.0f, 1.015f, 1.03f});
    AddTestRouting(settings.GetPitch(), kFirstMemberId, -50); // k = 0.5 x 150 x 0.0002 = 0.015
    ExpectPitchLanes(pitch.GetTuneModulationIntensityVariationFactor(&voices, variation),
                     {0.985f, 1.0f, 1.0075f, 1.015f});

    // The routed amounts stay on the tick's allocation-free path.
    AddTuneRouting(600);
    params.mVoiceVariation = variation;
    // One tick before the counter is read, so anything allocated on first use is not held against
    // the loop.
    Tick(0.0f);
    const std::uint64_t before = GetAllocationCount();
    for (int i = 0; i < 100; ++i)
        pitch.ProcessSubRate(&voices, &params, BoolVectorBase(true));
    EXPECT_EQ(GetAllocationCount(), before);
    // Base pitch and tune are 0, so what remains is the tune's routing, 6 semitones, times each
    // lane's factor.
    ExpectPitchLanes(params.mPitch, {6.0f * 0.985f, 6.0f, 6.0f * 1.0075f, 6.0f * 1.015f});

    // The routings are children of the two amounts, and deleting all children takes them off
    // again.
    settings.GetMaster().DeleteChildObjects(0, settings.GetMaster().GetNumChildObjects(), Object::InternalImmediate);
    settings.GetPitch().DeleteChildObjects(0, settings.GetPitch().GetNumChildObjects(), Object::InternalImmediate);
    voices.mSettings = nullptr;
}

// A built-in modulation adds intensity x source, with 100 cents to the semitone, and the two slots
// add up. A null second slot adds nothing.
TEST_F(PitchModTest, BuiltInModulationsAddInSemitonesAndAMissingSecondIsSkipped)
{
    CountingSource& source = root.AddMember(0);
    source.mValue = FloatVectorBase(1.0f, 0.5f, 0.0f, -1.0f);
    ModulationBase first("Tune LFO", &pitch.GetTune(), &root, -1);
    // Built with the source off; selecting the member is what makes the modulation contribute.
    first.GetSourceSelector().SetValue(ParameterValue(kFirstMemberId), Object::InternalImmediate);
    first.GetIntensity().SetValue(ParameterValue(1200), Object::InternalImmediate); // 12 semitones at full scale

    pitch.SetBuiltInModulations(&first, nullptr);
    ExpectPitchLanes(Tick(0.0f), {12.0f, 6.0f, 0.0f, -12.0f});

    ModulationBase second("Tune EG", &pitch.GetTune(), &root, -1);
    second.GetSourceSelector().SetValue(ParameterValue(kFirstMemberId), Object::InternalImmediate);
    second.GetIntensity().SetValue(ParameterValue(-600), Object::InternalImmediate);
    pitch.SetBuiltInModulations(&first, &second);
    // Lane by lane the sum is (12 - 6) x source: 6 for 1.0, 3 for 0.5, 0 for 0 and -6 for -1.0.
    ExpectPitchLanes(Tick(0.0f), {6.0f, 3.0f, 0.0f, -6.0f});

    // The variation factor scales them: k = 0.02 with the default settings, v = 1.
    VoiceVariationSettings settings;
    voices.mSettings = &settings;
    params.mVoiceVariation = FloatVectorBase(1.0f);
    // Both built-in modulations are scaled: 6 x 1.02 = 6.12 and 3 x 1.02 = 3.06.
    ExpectPitchLanes(Tick(0.0f), {6.12f, 3.06f, 0.0f, -6.12f});
    voices.mSettings = nullptr;
    pitch.SetBuiltInModulations(nullptr, nullptr);
}

// The offset needs voice modifiers and, for each lane, a table of at least 11 entries; a lane
// lacking either gets 0 without affecting the others.
TEST_F(PitchModTest, PerVoiceVariationNeedsAVoiceAndATable)
{
    // Offsets in 2^-14 semitones: entry i is i x 0.25 semitone (4096 units).
    static const std::int16_t table[11] = {0, 4096, 8192, 12288, 16384, 20480, 24576, 28672, -32768, 0, 16384};
    VoiceModifiers modifiers;
    modifiers.mPitchVariationAmountPercent = 100;
    // The position is scaled by 9, so 0.5 reads halfway between entries 4 and 5: (16384 + 20480) /
    // 2 = 18432 units, and 18432 / 16384 = 1.125 semitones. Later entries play no part.
    modifiers.mVariationPosition = 0.5f; // x = 4.5: between 1.0 and 1.25 semitones
    voices.mModifiers = &modifiers;
    // Lane 1 is left without a table on purpose and must come out as 0.
    voices.mTables[0] = {table, 11};
    voices.mTables[2] = {table, 11};
    voices.mTables[3] = {table, 10}; // too short to read
    ExpectPitchLanes(Tick(0.0f), {1.125f, 0.0f, 1.125f, 0.0f});

    // The amount scales the offset: half of 1.125 is 0.5625.
    modifiers.mPitchVariationAmountPercent = 50;
    ExpectPitchLanes(Tick(0.0f), {0.5625f, 0.0f, 0.5625f, 0.0f});
    voices.mModifiers = nullptr;
    ExpectPitchLanes(Tick(0.0f), {0, 0, 0, 0});
}

// The position is held to the range 0 to 1 and scaled by 9 before it is used as an index. At the
// top end the result is entry 9, so the last entry, which would give 1.0, is never returned.
TEST(PitchVariation, PositionsOutsideZeroToOneReadOnlyInsideTheTable)
{
    // Exactly 11 entries on the heap, so the sanitizer build sees any read beyond them.
    std::vector<std::int16_t> entries = {0, 1638, 3277, 4915, 6554, 8192, 9830, 11469, 13107, 14746, 16384};
    const PitchVariationTable table{entries.data(), 11};
    struct Case
    {
        float position;
        float expected;
    };
    // Comparisons with NaN are false, so it can slip through a clamp written as two plain tests;
    // the expected result is 0, as for positions below the range.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {0.0f, 0.0f},
        {1.0f, 14746.0f / 16384.0f}, // x = 9: entry 9 exactly
        {1.5f, 14746.0f / 16384.0f},
        {100.0f, 14746.0f / 16384.0f},
        {std::numeric_limits<float>::infinity(), 14746.0f / 16384.0f},
        {-0.5f, 0.0f},
        {-std::numeric_limits<float>::infinity(), 0.0f},
        {nan, 0.0f},
        {0.5f, (6554.0f + 8192.0f) / 2.0f / 16384.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.position);
        EXPECT_NEAR(VoicePitchMod::GetPitchVariation(table, c.position), c.expected, 1e-6f);
    }
    // One entry fewer gives 0 even for a position in the middle, so the table's length is checked
    // as a whole. An empty table gives 0 as well.
    EXPECT_EQ(VoicePitchMod::GetPitchVariation(PitchVariationTable{entries.data(), 10}, 0.5f), 0.0f);
    EXPECT_EQ(VoicePitchMod::GetPitchVariation(PitchVariationTable{}, 0.5f), 0.0f);
}

TEST_F(PitchModTest, MasterAndTrackTuneRaiseEveryLane)
{
    // Each lane has its own base, which Tick would overwrite, so ProcessSubRate is called
    // directly.
    params.mBasePitch = FloatVectorBase(1.0f, 2.0f, 3.0f, 4.0f);
    context.GetSystemPreferences().GetMasterTuneParameter().SetValue(ParameterValue(10), Object::InternalImmediate);
    pitch.ProcessSubRate(&voices, &params, BoolVectorBase(true));
    ExpectPitchLanes(params.mPitch, {1.1f, 2.1f, 3.1f, 4.1f});
    voices.mTrackTune = -0.5f;
    pitch.ProcessSubRate(&voices, &params, BoolVectorBase(true));
    ExpectPitchLanes(params.mPitch, {0.6f, 1.6f, 2.6f, 3.6f});
}

// Lanes 0 and 2 are processed. Lanes 1 and 3 must keep what they held, so the outputs start at -7
// and -8, values the tick would not produce here.
TEST_F(PitchModTest, LanesOutsideTheMaskKeepPitchAndSecondComponent)
{
    params.mPitch = FloatVectorBase(-7.0f);
    params.mPitchSecond = FloatVectorBase(-8.0f);
    params.mSecondInput = FloatVectorBase(0.25f);
    params.mBasePitch = FloatVectorBase(3.0f);
    params.mPitchOffset = FloatVectorBase(1.0f);
    params.mStepGeneratorPitchOffset = FloatVectorBase(2.0f);
    const BoolVectorBase mask(true, false, true, false);
    pitch.ProcessSubRate(&voices, &params, mask);
    ExpectPitchLanes(params.mPitch, {6.0f, -7.0f, 6.0f, -7.0f}); // 3 + 1, then + 2 of the step generator
    ExpectPitchLanes(params.mPitchSecond, {0.25f, -8.0f, 0.25f, -8.0f});
    // The second input is used up: it moves into mPitchSecond and is zeroed in the processed
    // lanes, while the others keep their 0.25 for a later tick.
    ExpectPitchLanes(params.mSecondInput, {0.0f, 0.25f, 0.0f, 0.25f});

    // Adds the step generator's 2 semitones to the pitch already held, in the masked lane only:
    // lane 1 goes from -7 to -5. Lane 0 had its offset in the tick and stays at 6.
    pitch.ApplyRSGPitchOffset(&voices, &params, BoolVectorBase(false, true, false, false));
    ExpectPitchLanes(params.mPitch, {6.0f, -5.0f, 6.0f, -7.0f});
}

// Brings in the optional parts of the tick together, namely a tune routing, both built-in slots,
// variation settings, a per-voice table and pitch bend, so that an allocation in one of them is
// caught.
TEST_F(PitchModTest, TheTickAllocatesNothing)
{
    CountingSource& source = root.AddMember(0);
    source.mValue = FloatVectorBase(0.5f);
    AddTuneRouting(300);
    ModulationBase first("Tune LFO", &pitch.GetTune(), &root, -1);
    first.GetSourceSelector().SetValue(ParameterValue(kFirstMemberId), Object::InternalImmediate);
    first.GetIntensity().SetValue(ParameterValue(100), Object::InternalImmediate);
    // The same modulation fills both slots, which is enough to run both paths.
    pitch.SetBuiltInModulations(&first, &first);
    VoiceVariationSettings settings;
    voices.mSettings = &settings;
    static const std::int16_t table[11] = {};
    VoiceModifiers modifiers{100, 0.3f};
    voices.mModifiers = &modifiers;
    voices.mTables[0] = {table, 11};
    channel.SetPitchBend(0.25);

    // Run once before counting, so that work done on the first tick alone is left out.
    Tick(0.0f);
    const std::uint64_t before = GetAllocationCount();
    for (int i = 0; i < 1000; ++i)
        pitch.ProcessSubRate(&voices, &params, BoolVectorBase(true));
    EXPECT_EQ(GetAllocationCount(), before);
    voices.mSettings = nullptr;
    pitch.SetBuiltInModulations(nullptr, nullptr);
}

// --- descriptors ---------------------------------------------------------------------------

namespace
{
// Writes each break point as position:value:detent followed by a space, so the expected strings
// need their trailing space. Fixed decimals make the comparison independent of tiny float
// differences.
std::string TaperDump(const PiecewiseLinearParameterControlTaper& taper)
{
    std::string dump;
    char text[64];
    for (const auto& point : taper.GetBreakPoints())
    {
        std::snprintf(text, sizeof text, "%.4f:%d:%.2f ", point.controlPosition, point.value.GetInt(), point.detent);
        dump += text;
    }
    return dump;
}
} // namespace

// The taper is fine near the centre and coarse at the ends: the 0.2 of travel on either side of
// the middle covers 20 cents, while the last 0.125 covers 800.
TEST(PitchDescriptors, TuneTaperMapsControlPositionsToCents)
{
    const ParameterControlTaper* taper = PitchModParamDescriptors::Tune.GetControlTaper();
    ASSERT_NE(taper, nullptr);
    struct Case
    {
        float position;
        int cents;
    };
    const Case cases[] = {{0.5f, 0}, {0.3f, -20}, {0.7f, 20}, {0.125f, -400}, {0.875f, 400}, {0.0f, -1200}, {1.0f, 1200}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(taper->TransformControlPositionToValue(c.position, 1.0f, nullptr).GetInt(), c.cents);
    }
}

// A larger maximum adds break points, so that small intensities keep most of the travel. The rows
// sit on both sides of the first limit: 500 is still a straight line, while 501 gains the pair at
// -200 and 200.
TEST(PitchDescriptors, IntensityTaperHasOneTwoOrThreePairsByItsMaximum)
{
    struct Case
    {
        int maximum;
        const char* points;
    };
    // The outer pair stands at 0.5 - w / 2 and 0.5 + w / 2: w = 0.8508 gives 0.0746 and 0.9254,
    // and the lower limit of 0.8 gives 0.1 and 0.9. Row 5 is used again by index below, so keep
    // its place when adding rows.
    const Case cases[] = {
        {150, "0.0000:-150:0.00 1.0000:150:0.00 "},
        {500, "0.0000:-500:0.00 1.0000:500:0.00 "},
        {501, "0.0000:-501:0.00 0.3000:-200:0.00 0.7000:200:0.00 1.0000:501:0.00 "},
        {1200, "0.0000:-1200:0.00 0.3000:-200:0.00 0.7000:200:0.00 1.0000:1200:0.00 "},
        // w = (0.42 x 1500 + 476) / 1300 = 0.8508
        {1500, "0.0000:-1500:0.00 0.0746:-1200:0.02 0.3000:-200:0.00 0.7000:200:0.00 0.9254:1200:0.02 "
               "1.0000:1500:0.00 "},
        // w = max(0.8, 0.459)
        {14400, "0.0000:-14400:0.00 0.1000:-1200:0.02 0.3000:-200:0.00 0.7000:200:0.00 0.9000:1200:0.02 "
                "1.0000:14400:0.00 "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.maximum);
        PiecewiseLinearParameterControlTaper taper;
        PitchTuneModulationIntensityParameterDescriptor::BuildControlTaper(taper, c.maximum);
        EXPECT_EQ(TaperDump(taper), c.points);
        // The quantization steps are the same for every maximum in the table.
        EXPECT_EQ(std::vector<int>(taper.GetQuantizationList().begin(), taper.GetQuantizationList().end()),
                  (std::vector<int>{1, 5, 10, 50, 100, 1200}));
    }

    // The tune's own intensity descriptor: routings span -7200..7200, so a maximum of 14400.
    const ModulationIntensityParameterDescriptor* intensity =
        PitchModParamDescriptors::Tune.GetModulationIntensityDescriptor();
    ASSERT_NE(intensity, nullptr);
    EXPECT_EQ(intensity->GetMaxValue(), 14400);
    EXPECT_EQ(intensity->GetMagnitude(), 7200);
    // The getter returns the base type, and the break points belong to the derived class. The cast
    // gives null for another kind of taper, hence the check before it is used.
    const auto* taper = dynamic_cast<const PiecewiseLinearParameterControlTaper*>(intensity->GetControlTaper());
    ASSERT_NE(taper, nullptr);
    EXPECT_EQ(TaperDump(*taper), cases[5].points);

    // Taper kind 1 has none; a limit narrows the range.
    PitchTuneParameterDescriptorTemplate<1> untapered("Test Tune", -100, 100, -200, 200, true, 50, 1);
    // The intensity descriptor exists even without a taper. Its maximum is the limit of 50, not
    // the 400 that the span from -200 to 200 would give.
    ASSERT_NE(untapered.GetModulationIntensityDescriptor(), nullptr);
    EXPECT_EQ(untapered.GetModulationIntensityDescriptor()->GetControlTaper(), nullptr);
    EXPECT_EQ(untapered.GetModulationIntensityDescriptor()->GetMaxValue(), 50);
    PitchTuneParameterDescriptorTemplate<1> fixed("Test Fixed Tune", -100, 100, 0, 200, false, 0, 0);
    EXPECT_FALSE(fixed.CanModulate());
    EXPECT_EQ(fixed.ConvertValueToText(ParameterValue(50)), "0.50") << "no plus sign without negative modulation";
}

// Pins what users and stored data depend on: names, limits, texts, units, and which parameters can
// be modulated or smoothed.
TEST(PitchDescriptors, RangesTextsAndUnits)
{
    const TuneParameterDescriptor& tune = PitchModParamDescriptors::Tune;
    EXPECT_STREQ(tune.GetName(), "Pitch Mod Tune");
    EXPECT_EQ(tune.GetMinValue(), -1200);
    EXPECT_EQ(tune.GetMaxValue(), 1200);
    EXPECT_EQ(tune.GetMinValueForModulation(), -7200);
    EXPECT_EQ(tune.GetMaxValueForModulation(), 7200);
    // The raw value is in cents and the text in semitones, so 50 reads "+0.50". Zero carries no
    // sign.
    EXPECT_EQ(tune.ConvertValueToText(ParameterValue(50)), "+0.50");
    EXPECT_EQ(tune.ConvertValueToText(ParameterValue(-1200)), "-12.00");
    EXPECT_EQ(tune.ConvertValueToText(ParameterValue(0)), "0.00");
    EXPECT_EQ(tune.GetUnitText(), "semitones");
    EXPECT_EQ(tune.GetCoarseChangeMultiplier(), 100);
    EXPECT_TRUE(tune.CanModulate());

    const BasicParameterDescriptor& octave = PitchModParamDescriptors::Octave;
    EXPECT_STREQ(octave.GetName(), "Pitch Octave");
    EXPECT_EQ(octave.GetMinValue(), -2);
    EXPECT_EQ(octave.GetMaxValue(), 2);
    EXPECT_EQ(octave.ConvertValueToText(ParameterValue(1)), "+1");
    EXPECT_EQ(octave.GetUnitText(), "octaves");
    EXPECT_TRUE(octave.CanModulate());
    // Octave and Transpose move in whole steps and are not smoothed, unlike Slope below.
    EXPECT_FALSE(octave.ShouldSmooth());

    const BasicParameterDescriptor& transpose = PitchModParamDescriptors::Transpose;
    EXPECT_STREQ(transpose.GetName(), "Pitch Transpose");
    EXPECT_EQ(transpose.GetMinValue(), -12);
    EXPECT_EQ(transpose.GetMaxValue(), 12);
    EXPECT_EQ(transpose.GetCoarseChangeMultiplier(), 2);
    EXPECT_EQ(transpose.ConvertValueToText(ParameterValue(-3)), "-3");
    EXPECT_FALSE(transpose.ShouldSmooth());

    const SlopeParameterDescriptor& slope = SlopeParameterDescriptor::Instance;
    EXPECT_STREQ(slope.GetName(), "Pitch Slope");
    EXPECT_EQ(slope.GetMinValue(), -100);
    EXPECT_EQ(slope.GetMaxValue(), 200);
    // Slope is held in hundredths, so its default of 100, checked at the end of the test, reads
    // "+1.00".
    EXPECT_EQ(slope.ConvertValueToText(ParameterValue(100)), "+1.00");
    EXPECT_TRUE(slope.ShouldSmooth());

    const PitchBendRangeSemitonesParameterDescriptor& bend = PitchBendRangeSemitonesParameterDescriptor::Instance;
    EXPECT_STREQ(bend.GetName(), "Pitch Bend Range");
    EXPECT_EQ(bend.GetMinValue(), -60);
    EXPECT_EQ(bend.GetMaxValue(), 60);
    EXPECT_FALSE(bend.CanModulate());
    // A parameter that cannot be modulated may have no intensity descriptor, so callers have to
    // allow for null.
    EXPECT_EQ(bend.GetModulationIntensityDescriptor(), nullptr);

    VoicePitchMod pitch("Pitch");
    EXPECT_EQ(pitch.GetSlope().GetRawValue(), 100);
}

// One string checks the children's names, order and defaults, so adding or moving a setting must
// be matched here. LFO is the one that does not start at 100.
TEST(VoiceVariation, NewSettingsHoldTheirDefaultsAndRanges)
{
    VoiceVariationSettings settings;
    EXPECT_STREQ(settings.GetName(), "Voice Variation");
    std::string children;
    for (int i = 0; i < settings.GetNumChildObjects(); ++i)
    {
        const Object* child = settings.GetMutableChildObject(i);
        children += std::string(child->GetName()) + "=" + child->GetValue().ToString() + ";";
    }
    EXPECT_EQ(children, "Master=100;Pitch=100;Oscillator=100;Filter=100;Amp=100;Envelope=100;LFO=10;Portamento=100;");

    const PercentParameterDescriptor& master = VoiceVariationSettings::MasterPercentParamDescriptor;
    EXPECT_STREQ(master.GetName(), "Voice Variation Master");
    EXPECT_EQ(master.GetMinValue(), 0);
    EXPECT_EQ(master.GetMaxValue(), 200);
    EXPECT_TRUE(master.CanModulate());
    EXPECT_TRUE(master.ShouldSmooth());
    settings.GetMaster().SetValue(ParameterValue(200), Object::InternalImmediate);
    EXPECT_EQ(settings.GetMaster().GetValue().ToString(), "200");
    EXPECT_EQ(master.ConvertValueToText(ParameterValue(200)), "200");
    // Pitch stops at 100, although Master goes up to 200: the 150 is clipped, not refused.
    settings.GetPitch().SetValue(ParameterValue(150), Object::InternalImmediate);
    EXPECT_EQ(settings.GetPitch().GetRawValue(), 100);
    // Storage holds a float and the parameter an int, so 125.4 comes back as 125 and the fraction
    // is lost.
    EXPECT_EQ(master.ConvertValueFromStorage(ParameterValue(125.4f)).GetInt(), 125);
    EXPECT_EQ(master.ConvertValueToStorage(ParameterValue(125)).GetFloat(), 125.0f);
}
} // namespace Calliven::Testing
