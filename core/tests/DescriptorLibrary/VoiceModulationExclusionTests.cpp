// Parameters that take no per-voice modulation sources find the nearest context above them
// that is not voice-level.

#include "Object/ServerObject.h"
#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"
#include "SubRate/Modulation/ModulationContext.h"

#include <gtest/gtest.h>

using namespace Calliven;

namespace
{
// Builds small object trees whose owners report a chosen modulation context, then asks a parameter
// placed in them which context it gets. The search climbs from the parameter through its parents,
// passes over voice-level contexts and returns the first other one, or null if it finds none.
constexpr ModulationContext::ContextDescription kVoiceExclusionDescription{"Modulation Source Exclusion Test",
                                                                           "Modulation Target Exclusion Test"};

class VoiceExclusionContext : public ModulationContext
{
public:
    explicit VoiceExclusionContext(bool voiceLevel)
        : ModulationContext(nullptr, nullptr, &kVoiceExclusionDescription), mVoiceLevel(voiceLevel)
    {
    }
    bool IsVoiceLevelModulationContext() const override { return mVoiceLevel; }
    Object* GetModulationContextOwnerObject() override { return nullptr; }

private:
    bool mVoiceLevel;
};

// An object of the tree that answers with a given context (null: none of its own).
class VoiceExclusionOwner : public ServerObject
{
public:
    VoiceExclusionOwner(const char* name, ModulationContext* context) : ServerObject(name), mContext(context) {}
    ModulationContext* GetModulationContext() const override { return mContext; }

private:
    ModulationContext* mContext;
};

TEST(VoiceModulationExclusionTest, TheFirstContextUpTheTreeThatIsNotVoiceLevelServes)
{
    // The contexts are declared before the owners that point to them, so they are destroyed after
    // them.
    VoiceExclusionContext patchContext(false);
    VoiceExclusionContext voiceContext(true);
    VoiceExclusionOwner patch("Patch", &patchContext);
    auto* voice = new VoiceExclusionOwner("Voice", &voiceContext);
    auto* amplifier = new VoiceExclusionOwner("Amplifier", &voiceContext);
    auto* parameter = new IntParameterExcludingVoiceModulation("Level");
    ASSERT_TRUE(patch.AddChildObject(voice));
    ASSERT_TRUE(voice->AddChildObject(amplifier));
    ASSERT_TRUE(amplifier->AddChildObject(parameter));
    // Amplifier and voice both answer with the voice-level context, so the climb has to pass two
    // owners before it reaches the patch.
    EXPECT_EQ(parameter->GetModulationContext(), &patchContext);

    VoiceExclusionOwner voiceOnly("Voice Only", &voiceContext);
    auto* lonely = new IntParameterExcludingVoiceModulation("Lonely");
    ASSERT_TRUE(voiceOnly.AddChildObject(lonely));
    // With nothing but a voice-level context above, the answer is null and not that context as a
    // fallback.
    EXPECT_EQ(lonely->GetModulationContext(), nullptr);

    // A parameter without a parent has nowhere to climb and must still answer.
    IntParameterExcludingVoiceModulation orphan("Orphan");
    EXPECT_EQ(orphan.GetModulationContext(), nullptr);
}
} // namespace
