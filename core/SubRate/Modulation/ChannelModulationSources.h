// The channel modulation sources: MIDI controllers 1..119 (unipolar and bipolar), pitch
// bend, aftertouch, the gate and trigger flags, note number, velocities and the program's
// note and voice counts (ids 6..258).
//
// They hold no per-channel state: each reads the channel state of the voice data it is
// given, so one set, ChannelModulationSources, serves every channel. The set is a
// process-wide singleton created on first request and deleted at shutdown; its sources are
// never deleted while the engine runs. Values are computed on the sub-rate thread without
// locks or allocation.
#pragma once

#include "DeletedAtShutdown.h"
#include "SubRate/Modulation/ChannelValues.h"
#include "SubRate/Modulation/ModulationSource.h"

#include <array>
#include <cstdint>

namespace Calliven
{
struct ControlChangeDescriptor;

/** A MIDI controller source: its controller number, set once by the channel set. */
class ModulationSourceMidiCC : public ModulationSource
{
  public:
    /** Sets the name and the controller number. Before any thread reads the source. */
    void Initialize(const char* name, std::uint8_t controllerNumber);
    std::uint8_t GetControllerNumber() const { return mControllerNumber; }

    /** False for controller numbers 128 and up, else whether the channel has received it. */
    bool HasValidValue(const ModulationSourceData* data) const override;

  protected:
    /** The received value on the 0..127 scale (the high-resolution value for CC 1, 16 and
        17), or false when the controller has not been received or is 128 or above. */
    bool GetReceivedValue(const ChannelValues& channel, float& value) const;
    /** The controller's entry in the defaults table. */
    const ControlChangeDescriptor& GetDefaults() const;

  private:
    std::uint8_t mControllerNumber = 0;
};

/** "CC n (+)": U(controller value); the table's unipolar default before it is received. */
class ModulationSourceMidiUnipolarCC : public ModulationSourceMidiCC
{
  public:
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
};

/** "CC n (+/-)": B(controller value); the table's bipolar default before it is received. */
class ModulationSourceMidiBipolarCC : public ModulationSourceMidiCC
{
  public:
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
};

/** "JS X/Pitch Bend": the channel's pitch bend, -1..+1. */
class ModulationSourceMidiPitchBend : public ModulationSource
{
  public:
    ModulationSourceMidiPitchBend() : ModulationSource("JS X/Pitch Bend") {}
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
};

/** "JS X/Pitch Bend +": max(0, pitch bend). */
class ModulationSourceMidiPitchBendPlus : public ModulationSource
{
  public:
    ModulationSourceMidiPitchBendPlus() : ModulationSource("JS X/Pitch Bend +") {}
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
};

/** "JS X/Pitch Bend -": max(0, -pitch bend). */
class ModulationSourceMidiPitchBendMinus : public ModulationSource
{
  public:
    ModulationSourceMidiPitchBendMinus() : ModulationSource("JS X/Pitch Bend -") {}
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
};

/** "Aftertouch", by the context's aftertouch source preference: 0 gives 0, 2 U(poly) per
    lane, 3 U(channel) + U(poly) per lane (up to 2), 1 and any other value U(channel).
    Without a context the default preference (3) applies. */
class ModulationSourceMidiAftertouch : public ModulationSource
{
  public:
    static constexpr std::uint8_t kDefaultAftertouchSource = 3;

    ModulationSourceMidiAftertouch() : ModulationSource("Aftertouch") {}
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
};

/** "Poly Aftertouch": U(poly aftertouch) per lane. */
class ModulationSourceMidiPolyAftertouch : public ModulationSource
{
  public:
    ModulationSourceMidiPolyAftertouch() : ModulationSource("Poly Aftertouch") {}
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
};

/** 1.0 while one of the channel's gate or trigger flags is set, else 0. */
class ModulationSourceChannelFlag : public ModulationSource
{
  public:
    ModulationSourceChannelFlag(const char* name, ChannelValues::Flag flag)
        : ModulationSource(name), mFlag(flag)
    {
    }
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;

  private:
    ChannelValues::Flag mFlag;
};

class ModulationSourceGate : public ModulationSourceChannelFlag
{
  public:
    ModulationSourceGate() : ModulationSourceChannelFlag("Gate", ChannelValues::Gate) {}
};
class ModulationSourceGatePlusDamper : public ModulationSourceChannelFlag
{
  public:
    ModulationSourceGatePlusDamper()
        : ModulationSourceChannelFlag("Gate + Damper", ChannelValues::GatePlusDamper)
    {
    }
};
class ModulationSourceNoteOnTrigger : public ModulationSourceChannelFlag
{
  public:
    ModulationSourceNoteOnTrigger()
        : ModulationSourceChannelFlag("Note-On Trigger", ChannelValues::NoteOnTrigger)
    {
    }
};
class ModulationSourceNoteOnTriggerPlusDamper : public ModulationSourceChannelFlag
{
  public:
    ModulationSourceNoteOnTriggerPlusDamper()
        : ModulationSourceChannelFlag("Note-On Trigger + Damper", ChannelValues::NoteOnTriggerPlusDamper)
    {
    }
};

/** "Note Number": note / 60 - 1 per lane (note 60 gives 0, 120 gives 1). */
class ModulationSourceNoteNumber : public ModulationSource
{
  public:
    ModulationSourceNoteNumber() : ModulationSource("Note Number") {}
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
};

/** "Velocity": U(velocity) per lane. */
class ModulationSourceVelocity : public ModulationSource
{
  public:
    ModulationSourceVelocity() : ModulationSource("Velocity") {}
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
};

/** "Exp.Velocity": VelocityExpTable at the velocity per lane (velocity clamped to 0..128). */
class ModulationSourceExpVelocity : public ModulationSource
{
  public:
    static constexpr int kTableSize = 129;
    /** Rises monotonically from 0.003662165 (velocities 0 to 2) to 1.0 (127 and 128). */
    static const float VelocityExpTable[kTableSize];

    ModulationSourceExpVelocity() : ModulationSource("Exp.Velocity") {}
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
};

/** "Release Velocity": 2 x U(release velocity) per lane, so 1.0 at 64 and 2.0 at 127. */
class ModulationSourceReleaseVelocity : public ModulationSource
{
  public:
    ModulationSourceReleaseVelocity() : ModulationSource("Release Velocity") {}
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
};

class ChannelModulationSources : public DeletedAtShutdown
{
  public:
    static constexpr int kNumControllerSources = 119; // controllers 1..119

    /** "Program Note Count": count scaling of the channel's note count. */
    class NoteCount : public ModulationSource
    {
      public:
        NoteCount() : ModulationSource("Program Note Count") {}
        FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
    };

    /** "Program Voice Count": count scaling of the voices sounding for the program. */
    class VoiceCount : public ModulationSource
    {
      public:
        VoiceCount() : ModulationSource("Program Voice Count") {}
        FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
    };

    /** Clears the instance pointer when it points to this object. */
    ~ChannelModulationSources() override;

    /** The set, created on first use (which also creates the controller defaults table, so
        that evaluating a source never creates it). Any thread; null only for a call made
        while the set is being created. */
    static ChannelModulationSources* GetInstance();

    /** Ids 6..124: unipolar controller id - 5; 125..243: bipolar controller id - 124;
        244..258: the single sources; any other id (5 included): null. Any thread. */
    const ModulationSource* GetModulationSource(ModulationSourceId id) const;

  private:
    ChannelModulationSources();

    std::array<ModulationSourceMidiUnipolarCC, kNumControllerSources> mUnipolarCC;
    std::array<ModulationSourceMidiBipolarCC, kNumControllerSources> mBipolarCC;
    ModulationSourceMidiPitchBend mPitchBend;
    ModulationSourceMidiPitchBendPlus mPitchBendPlus;
    ModulationSourceMidiPitchBendMinus mPitchBendMinus;
    ModulationSourceMidiAftertouch mAftertouch;
    ModulationSourceMidiPolyAftertouch mPolyAftertouch;
    ModulationSourceGate mGate;
    ModulationSourceGatePlusDamper mGatePlusDamper;
    ModulationSourceNoteOnTrigger mNoteOnTrigger;
    ModulationSourceNoteOnTriggerPlusDamper mNoteOnTriggerPlusDamper;
    ModulationSourceNoteNumber mNoteNumber;
    ModulationSourceVelocity mVelocity;
    ModulationSourceReleaseVelocity mReleaseVelocity;
    ModulationSourceExpVelocity mExpVelocity;
    NoteCount mNoteCount;
    VoiceCount mVoiceCount;
    /** The single sources by id - 244. */
    std::array<const ModulationSource*, 15> mSingleSources;
};
} // namespace Calliven
