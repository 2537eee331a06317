// Calliven::ModulatorTrigger: the child "Trigger" of the modulators that restart on a
// source crossing a threshold.
//
// It watches the source chosen by "Trigger Source" and fires in a voice lane when the value
// crosses "Trigger Threshold" (percent, used divided by 100): upwards for a threshold of 0 or
// more, downwards for a negative one. "Trigger At Note-On", when the trigger is built with
// it, decides whether a note-on starts the modulator regardless of the source. The tests run
// on the sub-rate thread, read the parameters without locks and keep their per-lane state in
// the modulator's state block; edits, Store and Recall run on the edit side.
//
// The per-note sources (note number, velocity, exponential and release velocity) keep their
// value from one note to the next, so on channel-level data (no voice vector) the tests
// compare the channel's note-on trigger flag with the flag seen at the previous test instead.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/ModulatableIntParameter.h"
#include "SubRate/Components/Modulator/ModulatorSubRateParams.h"
#include "SubRate/Modulation/ModulationSourceSelector.h"
#include "Util/BoolVectorBase.h"
#include "Util/FloatVectorBase.h"

#include <atomic>

namespace VellProtocolMessage
{
class Trigger;
}

namespace Calliven
{
class ChannelValues;
class ModulationSourceData;

class ModulatorTrigger : public ServerObject
{
public:
    /** owner: the modulator's parent (its slot), whose modulation context the selector takes;
        withNoteOnParameter: whether "Trigger At Note-On" becomes a child. The selector is
        registered with the context's modulation matrix. */
    ModulatorTrigger(ServerObject* owner, const char* name, bool withNoteOnParameter);
    ~ModulatorTrigger() override;

    /** "Enable" on, source Off, threshold 50, "Trigger At Note-On" on (when registered), each
        at once; the routings of the three parameters are deleted. Edit side. */
    void ResetParamValues();

    /** Fills the message; trigger_at_note_on only when the parameter is registered. */
    void Store(VellProtocolMessage::Trigger& message) const;
    /** Takes the message; absent fields take the defaults of their message types, except
        "Enable", which is on unless the message says otherwise. */
    void Recall(const VellProtocolMessage::Trigger& message);

    // --- sub-rate tests --------------------------------------------------------------------
    /** Starts a lane: its state to 0, the previous value to the source's when enabled. */
    void Initialize(const ModulationSourceData* data, ModulatorTriggerSubRateParams& state, int lane) const;
    /** Whether a note-on starts the lane. */
    bool ProcessNoteOnShouldTrigger(const ModulationSourceData* data, int lane) const;
    /** One lane: fires when the value reaches the threshold from strictly below (above for a
        negative threshold); sets the lane's fired mask when it fires. */
    bool ProcessSubRateShouldTrigger(const ModulationSourceData* data, ModulatorTriggerSubRateParams& state,
                                     int lane) const;
    /** Four lanes: fires where the value passes the threshold from at or below to strictly
        above (mirrored for a negative one), within the active lanes. Leaves the fired mask to
        the caller. */
    BoolVectorBase ProcessSubRateShouldTrigger(const ModulationSourceData* data, ModulatorTriggerSubRateParams& state,
                                               BoolVectorBase activeLanes) const;
    /** The channel-level test: the four-lane test over all lanes, lane 0 of the result. */
    bool ProcessSubRateShouldTrigger(const ChannelValues& channel, ModulatorTriggerSubRateParams& state) const;
    /** Four lanes: crossings in the trigger's direction into triggerLanes, crossings back into
        releaseLanes, both within the active lanes. */
    void ProcessSubRateShouldTriggerOrRelease(const ModulationSourceData* data, ModulatorTriggerSubRateParams& state,
                                              BoolVectorBase& triggerLanes, BoolVectorBase& releaseLanes,
                                              BoolVectorBase activeLanes) const;

    // --- parameters -------------------------------------------------------------------------
    BoolParameter& GetEnable() { return mEnable; }
    ModulationSourceSelector& GetSourceSelector() { return mSource; }
    const ModulationSourceSelector& GetSourceSelector() const { return mSource; }
    IntParameter& GetThreshold() { return mThreshold; }
    /** The note-on switch; a child only when HasTriggerAtNoteOnParameter. */
    BoolParameter& GetTriggerAtNoteOn() { return mTriggerAtNoteOn; }
    bool HasTriggerAtNoteOnParameter() const { return mHasNoteOnParameter; }
    /** "Trigger Threshold" divided by 100. Any thread. */
    float GetNormalizedThreshold() const { return mNormalizedThreshold.load(std::memory_order_relaxed); }

protected:
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

private:
    struct Reading
    {
        FloatVectorBase mValue;
        bool mNoteSourceOnChannel;
    };

    /** The source's value (0 without a source) and whether the note-source rule applies. */
    Reading ReadSource(const ModulationSourceData* data, ModulationSourceId id) const;
    void RecomputeNormalizedThreshold();
    bool IsEnableOn() const { return mEnable.GetRawValue() != 0; }

    const bool mHasNoteOnParameter;
    BoolParameter mEnable;
    ModulationSourceSelector mSource;
    IntParameter mThreshold;
    BoolParameter mTriggerAtNoteOn;
    std::atomic<float> mNormalizedThreshold{0.0f};
};
} // namespace Calliven
