// The LFO's state block, its waveform tables and its nineteen waveform generators.

#include "SubRate/Components/Modulator/LFO/LFO.h"

#include "Util/ControlRateMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Calliven
{
namespace
{
// Guitar: 0 for entries 0..13, rising to 0.98845 at 85, down to 0.00024 at 123, 0 after.
const float kGuitarCurve[128] = {
    0.000000f, 0.000000f, 0.000000f, 0.000000f, 0.000000f, 0.000000f, 0.000000f, 0.000000f,
    0.000000f, 0.000000f, 0.000000f, 0.000000f, 0.000000f, 0.000000f, 0.000210f, 0.001723f,
    0.004600f, 0.008509f, 0.013940f, 0.020685f, 0.028538f, 0.037294f, 0.046746f, 0.056686f,
    0.066910f, 0.078344f, 0.091751f, 0.106681f, 0.122683f, 0.139306f, 0.156099f, 0.172610f,
    0.188390f, 0.203571f, 0.218639f, 0.233674f, 0.248755f, 0.263962f, 0.279374f, 0.295070f,
    0.311130f, 0.327554f, 0.344274f, 0.361270f, 0.378520f, 0.396002f, 0.413695f, 0.431579f,
    0.449630f, 0.467822f, 0.486168f, 0.504711f, 0.523491f, 0.542552f, 0.561934f, 0.581680f,
    0.601830f, 0.622698f, 0.644393f, 0.666650f, 0.689206f, 0.711796f, 0.734156f, 0.756022f,
    0.777130f, 0.798543f, 0.820979f, 0.843655f, 0.865786f, 0.886589f, 0.905282f, 0.921080f,
    0.933200f, 0.943131f, 0.952700f, 0.961634f, 0.969655f, 0.976491f, 0.981865f, 0.985503f,
    0.987130f, 0.987593f, 0.987937f, 0.988182f, 0.988350f, 0.988450f, 0.988240f, 0.986919f,
    0.984160f, 0.976760f, 0.961853f, 0.940704f, 0.914582f, 0.884753f, 0.852485f, 0.819045f,
    0.785700f, 0.748296f, 0.703290f, 0.652867f, 0.599211f, 0.544506f, 0.490937f, 0.440687f,
    0.395940f, 0.354091f, 0.311802f, 0.270158f, 0.230245f, 0.193148f, 0.159953f, 0.131745f,
    0.109610f, 0.091334f, 0.074148f, 0.058305f, 0.044059f, 0.031661f, 0.021365f, 0.013423f,
    0.008090f, 0.004387f, 0.001570f, 0.000240f, 0.000000f, 0.000000f, 0.000000f, 0.000000f,
};
// Source of the four exponential tables below. The curve crosses zero between entries 89
// (-0.017794) and 90 (0.004402), so the shapes built from it spend about 70 percent of a cycle
// below zero.
const float kExpSawCurve[128] = {
    -1.000000f, -0.999878f, -0.999504f, -0.998884f, -0.998016f, -0.996900f, -0.995536f, -0.993924f,
    -0.992064f, -0.989956f, -0.987600f, -0.984996f, -0.982144f, -0.979044f, -0.975696f, -0.972100f,
    -0.968261f, -0.964164f, -0.959824f, -0.955236f, -0.950400f, -0.945316f, -0.939984f, -0.934404f,
    -0.928576f, -0.922500f, -0.916176f, -0.909604f, -0.902784f, -0.895716f, -0.888400f, -0.880836f,
    -0.873043f, -0.864964f, -0.856656f, -0.848100f, -0.839296f, -0.830244f, -0.820944f, -0.811396f,
    -0.801600f, -0.791556f, -0.781264f, -0.770724f, -0.759936f, -0.748899f, -0.737615f, -0.726083f,
    -0.714347f, -0.702275f, -0.689999f, -0.677475f, -0.664703f, -0.651683f, -0.638415f, -0.624899f,
    -0.611135f, -0.597123f, -0.582863f, -0.568355f, -0.553599f, -0.538595f, -0.523343f, -0.507843f,
    -0.492111f, -0.476099f, -0.459855f, -0.443363f, -0.426623f, -0.409635f, -0.392399f, -0.374915f,
    -0.357183f, -0.339203f, -0.320975f, -0.302499f, -0.283775f, -0.264803f, -0.245582f, -0.226114f,
    -0.206458f, -0.186434f, -0.166222f, -0.145762f, -0.125054f, -0.104098f, -0.082894f, -0.061442f,
    -0.039742f, -0.017794f, 0.004402f, 0.026846f, 0.049538f, 0.072478f, 0.095666f, 0.119102f,
    0.142735f, 0.166718f, 0.190898f, 0.215326f, 0.240002f, 0.264927f, 0.290099f, 0.315519f,
    0.341187f, 0.367103f, 0.393267f, 0.419679f, 0.446339f, 0.473247f, 0.500403f, 0.527807f,
    0.555406f, 0.583359f, 0.611507f, 0.639903f, 0.668547f, 0.697439f, 0.726579f, 0.755968f,
    0.785604f, 0.815488f, 0.845620f, 0.876000f, 0.906628f, 0.937504f, 0.968627f, 1.000000f,
};

// First quadrant of the sine, entries 0..32.
const float kSineQuadrant[33] = {
    0.000000000f, 0.049067674f, 0.098017140f, 0.146730474f, 0.195090322f, 0.242980180f, 0.290284677f,
    0.336889853f, 0.382683432f, 0.427555093f, 0.471396737f, 0.514102744f, 0.555570233f, 0.595699304f,
    0.634393284f, 0.671558955f, 0.707106781f, 0.740951125f, 0.773010453f, 0.803207531f, 0.831469612f,
    0.857728610f, 0.881921264f, 0.903989293f, 0.923879533f, 0.941544065f, 0.956940336f, 0.970031253f,
    0.980785280f, 0.989176510f, 0.995184727f, 0.998795456f, 1.000000000f,
};

// Builds the whole cycle from the first quadrant by mirroring and negating. For k = 8, entry 40
// takes entry 24 (0.923880), entry 72 takes minus entry 8 (-0.382683) and entry 104 takes minus
// entry 24 (-0.923880).
LfoWaveTable BuildSineTable()
{
    LfoWaveTable table{};
    for (int k = 0; k <= 32; ++k)
        table[k] = kSineQuadrant[k];
    // This loop reads only entries 0..32, which the loop before has filled, so the quadrants can
    // be written in one pass. At k = 0 entry 32 is assigned to itself and keeps its 1.0.
    for (int k = 0; k < 32; ++k)
    {
        table[32 + k] = table[32 - k];
        table[64 + k] = -table[k];
        table[96 + k] = -table[32 - k];
    }
    // The guards repeat the start of the cycle. Interpolation from entry 127 then runs towards
    // entry 0, and a phase that rounds up to index 128 still finds two valid entries.
    table[128] = table[0];
    table[129] = table[1];
    return table;
}

// This curve is unipolar: it stays within 0..0.98845, while the sine and the exponential tables
// span -1..1. It is 0 at both ends, so the cycle closes without a jump.
LfoWaveTable BuildGuitarTable()
{
    LfoWaveTable table{};
    std::copy(std::begin(kGuitarCurve), std::end(kGuitarCurve), table.begin());
    table[128] = table[0];
    table[129] = table[1];
    return table;
}

// Takes every second curve entry: the even ones upwards in the first half, the odd ones downwards
// in the second. Entry 63 is curve[126] = 0.968627, entry 64 is curve[127] = 1.0, and entry 127 is
// curve[1] = -0.999878, next to the guard's -1.
LfoWaveTable BuildExpTriTable()
{
    LfoWaveTable table{};
    for (int j = 0; j < 64; ++j)
    {
        table[j] = kExpSawCurve[2 * j];
        table[64 + j] = kExpSawCurve[127 - 2 * j];
    }
    table[128] = table[0];
    table[129] = table[1];
    return table;
}

LfoWaveTable BuildExpSawUpTable()
{
    LfoWaveTable table{};
    std::copy(std::begin(kExpSawCurve), std::end(kExpSawCurve), table.begin());
    // The saw ends at 1 and does not blend back into the next cycle's -1.
    table[128] = 1.0f;
    // Entry 127 is 1.0 too, so the last 1/128 of the cycle is flat. The fall to -1 comes only when
    // the phase returns to 0.
    table[129] = 1.0f;
    return table;
}

// The rising curve read backwards: entry 0 is 1.0 and entry 127 is -1.0. The guards hold -1, so
// the jump back up falls at the wrap and isn't smeared over the last segment.
LfoWaveTable BuildExpSawDownTable()
{
    LfoWaveTable table{};
    for (int i = 0; i < 128; ++i)
        table[i] = kExpSawCurve[127 - i];
    table[128] = -1.0f;
    table[129] = -1.0f;
    return table;
}

std::array<float, 128> BuildExpSawTable()
{
    std::array<float, 128> table{};
    std::copy(std::begin(kExpSawCurve), std::end(kExpSawCurve), table.begin());
    return table;
}
} // namespace

// These tables are filled by function calls during start-up. The curves they copy are constants
// and ready before that, but a static initialiser in another file must not rely on the tables
// being filled already.
const LfoWaveTable SineTable = BuildSineTable();
const LfoWaveTable GuitarTable = BuildGuitarTable();
const std::array<float, 128> ExpSawTable = BuildExpSawTable();
const LfoWaveTable ExpTriTable = BuildExpTriTable();
const LfoWaveTable ExpSawUpTable = BuildExpSawUpTable();
const LfoWaveTable ExpSawDownTable = BuildExpSawDownTable();

// Every 32 entries double the factor: 2048, 4096, 8192, 16384, 32768. LfoSpeedIndex yields 0..127,
// so the generators draw at most entry 127 (32065), just under 4.0. The last entry would not fit a
// signed 16-bit type.
const std::uint16_t RandomSpeedPow2TableQ13[129] = {
    2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543, 2599,
    2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228, 3298, 3371,
    3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008, 4096, 4186, 4277, 4371,
    4467, 4565, 4664, 4767, 4871, 4978, 5087, 5198, 5312, 5428, 5547, 5668,
    5793, 5919, 6049, 6182, 6317, 6455, 6597, 6741, 6889, 7039, 7194, 7351,
    7512, 7677, 7845, 8016, 8192, 8371, 8555, 8742, 8933, 9129, 9329, 9533,
    9742, 9955, 10173, 10396, 10624, 10856, 11094, 11337, 11585, 11839, 12098, 12363,
    12634, 12910, 13193, 13482, 13777, 14079, 14387, 14702, 15024, 15353, 15689, 16033,
    16384, 16743, 17109, 17484, 17867, 18258, 18658, 19066, 19484, 19911, 20347, 20792,
    21247, 21713, 22188, 22674, 23170, 23678, 24196, 24726, 25268, 25821, 26386, 26964,
    27554, 28158, 28774, 29405, 30048, 30706, 31379, 32065, 32768,
};
const float LfoVariationTable[256] = {
    -0.168068f, 0.063123f, -0.430585f, 0.261546f, 0.957692f, 0.426442f, -0.322420f, 0.172712f,
    0.360904f, -0.854389f, -0.674887f, 0.287732f, 0.500136f, 0.206400f, 0.100943f, -0.545745f,
    -0.775118f, -0.698092f, -0.843818f, 0.619355f, 0.970000f, 0.653798f, -0.783309f, 0.970000f,
    -0.484134f, -0.516632f, 0.330266f, -0.293863f, 0.834404f, 0.284506f, -0.485977f, -0.543160f,
    0.353024f, -0.798630f, -0.313579f, 0.780953f, -0.500297f, 0.431526f, -0.250790f, -0.566275f,
    -0.514618f, 0.458071f, -0.119792f, 0.571198f, -0.661922f, -0.394657f, -0.630016f, -0.205251f,
    0.283847f, 0.315869f, 0.332826f, 0.495762f, 0.138739f, -0.244802f, -0.200011f, -0.727395f,
    -0.888498f, -0.273904f, 0.367878f, 0.242151f, -0.395369f, -0.458552f, 0.542182f, 0.234452f,
    0.628299f, -0.727364f, 0.903300f, 0.340897f, -0.398274f, 0.278513f, -0.408908f, 0.732459f,
    0.893854f, 0.629383f, 0.470976f, 0.016846f, -0.002176f, -0.436679f, -0.331904f, -0.316376f,
    -0.155822f, 0.970000f, -0.366771f, -0.020290f, -0.045231f, 0.212697f, -0.373334f, 0.284427f,
    -0.314002f, -0.405691f, 0.256263f, -0.060558f, 0.808753f, -0.240822f, -0.395952f, -0.590443f,
    -0.576980f, -0.534394f, 0.141801f, 0.414628f, -0.977997f, 0.514987f, 0.645437f, -0.419958f,
    0.179589f, -0.489997f, -0.456588f, -0.536007f, 0.636262f, 0.906443f, -0.084173f, -0.260379f,
    0.133656f, 0.764125f, 0.970000f, 0.093812f, -0.412944f, -0.015080f, -0.841638f, 0.277330f,
    0.383796f, 0.352779f, -0.091996f, 0.970000f, 0.552145f, -0.875891f, 0.174247f, 0.448741f,
    -0.769824f, 0.714458f, -0.234505f, 0.969924f, 0.349649f, 0.123679f, 0.725354f, -0.775070f,
    0.344904f, 0.110745f, 0.970000f, -0.296058f, 0.970000f, 0.048035f, -0.809810f, -0.541260f,
    -0.068005f, 0.230760f, -0.584819f, 0.154599f, 0.164617f, -0.439058f, -0.187857f, 0.673511f,
    -0.727381f, -0.311530f, -0.873128f, -0.757250f, 0.753755f, 0.970000f, -0.659318f, -0.366159f,
    -0.388343f, -0.100931f, -0.816104f, 0.396577f, -0.403963f, -0.503389f, 0.847657f, 0.478080f,
    -0.191851f, 0.036224f, -0.242999f, 0.350230f, -0.886477f, -0.781279f, -0.506702f, 0.929301f,
    0.195874f, 0.979155f, 0.334007f, 0.726028f, 0.652246f, -0.078756f, 0.672003f, 0.944236f,
    -0.366165f, -0.371383f, 0.180914f, 0.234741f, -0.191395f, -0.473834f, -0.700853f, -0.248369f,
    0.879321f, 0.883259f, -0.508436f, -0.661448f, 0.884096f, -0.708540f, 0.534231f, 0.269916f,
    -0.775946f, 0.038132f, -0.234500f, 0.506731f, -0.191605f, -0.414750f, 0.746348f, -0.783252f,
    -0.672182f, -0.432673f, 0.328621f, 0.892882f, 0.778277f, -0.884070f, 0.480977f, -0.139917f,
    0.029853f, 0.230720f, 0.668692f, -0.469483f, -0.632727f, -0.435943f, -0.897270f, 0.308776f,
    -0.560532f, -0.778789f, 0.427214f, 0.212397f, 0.915541f, 0.875168f, 0.771329f, -0.522085f,
    -0.346898f, 0.708547f, -0.347650f, -0.437345f, -0.008965f, -0.333884f, 0.583219f, -0.678916f,
    -0.653169f, -0.015571f, 0.652503f, -0.721826f, -0.765051f, 0.017778f, -0.627920f, 0.544953f,
    -0.001133f, -0.782486f, 0.065409f, 0.737443f, -0.246945f, -0.679812f, 0.651391f, 0.091330f,
};

// --- the state block ---------------------------------------------------------------------------

LfoSubRateParams::LfoSubRateParams()
{
    // Every field of this class gets a defined value here, so copying or generating a lane that
    // hasn't been triggered yet reads no indeterminate memory.
    for (int lane = 0; lane < 4; ++lane)
    {
        mFrequencyVariation[lane] = 0.0f;
        mDelayVariation[lane] = 0.0f;
        mFadeVariation[lane] = 0.0f;
        mPhase[lane] = 0;
        mPreviousPhase[lane] = 0;
        mSyncRemainder[lane] = 0.0;
        mRandomStart[lane] = 0.0f;
        mRandomTarget[lane] = 0.0f;
        // 8192 is a factor of 1.0 in Q13, the neutral speed until a random-speed waveform draws
        // one at a wrap.
        mRandomSpeed[lane] = 8192;
        mCycleWrapped[lane] = 0;
        mDelayTicks[lane] = 0;
        mFadeLevel[lane] = 0.0f;
        mFadeIncrement[lane] = 0.0f;
        mStartedWithSyncNotes[lane] = 0;
    }
}

void LfoSubRateParams::CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& base)
{
    // The base part goes first and brings the inherited fields. A field added to this class must
    // also be added to the list below, or a copied lane keeps the old value of the lane it
    // replaces.
    ModulatorWithTriggerBaseSubRateParams::CopyLane(toLane, fromLane, base);
    // The cast is unchecked, so a block of another modulator kind would be read with the wrong
    // layout. Callers have to rule that out.
    const auto& source = static_cast<const LfoSubRateParams&>(base);
    // Only the low two bits count, so a voice number works as well as a lane: voice 6 maps to lane
    // 2. The assignments below also work when the source is this same block, as each reads one
    // lane and writes one lane.
    const int to = toLane & 3;
    const int from = fromLane & 3;
    mFrequencyVariation[to] = source.mFrequencyVariation[from];
    mDelayVariation[to] = source.mDelayVariation[from];
    mFadeVariation[to] = source.mFadeVariation[from];
    mPhase[to] = source.mPhase[from];
    mPreviousPhase[to] = source.mPreviousPhase[from];
    mSyncRemainder[to] = source.mSyncRemainder[from];
    mRandomStart[to] = source.mRandomStart[from];
    mRandomTarget[to] = source.mRandomTarget[from];
    mRandomSpeed[to] = source.mRandomSpeed[from];
    mCycleWrapped[to] = source.mCycleWrapped[from] != 0 ? 0xFFFFFFFFu : 0u;
    mDelayTicks[to] = source.mDelayTicks[from];
    mFadeLevel[to] = source.mFadeLevel[from];
    mFadeIncrement[to] = source.mFadeIncrement[from];
    mStartedWithSyncNotes[to] = source.mStartedWithSyncNotes[from];
}

// --- the generators ----------------------------------------------------------------------------

namespace
{
using WaveformOutput = LFO::WaveformOutput;

// This is an aligned load: the pointer must be on a 16-byte boundary, which the alignas(16) phase
// arrays guarantee.
__m128i LoadLfoLanes(const std::uint32_t* lanes)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
}

/** Phases hold 31 bits, so the signed conversion reads them as unsigned numbers. */
FloatVectorBase PhaseToFloat(__m128i phase)
{
    return FloatVectorBase(_mm_cvtepi32_ps(phase));
}

FloatVectorBase ClampLfoLanes(FloatVectorBase x, float low, float high)
{
    return FloatVectorBase::Min(FloatVectorBase::Max(x, FloatVectorBase(low)), FloatVectorBase(high));
}

/** The table interpolated at the phase: x = phase x 2^-24, T[i] + (T[i+1] - T[i]) (x - i). */
FloatVectorBase LookUpLfoTable(const LfoWaveTable& table, const std::uint32_t* phases)
{
    // One cycle of 2^31 becomes 128 table steps. Phase 0x40000000 gives x = 64, and phase
    // 0x00800000 gives x = 0.5, which in the sine table is halfway between 0 and 0.049068, or
    // 0.024534.
    const FloatVectorBase x = PhaseToFloat(LoadLfoLanes(phases)) * FloatVectorBase(5.9604644775390625e-08f); // 2^-24
    // Truncation equals rounding down only because x is never negative. A phase with bit 31 set
    // would convert to a negative number and index in front of the table.
    const __m128i index = _mm_cvttps_epi32(x.GetNative());
    const FloatVectorBase t = x - FloatVectorBase(_mm_cvtepi32_ps(index));
    // The indices go through memory because each lane reads its own table entries.
    alignas(16) std::int32_t i[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(i), index);
    // Phases below 2^31 round to at most 2^31 as floats: x <= 128, so i + 1 <= 129.
    const FloatVectorBase low(table[i[0]], table[i[1]], table[i[2]], table[i[3]]);
    const FloatVectorBase high(table[i[0] + 1], table[i[1] + 1], table[i[2] + 1], table[i[3] + 1]);
    return low + (high - low) * t;
}

// The step is zero because the tables used with this helper run on across the cycle end without a
// jump.
WaveformOutput LfoTableWave(const LfoWaveTable& table, const LfoSubRateParams& params)
{
    return {LookUpLfoTable(table, params.mPhase), FloatVectorBase(0.0f)};
}

/** A table saw whose step is the jump from the previous phase's value, kept within the
    direction's range. */
WaveformOutput LfoTableSaw(const LfoWaveTable& table, const LfoSubRateParams& params, float low, float high)
{
    // Inside a cycle the clamp removes the saw's ordinary slope, and only the jump at the wrap is
    // left. For the rising saw a small positive difference becomes 0, while the fall from 1 to -1
    // is -2 and is limited to -1.
    const FloatVectorBase value = LookUpLfoTable(table, params.mPhase);
    const FloatVectorBase previous = LookUpLfoTable(table, params.mPreviousPhase);
    return {value, ClampLfoLanes(value - previous, low, high)};
}

// The factor is 2^-30, so the cycle maps to -1..1: phase 0 gives -1, 0x40000000 gives 0 and
// 0x60000000 gives 0.5.
FloatVectorBase SawUpLevel(const std::uint32_t* phases)
{
    return PhaseToFloat(LoadLfoLanes(phases)) * FloatVectorBase(9.31322574615478515625e-10f) - FloatVectorBase(1.0f);
}

/** Levels of equal segments, one lane at a time: the segment is the number of boundaries at
    or below the phase. */
template <int N>
FloatVectorBase StepLevel(const std::uint32_t* phases, const std::uint32_t (&boundaries)[N - 1], const float (&levels)[N])
{
    alignas(16) float out[4];
    // Boundaries must be in ascending order, as the search stops at the first one above the phase.
    // With the quarter boundaries, phase 0x50000000 passes 0x20000000 and 0x40000000 and lands in
    // segment 2, which is level 1 of the four-step triangle.
    for (int lane = 0; lane < 4; ++lane)
    {
        int segment = 0;
        // The count is tested first, so the last segment ends the loop before a boundary beyond
        // the array is read.
        while (segment < N - 1 && phases[lane] >= boundaries[segment])
            ++segment;
        out[lane] = levels[segment];
    }
    return FloatVectorBase::LoadAligned(out);
}

template <int N>
WaveformOutput StepWave(const LfoSubRateParams& params, const std::uint32_t (&boundaries)[N - 1], const float (&levels)[N])
{
    // Both levels come from the same search, so the step is zero unless the phase changed to a
    // segment of another level in this tick. In the four-step falling saw the first boundary gives
    // 1/3 - 1 = -0.667, and the wrap gives +2, limited to 1.
    const FloatVectorBase value = StepLevel<N>(params.mPhase, boundaries, levels);
    const FloatVectorBase previous = StepLevel<N>(params.mPreviousPhase, boundaries, levels);
    return {value, ClampLfoLanes(value - previous, -1.0f, 1.0f)};
}

// Quarters and sixths of the 2^31 cycle. The sixths that aren't whole numbers are rounded down.
constexpr std::uint32_t kQuarterBoundaries[3] = {0x20000000u, 0x40000000u, 0x60000000u};
constexpr std::uint32_t kSixthBoundaries[5] = {0x15555555u, 0x2AAAAAAAu, 0x40000000u, 0x55555555u, 0x6AAAAAAAu};
// The stepped triangles begin the cycle at their lowest level and peak from half a cycle on,
// whereas GenerateWaveformTriangle begins at 0 and rises.
constexpr float kTriangle4Levels[4] = {-1.0f, 0.0f, 1.0f, 0.0f};
// The falling levels are spaced evenly and include both ends: 2/3 apart for four steps, 0.4 apart
// for six.
constexpr float kSawDown4Levels[4] = {1.0f, 1.0f / 3.0f, -1.0f / 3.0f, -1.0f};
constexpr float kTriangle6Levels[6] = {-1.0f, -1.0f / 3.0f, 1.0f / 3.0f, 1.0f, 1.0f / 3.0f, -1.0f / 3.0f};
constexpr float kSawDown6Levels[6] = {1.0f, 0.6f, 0.2f, -0.2f, -0.6f, -1.0f};

bool IsLfoLaneInMask(BoolVectorBase mask, int lane)
{
    return (mask.GetBits() >> lane) & 1;
}

/** One seed step of the lane; stored only in mask lanes. Returns the stepped state. */
std::uint32_t StepLfoLaneSeed(LfoSubRateParams& params, BoolVectorBase mask, int lane, std::uint32_t from)
{
    // The new state is returned for lanes outside the mask too, but their stored seed stays put.
    // Such a lane therefore gets the same number again on the next call.
    const std::uint32_t state = AdvanceRandomState(from);
    if (IsLfoLaneInMask(mask, lane))
        params.mLaneSeeds[lane] = state;
    return state;
}

// The top seven bits select one of 128 speed entries. State 0x80000000 gives index 64, which is
// the factor 1.0.
int LfoSpeedIndex(std::uint32_t state)
{
    return static_cast<int>(state >> 25);
}

/** The sample-and-hold waveforms: level, and with withSpeed a second step for the speed;
    with binary the held level is -1 or +1 by the sign of the level. */
WaveformOutput SampleAndHold(LfoSubRateParams& params, BoolVectorBase mask, bool withSpeed, bool binary)
{
    // The old levels must be read before the loop overwrites them, since the step is the
    // difference between new and old.
    const FloatVectorBase old = FloatVectorBase::LoadAligned(params.mRandomTarget);
    for (int lane = 0; lane < 4; ++lane)
    {
        const std::uint32_t seed = params.mLaneSeeds[lane];
        // The seed moves on in every call, not just at a wrap, so the level drawn at a wrap
        // depends on how many calls the lane has been in the mask.
        const std::uint32_t first = StepLfoLaneSeed(params, mask, lane, seed);
        // New levels and speeds follow the wrap flag, not the mask: a wrapped lane outside the
        // mask also takes them, though its seed isn't stored.
        const bool wrapped = params.mCycleWrapped[lane] != 0;
        if (wrapped)
        {
            const float r = ConvertRandomStateToBipolar(first);
            // In binary mode a draw of exactly 0 counts as +1. Neighbouring cycles can draw the
            // same sign, in which case the output doesn't change.
            params.mRandomTarget[lane] = binary ? (r < 0.0f ? -1.0f : 1.0f) : r;
        }
        if (withSpeed)
        {
            // A mask lane goes on from its first step and so uses two states per call. Any other
            // lane starts from its unchanged stored seed, and its speed then comes from the same
            // state as its level.
            const std::uint32_t second = StepLfoLaneSeed(params, mask, lane, IsLfoLaneInMask(mask, lane) ? first : seed);
            if (wrapped)
                params.mRandomSpeed[lane] = RandomSpeedPow2TableQ13[LfoSpeedIndex(second)];
        }
    }
    // Lanes that didn't wrap still hold their old level and get step 0. A change from 0.8 to -0.7
    // is -1.5 and is limited to -1.
    const FloatVectorBase value = FloatVectorBase::LoadAligned(params.mRandomTarget);
    return {value, ClampLfoLanes(value - old, -1.0f, 1.0f)};
}

/** The ramp of the continuous random waveforms over one cycle. */
FloatVectorBase LfoRamp(const LfoSubRateParams& params)
{
    const FloatVectorBase start = FloatVectorBase::LoadAligned(params.mRandomStart);
    const FloatVectorBase target = FloatVectorBase::LoadAligned(params.mRandomTarget);
    // The fraction runs from 0 at the start of the cycle to 1 at its end. With start -0.5 and
    // target 0.5, phase 0x20000000 is a quarter of the way and gives -0.25.
    const FloatVectorBase fraction =
        PhaseToFloat(LoadLfoLanes(params.mPhase)) * FloatVectorBase(4.656612873077392578125e-10f); // 2^-31
    return start + (target - start) * fraction;
}

WaveformOutput ContinuousRandom(LfoSubRateParams& params, BoolVectorBase mask, bool withSpeed)
{
    for (int lane = 0; lane < 4; ++lane)
    {
        const bool wrapped = params.mCycleWrapped[lane] != 0;
        // The old target becomes the new start before the next target is drawn. This order lets
        // the ramp go on from where it ended; drawing first would lose the old target and make the
        // output jump. It is also why the step can be zero.
        if (wrapped)
            params.mRandomStart[lane] = params.mRandomTarget[lane];
        const std::uint32_t first = StepLfoLaneSeed(params, mask, lane, params.mLaneSeeds[lane]);
        if (wrapped)
            params.mRandomTarget[lane] = ConvertRandomStateToBipolar(first);
        if (withSpeed)
        {
            // Here the second step follows the first in lanes outside the mask as well, unlike in
            // SampleAndHold, so level and speed come from different states there too.
            const std::uint32_t second = StepLfoLaneSeed(params, mask, lane, first);
            if (wrapped)
                params.mRandomSpeed[lane] = RandomSpeedPow2TableQ13[LfoSpeedIndex(second)];
        }
    }
    return {LfoRamp(params), FloatVectorBase(0.0f)};
}
} // namespace

LFO::WaveformOutput LFO::GenerateWaveformTriangle(Params& params, BoolVectorBase)
{
    // Adds three quarters of a cycle and drops bit 31, which wraps the sum into one cycle. The sum
    // is at most 0xDFFFFFFF, so it doesn't overflow 32 bits.
    const __m128i shifted = _mm_and_si128(_mm_add_epi32(LoadLfoLanes(params.mPhase), _mm_set1_epi32(0x60000000)),
                                          _mm_set1_epi32(0x7FFFFFFF));
    const FloatVectorBase u =
        PhaseToFloat(shifted) * FloatVectorBase(9.31322574615478515625e-10f) - FloatVectorBase(1.0f); // 2^-30
    // Folding u = -1..1 gives the triangle. Phase 0 has u = 0.5 and gives 0, a quarter cycle has u
    // = -1 and gives the peak 1, half a cycle gives 0 again, and three quarters has u = 0 and
    // gives -1.
    return {u.GetAbs() * FloatVectorBase(2.0f) - FloatVectorBase(1.0f), FloatVectorBase(0.0f)};
}

LFO::WaveformOutput LFO::GenerateWaveformSawDown(Params& params, BoolVectorBase)
{
    const FloatVectorBase c = SawUpLevel(params.mPhase);
    const FloatVectorBase previous = SawUpLevel(params.mPreviousPhase);
    // Clamped before it is negated: the rise of c inside a cycle becomes 0, and its fall of nearly
    // 2 at the wrap becomes -1, which turns into a step of +1 for the falling saw.
    return {-c, -ClampLfoLanes(c - previous, -1.0f, 0.0f)};
}

LFO::WaveformOutput LFO::GenerateWaveformSawUp(Params& params, BoolVectorBase)
{
    const FloatVectorBase c = SawUpLevel(params.mPhase);
    const FloatVectorBase previous = SawUpLevel(params.mPreviousPhase);
    // The same clamp without the negation: the step is -1 at a full wrap and 0 while the saw
    // rises.
    return {c, ClampLfoLanes(c - previous, -1.0f, 0.0f)};
}

LFO::WaveformOutput LFO::GenerateWaveformSquare(Params& params, BoolVectorBase)
{
    const __m128i limit = _mm_set1_epi32(0x3FFFFFFF);
    // 1 where phase <= 0x3FFFFFFF (phases are below 2^31, so the signed compare holds).
    const FloatVectorBase high(_mm_castsi128_ps(_mm_cmpgt_epi32(LoadLfoLanes(params.mPhase), limit)));
    const FloatVectorBase previousHigh(_mm_castsi128_ps(_mm_cmpgt_epi32(LoadLfoLanes(params.mPreviousPhase), limit)));
    const FloatVectorBase value = FloatVectorBase::Select(BoolVectorBase(high.GetNative()), -1.0f, 1.0f);
    const FloatVectorBase previous = FloatVectorBase::Select(BoolVectorBase(previousHigh.GetNative()), -1.0f, 1.0f);
    // The level drops as the phase passes from 0x3FFFFFFF to 0x40000000 and rises again at the
    // wrap. Both differences are 2 in size and are limited to -1 and +1.
    return {value, ClampLfoLanes(value - previous, -1.0f, 1.0f)};
}

LFO::WaveformOutput LFO::GenerateWaveformSine(Params& params, BoolVectorBase)
{
    return LfoTableWave(SineTable, params);
}

LFO::WaveformOutput LFO::GenerateWaveformGuitar(Params& params, BoolVectorBase)
{
    return LfoTableWave(GuitarTable, params);
}

LFO::WaveformOutput LFO::GenerateWaveformExpTriangle(Params& params, BoolVectorBase)
{
    return LfoTableWave(ExpTriTable, params);
}

// A falling saw jumps upwards only at the wrap, so the range 0..1 keeps that jump and drops the
// slope.
LFO::WaveformOutput LFO::GenerateWaveformExpSawDown(Params& params, BoolVectorBase)
{
    return LfoTableSaw(ExpSawDownTable, params, 0.0f, 1.0f);
}

// The mirrored case: the jump at the wrap goes down, so only negative differences are kept.
LFO::WaveformOutput LFO::GenerateWaveformExpSawUp(Params& params, BoolVectorBase)
{
    return LfoTableSaw(ExpSawUpTable, params, -1.0f, 0.0f);
}

LFO::WaveformOutput LFO::GenerateWaveformTriangleStep4(Params& params, BoolVectorBase)
{
    return StepWave<4>(params, kQuarterBoundaries, kTriangle4Levels);
}

LFO::WaveformOutput LFO::GenerateWaveformTriangleStep6(Params& params, BoolVectorBase)
{
    return StepWave<6>(params, kSixthBoundaries, kTriangle6Levels);
}

LFO::WaveformOutput LFO::GenerateWaveformSawDownStep4(Params& params, BoolVectorBase)
{
    return StepWave<4>(params, kQuarterBoundaries, kSawDown4Levels);
}

LFO::WaveformOutput LFO::GenerateWaveformSawDownStep6(Params& params, BoolVectorBase)
{
    return StepWave<6>(params, kSixthBoundaries, kSawDown6Levels);
}

LFO::WaveformOutput LFO::GenerateWaveformRandomLevel(Params& params, BoolVectorBase mask)
{
    return SampleAndHold(params, mask, false, false);
}

LFO::WaveformOutput LFO::GenerateWaveformRandomLevelTime(Params& params, BoolVectorBase mask)
{
    return SampleAndHold(params, mask, true, false);
}

// Level and speed are both drawn, but only the level's sign is used, so the output switches
// between -1 and +1 after cycles of varying length.
LFO::WaveformOutput LFO::GenerateWaveformRandomTime(Params& params, BoolVectorBase mask)
{
    return SampleAndHold(params, mask, true, true);
}

LFO::WaveformOutput LFO::GenerateWaveformRandomLevelVector(Params& params, BoolVectorBase mask)
{
    return ContinuousRandom(params, mask, false);
}

LFO::WaveformOutput LFO::GenerateWaveformRandomLevelTimeVector(Params& params, BoolVectorBase mask)
{
    return ContinuousRandom(params, mask, true);
}

// The levels aren't random here, only the cycle lengths: the ramp alternates between -1 and +1.
// From a start of 0 it heads for 1, then -1, then 1 again.
LFO::WaveformOutput LFO::GenerateWaveformRandomTimeVector(Params& params, BoolVectorBase mask)
{
    for (int lane = 0; lane < 4; ++lane)
    {
        // The start has to be updated before the target is derived from it. Between wraps the
        // start doesn't change, so recomputing the target in each call gives the same value.
        if (params.mCycleWrapped[lane] != 0)
            params.mRandomStart[lane] = params.mRandomTarget[lane];
        // Every call: the ramp heads for the sign opposite to its start.
        params.mRandomTarget[lane] = params.mRandomStart[lane] > 0.0f ? -1.0f : 1.0f;
        // One seed step per call is enough because no level is drawn; the speed index comes
        // straight from this state.
        const std::uint32_t first = StepLfoLaneSeed(params, mask, lane, params.mLaneSeeds[lane]);
        if (params.mCycleWrapped[lane] != 0)
            params.mRandomSpeed[lane] = RandomSpeedPow2TableQ13[LfoSpeedIndex(first)];
    }
    return {LfoRamp(params), FloatVectorBase(0.0f)};
}

// The entries must stay in the order of LfoWaveform, as the waveform number is the index. If the
// enum grows without a new entry here, the last pointer is null and the compiler accepts it. New
// random kinds belong at or after LfoWaveformRandomLevel, because IsRandomWaveform tests for that.
const LFO::WaveformGenerator LFO::GenerateWaveform[kNumLfoWaveforms] = {
    &LFO::GenerateWaveformTriangle,         &LFO::GenerateWaveformSawDown,
    &LFO::GenerateWaveformSawUp,            &LFO::GenerateWaveformSquare,
    &LFO::GenerateWaveformSine,             &LFO::GenerateWaveformGuitar,
    &LFO::GenerateWaveformExpTriangle,      &LFO::GenerateWaveformExpSawDown,
    &LFO::GenerateWaveformExpSawUp,         &LFO::GenerateWaveformTriangleStep4,
    &LFO::GenerateWaveformTriangleStep6,    &LFO::GenerateWaveformSawDownStep4,
    &LFO::GenerateWaveformSawDownStep6,     &LFO::GenerateWaveformRandomLevel,
    &LFO::GenerateWaveformRandomLevelTime,  &LFO::GenerateWaveformRandomTime,
    &LFO::GenerateWaveformRandomLevelVector, &LFO::GenerateWaveformRandomLevelTimeVector,
    &LFO::GenerateWaveformRandomTimeVector,
};
} // namespace Calliven
