// The smooth process: its time descriptor and taper at two rates, the coefficient's power of
// two, the lag's steps, its stored times, lane copies (with the gate's capture), and the
// sub-rate tick's flushing of denormals: a long decay keeps a flat tick time and the chain
// allocates nothing.
#include "../Support/EngineThreadsForEdits.h"
#include "ProcessorTestSupport.h"

#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessGate.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessShape.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessSmooth.h"
#include "Util/ScopedFlushDenormalsToZero.h"
#include "../Support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Calliven::Testing
{
namespace
{
class SmoothProcessTest : public ProcessorKit
{
protected:
    SmoothProcessTest()
    {
        AddSlots(1);
        SetType(0, ModulationProcessType::Smooth);
    }
    ModulationProcessSmooth& smooth() { return process<ModulationProcessSmooth>(0); }
    void SetTimes(int attack, int decay)
    {
        smooth().mAttack.SetValue(ParameterValue(attack), Object::InternalImmediate);
        smooth().mDecay.SetValue(ParameterValue(decay), Object::InternalImmediate);
    }
    /** The processes the non-finite input tests put in slot 0. */
    enum Kind
    {
        kSmoothSlow,
        kSmoothInstant,
        kGateNoteOnOnly,
        kGatePassingInput, // the control and the value above the threshold are the input
        kGateLiveControl,  // the control is the input; 1.0 above the threshold
        kShapeSymmetric,
        kShapeAsymmetric,
        kQuantize,
    };
    static const char* NameOf(Kind kind)
    {
        const char* const names[] = {"smooth 1 s",           "smooth 0 s",      "gate at note-on",
                                     "gate passing the input", "gate on the live input", "shape symmetric",
                                     "shape asymmetric",     "quantize"};
        return names[kind];
    }
    /** Slot 0 becomes the kind's process. */
    void SetUpKind(Kind kind)
    {
        switch (kind)
        {
        case kSmoothSlow:
        case kSmoothInstant:
            SetType(0, ModulationProcessType::Smooth);
            SetTimes(kind == kSmoothSlow ? 750 : 0, kind == kSmoothSlow ? 750 : 0);
            break;
        case kGateNoteOnOnly:
        case kGatePassingInput:
        case kGateLiveControl:
        {
            SetType(0, ModulationProcessType::Gate);
            auto& gate = process<ModulationProcessGate>(0);
            gate.mControlSourceMode.SetValue(ParameterValue(ModulationProcessGate::ProcessInput),
                                             Object::InternalImmediate);
            gate.mControlAtNoteOnOnly.SetValue(ParameterValue(kind == kGateNoteOnOnly ? 1 : 0),
                                               Object::InternalImmediate);
            gate.mAbove.mMode.SetValue(ParameterValue(kind == kGatePassingInput ? ModulationProcessGate::ProcessInputValue
                                                                                : ModulationProcessGate::FixedValue),
                                       Object::InternalImmediate);
            gate.mAbove.mFixedValue.SetValue(ParameterValue(10000), Object::InternalImmediate);
            break;
        }
        case kShapeSymmetric:
        case kShapeAsymmetric:
            SetType(0, ModulationProcessType::Shape);
            process<ModulationProcessShape>(0).mShape.SetValue(ParameterValue(-7000), Object::InternalImmediate);
            process<ModulationProcessShape>(0).mMode.SetValue(ParameterValue(kind == kShapeSymmetric ? 0 : 1),
                                                              Object::InternalImmediate);
            break;
        case kQuantize:
            SetType(0, ModulationProcessType::Quantize);
            break;
        }
    }
    /** A new block whose lane 1 started on 0.5 and ticked once, then lane 0 started on x with
        x in every lane of the next tick: answers that tick's output. */
    FloatVectorBase StartOnBadInput(ModulationProcessorSubRateParams& block, float x)
    {
        source.mValue = FloatVectorBase(0.5f);
        processor->DoStartProcessing(&voices, block, 1);
        Tick(block);
        source.mValue = FloatVectorBase(x, 0.5f, 0.5f, 0.5f);
        processor->DoStartProcessing(&voices, block, 0);
        source.mValue = FloatVectorBase(x);
        return Tick(block);
    }

    /** The Smooth state of position 0 of the block. */
    static ModulationProcessSmoothSubRateParams& StateOf(ModulationProcessorSubRateParams& block)
    {
        EXPECT_EQ(block.mPositions[0].mRecordedType, static_cast<int>(ModulationProcessType::Smooth));
        return *static_cast<ModulationProcessSmoothSubRateParams*>(block.mPositions[0].mState);
    }
};

TEST_F(SmoothProcessTest, TimeDescriptorAndTaperFollowTheProcessorsRate)
{
    struct Rate
    {
        int mModulo;
        int mMax;
        int mTaper[5];
        int mHalfSecond; // "Attack" recalled from 0.5 s
    };
    const Rate rates[] = {{1, 7500, {0, 17, 146, 1177, 7500}, 375}, {2, 3750, {0, 8, 73, 588, 3750}, 188}};
    for (const Rate& rate : rates)
    {
        SCOPED_TRACE(testing::Message() << "modulo " << rate.mModulo);
        ModulationProcessor owner(&host, rate.mModulo);
        host.AddChildObject(&owner);
        owner.GetProcessors().CreateChildObjectsAt(-1, 1, Object::InternalImmediate);
        DynamicModulationProcess& s = *owner.GetProcessors().GetSlot(0);
        s.GetTypeParameter().SetValue(ParameterValue(static_cast<int>(ModulationProcessType::Smooth)),
                                      Object::InternalImmediate);
        auto* p = dynamic_cast<ModulationProcessSmooth*>(s.GetObject());
        ASSERT_NE(p, nullptr);
        const AttackDecayTimeParameterDescriptor& d = p->GetTimeDescriptor();
        EXPECT_STREQ(d.GetName(), "Time");
        EXPECT_EQ(d.GetMinValue(), 0);
        EXPECT_EQ(d.GetMaxValue(), rate.mMax);
        EXPECT_FALSE(d.CanModulate());
        EXPECT_TRUE(d.ShouldSmooth());
        EXPECT_EQ(p->mAttack.GetParameterDescriptor(), static_cast<const ParameterDescriptor*>(&d));
        EXPECT_EQ(p->mDecay.GetParameterDescriptor(), static_cast<const ParameterDescriptor*>(&d)) << "one descriptor for both";
        ASSERT_EQ(p->GetNumChildObjects(), 2);
        EXPECT_STREQ(p->GetMutableChildObject(0)->GetName(), "Attack");
        EXPECT_STREQ(p->GetMutableChildObject(1)->GetName(), "Decay");

        const auto* taper = dynamic_cast<const PiecewiseLinearParameterControlTaper*>(d.GetControlTaper());
        ASSERT_NE(taper, nullptr);
        const float positions[] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(taper->TransformControlPositionToValue(positions[i], 1.0f, nullptr).GetInt(), rate.mTaper[i])
                << "position " << positions[i];

        // Seconds stored, ticks recalled with halves to even; clipped to 0..10 s.
        VellProtocolMessage::ModulationProcessSmooth message;
        message.set_attack_secs(0.5f);
        message.set_decay_secs(12.0f);
        p->Recall(message);
        EXPECT_EQ(p->mAttack.GetRawValue(), rate.mHalfSecond);
        EXPECT_EQ(p->mDecay.GetRawValue(), rate.mMax);
        p->Store(message);
        EXPECT_FLOAT_EQ(message.attack_secs(), static_cast<float>(rate.mHalfSecond) * rate.mModulo / 750.0f);
        EXPECT_FLOAT_EQ(message.decay_secs(), 10.0f);
        message.set_attack_secs(-1.0f);
        message.set_decay_secs(std::numeric_limits<float>::quiet_NaN());
        p->Recall(message);
        EXPECT_EQ(p->mAttack.GetRawValue(), 0);
        EXPECT_EQ(p->mDecay.GetRawValue(), 0);
        host.RemoveChildObject(host.GetIndexOfChildObject(&owner), 1, false);
    }
    const auto& d = smooth().GetTimeDescriptor();
    for (int ticks : {0, 1, 375, 749, 7500})
        EXPECT_EQ(d.ConvertTextToValue(d.ConvertValueToText(ParameterValue(ticks))).GetInt(), ticks) << "text of " << ticks;
}

TEST_F(SmoothProcessTest, PowerOfTwoAndCoefficients)
{
    // Against exp2 over the whole normal range (the rational approximation itself is good to
    // about 5e-6).
    double worst = 0.0;
    for (float e = -126.0f; e <= 0.0f; e += 0.01f)
    {
        const double exact = std::exp2(static_cast<double>(e));
        const double approx = ApproximatePowerOfTwo(FloatVectorBase(e)).GetLane(0);
        worst = std::max(worst, std::fabs(approx - exact) / exact);
    }
    EXPECT_LT(worst, 1e-5) << "largest relative error";

    // It is that rational approximation and no library's exp2: within a few single-precision
    // roundings of its formula evaluated in double precision (h rounded halves away from zero,
    // an exact division), while exp2 itself strays from the formula by up to about 5e-6.
    const auto formula = [](float e) {
        const float h = std::round(e);
        const double g = static_cast<double>(e) - h;
        const double g2 = g * g;
        const double p = g * (1513.9069 + g2 * (20.202066 + 0.023093348 * g2));
        const double q = 4368.2114 + 233.1842 * g2;
        return std::ldexp(1.0 + 2.0 * p / (q - p), static_cast<int>(h));
    };
    double fromFormula = 0.0;
    double exp2FromFormula = 0.0;
    for (float e = -126.0f; e <= 0.0f; e += 0.001f)
    {
        const double expected = formula(e);
        fromFormula = std::max(
            fromFormula, std::fabs(ApproximatePowerOfTwo(FloatVectorBase(e)).GetLane(0) - expected) / expected);
        exp2FromFormula = std::max(exp2FromFormula, std::fabs(std::exp2(static_cast<double>(e)) - expected) / expected);
    }
    EXPECT_LT(fromFormula, 5e-7) << "against the formula";
    EXPECT_GT(exp2FromFormula, 4e-6) << "the formula is told apart from exp2";
    const FloatVectorBase ends = ApproximatePowerOfTwo(FloatVectorBase(-127.0f, 0.0f, 0.5f, -0.5f));
    EXPECT_EQ(ends.GetLane(0), 0.0f) << "2^-127 from an exponent field of 0";
    EXPECT_FLOAT_EQ(ends.GetLane(1), 1.0f);
    EXPECT_NEAR(ends.GetLane(2), std::sqrt(2.0f), 1e-5f);
    EXPECT_NEAR(ends.GetLane(3), std::sqrt(0.5f), 1e-5f);

    const FloatVectorBase k = ComputeSmoothCoefficients(FloatVectorBase(0.0f, 1.0f, 750.0f, 7500.0f));
    EXPECT_EQ(k.GetLane(0), 1.0f) << "no time: an immediate jump";
    EXPECT_NEAR(k.GetLane(1), 1.0 - std::exp2(-4.6051702), 1e-6);
    EXPECT_NEAR(k.GetLane(2), 0.00425, 0.00001);
    EXPECT_NEAR(k.GetLane(3), 1.0 - std::exp2(-4.6051702 / 7500.0), 1e-6);
}

TEST_F(SmoothProcessTest, LagFollowsStepsWithAttackAndDecay)
{
    auto& block = NewBlock(storage);
    // No times: the input passes on every evaluation.
    for (float x : {0.3f, -0.7f, 1.0f, 0.0f, -1.0f, 0.123456f})
    {
        source.mValue = FloatVectorBase(x, -x, x * 0.5f, 2.0f * x);
        ExpectLanes(Tick(block), x, -x, x * 0.5f, 2.0f * x, "Attack and Decay 0");
    }

    // "Attack" 1 s at modulo 1: a step from 0 to 1.
    SetTimes(750, 0);
    source.mValue = FloatVectorBase(0.0f);
    processor->DoStartProcessing(&voices, block, 0);
    source.mValue = FloatVectorBase(1.0f);
    const float first = Tick(block).GetLane(0);
    EXPECT_NEAR(first, 0.00425f, 0.00001f) << "the first step";
    for (int i = 1; i < 750; ++i)
        Tick(block);
    EXPECT_NEAR(StateOf(block).mLevel[0], 1.0 - std::exp2(-4.6051702), 2e-5) << "after 750 evaluations";
    EXPECT_NEAR(StateOf(block).mLevel[0], 0.959, 0.001);

    // Falling uses "Decay" (0: at once); rising again uses "Attack".
    source.mValue = FloatVectorBase(0.25f);
    EXPECT_FLOAT_EQ(Tick(block).GetLane(0), 0.25f);
    source.mValue = FloatVectorBase(0.5f);
    EXPECT_NEAR(Tick(block).GetLane(0), 0.25f + 0.25f * 0.00425f, 1e-5f);

    // The choice compares the level rounded to single precision: a level above the input only
    // in double precision counts as unchanged and takes "Attack".
    SetTimes(0, 7500);
    StateOf(block).mLevel[0] = 0.5 + 1e-12;
    StateOf(block).mLevel[1] = 0.5 + 1e-6;
    source.mValue = FloatVectorBase(0.5f);
    Tick(block);
    EXPECT_EQ(StateOf(block).mLevel[0], 0.5) << "Attack 0: onto the input";
    EXPECT_GT(StateOf(block).mLevel[1], 0.5 + 0.99e-6) << "above in single precision: Decay";
}

TEST_F(SmoothProcessTest, AStartedLaneBeginsAtItsInput)
{
    SetTimes(750, 3000);
    auto& block = NewBlock(storage);
    for (float x : {0.8f, -0.35f, 0.0f, 1.0f})
    {
        SCOPED_TRACE(x);
        source.mValue = FloatVectorBase(-1.0f);
        Tick(block);
        source.mValue = FloatVectorBase(x);
        processor->DoStartProcessing(&voices, block, 2);
        EXPECT_FLOAT_EQ(block.mOutputs[0].mValue.GetLane(2), x) << "the first evaluation returns the input";
        EXPECT_FLOAT_EQ(Tick(block).GetLane(2), x) << "and stays while the input does";
        EXPECT_NE(block.mOutputs[0].mValue.GetLane(0), x) << "the other lanes still lag";
    }
}

TEST_F(SmoothProcessTest, LaneCopyCarriesTheLevelAndTheGatesCapture)
{
    SetTimes(7500, 7500);
    AddSlots(1);
    SetType(1, ModulationProcessType::Gate);
    auto& gate = process<ModulationProcessGate>(1);
    gate.mControlAtNoteOnOnly.SetValue(ParameterValue(1), Object::InternalImmediate);
    gate.mControlSourceMode.SetValue(ParameterValue(1), Object::InternalImmediate);
    KitBlockStorage storageA;
    KitBlockStorage storageB;
    auto& a = NewBlock(storageA);
    auto& b = NewBlock(storageB);
    source.mValue = FloatVectorBase(0.25f);
    processor->DoStartProcessing(&voices, a, 0);
    source.mValue = FloatVectorBase(-0.75f);
    processor->DoStartProcessing(&voices, b, 1);

    a.CopyLane(3, 1, b);
    EXPECT_EQ(StateOf(a).mLevel[3], StateOf(b).mLevel[1]);
    EXPECT_FLOAT_EQ(static_cast<float>(StateOf(a).mLevel[3]), -0.75f);
    const auto& gateA = *static_cast<ModulationProcessGateSubRateParams*>(a.mPositions[1].mState);
    const auto& gateB = *static_cast<ModulationProcessGateSubRateParams*>(b.mPositions[1].mState);
    EXPECT_FLOAT_EQ(gateA.mCapturedControl[3], -0.75f) << "the gate's captured control";
    EXPECT_FLOAT_EQ(gateB.mCapturedControl[1], -0.75f);
    EXPECT_FLOAT_EQ(static_cast<float>(StateOf(a).mLevel[0]), 0.25f) << "other lanes untouched";
    EXPECT_FLOAT_EQ(gateA.mCapturedControl[0], 0.25f);
}

// --- the sub-rate tick and denormals -----------------------------------------------------------

TEST_F(SmoothProcessTest, TheSubrateTickRunsWithDenormalsFlushed)
{
    ASSERT_FALSE(ScopedFlushDenormalsToZero::IsActive()) << "the test thread starts without";
    std::atomic<int> ticks{0};
    std::atomic<int> flushedTicks{0};
    context.SetSubrateTickHandler([&] {
        if (ScopedFlushDenormalsToZero::IsActive())
            flushedTicks.fetch_add(1);
        ticks.fetch_add(1);
    });
    context.TickSubrate();
    EXPECT_EQ(flushedTicks.load(), 1) << "by hand";
    EXPECT_FALSE(ScopedFlushDenormalsToZero::IsActive()) << "the caller's mode is back";

    Calliven::Testing::StartThreadsForEdits(context);
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    while (ticks.load() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    context.StopThreads();
    context.SetSubrateTickHandler(nullptr);
    EXPECT_GE(ticks.load(), 5);
    EXPECT_EQ(flushedTicks.load(), ticks.load()) << "every tick of the started thread";

    // Nested guards put back what they found.
    {
        const ScopedFlushDenormalsToZero outer;
        {
            const ScopedFlushDenormalsToZero inner;
        }
        EXPECT_TRUE(ScopedFlushDenormalsToZero::IsActive());
    }
    EXPECT_FALSE(ScopedFlushDenormalsToZero::IsActive());
}

TEST_F(SmoothProcessTest, AMillionTicksOfDecayLeaveNoDenormalLevel)
{
    // Both times 1 s: a level decaying from 1 reaches the denormal range of doubles after
    // about 170000 ticks and, unflushed, stays there (each step rounds back to it).
    SetTimes(750, 750);
    source.mValue = FloatVectorBase(1.0f);
    auto& block = NewBlock(storage);
    for (int lane = 0; lane < 4; ++lane)
        processor->DoStartProcessing(&voices, block, lane);
    source.mValue = FloatVectorBase(0.0f);

    // Unflushed, on this thread: the fault the flushing removes.
    ASSERT_FALSE(ScopedFlushDenormalsToZero::IsActive());
    {
        KitBlockStorage plainStorage;
        auto& plain = NewBlock(plainStorage);
        source.mValue = FloatVectorBase(1.0f);
        processor->DoStartProcessing(&voices, plain, 0);
        source.mValue = FloatVectorBase(0.0f);
        for (int tick = 0; tick < 250000; ++tick)
            processor->ProcessSubRate(&voices, plain, BoolVectorBase(true));
        EXPECT_EQ(std::fpclassify(StateOf(plain).mLevel[0]), FP_SUBNORMAL) << "stuck below the normal range";
    }

    // Through the engine's tick handler, a million ticks. What an unflushed level costs per
    // step: SmoothCoefficientBenchmark.
    context.SetSubrateTickHandler([&] { processor->ProcessSubRate(&voices, block, BoolVectorBase(true)); });
    for (int tick = 0; tick < 1000000; ++tick)
        context.TickSubrate();
    context.SetSubrateTickHandler(nullptr);
    // Flushed, a step that would leave the normal range is 0: the level rests just above it.
    for (int lane = 0; lane < 4; ++lane)
    {
        EXPECT_NE(std::fpclassify(StateOf(block).mLevel[lane]), FP_SUBNORMAL) << "lane " << lane;
        EXPECT_LT(StateOf(block).mLevel[lane], 1e-300) << "lane " << lane;
        EXPECT_EQ(block.mOutputs[0].mValue.GetLane(lane), 0.0f) << "lane " << lane;
    }
}

TEST_F(SmoothProcessTest, ChainOfTheNewKindsAllocatesNothing)
{
    SetTimes(750, 2000);
    AddSlots(2);
    SetType(1, ModulationProcessType::Gate);
    SetType(2, ModulationProcessType::Shape);
    auto& gate = process<ModulationProcessGate>(1);
    gate.mControlSource.SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
    gate.mBelow.mMode.SetValue(ParameterValue(ModulationProcessGate::SourceValue), Object::InternalImmediate);
    gate.mBelow.mSource.SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
    gate.mAbove.mMode.SetValue(ParameterValue(ModulationProcessGate::ProcessInputValue), Object::InternalImmediate);
    process<ModulationProcessShape>(2).mShape.SetValue(ParameterValue(6000), Object::InternalImmediate);
    // Resolved once on the edit side, as the engine does before sounding.
    processor->GetSourceSelector().UpdateSource();
    gate.mControlSource.UpdateSource();
    gate.mBelow.mSource.UpdateSource();
    auto& block = NewBlock(storage);
    EXPECT_EQ(CountAllocationsOfTicks(block, 10000), 0u);
    EXPECT_EQ(block.mPositions[0].mRecordedType, static_cast<int>(ModulationProcessType::Smooth));
    EXPECT_EQ(block.mPositions[1].mRecordedType, static_cast<int>(ModulationProcessType::Gate));
    EXPECT_EQ(block.mPositions[2].mRecordedType, static_cast<int>(ModulationProcessType::Shape));
}

TEST_F(SmoothProcessTest, ANonFiniteInputNeverSticksInAProcessOrItsState)
{
    // Each process that keeps state (and the stateless shape) gets one bad value at a voice
    // start in lane 0 and as the next tick's input in every lane, then finite input: the
    // outputs must be numbers again by the next tick and the kept state must be finite.
    const float largest = std::numeric_limits<float>::max();
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         1e-40f,
                         -1e-40f,
                         largest,
                         -largest};
    for (Kind kind :
         {kSmoothSlow, kSmoothInstant, kGateNoteOnOnly, kGatePassingInput, kShapeSymmetric, kShapeAsymmetric})
        for (float x : bad)
        {
            SCOPED_TRACE(testing::Message() << NameOf(kind) << ", input " << x);
            SetUpKind(kind);
            KitBlockStorage caseStorage;
            auto& block = NewBlock(caseStorage);
            const FloatVectorBase during = StartOnBadInput(block, x);
            if (kind != kGatePassingInput)
            {
                for (int lane = 0; lane < 4; ++lane)
                    EXPECT_TRUE(std::isfinite(during.GetLane(lane))) << "during, lane " << lane;
            }
            source.mValue = FloatVectorBase(0.25f, -0.25f, 0.75f, -1.0f);
            for (int tick = 0; tick < 3; ++tick)
            {
                const FloatVectorBase after = Tick(block);
                for (int lane = 0; lane < 4; ++lane)
                    EXPECT_TRUE(std::isfinite(after.GetLane(lane)))
                        << "tick " << tick << " after, lane " << lane;
            }
            if (kind == kSmoothSlow || kind == kSmoothInstant)
            {
                for (double level : StateOf(block).mLevel)
                    EXPECT_TRUE(std::isfinite(level));
            }
            if (kind == kGateNoteOnOnly || kind == kGatePassingInput)
            {
                const auto& gateState =
                    *static_cast<ModulationProcessGateSubRateParams*>(block.mPositions[0].mState);
                for (float captured : gateState.mCapturedControl)
                    EXPECT_TRUE(std::isfinite(captured));
            }
            if (kind == kSmoothInstant)
                ExpectLanes(block.mOutputs[0].mValue, 0.25f, -0.25f, 0.75f, -1.0f,
                            "0 s follows the input again");
            if (kind == kGateNoteOnOnly && std::isnan(x))
            {
                EXPECT_FLOAT_EQ(block.mOutputs[0].mValue.GetLane(0), 1.0f)
                    << "a start on no number keeps the capture before it (0.5, above)";
            }
        }
}

TEST_F(SmoothProcessTest, AnInfiniteInputIsTakenAsNoNumberByEveryProcessThatSeesIt)
{
    // One tick of +-infinity, at a voice start in lane 0 and as input in every lane, must
    // leave every output of the following ticks what a tick of no number leaves: a 1 s
    // smooth holds its level instead of heading for the largest float, a shape and a quantize
    // give what they give for no number (of the same sign: quantize sends a NaN to the end its
    // sign selects). Not the gate: to it an infinity is a number on its side of every
    // threshold (GateProcessTests).
    constexpr int kTicks = 2000;
    const auto run = [&](Kind kind, float x) {
        SetUpKind(kind);
        KitBlockStorage caseStorage;
        auto& block = NewBlock(caseStorage);
        std::vector<FloatVectorBase> outputs;
        outputs.push_back(StartOnBadInput(block, x));
        source.mValue = FloatVectorBase(0.25f, -0.25f, 0.75f, -1.0f);
        for (int tick = 0; tick < kTicks; ++tick)
            outputs.push_back(Tick(block));
        return outputs;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (Kind kind : {kSmoothSlow, kSmoothInstant, kShapeSymmetric, kShapeAsymmetric, kQuantize})
    {
        for (float x : {inf, -inf})
        {
            SCOPED_TRACE(testing::Message() << NameOf(kind) << ", input " << x);
            const std::vector<FloatVectorBase> noNumber = run(kind, std::copysign(nan, x));
            const std::vector<FloatVectorBase> infinite = run(kind, x);
            int differing = 0;
            int first = -1;
            for (std::size_t t = 0; t < infinite.size(); ++t)
                for (int lane = 0; lane < 4; ++lane)
                {
                    const float a = infinite[t].GetLane(lane);
                    const float b = noNumber[t].GetLane(lane);
                    if (!(a == b || (std::isnan(a) && std::isnan(b))))
                    {
                        first = first < 0 ? static_cast<int>(t) : first;
                        ++differing;
                    }
                }
            EXPECT_EQ(differing, 0) << "first at tick " << first << ": "
                                    << (first >= 0 ? infinite[std::size_t(first)].GetLane(0) : 0.0f) << " against "
                                    << (first >= 0 ? noNumber[std::size_t(first)].GetLane(0) : 0.0f);
            if (kind == kSmoothSlow)
            {
                EXPECT_LT(std::fabs(infinite[1].GetLane(0)), 1.0f) << "one bad tick moved the level only a little";
            }
        }
    }
}

TEST_F(SmoothProcessTest, AChainWhoseTypesChangeOutputsNumbersOnceItsInputIsSoundAgain)
{
    // Three slots whose types change every few hundred ticks, voice starts and lane copies
    // between two blocks, and an input that now and then goes bad in some lanes. A lane whose
    // input was sound this tick and the tick before must output a number, whatever went
    // before. The seeds are fixed; each is in the trace.
    AddSlots(2);
    const float largest = std::numeric_limits<float>::max();
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         largest,
                         -largest,
                         1e-40f};
    for (std::uint32_t seed : {7u, 77u, 777u})
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const auto below = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
        KitBlockStorage storageA;
        KitBlockStorage storageB;
        ModulationProcessorSubRateParams* blocks[2] = {&NewBlock(storageA), &NewBlock(storageB)};
        bool soundBefore[2][4] = {};
        for (int tick = 0; tick < 20000; ++tick)
        {
            if (tick % 300 == 0)
            {
                const int slotIndex = below(3);
                SetType(slotIndex, static_cast<ModulationProcessType>(below(kNumModulationProcessTypes)));
                if (auto* smooth = dynamic_cast<ModulationProcessSmooth*>(slot(slotIndex).GetObject()))
                {
                    smooth->mAttack.SetValue(ParameterValue(below(800)), Object::InternalImmediate);
                    smooth->mDecay.SetValue(ParameterValue(below(800)), Object::InternalImmediate);
                }
                if (auto* gate = dynamic_cast<ModulationProcessGate*>(slot(slotIndex).GetObject()))
                {
                    gate->mControlSourceMode.SetValue(ParameterValue(ModulationProcessGate::ProcessInput),
                                                      Object::InternalImmediate);
                    gate->mControlAtNoteOnOnly.SetValue(ParameterValue(below(2)), Object::InternalImmediate);
                    gate->mAbove.mMode.SetValue(ParameterValue(below(3)), Object::InternalImmediate);
                }
            }
            const int b = below(2);
            ModulationProcessorSubRateParams& block = *blocks[b];
            float input[4];
            for (float& x : input)
                x = below(50) == 0 ? bad[below(6)] : static_cast<float>(below(2001) - 1000) / 1000.0f;
            source.mValue = FloatVectorBase(input[0], input[1], input[2], input[3]);
            const int event = below(40);
            if (event == 0)
                processor->DoStartProcessing(&voices, block, below(4));
            else if (event == 1)
            {
                const int to = below(4);
                const int from = below(4);
                block.CopyLane(to, from, *blocks[1 - b]);
                soundBefore[b][to] = soundBefore[1 - b][from];
                continue;
            }
            else
                processor->ProcessSubRate(&voices, block, BoolVectorBase(true));
            for (int lane = 0; lane < 4; ++lane)
            {
                const bool sound = std::isfinite(input[lane]) && std::fabs(input[lane]) <= 1.0f;
                if (sound && soundBefore[b][lane])
                {
                    ASSERT_TRUE(std::isfinite(block.mOutputs[0].mValue.GetLane(lane)))
                        << "tick " << tick << " lane " << lane << " types "
                        << slot(0).GetTypeParameter().GetRawValue() << " "
                        << slot(1).GetTypeParameter().GetRawValue() << " "
                        << slot(2).GetTypeParameter().GetRawValue();
                }
                soundBefore[b][lane] = sound;
            }
        }
    }
}
} // namespace
} // namespace Calliven::Testing
