// The nineteen waveforms on hand-set phases and random states, and the rows of their tables.
#include "SubRate/Components/Modulator/LFO/LFO.h"
#include "Util/ControlRateMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>

namespace Calliven
{
namespace
{
/** A state block on the stack (the tests drive the generators directly). */
struct WaveBlock
{
    // The tests rely on fields they leave alone starting at zero, such as the wrap flags of unset
    // lanes. params points into this block's own storage, so a copied WaveBlock would still refer
    // to the original.
    WaveBlock() { params = ::new (&storage) LfoSubRateParams(); }
    alignas(16) unsigned char storage[sizeof(LfoSubRateParams)];
    LfoSubRateParams* params;
};

/** Value and step of lane 0 after moving from previous to phase. */
LFO::WaveformOutput Wave(int w, std::uint32_t previous, std::uint32_t phase)
{
    // Every call starts from a fresh block, so no state carries over from one row or phase to the
    // next. Only lane 0 gets phases, though the mask selects all lanes.
    WaveBlock block;
    block.params->mPreviousPhase[0] = previous;
    block.params->mPhase[0] = phase;
    return LFO::GenerateWaveform[w](*block.params, BoolVectorBase(true));
}

float Value(int w, std::uint32_t phase)
{
    // Passing the same phase twice means no edge is crossed between the two ticks, so the value
    // can be read without any step.
    return Wave(w, phase, phase).first.GetLane(0);
}

TEST(LfoWaveformTable, ValuesAndStepsAtTheTurningPoints)
{
    struct Row
    {
        int mWaveform;
        std::uint32_t mPrevious;
        std::uint32_t mPhase;
        float mValue;
        // The jump at an edge passed between the two phases, limited to -1..1. Square falling from
        // 1 to -1 jumps by 2 and gives -1, while six-step Saw Down falling from -0.6 to -1 gives
        // -0.4. Without an edge it is 0.
        float mStep;
    };
    // A cycle is 2^31 phase units, so 1u << 29 is a quarter, 1u << 30 half and 3u << 29 three
    // quarters. 0x15555555 is the first phase of the second sixth, and 0x6AAAAAAA begins the last
    // sixth. Rows that expect a step put the two phases on either side of such an edge.
    const Row rows[] = {
        {LfoWaveformTriangle, 0, 0, 0.0f, 0.0f},
        {LfoWaveformTriangle, 0, 1u << 29, 1.0f, 0.0f},
        {LfoWaveformTriangle, 0, 1u << 30, 0.0f, 0.0f},
        {LfoWaveformTriangle, 0, 3u << 29, -1.0f, 0.0f},
        {LfoWaveformSquare, 0x3FFFFFFFu, 0x3FFFFFFFu, 1.0f, 0.0f},
        {LfoWaveformSquare, 0x3FFFFFF0u, 0x40000000u, -1.0f, -1.0f}, // the crossing tick
        {LfoWaveformSquare, 0x7FFFFFF0u, 0x10u, 1.0f, 1.0f},         // the wrap
        {LfoWaveformSquare, 0x50000000u, 0x60000000u, -1.0f, 0.0f},
        {LfoWaveformSawDown, 0x7FFFFFF0u, 0x10u, 1.0f, 1.0f}, // wrap: from about -1 to about +1
        {LfoWaveformSawDown, 0x10000000u, 0x20000000u, 0.5f, 0.0f},
        {LfoWaveformSawUp, 0x7FFFFFF0u, 0x10u, -1.0f, -1.0f},
        {LfoWaveformSawUp, 0x10000000u, 0x20000000u, -0.5f, 0.0f},
        {LfoWaveformSine, 0, 1u << 29, 1.0f, 0.0f},
        {LfoWaveformSine, 0, 3u << 29, -1.0f, 0.0f},
        {LfoWaveformExpTriangle, 0, 0, -1.0f, 0.0f},
        {LfoWaveformExpTriangle, 0, 1u << 30, 1.0f, 0.0f}, // entry 64 = ExpSawTable entry 127
        {LfoWaveformExpSawDown, 0x7FFFFFF0u, 0x0u, 1.0f, 1.0f},
        {LfoWaveformExpSawUp, 0x7FFFFFF0u, 0x0u, -1.0f, -1.0f},
        {LfoWaveformTriangleStep4, 0, 0, -1.0f, 0.0f},
        {LfoWaveformTriangleStep4, 0x1FFFFFFFu, 0x20000000u, 0.0f, 1.0f},
        {LfoWaveformTriangleStep4, 0x5FFFFFFFu, 0x60000000u, 0.0f, -1.0f},
        {LfoWaveformTriangleStep4, 0x7FFFFFFFu, 0x0u, -1.0f, -1.0f},
        {LfoWaveformTriangleStep6, 0, 0, -1.0f, 0.0f},
        {LfoWaveformTriangleStep6, 0x15555554u, 0x15555555u, -1.0f / 3.0f, 2.0f / 3.0f},
        {LfoWaveformTriangleStep6, 0x40000000u, 0x40000000u, 1.0f, 0.0f},
        {LfoWaveformSawDownStep4, 0x7FFFFFFFu, 0x0u, 1.0f, 1.0f},
        {LfoWaveformSawDownStep4, 0x20000000u, 0x40000000u, -1.0f / 3.0f, -2.0f / 3.0f},
        {LfoWaveformSawDownStep6, 0x6AAAAAA9u, 0x6AAAAAAAu, -1.0f, -0.4f},
        {LfoWaveformSawDownStep6, 0x7FFFFFFFu, 0x0u, 1.0f, 1.0f},
    };
    for (const Row& row : rows)
    {
        const LFO::WaveformOutput out = Wave(row.mWaveform, row.mPrevious, row.mPhase);
        // The tolerance also absorbs phases just past an edge: at 0x10 Saw Down has already fallen
        // by 2 * 16 / 2^31, far less than 1e-5.
        EXPECT_NEAR(out.first.GetLane(0), row.mValue, 1e-5f) << LfoWaveformTypeNames[row.mWaveform] << " " << row.mPhase;
        EXPECT_NEAR(out.second.GetLane(0), row.mStep, 1e-5f) << LfoWaveformTypeNames[row.mWaveform] << " " << row.mPhase;
    }
    // Saw Down over a wrap jumps from about -1 to about +1.
    EXPECT_NEAR(Value(LfoWaveformSawDown, 0x7FFFFFF0u), -1.0f, 1e-6f);
}

TEST(LfoWaveformTable, ShapesOverTheWholeCycle)
{
    // A table entry spans 2^24 phase units, so this stride tests 256 points between neighbouring
    // entries, 32768 in all. The last addition lands exactly on 0x80000000 and ends the loop
    // without overflowing 32 bits.
    for (std::uint32_t phase = 0; phase < 0x80000000u; phase += 0x10000u)
    {
        const float guitar = Value(LfoWaveformGuitar, phase);
        ASSERT_GE(guitar, 0.0f) << phase;
        // 0.98845 is the table's highest entry, number 85. Blending two neighbours cannot exceed
        // the larger one, so the bound needs no margin.
        ASSERT_LE(guitar, 0.98845f) << phase;
        // 0 up to entry 13 (it rises only towards entry 14) and over the last 4/128.
        if (phase <= 13u << 24 || phase >= 124u << 24)
        {
            ASSERT_EQ(guitar, 0.0f) << phase;
        }
        const float sine = Value(LfoWaveformSine, phase);
        // Straight lines between 128 points per cycle miss a sine by at most about (2 pi / 128)^2
        // / 8 = 0.0003, well inside this tolerance.
        ASSERT_NEAR(sine, std::sin(6.283185307179586 * phase / 2147483648.0), 2e-3) << phase;
        // The enumerators from 0 to LfoWaveformSawDownStep6 must stay consecutive, because w
        // indexes the generator table directly.
        for (int w = 0; w <= LfoWaveformSawDownStep6; ++w)
        {
            const float v = Value(w, phase);
            ASSERT_GE(v, -1.0f) << w << " " << phase;
            ASSERT_LE(v, 1.0f) << w << " " << phase;
        }
    }
    // Exponential Saw Up runs towards 1.0 at the end of the cycle, not back to -1.
    EXPECT_LT(Value(LfoWaveformExpSawUp, 0x7E800000u), Value(LfoWaveformExpSawUp, 0x7F000000u));
    // Phase 0x7F800000 lies halfway between entries 127 and 128. Both hold 1.0, so the curve stays
    // flat here; an entry 128 that repeated entry 0 would pull the value down to 0.
    EXPECT_EQ(Value(LfoWaveformExpSawUp, 0x7F800000u), 1.0f);
    EXPECT_EQ(Value(LfoWaveformExpSawUp, 0x7FFFFFFFu), 1.0f);
    EXPECT_LT(Value(LfoWaveformExpSawDown, 0x7FFFFFFFu), -0.9999f);
}

TEST(LfoWaveformTables, GivenRowsHold)
{
    // Only the first quarter is compared with std::sin. The loop below derives the other three
    // from it by exact equality, so the table must be perfectly symmetric and not merely close.
    for (int i = 0; i <= 32; ++i)
        EXPECT_NEAR(SineTable[i], std::sin(6.283185307179586 * i / 128.0), 1e-7) << i;
    for (int k = 0; k < 32; ++k)
    {
        EXPECT_EQ(SineTable[32 + k], SineTable[32 - k]);
        EXPECT_EQ(SineTable[64 + k], -SineTable[k]);
        EXPECT_EQ(SineTable[96 + k], -SineTable[32 - k]);
    }
    // Two entries past the cycle repeat its start, which lets a blend from entry 127 read its
    // right-hand neighbour without wrapping the index.
    EXPECT_EQ(SineTable[128], SineTable[0]);
    EXPECT_EQ(SineTable[129], SineTable[1]);

    const std::pair<int, float> guitar[] = {{0, 0.0f},       {8, 0.0f},       {14, 0.00021f},  {16, 0.00460f},
                                            {24, 0.06691f},  {32, 0.18839f},  {40, 0.31113f},  {48, 0.44963f},
                                            {56, 0.60183f},  {64, 0.77713f},  {72, 0.93320f},  {80, 0.98713f},
                                            {84, 0.98835f},  {85, 0.98845f},  {86, 0.98824f},  {88, 0.98416f},
                                            {96, 0.78570f},  {104, 0.39594f}, {112, 0.10961f}, {120, 0.00809f},
                                            {123, 0.00024f}, {124, 0.0f},     {127, 0.0f},     {128, 0.0f},
                                            {129, 0.0f}};
    for (const auto& [i, v] : guitar)
        EXPECT_FLOAT_EQ(GuitarTable[i], v) << i;
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(GuitarTable[i], 0.0f) << i;
    for (int i = 0; i < 130; ++i)
        EXPECT_LE(GuitarTable[i], 0.98845f) << i;

    const std::pair<int, float> expSaw[] = {{0, -1.0f},         {1, -0.999878f},  {16, -0.968261f},
                                            {32, -0.873043f},   {48, -0.714347f}, {64, -0.492111f},
                                            {80, -0.206458f},   {96, 0.142735f},  {112, 0.555406f},
                                            {126, 0.968627f},   {127, 1.0f}};
    for (const auto& [i, v] : expSaw)
        EXPECT_FLOAT_EQ(ExpSawTable[i], v) << i;
    for (int i = 0; i < 128; ++i)
    {
        // Dividing by 127 rather than 128 makes the last entry exactly 1.0. Entry 64 gives 2 * (64
        // / 127)^2 - 1 = -0.4921.
        const double curve = 2.0 * (i / 127.0) * (i / 127.0) - 1.0;
        EXPECT_NEAR(ExpSawTable[i], curve, 1e-4) << i;
        EXPECT_EQ(ExpSawUpTable[i], ExpSawTable[i]);
        EXPECT_EQ(ExpSawDownTable[i], ExpSawTable[127 - i]);
    }
    // The rising half takes the even saw entries 0 to 126, the falling half the odd ones from 127
    // down to 1. The peak of 1.0 is therefore met once, at entry 64, and the cycle closes on entry
    // 128 = -1.
    for (int j = 0; j < 64; ++j)
    {
        EXPECT_EQ(ExpTriTable[j], ExpSawTable[2 * j]);
        EXPECT_EQ(ExpTriTable[64 + j], ExpSawTable[127 - 2 * j]);
    }
    EXPECT_EQ(ExpTriTable[128], ExpTriTable[0]);
    // Unlike the sine and the triangle, the saws hold their end value past the cycle. Their jump
    // belongs to the wrap and must not be smeared over the last entry.
    EXPECT_EQ(ExpSawUpTable[128], 1.0f);
    EXPECT_EQ(ExpSawUpTable[129], 1.0f);
    EXPECT_EQ(ExpSawDownTable[128], -1.0f);
    EXPECT_EQ(ExpSawDownTable[129], -1.0f);

    // Speeds are fixed point with 13 fraction bits: 8192 is speed 1, and 32 entries make an
    // octave. Entry 0 is a quarter (2048) and entry 128 four times (32768), which no longer fits a
    // signed 16-bit integer.
    const std::pair<int, int> speed[] = {{0, 2048},   {1, 2093},   {32, 4096},   {63, 8016},  {64, 8192},
                                         {65, 8371},  {96, 16384}, {127, 32065}, {128, 32768}};
    for (const auto& [i, v] : speed)
        EXPECT_EQ(RandomSpeedPow2TableQ13[i], v) << i;
    // A tolerance of one unit accepts either rounding or truncation of the exact power.
    for (int i = 0; i < 129; ++i)
        EXPECT_NEAR(RandomSpeedPow2TableQ13[i], 8192.0 * std::pow(2.0, (i - 64) / 32.0), 1.0) << i;

    EXPECT_FLOAT_EQ(LfoVariationTable[0], -0.168068f);
    EXPECT_FLOAT_EQ(LfoVariationTable[1], 0.063123f);
    EXPECT_FLOAT_EQ(LfoVariationTable[2], -0.430585f);
    EXPECT_FLOAT_EQ(LfoVariationTable[3], 0.261546f);
    EXPECT_FLOAT_EQ(LfoVariationTable[255], 0.091330f);
    double sum = 0.0;
    // The limits start at the opposite ends of the range, so table values inside it replace them.
    float low = 1.0f;
    float high = -1.0f;
    for (float v : LfoVariationTable)
    {
        sum += v;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    EXPECT_FLOAT_EQ(low, -0.977997f);
    EXPECT_FLOAT_EQ(high, 0.979155f);
    EXPECT_NEAR(sum / 256.0, 0.0, 0.01);
}

// --- the random waveforms ------------------------------------------------------------------------

float Level(std::uint32_t state)
{
    return ConvertRandomStateToBipolar(state);
}

// The four lanes cover each pairing of mask and wrap: lane 0 has both, lane 1 only the wrap, lane
// 2 only the mask, lane 3 neither.
TEST(LfoRandomWaveforms, SampleAndHoldDrawsWhereWrappedAndSeedsStepOnlyInTheMask)
{
    WaveBlock block;
    LfoSubRateParams& p = *block.params;
    const std::uint32_t seeds[4] = {1u, 2u, 3u, 4u};
    for (int lane = 0; lane < 4; ++lane)
    {
        p.mLaneSeeds[lane] = seeds[lane];
        p.mRandomTarget[lane] = 0.25f;
    }
    p.mCycleWrapped[0] = 0xFFFFFFFFu; // in the mask, wrapped
    p.mCycleWrapped[1] = 0xFFFFFFFFu; // outside the mask, wrapped
    const LFO::WaveformOutput out = LFO::GenerateWaveformRandomLevel(p, BoolVectorBase(true, false, true, false));
    EXPECT_EQ(p.mLaneSeeds[0], AdvanceRandomState(1u));
    EXPECT_EQ(p.mLaneSeeds[1], 2u) << "a lane outside the mask keeps its seed";
    EXPECT_EQ(p.mLaneSeeds[2], AdvanceRandomState(3u)) << "in the mask the seed steps at every call";
    EXPECT_EQ(p.mLaneSeeds[3], 4u);
    EXPECT_EQ(out.first.GetLane(0), Level(AdvanceRandomState(1u)));
    // The new level comes from the stepped seed even though lane 1 stores its old seed 2, so
    // another wrap outside the mask would draw the same level again.
    EXPECT_EQ(out.first.GetLane(1), Level(AdvanceRandomState(2u))) << "its level is still replaced";
    EXPECT_EQ(out.first.GetLane(2), 0.25f) << "not wrapped: the level holds";
    EXPECT_NEAR(out.second.GetLane(0), std::clamp(Level(AdvanceRandomState(1u)) - 0.25f, -1.0f, 1.0f), 1e-6f);
    EXPECT_EQ(out.second.GetLane(2), 0.0f);
}

TEST(LfoRandomWaveforms, SpeedComesFromTheSecondStepAndRandom3HoldsTheSign)
{
    WaveBlock block;
    LfoSubRateParams& p = *block.params;
    // A seed whose next state is 0: r = 0 exactly, so Random3 holds +1.
    const std::uint32_t toZero = 0u - 907633515u; // x * 196314165 + 907633515 = 0 needs the inverse
    std::uint32_t inverse = 1;                      // 196314165^-1 mod 2^32 by Newton's iteration
    // Any odd number times 1 is 1 modulo 2, so the first guess has one correct bit. Each round
    // doubles that: 2, 4, 8, 16, 32. Five rounds are just enough for 32 bits.
    for (int i = 0; i < 5; ++i)
        inverse *= 2u - 196314165u * inverse;
    const std::uint32_t seed = toZero * inverse;
    // The expectations below hold only if this seed really leads to 0, so the test stops here
    // otherwise.
    ASSERT_EQ(AdvanceRandomState(seed), 0u);
    for (int lane = 0; lane < 4; ++lane)
    {
        p.mLaneSeeds[lane] = seed;
        p.mCycleWrapped[lane] = 0xFFFFFFFFu;
    }
    LFO::GenerateWaveformRandomTime(p, BoolVectorBase(true));
    EXPECT_EQ(p.mRandomTarget[0], 1.0f);
    // One call uses two steps of the generator, the first for the sign and the second for the
    // speed, and stores the second as the seed. The top seven bits select entries 0 to 127; here
    // the state is 907633515, which picks entry 27.
    const std::uint32_t second = AdvanceRandomState(0u);
    EXPECT_EQ(p.mLaneSeeds[0], second);
    EXPECT_EQ(p.mRandomSpeed[0], RandomSpeedPow2TableQ13[second >> 25]);

    // Only the seeds are reset. The wrap flags set above must still stand after the first call, or
    // the second would draw nothing.
    for (int lane = 0; lane < 4; ++lane)
        p.mLaneSeeds[lane] = 0x12345678u;
    LFO::GenerateWaveformRandomLevelTime(p, BoolVectorBase(true));
    const std::uint32_t first = AdvanceRandomState(0x12345678u);
    EXPECT_EQ(p.mRandomTarget[1], Level(first));
    EXPECT_EQ(p.mRandomSpeed[1], RandomSpeedPow2TableQ13[AdvanceRandomState(first) >> 25]);
}

TEST(LfoRandomWaveforms, ContinuousRampsFromTheOldLevelToTheNew)
{
    WaveBlock block;
    LfoSubRateParams& p = *block.params;
    p.mLaneSeeds[0] = 99u;
    p.mRandomTarget[0] = 0.5f;
    p.mCycleWrapped[0] = 0xFFFFFFFFu;
    p.mPhase[0] = 0;
    // On a wrap the old target becomes the start of the ramp before a new target is drawn, so the
    // output continues from the level it had reached.
    LFO::GenerateWaveformRandomLevelVector(p, BoolVectorBase(true));
    const float target = Level(AdvanceRandomState(99u));
    EXPECT_EQ(p.mRandomStart[0], 0.5f);
    EXPECT_EQ(p.mRandomTarget[0], target);
    // Left set, the flag would make the next call draw again and move both ends of the ramp.
    p.mCycleWrapped[0] = 0;
    p.mPhase[0] = 1u << 30; // half way
    const LFO::WaveformOutput out = LFO::GenerateWaveformRandomLevelVector(p, BoolVectorBase(true));
    EXPECT_NEAR(out.first.GetLane(0), 0.5f + (target - 0.5f) * 0.5f, 1e-6f);
    // The ramp has no jump, so there is no step to report.
    EXPECT_EQ(out.second.GetLane(0), 0.0f);
    EXPECT_EQ(p.mRandomTarget[0], target) << "no wrap: the target holds";
}

TEST(LfoRandomWaveforms, Random6StartsAtFullLevelAndRampsToTheOtherSign)
{
    for (const float first : {-1.0f, 1.0f})
    {
        WaveBlock block;
        LfoSubRateParams& p = *block.params;
        // As a trigger leaves the lane: start 0, first target chosen, wrapped, phase 0.
        p.mRandomStart[0] = 0.0f;
        // The wrap on the next call moves this target into the start, replacing the 0, and flips
        // its sign for the new target. The output at phase 0 is thus already at full level instead
        // of rising from 0.
        p.mRandomTarget[0] = first;
        p.mCycleWrapped[0] = 0xFFFFFFFFu;
        LFO::WaveformOutput out = LFO::GenerateWaveformRandomTimeVector(p, BoolVectorBase(true));
        EXPECT_EQ(out.first.GetLane(0), first);
        EXPECT_EQ(p.mRandomTarget[0], -first);
        p.mCycleWrapped[0] = 0;
        // The last phase before the wrap is one unit short of a full cycle, so the ramp ends
        // within 1e-6 of its target rather than exactly on it.
        p.mPhase[0] = 0x7FFFFFFFu;
        out = LFO::GenerateWaveformRandomTimeVector(p, BoolVectorBase(true));
        EXPECT_NEAR(out.first.GetLane(0), -first, 1e-6f);
    }
}
} // namespace
} // namespace Calliven
