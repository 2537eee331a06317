// A small engine for parameter and routing tests: a root that is also a modulation context
// owning the ids 586..713 (32 members of four outputs each, like a patch's modulator list),
// whose members are counting sources, plus a modulatable descriptor and a parameter owner.
#pragma once

#include "ModulationTestSupport.h"

#include "Engine/Context.h"
#include "Object/UndoManager.h"
#include "Parameter/BasicParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "SubRate/Modulation/ModulationContext.h"
#include "SubRate/Modulation/ModulationSourceSelector.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace Calliven::Testing
{
/** A source with a fixed value per lane that counts its evaluations. */
class CountingSource : public ModulationSource
{
public:
    CountingSource(int numOutputs, ModulationSourceCategory category)
        : ModulationSource("Counting"), mNumOutputs(numOutputs), mCategory(category)
    {
    }
    FloatVectorBase GetValueVector(const ModulationSourceData*, int) const override
    {
        // One thread evaluates at a time: a plain increment, no locked instruction.
        mCalls.store(mCalls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return mValue;
    }
    bool HasOutputIndex(int outputIndex) const override { return 0 <= outputIndex && outputIndex < mNumOutputs; }
    ModulationSourceCategory GetModulationSourceCategory() const override { return mCategory; }
    void IncrementModulatorReferenceCount(ModulationSourceSelector* selector) override { mSelectors.Add(selector); }
    void DecrementModulatorReferenceCount(ModulationSourceSelector* selector) override { mSelectors.Remove(selector); }

    int mNumOutputs;
    ModulationSourceCategory mCategory;
    FloatVectorBase mValue{1.0f};
    mutable std::atomic<int> mCalls{0};
    ModulationSourceSelectorList mSelectors;
};

constexpr ModulationSourceId kFirstMemberId = 586;
constexpr int kNumMembers = 32;

/** The root of a test engine and the context of the ids 586..713. */
class TestContextRoot : public Context::RootObject, public ModulationContext
{
public:
    static constexpr ContextDescription kDescription{"Modulation Source Patch", "Modulation Target Patch"};

    TestContextRoot(Context& context, const char* name, ModulationContext* parent = nullptr)
        : RootObject(context, name), ModulationContext(&context, parent, &kDescription)
    {
        context.AddRootObject(this);
        AddChildObject(&GetModulationMatrix());
    }
    ~TestContextRoot() override
    {
        UninitializeModulationContext();
        GetContext()->RemoveRootObject(this);
        RemoveChildObject(0, GetNumChildObjects(), false);
    }

    // --- the engine root ---------------------------------------------------------------
    Context* GetContext() const override { return RootObject::GetContext(); }
    ModulationContext* GetModulationContext() const override
    {
        return const_cast<TestContextRoot*>(this);
    }
    bool IsSounding() const override { return mSounding; }
    bool CanPerformEditWithoutPausingSubrate() const override { return !mPauseForEdits; }
    UndoManagerBase* GetUndoManager() const override { return &mUndoManager; }

    // --- the modulation context ----------------------------------------------------------
    Object* GetModulationContextOwnerObject() override { return this; }
    ModulationSourceId GetMaxModulationSourceId() const override { return kFirstMemberId + 4 * kNumMembers - 1; }
    ModulationSource* GetModulationSourceInContext(ModulationSourceId id) override
    {
        if (id < kFirstMemberId || id >= kFirstMemberId + 4 * kNumMembers)
            return nullptr;
        CountingSource* member = mMembers[static_cast<std::size_t>((id - kFirstMemberId) / 4)].get();
        return member != nullptr && member->HasOutputIndex(GetModulationSourceOutputIndex(id)) ? member : nullptr;
    }

    /** Makes member i (0..31) a source with the outputs and category. */
    CountingSource& AddMember(int i, int numOutputs = 4, ModulationSourceCategory category = ModulationSourceCategoryLFO)
    {
        mMembers[static_cast<std::size_t>(i)] = std::make_unique<CountingSource>(numOutputs, category);
        return *mMembers[static_cast<std::size_t>(i)];
    }

    bool mSounding = true;
    bool mPauseForEdits = false;
    mutable UndoManager mUndoManager{100000, 1};
    std::array<std::unique_ptr<CountingSource>, kNumMembers> mMembers;
};

/** A modulatable level: -100..100, so magnitude 100, normalised bounds -1..1, and an
    intensity range of -200..200 with the scale 0.01. */
inline const BasicParameterDescriptor& GetLevelDescriptor()
{
    static BasicParameterDescriptor descriptor("Test Level", -100, 100, nullptr,
                                               ParameterDescriptor::TypeNumericInt, nullptr, true, false);
    return descriptor;
}

/** The same range without modulation. */
inline const BasicParameterDescriptor& GetPlainDescriptor()
{
    static BasicParameterDescriptor descriptor("Test Plain", -100, 100, nullptr,
                                               ParameterDescriptor::TypeNumericInt, nullptr, false, false);
    return descriptor;
}

/** An object owning registered member parameters. */
class ParameterOwner : public ServerObject
{
public:
    explicit ParameterOwner(const char* name) : ServerObject(name)
    {
        RegisterParameter(mLevel, "Level", &GetLevelDescriptor(), ParameterValue(50), Enabled);
        RegisterParameter(mOther, "Other", &GetLevelDescriptor(), ParameterValue(0), Enabled);
    }
    ~ParameterOwner() override { RemoveChildObject(0, GetNumChildObjects(), false); }

    IntParameter mLevel{"Level"};
    IntParameter mOther{"Other"};
};

/** Evaluates parameters with their routings on every sub-rate tick, as a sounding engine
    does, counting the ticks and any lane outside -100..100. */
class TickEvaluator
{
public:
    TickEvaluator(Context& context, std::vector<const ModulatableIntParameterBase*> parameters,
                  const ModulationSourceData* voices)
        : mParameters(std::move(parameters))
    {
        context.SetSubrateTickHandler([this, voices] {
            for (const ModulatableIntParameterBase* parameter : mParameters)
                for (int v : parameter->GetValueWithModulationsInteger(voices))
                    if (v < -100 || v > 100)
                        mOutOfRange = true;
            mEvaluations.fetch_add(1, std::memory_order_relaxed);
        });
    }

    /** Waits until n more ticks have evaluated (a hang guard of three minutes, also outside
        the test programs: the trace tool); false when they did not. */
    bool WaitForMoreTicks(int n)
    {
        const int target = mEvaluations.load() + n;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (mEvaluations.load() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return mEvaluations.load() >= target;
    }

    std::atomic<int> mEvaluations{0};
    std::atomic<bool> mOutOfRange{false};

private:
    std::vector<const ModulatableIntParameterBase*> mParameters;
};
} // namespace Calliven::Testing
