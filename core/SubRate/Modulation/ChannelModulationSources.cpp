// Values of the channel modulation sources and the channel set that owns them.
#include "SubRate/Modulation/ChannelModulationSources.h"

#include "Engine/Context.h"
#include "MIDI/ControlChangeDescriptorTable.h"
#include "SubRate/Modulation/ModulationScaling.h"
#include "Threading/SingletonHolder.h"

#include <cstdio>

namespace Calliven
{
namespace
{
// Turns MIDI channel state and per-voice data into vectors of four lanes for modulation. A caller
// takes the set from GetInstance, looks a source up by id and passes it the voice data; the source
// reads what it needs and usually scales it through ModulationScaling. Channel-wide values fill
// all lanes with one number, while notes, velocities and poly aftertouch can differ per lane. The
// constructor names and numbers the sources and requests the controller defaults table, so
// evaluation afterwards only reads.
SingletonHolder<ChannelModulationSources> sHolder;

// Voice data always has a channel; this empty one stands in if some view has none.
const ChannelValues sNoChannelValues;

// Lets every source read channel state without its own null test. The voice data pointer itself is
// dereferenced at once and must not be null.
const ChannelValues& GetChannel(const ModulationSourceData* data)
{
    const ChannelValues* channel = data->GetChannelValues();
    return channel != nullptr ? *channel : sNoChannelValues;
}

FloatVectorBase GetFlagValue(bool flag)
{
    return FloatVectorBase(flag ? 1.0f : 0.0f);
}
} // namespace

// --- controllers ------------------------------------------------------------------------------

void ModulationSourceMidiCC::Initialize(const char* name, std::uint8_t controllerNumber)
{
    SetName(name);
    mControllerNumber = controllerNumber;
}

bool ModulationSourceMidiCC::HasValidValue(const ModulationSourceData* data) const
{
    // The range test comes first, so a number outside the channel's controllers is not passed on
    // to the lookup.
    return mControllerNumber < ChannelValues::kNumControllers &&
           GetChannel(data).HasReceivedController(mControllerNumber);
}

// Writes value only when it returns true. The callers leave their variable uninitialised and must
// take the default on false.
bool ModulationSourceMidiCC::GetReceivedValue(const ChannelValues& channel, float& value) const
{
    if (mControllerNumber >= ChannelValues::kNumControllers ||
        !channel.HasReceivedController(mControllerNumber))
        return false;
    // A negative slot means the controller has no high-resolution value, so the ordinary
    // controller value is used. Both are on the same scale, and callers need not know which one
    // they got.
    const int slot = ChannelValues::GetHighResolutionSlot(mControllerNumber);
    value = slot >= 0 ? float(channel.GetHighResolutionValue(slot))
                      : float(channel.GetControllerValue(mControllerNumber));
    return true;
}

const ControlChangeDescriptor& ModulationSourceMidiCC::GetDefaults() const
{
    // The channel set creates the table before any source can be asked, so this is one
    // atomic load (no lock, no allocation); null only while the table is being built.
    const ControlChangeDescriptorTable* table = ControlChangeDescriptorTable::GetInstance();
    return table != nullptr ? table->GetDescriptor(mControllerNumber)
                            : ControlChangeDescriptorTable::DefaultDescriptor;
}

FloatVectorBase ModulationSourceMidiUnipolarCC::GetValueVector(const ModulationSourceData* data, int) const
{
    float value;
    // The test is whether the controller was received, not what it holds: a received 0 is scaled
    // like any other value and does not bring back the default.
    if (!GetReceivedValue(GetChannel(data), value))
        return FloatVectorBase(GetDefaults().mUnipolarDefault);
    return FloatVectorBase(ModulationScaling::GetUnipolar(value));
}

FloatVectorBase ModulationSourceMidiBipolarCC::GetValueVector(const ModulationSourceData* data, int) const
{
    float value;
    // Same rule as the unipolar source, but with the table's separate bipolar default, since the
    // resting value on a two-sided scale can differ.
    if (!GetReceivedValue(GetChannel(data), value))
        return FloatVectorBase(GetDefaults().mBipolarDefault);
    return FloatVectorBase(ModulationScaling::GetBipolar(value));
}

// --- bend and aftertouch ----------------------------------------------------------------------------

FloatVectorBase ModulationSourceMidiPitchBend::GetValueVector(const ModulationSourceData* data, int) const
{
    return FloatVectorBase(float(GetChannel(data).GetPitchBend()));
}

FloatVectorBase ModulationSourceMidiPitchBendPlus::GetValueVector(const ModulationSourceData* data, int) const
{
    const float bend = float(GetChannel(data).GetPitchBend());
    // A bend of 0.5 gives 0.5, and a bend of -0.5 gives 0.
    return FloatVectorBase(bend > 0.0f ? bend : 0.0f);
}

FloatVectorBase ModulationSourceMidiPitchBendMinus::GetValueVector(const ModulationSourceData* data,
                                                                   int) const
{
    const float bend = float(GetChannel(data).GetPitchBend());
    // A bend of -0.5 gives 0.5. A bend of exactly 0 takes the second branch, which yields plain 0
    // instead of the negative zero that negation would produce.
    return FloatVectorBase(bend < 0.0f ? -bend : 0.0f);
}

FloatVectorBase ModulationSourceMidiAftertouch::GetValueVector(const ModulationSourceData* data, int) const
{
    const Context* context = data->GetContext();
    // Read at each evaluation, so a changed preference applies from the next one on.
    const std::uint8_t source =
        context != nullptr ? context->GetAftertouchSource() : kDefaultAftertouchSource;
    switch (source)
    {
    case 0:
        return FloatVectorBase();
    case 2:
        return ModulationScaling::GetUnipolar(FloatVectorBase::Load(data->GetPolyAftertouch()));
    // The channel part is the same in all lanes and the poly part is added lane by lane. The sum
    // is not clamped, so full pressure on both gives 2.0 and users of this source must accept
    // values above 1.
    case 3:
        return FloatVectorBase(
                   ModulationScaling::GetUnipolar(float(GetChannel(data).GetChannelAftertouch()))) +
               ModulationScaling::GetUnipolar(FloatVectorBase::Load(data->GetPolyAftertouch()));
    // Preference 1 lands here together with unknown values, so an unexpected setting still gives
    // channel aftertouch.
    default:
        return FloatVectorBase(
            ModulationScaling::GetUnipolar(float(GetChannel(data).GetChannelAftertouch())));
    }
}

FloatVectorBase ModulationSourceMidiPolyAftertouch::GetValueVector(const ModulationSourceData* data,
                                                                   int) const
{
    return ModulationScaling::GetUnipolar(FloatVectorBase::Load(data->GetPolyAftertouch()));
}

// --- flags, notes, velocities, counts ------------------------------------------------------------

FloatVectorBase ModulationSourceChannelFlag::GetValueVector(const ModulationSourceData* data, int) const
{
    return GetFlagValue(GetChannel(data).GetFlag(mFlag));
}

FloatVectorBase ModulationSourceNoteNumber::GetValueVector(const ModulationSourceData* data, int) const
{
    // The factor is 1/60. Note 30 gives -0.5 and note 0 gives -1, while note 127 gives about
    // 1.117, so the result is not confined to -1..+1.
    return FloatVectorBase::FromInt32(data->GetNoteNumbers()) * FloatVectorBase(0.016666668f) -
           FloatVectorBase(1.0f);
}

FloatVectorBase ModulationSourceVelocity::GetValueVector(const ModulationSourceData* data, int) const
{
    return ModulationScaling::GetUnipolar(FloatVectorBase::FromInt32(data->GetVelocities()));
}

FloatVectorBase ModulationSourceReleaseVelocity::GetValueVector(const ModulationSourceData* data, int) const
{
    // The doubling puts the midpoint at 1.0: a release velocity of 64 scales to 0.5 and comes out
    // as 1.0, so it leaves a product it multiplies unchanged.
    return FloatVectorBase(2.0f) *
           ModulationScaling::GetUnipolar(FloatVectorBase::FromInt32(data->GetReleaseVelocities()));
}

// The anchors are fixed (velocities 0-2, 10, 32, 64, 96, 126, 127-128); between them the
// table follows a monotone cubic (Fritsch-Carlson) through the logarithms of the anchors,
// so the curve is smooth, strictly rising from 2 to 127 and exactly on every anchor.
// clang-format off
const float ModulationSourceExpVelocity::VelocityExpTable[kTableSize] = {
    0.003662165f, 0.003662165f, 0.003662165f, 0.00372337941f, 0.00378078886f, 0.00383712418f, 0.00389529305f, 0.00395838306f,
    0.00402968833f, 0.00411276223f, 0.0042115f, 0.0043395811f, 0.0045084312f, 0.00471943932f, 0.00497465967f, 0.00527673204f,
    0.00562880354f, 0.00603444333f, 0.00649754199f, 0.00702218753f, 0.00761251018f, 0.00827248849f, 0.00900571018f, 0.0098150826f,
    0.0107024901f, 0.0116683994f, 0.0127114178f, 0.0138278178f, 0.0150110455f, 0.0162512419f, 0.0175348146f, 0.0188441043f,
    0.0201572f, 0.0215079134f, 0.0229501962f, 0.0244892688f, 0.0261305024f, 0.0278794028f, 0.0297415898f, 0.0317227724f,
    0.0338287205f, 0.0360652319f, 0.038438094f, 0.0409530411f, 0.0436157058f, 0.0464315654f, 0.0494058822f, 0.0525436384f,
    0.0558494648f, 0.0593275639f, 0.0629816279f, 0.0668147507f, 0.0708293352f, 0.0750269963f, 0.07940846f, 0.0839734596f,
    0.0887206295f, 0.0936473986f, 0.0987498842f, 0.104022787f, 0.109459289f, 0.115050961f, 0.12078767f, 0.126657504f,
    0.1326467f, 0.138783746f, 0.145108688f, 0.151623671f, 0.158330837f, 0.165232337f, 0.172330342f, 0.179627055f,
    0.187124723f, 0.194825654f, 0.202732229f, 0.210846917f, 0.219172292f, 0.227711051f, 0.23646603f, 0.24544022f,
    0.254636791f, 0.264059107f, 0.273710749f, 0.283595535f, 0.293717544f, 0.304081134f, 0.314690971f, 0.325552052f,
    0.336669726f, 0.348049726f, 0.359698196f, 0.371621714f, 0.383827328f, 0.396322583f, 0.409115554f, 0.422214881f,
    0.4356298f, 0.449327741f, 0.463271153f, 0.477462509f, 0.491904626f, 0.50660068f, 0.521554242f, 0.536769296f,
    0.552250274f, 0.568002077f, 0.584030107f, 0.600340299f, 0.616939143f, 0.633833723f, 0.651031744f, 0.668541565f,
    0.686372238f, 0.704533533f, 0.723035987f, 0.741890931f, 0.761110536f, 0.780707855f, 0.800696862f, 0.821092502f,
    0.841910734f, 0.863168589f, 0.884884218f, 0.90707695f, 0.92976735f, 0.952977288f, 0.97673f, 1.0f,
    1.0f
};
// clang-format on

FloatVectorBase ModulationSourceExpVelocity::GetValueVector(const ModulationSourceData* data, int) const
{
    // Clamp the four indexes to the table together (SSE2 has no 32-bit min/max: blend by
    // compare masks), then look the four entries up.
    __m128i index = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data->GetVelocities()));
    // The compare yields all ones in negative lanes, and and-not clears those lanes to 0: -5
    // becomes 0 and 64 stays 64.
    index = _mm_andnot_si128(_mm_cmplt_epi32(index, _mm_setzero_si128()), index);
    const __m128i last = _mm_set1_epi32(kTableSize - 1);
    const __m128i above = _mm_cmpgt_epi32(index, last);
    // Picks the last index where the lane was above it and the lane's own value elsewhere: 200
    // becomes 128. Together with the step before, this keeps all four table reads in bounds.
    index = _mm_or_si128(_mm_and_si128(above, last), _mm_andnot_si128(above, index));
    // The aligned store below requires a 16-byte boundary; the load above is the unaligned form
    // and makes no such demand of the voice data.
    alignas(16) std::int32_t clamped[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(clamped), index);
    // SSE2 cannot fetch table entries by a vector of indexes, so the four reads are scalar. A lane
    // at velocity 64 reads 0.1326467.
    return FloatVectorBase(VelocityExpTable[clamped[0]], VelocityExpTable[clamped[1]],
                           VelocityExpTable[clamped[2]], VelocityExpTable[clamped[3]]);
}

FloatVectorBase ChannelModulationSources::NoteCount::GetValueVector(const ModulationSourceData* data,
                                                                    int) const
{
    // The count is derived from the channel's note counters, so all four lanes get the same value.
    return FloatVectorBase(ModulationScaling::GetCount(
        PerformanceModulationData::GetNoteCount(GetChannel(data).GetNoteCounters())));
}

FloatVectorBase ChannelModulationSources::VoiceCount::GetValueVector(const ModulationSourceData* data,
                                                                     int) const
{
    return FloatVectorBase(ModulationScaling::GetCount(data->GetNumSoundingVoices()));
}

// --- the channel set ---------------------------------------------------------------------------------

ChannelModulationSources::ChannelModulationSources()
    : mSingleSources{&mPitchBend,      &mPitchBendPlus,  &mPitchBendMinus,
                     &mAftertouch,     &mPolyAftertouch, &mGate,
                     &mGatePlusDamper, &mNoteOnTrigger,  &mNoteOnTriggerPlusDamper,
                     &mNoteCount,      &mVoiceCount,     &mNoteNumber,
                     &mVelocity,       &mExpVelocity,    &mReleaseVelocity}
{
    // Created here, on the thread that builds the set, so the sub-rate thread never does.
    ControlChangeDescriptorTable::GetInstance();

    // Controllers count from 1 and the arrays from 0, hence the index controller - 1. Controller 0
    // gets no source. The longest name, "CC 119 (+/-)", fits the buffer easily.
    for (int controller = 1; controller <= kNumControllerSources; ++controller)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "CC %d (+)", controller);
        mUnipolarCC[controller - 1].Initialize(name, std::uint8_t(controller));
        std::snprintf(name, sizeof(name), "CC %d (+/-)", controller);
        mBipolarCC[controller - 1].Initialize(name, std::uint8_t(controller));
    }
    const struct
    {
        // A reference into the member arrays, so the loop below renames the real source even
        // though it walks the entries as const.
        ModulationSourceMidiCC& mSource;
        const char* mName;
    } specialNames[] = {
        {mUnipolarCC[1 - 1], "CC 1: JS +Y"},         {mUnipolarCC[2 - 1], "CC 2: JS -Y"},
        {mUnipolarCC[4 - 1], "CC 4: Pedal"},         {mUnipolarCC[11 - 1], "CC 11: Expression"},
        {mUnipolarCC[64 - 1], "CC 64: Damper"},      {mUnipolarCC[65 - 1], "CC 65: Portamento"},
        {mUnipolarCC[66 - 1], "CC 66: Sostenuto"},   {mUnipolarCC[67 - 1], "CC 67: Soft Pedal"},
        {mBipolarCC[16 - 1], "CC 16 (+/-): Ribbon"},
    };
    // Has to follow the numbering loop: it reads each source's controller number back and passes
    // it on unchanged. Run earlier, it would hand back the initial 0.
    for (const auto& special : specialNames)
        special.mSource.Initialize(special.mName, special.mSource.GetControllerNumber());
}

ChannelModulationSources::~ChannelModulationSources()
{
    // Makes the holder drop its pointer to this set, so it does not keep the address of a
    // destroyed object.
    sHolder.Forget(this);
}

ChannelModulationSources* ChannelModulationSources::GetInstance()
{
    // The constructor is private, so the object is created by this lambda, which has the class's
    // access, and the holder only decides when to run it.
    return sHolder.GetOrCreate([] { return new ChannelModulationSources(); });
}

const ModulationSource* ChannelModulationSources::GetModulationSource(ModulationSourceId id) const
{
    // Id 6 is index 0 and controller 1; id 124 is index 118 and controller 119. These bounds are
    // literals that must match kNumControllerSources: a different array size would also move the
    // ranges after this one.
    if (id >= 6 && id <= 124)
        return &mUnipolarCC[id - 6];
    // Id 125 is controller 1 again in its bipolar form, and id 243 is controller 119.
    if (id >= 125 && id <= 243)
        return &mBipolarCC[id - 125];
    // The order of the constructor's initialiser list defines these ids, not the order in which
    // the members are declared: 244 is the pitch bend, 257 the exponential velocity and 258 the
    // release velocity. Reordering that list would make existing ids select other sources.
    if (id >= 244 && id <= 258)
        return mSingleSources[id - 244];
    // Ids outside the three ranges end here, so callers have to test the result before using it.
    return nullptr;
}
} // namespace Calliven
