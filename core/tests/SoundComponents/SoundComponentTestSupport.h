// What the sound component tests share: the test engine of the modulation tests, a routing
// helper, a helper that hangs an object under a parent for a test body, and a voice vector
// as pitch modulation sees it.
#pragma once

#include "RoutingTestSupport.h"

#include "SubRate/Components/PitchMod/PitchModVoiceData.h"
#include "SubRate/Modulation/Modulation.h"

#include <gtest/gtest.h>

namespace Calliven::Testing
{
/** Appends a routing to a parameter with a source id and an intensity. */
inline void AddTestRouting(ParameterBase& parameter, ModulationSourceId id, int intensity)
{
    const int index = parameter.GetNumChildObjects();
    ASSERT_EQ(parameter.CreateChildObjectsAt(index, 1, Object::InternalImmediate), 1);
    auto* routing = dynamic_cast<Modulation*>(parameter.GetMutableChildObject(index));
    ASSERT_NE(routing, nullptr);
    routing->GetSourceSelector().SetValue(ParameterValue(id), Object::InternalImmediate);
    routing->GetIntensity().SetValue(ParameterValue(intensity), Object::InternalImmediate);
}

/** Hangs an object under a parent for the life of a test body. */
class ScopedChild
{
public:
    ScopedChild(ServerObject& parent, ServerObject& child) : mParent(parent), mChild(child)
    {
        mParent.AddChildObject(&mChild);
    }
    ~ScopedChild() { mParent.RemoveChildObject(mParent.GetIndexOfChildObject(&mChild), 1, false); }

    ScopedChild(const ScopedChild&) = delete;
    ScopedChild& operator=(const ScopedChild&) = delete;

private:
    ServerObject& mParent;
    ServerObject& mChild;
};

/** A voice vector as pitch modulation sees it; every lane holds a voice by default. */
class PitchTestVoiceVector : public PitchModVoiceData
{
public:
    PitchTestVoiceVector(Context* context, const ChannelValues* channel) : PitchModVoiceData(context), mChannel(channel)
    {
    }

    const VoiceVectorModulationValues* GetVoiceVectorModulationValues() const override { return nullptr; }
    const ChannelValues* GetChannelValues() const override { return mChannel; }
    std::int32_t GetNumSoundingVoices() const override { return 4; }
    const PerformanceModulationData* GetPerformance() const override { return nullptr; }
    ProgramPatchBase* GetProgramPatch() const override { return nullptr; }
    const std::int32_t* GetNoteNumbers() const override { return mZeros; }
    const std::int32_t* GetVelocities() const override { return mZeros; }
    const std::int32_t* GetReleaseVelocities() const override { return mZeros; }
    const float* GetPolyAftertouch() const override { return mZeroFloats; }
    bool UsesAlternatePerformanceState() const override { return false; }

    const VoiceVariationSettings* GetVoiceVariationSettings() const override { return mSettings; }
    float GetSoundingTrackTune() const override { return mTrackTune; }
    const VoiceModifiers* GetVoiceModifiers() const override { return mModifiers; }
    PitchVariationTable GetVoicePitchVariationTable(int lane) const override { return mTables[lane & 3]; }

    const ChannelValues* mChannel;
    const VoiceVariationSettings* mSettings = nullptr;
    float mTrackTune = 0.0f;
    const VoiceModifiers* mModifiers = nullptr;
    PitchVariationTable mTables[4];
    alignas(16) std::int32_t mZeros[4] = {};
    alignas(16) float mZeroFloats[4] = {};
};

} // namespace Calliven::Testing
