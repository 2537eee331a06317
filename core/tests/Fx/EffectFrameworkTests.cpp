// The effect algorithm registry, the "Effect Type" descriptor and the bypass algorithm.
#include "Parameter/ParameterValue.h"
#include "Storage/ObjectInfo.pb.h"
#include "SubRate/Fx/EffectAlgorithmManager.h"
#include "SubRate/Fx/EffectBypass.h"
#include "SubRate/Fx/EffectSlotDsp.h"
#include "SubRate/Fx/ParamDescEffectType.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace Calliven;

namespace
{
/** An algorithm of the tests: a type, a category and a name, otherwise the bypass's parts. */
class FxTestAlgorithm : public EffectAlgorithmBase
{
public:
    // The UUID made from the index is the key by which the tests look the algorithm up again. The
    // category and the name are kept as bare pointers, so the strings must outlive the object; the
    // tests pass literals. A null category means that there is none.
    FxTestAlgorithm(int uuidIndex, EffectAlgorithmType type, const char* category, const char* name)
        : EffectAlgorithmBase(VellUuid::Effect(uuidIndex)), mType(type), mCategory(category), mName(name)
    {
    }
    EffectBase* CreateEffect(const EffectSlotConfiguration& configuration) const override
    {
        // The effect is allocated on the heap and belongs to the caller, which is why the tests
        // wrap the result in a unique_ptr. The two methods below build into the caller's memory
        // instead.
        return new EffectBypass(configuration);
    }
    // Placement new: the object lives in the caller's block, which must be large and aligned
    // enough for it and must never be passed to delete.
    EffectDspBase* CreateEffectDsp(void* memory) const override { return new (memory) BypassEffectDsp(); }
    EffectBaseAudioRateParams* CreateEffectAudioRateParams(void* memory) const override
    {
        return new (memory) BypassEffectAudioRateParams();
    }
    EffectAlgorithmType GetEffectAlgorithmType() const override { return mType; }
    const char* GetEffectAlgorithmCategory() const override { return mCategory; }
    const char* GetEffectAlgorithmName() const override { return mName; }
    // Matches the size the bypass reports, since the parameter object created above is the
    // bypass's own type.
    std::size_t GetEffectAlgorithmSpecificAudioRateParamsSize() const override { return 32; }
    int GetDelayLength() const override { return 0; }
    int GetEffectAlgorithmCost() const override { return 0; }

private:
    EffectAlgorithmType mType;
    const char* mCategory;
    const char* mName;
};

/** Each test starts from a fresh registry holding only the bypass. */
class EffectRegistryTest : public ::testing::Test
{
protected:
    // Dropping the singletons makes the next GetInstance build a new registry in which the bypass
    // holds index 0. The tests rely on this: their first Register call gets index 1, the second
    // index 2.
    void SetUp() override { DeletedAtShutdown::DeleteAllInstances(); }
    // Also clears up after the test, so its algorithms do not leak into tests that run without
    // this fixture.
    void TearDown() override { DeletedAtShutdown::DeleteAllInstances(); }

    // Takes the type as a plain int, so that a test can use values such as 7 or 9 without a named
    // enumerator. The order of the calls decides the registry indices that the tests expect.
    static void Register(int uuidIndex, int type, const char* category, const char* name, bool hidden)
    {
        // The unique_ptr hands the new algorithm over to the manager, so tests fetch it again by
        // UUID instead of keeping a pointer from here.
        EffectAlgorithmManager::GetInstance()->RegisterNewEffectAlgorithm(
            std::make_unique<FxTestAlgorithm>(uuidIndex, static_cast<EffectAlgorithmType>(type), category, name),
            hidden);
    }
};

// Raw storage for the objects that the algorithms build by placement new. The alignment of 16
// belongs to the type, so each local variable of it fits without further care.
struct alignas(16) FxSlotMemory
{
    unsigned char mBytes[256];
};
} // namespace

TEST_F(EffectRegistryTest, OnlyTheBypassGivesEffectTypeZeroToZeroShownAsOff)
{
    EXPECT_EQ(ParamDescEffectType.GetMinValue(), 0);
    // The maximum is the highest registered index rather than the number of algorithms, so a lone
    // bypass gives the range 0 to 0.
    EXPECT_EQ(ParamDescEffectType.GetMaxValue(), 0);
    EXPECT_TRUE(ParamDescEffectType.IsValidValue(ParameterValue(0)));
    EXPECT_FALSE(ParamDescEffectType.IsValidValue(ParameterValue(1)));
    EXPECT_FALSE(ParamDescEffectType.IsValidValue(ParameterValue(-1)));
    EXPECT_EQ(ParamDescEffectType.ConvertValueToText(ParameterValue(0)), "Off");
    EXPECT_EQ(ParamDescEffectType.GetParameterType(), ParameterDescriptor::TypeStringList);

    const EffectAlgorithmBase* off = EffectAlgorithmManager::GetInstance()->GetEffectAlgorithm(VellUuid::Effect(0));
    ASSERT_NE(off, nullptr);
    EXPECT_STREQ(off->GetEffectAlgorithmName(), "Off");
    EXPECT_EQ(off->GetEffectAlgorithmCategory(), nullptr);
    EXPECT_EQ(off->GetEffectAlgorithmType(), EffectAlgorithmTypeBypass);
    EXPECT_EQ(off->GetEffectAlgorithmIndex(), 0);
    EXPECT_EQ(off->GetEffectAlgorithmSpecificAudioRateParamsSize(), 32u);
    EXPECT_EQ(off->GetDelayLength(), 0);
    EXPECT_EQ(off->GetEffectAlgorithmCost(), 0);
    EXPECT_TRUE(off->RequiresDelayLineClearing());
    EXPECT_TRUE(off->RequiresPlacementBufferClearing());
    EXPECT_EQ(off->GetEffectAlgorithmUuid(), VellUuid::Effect(0));
}

// Hiding takes an algorithm out of the valid values but leaves its slot in place. Were the slot
// dropped, "Chorus" would move from index 2 to 1.
TEST_F(EffectRegistryTest, HiddenAlgorithmKeepsItsIndexAndUuidLookupButIsNoValidType)
{
    Register(5, 7, "Delay", "Echo", true);
    Register(6, 8, nullptr, "Chorus", false);
    EffectAlgorithmManager* manager = EffectAlgorithmManager::GetInstance();
    const EffectAlgorithmBase* echo = manager->GetEffectAlgorithm(VellUuid::Effect(5));
    ASSERT_STREQ(echo->GetEffectAlgorithmName(), "Echo");
    EXPECT_EQ(echo->GetEffectAlgorithmIndex(), 1);
    EXPECT_EQ(manager->GetEffectAlgorithm(VellUuid::Effect(6))->GetEffectAlgorithmIndex(), 2);
    // The range still spans the hidden entry: 0 is "Off", 1 is the hidden "Echo" and 2 is
    // "Chorus". A value inside the range can therefore be invalid, and callers need IsValidValue
    // as well as the limits.
    EXPECT_EQ(ParamDescEffectType.GetMaxValue(), 2);
    EXPECT_FALSE(ParamDescEffectType.IsValidValue(ParameterValue(1)));
    EXPECT_TRUE(ParamDescEffectType.IsValidValue(ParameterValue(2)));
    // The text of a hidden algorithm stays available, so a value that already refers to it can
    // still be shown.
    EXPECT_EQ(ParamDescEffectType.ConvertValueToText(ParameterValue(1)), "Echo");
    EXPECT_EQ(ParamDescEffectType.ConvertValueToText(ParameterValue(2)), "Chorus");
}

TEST_F(EffectRegistryTest, SecondAlgorithmOfATypeLeavesTheFirstIndexInTheTypeMap)
{
    Register(5, 7, nullptr, "First", false);
    Register(6, 7, nullptr, "Second", false);
    EffectAlgorithmManager* manager = EffectAlgorithmManager::GetInstance();
    // Both algorithms have type 7 and sit at indices 1 and 2. The lookup by type answers with the
    // one registered first.
    EXPECT_EQ(manager->GetEffectAlgorithmIndexForType(static_cast<EffectAlgorithmType>(7)), 1);
    EXPECT_EQ(manager->GetEffectAlgorithmIndexForType(EffectAlgorithmTypeBypass), 0);
    // A type that nobody registered gives -1, which cannot be mistaken for the bypass at index 0.
    EXPECT_EQ(manager->GetEffectAlgorithmIndexForType(static_cast<EffectAlgorithmType>(9)), -1);
}

TEST_F(EffectRegistryTest, EffectTypeStoresTheUuidAndAnUnregisteredUuidRecallsOff)
{
    Register(5, 7, nullptr, "Echo", false);
    // The live value is a registry index, which depends on the order of registration; the stored
    // value is the UUID, which does not. Here index 1 becomes the UUID of effect 5 and is recalled
    // as 1.
    const ParameterValue stored = ParamDescEffectType.ConvertValueToStorage(ParameterValue(1));
    ASSERT_EQ(stored.GetType(), ParameterValue::UuidType);
    EXPECT_EQ(stored.GetUuid(), static_cast<Poco::UUID>(VellUuid::Effect(5)));
    EXPECT_EQ(ParamDescEffectType.ConvertValueFromStorage(stored).GetInt(), 1);

    struct Case
    {
        const char* what;
        ParameterValue stored;
    };
    // Each of these must fall back to index 0. The last one is a plain integer: a stored 3 is not
    // taken as an index.
    const Case unknown[] = {
        {"unregistered algorithm", ParameterValue(static_cast<Poco::UUID>(VellUuid::Effect(99)))},
        {"nil UUID", ParameterValue(Poco::UUID::null())},
        {"random UUID", ParameterValue(Poco::UUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8"))},
        {"not a UUID", ParameterValue(3)},
    };
    for (const Case& c : unknown)
    {
        SCOPED_TRACE(c.what);
        const ParameterValue recalled = ParamDescEffectType.ConvertValueFromStorage(c.stored);
        EXPECT_EQ(recalled.GetType(), ParameterValue::Int32Type);
        EXPECT_EQ(recalled.GetInt(), 0);
    }
    // A value that is not an integer stands for "Off".
    EXPECT_EQ(ParamDescEffectType.ConvertValueToStorage(ParameterValue(std::string("x"))).GetUuid(),
              static_cast<Poco::UUID>(VellUuid::Effect(0)));
}

TEST_F(EffectRegistryTest, ObjectInfoGetsTheCategoryThenTheName)
{
    Register(5, 7, "Delay", "Echo", false);
    EffectAlgorithmManager* manager = EffectAlgorithmManager::GetInstance();
    const EffectAlgorithmBase* echo = manager->GetEffectAlgorithm(VellUuid::Effect(5));
    const EffectAlgorithmBase* off = manager->GetEffectAlgorithm(VellUuid::Effect(0));

    // The effect object is a bypass, yet it has to report "Delay" and "Echo". Those texts can only
    // come from the algorithm given in the configuration.
    std::unique_ptr<EffectBase> echoEffect(echo->CreateEffect(EffectSlotConfiguration(echo, nullptr)));
    VellProtocolMessage::ObjectInfo info;
    // An entry that is already there shows that the update appends: one existing entry plus
    // category and name makes three.
    info.add_additional_type("Existing");
    echoEffect->UpdateManagedObjectInfo(info);
    ASSERT_EQ(info.additional_type_size(), 3);
    EXPECT_EQ(info.additional_type(1), "Delay");
    EXPECT_EQ(info.additional_type(2), "Echo");

    std::unique_ptr<EffectBase> offEffect(off->CreateEffect(EffectSlotConfiguration(off, nullptr)));
    VellProtocolMessage::ObjectInfo offInfo;
    offEffect->UpdateManagedObjectInfo(offInfo);
    // The bypass has a null category, which is left out instead of being added as an empty string,
    // so only the name appears.
    ASSERT_EQ(offInfo.additional_type_size(), 1);
    EXPECT_EQ(offInfo.additional_type(0), "Off");
}

TEST(EffectBypass, HasNoParametersIsNeverEnabledAndMixesFullyDry)
{
    // This algorithm is used without the registry. It is declared before the effect and so is
    // destroyed after it.
    EffectAlgorithmBypass algorithm;
    std::unique_ptr<EffectBase> effect(algorithm.CreateEffect(EffectSlotConfiguration(&algorithm, nullptr)));
    EXPECT_STREQ(effect->GetName(), "");
    EXPECT_EQ(effect->GetNumChildObjects(), 0);
    EXPECT_FALSE(effect->IsEffectEnabled());
    EXPECT_FALSE(effect->ProcessEnableParam(nullptr));
    EXPECT_EQ(effect->GetContext(), nullptr);

    FxSlotMemory memory;
    // Fills the block with a pattern, so that the zeros and ones checked below must have been
    // written and cannot be left over from the stack.
    std::memset(&memory, 0x5a, sizeof memory);
    EffectBaseAudioRateParams* params = algorithm.CreateEffectAudioRateParams(&memory);
    effect->UpdateWetDryCoeffs(nullptr, params);
    EXPECT_EQ(params->mWetCoeffQ31, 0);
    // The largest Q31 value, one step below 1.0, because a signed 32-bit Q31 number cannot hold
    // 1.0 itself. The float coefficient can, and is exactly 1.
    EXPECT_EQ(params->mDryCoeffQ31, 0x7fffffff);
    EXPECT_EQ(params->mWetCoeff, 0.0f);
    EXPECT_EQ(params->mDryCoeff, 1.0f);
    effect->DoProcessSubRate(nullptr, params, nullptr); // does nothing
    EXPECT_EQ(params->mDryCoeffQ31, 0x7fffffff);

    // Needs more than 32 bits, so a clone that cut the slot value short would show.
    params->mSlotValue = 0x123456789abcdefLL;
    FxSlotMemory cloneMemory;
    EffectBaseAudioRateParams* clone = params->Clone(&cloneMemory);
    EXPECT_EQ(clone->mWetCoeffQ31, 0);
    EXPECT_EQ(clone->mDryCoeffQ31, 0x7fffffff);
    EXPECT_EQ(clone->mDryCoeff, 1.0f);
    EXPECT_EQ(clone->mSlotValue, 0x123456789abcdefLL);
}

TEST(EffectBase, EnableAndWetDryAreRegisteredOnlyWithTheirFeatureBits)
{
    struct FxTestEffect : EffectBase
    {
        // ServerObject is a virtual base, so this most derived class has to initialise it itself;
        // an initialiser for it in EffectBase would be ignored here.
        FxTestEffect(WetDryParamType type, int wetDry, unsigned flags)
            : ServerObject("Fx"), EffectBase(EffectSlotConfiguration(), type, wetDry, flags)
        {
        }
        void UpdateWetDryCoeffs(const ChannelValues*, EffectBaseAudioRateParams*) const override {}
    };
    FxTestEffect both(EffectBase::WetDryBipolar, 25, EffectBase::HasEnableParam | EffectBase::HasWetDryParam);
    // The child order is fixed: the enable parameter comes first and the wet/dry parameter second.
    ASSERT_EQ(both.GetNumChildObjects(), 2);
    EXPECT_STREQ(both.GetMutableChildObject(0)->GetName(), "Enable");
    EXPECT_STREQ(both.GetMutableChildObject(1)->GetName(), "Wet/Dry");
    EXPECT_TRUE(both.IsEffectEnabled());
    EXPECT_EQ(both.GetWetDryParameter().GetRawValue(), 25);

    // The same starting value of 25 without the feature bit reads back as 0. The accessor stays
    // usable, but the parameter is not a child and the effect counts as not enabled.
    FxTestEffect none(EffectBase::WetDryUnipolar, 25, EffectBase::NoFeatures);
    EXPECT_EQ(none.GetNumChildObjects(), 0);
    EXPECT_FALSE(none.IsEffectEnabled());
    EXPECT_EQ(none.GetWetDryParameter().GetRawValue(), 0);
}

TEST(BypassEffectDsp, CopiesTheInputWhenActiveAndWritesSilenceOtherwise)
{
    EffectAlgorithmBypass algorithm;
    FxSlotMemory dspMemory;
    EffectDspBase* dsp = algorithm.CreateEffectDsp(&dspMemory);

    auto input = std::make_unique<EffectDspBase::AudioBlock>();
    // Channel 0 runs from -31.5 to 31.5 and channel 1 from 68.5 to 131.5. No two samples are equal
    // and none is zero, so swapped channels, shifted frames or silence would all be noticed.
    for (int channel = 0; channel < 2; ++channel)
        for (int frame = 0; frame < 64; ++frame)
            input->GetChannel(channel)[frame] = static_cast<float>(channel * 100 + frame) - 31.5f;
    auto output = std::make_unique<EffectDspBase::AudioBlock>();
    // Bytes that Process fails to write keep this pattern and make the comparison below fail.
    std::memset(output.get(), 0x7f, sizeof *output);

    const EffectSlotDsp active(true);
    dsp->DoInitialize(active);
    dsp->Process(active, *input, output.get());
    // 512 bytes are 2 channels of 64 floats with 4 bytes each. The comparison is bitwise, so the
    // copy must be exact.
    EXPECT_EQ(std::memcmp(output.get(), input.get(), 512), 0);

    std::memset(output.get(), 0x7f, sizeof *output);
    const EffectSlotDsp inactive(false);
    dsp->Process(nullptr, inactive, *input, output.get()); // the context form forwards
    const std::vector<unsigned char> zeros(512, 0);
    EXPECT_EQ(std::memcmp(output.get(), zeros.data(), 512), 0);
    // The shared silent block must still be all zeros after the DSP has run, since anything
    // written into it would reach each later user.
    EXPECT_EQ(std::memcmp(&SilentAudioSignal<EffectDspBase::AudioBlock>::sInstance, zeros.data(), 512), 0);

    // In place: the block is its own input and stays as it was (no overlapping copy).
    const auto expected = std::make_unique<EffectDspBase::AudioBlock>(*input);
    dsp->Process(active, *input, input.get());
    EXPECT_EQ(std::memcmp(input.get(), expected.get(), 512), 0);
    // This has to come after the active in-place run, because it overwrites the input with
    // silence.
    dsp->Process(inactive, *input, input.get());
    EXPECT_EQ(std::memcmp(input.get(), zeros.data(), 512), 0);
}

TEST(EffectAlgorithmManagerThreads, FirstUseFromManyThreadsMakesOneRegistry)
{
    for (int round = 0; round < 20; ++round)
    {
        // Without a new start in each round only the first would race to create the registry; the
        // others would find it already made.
        DeletedAtShutdown::DeleteAllInstances();
        constexpr int kThreads = 8;
        // The vector has its full size before any thread starts, so each thread writes only its
        // own element and needs no lock.
        std::vector<EffectAlgorithmManager*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&seen, i] { seen[static_cast<std::size_t>(i)] = EffectAlgorithmManager::GetInstance(); });
        // Joining makes every thread's write visible before the results are read.
        for (std::thread& thread : threads)
            thread.join();
        for (EffectAlgorithmManager* manager : seen)
            EXPECT_EQ(manager, seen[0]);
        // Needed besides the comparison above, which eight null pointers would pass as well.
        ASSERT_NE(seen[0], nullptr);
        // A count of 1 shows that the bypass was registered once, however many threads arrived
        // together.
        EXPECT_EQ(seen[0]->GetNumEffectAlgorithms(), 1);
    }
    DeletedAtShutdown::DeleteAllInstances();
}
