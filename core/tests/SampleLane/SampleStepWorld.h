// A sample lane under an "Off" program patch in a bank world: a real sample bank manager,
// banks written to a temporary folder by the bank fixture writer, and the lane's steps.
#pragma once

#include "SampleBankManagerKit.h"
#include "SampleLaneKit.h"

#include "Progress/ProgressItem.h"

#include <atomic>
#include <memory>
#include <string>

namespace Calliven::Testing
{
using SampleBankManagerKit::BankWorld;
using namespace BankTestSupport;

constexpr std::uint32_t kBankKey = 0x020005;

/** Multisample 0: one zone on a stereo sample whose starts 0 and 1 lie in the first start
    cache and start 8 in the second; three valid start offsets (0, 1, 7 and 8 selectable).
    Multisample 1: one zone on an always-reverse mono sample. */
inline BankRecipe LaneBank()
{
    BankRecipe bank;
    MultiSampleRecipe strings;
    strings.name = "Strings";
    strings.validStartOffsets = 3;
    ZoneRecipe zone;
    zone.topKey = 127;
    strings.zones = {zone};
    MultiSampleRecipe reversed;
    reversed.name = "Reversed";
    zone.sampleIndex = 1;
    reversed.zones = {zone};
    bank.multiSamples = {strings, reversed};

    SampleRecipe stereo = SampleBankManagerKit::StereoSample({{0, 1000, 2047}, {0, 2048, 4095}});
    stereo.additionalStartOffsets = {200};
    stereo.startOffset8 = 300;
    SampleRecipe backwards = stereo;
    backwards.numChannels = 1;
    backwards.startCaches.clear();
    backwards.alwaysReverse = true;
    bank.samples = {stereo, backwards};
    return bank;
}

class SampleStepWorld : public BankWorld
{
protected:
    void SetUp() override
    {
        BankWorld::SetUp();
        mProgram = std::make_unique<FakeProgram>(*mContext);
        mProgram->mSounding.mInstrumentTrack = &mTrack;
        mPatch = std::make_unique<SampleLanePatch>(OffModel(), mProgram.get());
        mPatch->AddChildObject(&mLane);
        mLane.GetStepList().SetNumChildObjects(1);
    }
    void TearDown() override
    {
        mPatch->RemoveChildObject(mPatch->GetIndexOfChildObject(&mLane), 1, false);
        mLane.GetStepList().SetNumChildObjects(0);
        mPatch.reset();
        mProgram.reset();
        BankWorld::TearDown();
    }

    /** Writes the bank, registers it under its key and returns it. */
    SampleBankFlat* RegisterBank(const BankRecipe& recipe, bool preload = false)
    {
        const std::string path = WriteBank(preload ? "preloaded" : "bank", recipe, 8192, preload ? 8192 : -1);
        auto bank = OpenBank(path);
        if (bank == nullptr)
            return nullptr;
        if (preload)
        {
            ProgressItem progress("Preload", 8192);
            std::atomic<bool> cancel{false};
            EXPECT_TRUE(bank->PreloadSampleCache(&progress, &cancel));
        }
        SampleBankFlat* raw = bank.get();
        mContext->GetSampleBankManager().AddBank(kBankKey, std::move(bank));
        return raw;
    }

    /** The patch is active, as the engine's activation leaves it (state 3). */
    void Activate() { mPatch->SetActivationState(3); }

    /** The bank registered, the patch active and step 0 holding multisample 0, whose start 0
        it has taken ("1 0"); null when the bank cannot be registered. */
    SampleBankFlat* HoldFirstMultiSample()
    {
        SampleBankFlat* bank = RegisterBank(LaneBank());
        if (bank == nullptr)
            return nullptr;
        Activate();
        Select(Step(), VellUuid(2, 1, 5, 0));
        EXPECT_EQ(CacheUses(*bank), "1 0");
        return bank;
    }

    static void Select(NV3Step& step, const Poco::UUID& uuid)
    {
        step.GetMultiSample().SetValue(ParameterValue(uuid), Object::InternalImmediate);
    }
    NV3Step& Step() { return *mLane.GetStepList().GetStep(0); }

    /** The use counts of sample 0's two start caches, e.g. "1 0". */
    static std::string CacheUses(SampleBankFlat& bank)
    {
        const auto& caches = bank.GetSample(0)->GetMutableSampleDataSource()->GetStartCaches();
        std::string text;
        for (SampleStartCache* cache : caches)
            text += (text.empty() ? "" : " ") + std::to_string(cache->GetUseCount().load());
        return text;
    }

    FakeInstrumentTrack mTrack;
    std::unique_ptr<FakeProgram> mProgram;
    std::unique_ptr<SampleLanePatch> mPatch;
    NV3Lane mLane{"Sample Lane", 0, false};
};

} // namespace Calliven::Testing
