// Random user edits of an instrument track in a performance, with the engine's threads running
// and smoothing on, undone and redone in random order: after every step the track's stored
// bytes must be those of the state the history stands at. The edits include a second change of
// a gliding value while the first glide runs, and curve and slope edits of the key and velocity
// zones (whose slope starts the zone derives). The expected states come from a second track of
// the same performance, set to each state from the stored bytes before it and changed at
// once, without glides or undo.
#include "Bank/Performance.h"
#include "Bank/TrackKinds.h"
#include "Engine/Context.h"
#include "Engine/ParameterSmoother.h"
#include "EngineThreadsForEdits.h"
#include "Object/UndoManager.h"
#include "ProductBase/ProductBase.h"
#include "WaitUntil.h"
#include "ScopedTestProduct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace Calliven;

namespace
{
/** An engine root with an undo manager whose sounds are sounding, as the ones users edit. */
class TrackEditUndoRoot : public Context::RootObject
{
public:
    explicit TrackEditUndoRoot(Context& context) : RootObject(context, "Root") { context.AddRootObject(this); }
    ~TrackEditUndoRoot() override
    {
        GetContext()->RemoveRootObject(this);
        RemoveChildObject(0, GetNumChildObjects(), false);
    }
    UndoManagerBase* GetUndoManager() const override { return &mUndoManager; }
    bool IsSounding() const override { return true; }

    mutable UndoManager mUndoManager{100000, 1};
};

/** A value of the track that users edit. */
struct TrackEditable
{
    const char* name;
    IntParameter& (*get)(InstrumentTrack& track);
};

const TrackEditable kTrackEditables[] = {
    {"Pan", [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mOutput.mPan; }},
    {"Volume", [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mOutput.mVolume; }},
    {"Tune", [](InstrumentTrack& t) -> IntParameter& { return t.mTune; }},
    {"Octave Shift", [](InstrumentTrack& t) -> IntParameter& { return t.mOctaveShift; }},
    {"Bottom Key", [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mKeyZone.mMin; }},
    {"Top Key", [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mKeyZone.mMax; }},
    {"Bottom Key Fade", [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mKeyZone.mMinSlope; }},
    {"Top Key Fade", [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mKeyZone.mMaxSlope; }},
    {"Bottom Key Curve", [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mKeyZone.mMinCurveType; }},
    {"Top Key Curve", [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mKeyZone.mMaxCurveType; }},
    {"Bottom Velocity", [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mVelocityZone.mMin; }},
    {"Top Velocity", [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mVelocityZone.mMax; }},
    {"Bottom Velocity Fade", [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mVelocityZone.mMinSlope; }},
    {"Top Velocity Fade", [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mVelocityZone.mMaxSlope; }},
    {"Bottom Velocity Curve",
     [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mVelocityZone.mMinCurveType; }},
    {"Top Velocity Curve", [](InstrumentTrack& t) -> IntParameter& { return t.mCommon.mVelocityZone.mMaxCurveType; }},
};

class TrackEditUndo : public ::testing::TestWithParam<unsigned>
{
protected:
    void SetUp() override
    {
        mRoot.AddChildObject(&mPerformance);
        Testing::StartThreadsForEdits(mContext);
        mPerformance.mTracks.SetNumChildObjects(2);
        for (int i = 0; i < 2; ++i)
            mPerformance.GetTrackHolder(i)->GetTypeParameter().SetValue(ParameterValue(int(TrackType::Instrument)),
                                                                        ServerObject::InternalImmediate);
    }
    void TearDown() override
    {
        Testing::StopThreadsForEdits(mContext);
        mRoot.RemoveChildObject(mRoot.GetIndexOfChildObject(&mPerformance), 1, false);
    }

    DynamicTrack& Edited() { return *mPerformance.GetTrackHolder(0); }
    DynamicTrack& Model() { return *mPerformance.GetTrackHolder(1); }
    static InstrumentTrack& TrackOf(DynamicTrack& holder) { return *static_cast<InstrumentTrack*>(holder.GetObject()); }

    static std::string Stored(DynamicTrack& holder)
    {
        std::string bytes;
        EXPECT_TRUE(holder.WriteToBuffer(bytes));
        return bytes;
    }

    /** The state after setting the editable to value at once, starting from the stored state. */
    std::string ModelAfter(const std::string& from, const TrackEditable& editable, int value)
    {
        EXPECT_TRUE(Model().ReadFromBuffer(from));
        editable.get(TrackOf(Model())).SetValue(ParameterValue(value), ServerObject::InternalImmediate);
        return Stored(Model());
    }

    /** Waits until no glide runs, so the values stored are the ones the glides head to. */
    bool Settled()
    {
        return Testing::WaitUntil([this] { return mContext.GetParameterSmoother()->GetNumActiveSmoothers() == 0; });
    }

    Testing::ScopedTestProduct mProduct;
    Context mContext;
    TrackEditUndoRoot mRoot{mContext};
    Performance mPerformance{"Performance"};
};

TEST_P(TrackEditUndo, EveryUndoAndRedoRestoresTheStoredBytesOfItsState)
{
    const unsigned seed = GetParam();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    UndoManager& manager = mRoot.mUndoManager;

    // states[i] is the stored track after i transactions of the history; position is where
    // the history stands.
    ASSERT_EQ(Stored(Edited()), Stored(Model())) << "both tracks start alike";
    std::vector<std::string> states{Stored(Edited())};
    size_t position = 0;
    int changesDuringGlides = 0;
    int undos = 0;
    std::string log;

    for (int step = 0; step < 50; ++step)
    {
        const int choice = static_cast<int>(random() % 10);
        if (choice < 5)
        {
            const TrackEditable& editable = kTrackEditables[random() % std::size(kTrackEditables)];
            IntParameter& parameter = editable.get(TrackOf(Edited()));
            const ParameterDescriptor* descriptor = parameter.GetParameterDescriptor();
            const int low = descriptor->GetMinValue();
            const int high = descriptor->GetMaxValue();
            const int old = parameter.GetRawValue();
            const int value = low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1));
            const std::string first = ModelAfter(states[position], editable, value);
            if (first == states[position])
                continue; // nothing would change, so no transaction would be made

            // A gliding value gets a second change while it still glides toward the first: a
            // value outside the way from the old value to the first, so the glide cannot be
            // standing on it.
            std::string second;
            int secondValue = 0;
            if (descriptor->ShouldSmooth() && random() % 2 == 0)
            {
                const int nearEnd = std::min(old, value);
                const int farEnd = std::max(old, value);
                const int below = nearEnd - low;
                const int above = high - farEnd;
                if (below + above > 0)
                {
                    const int pick = static_cast<int>(random() % static_cast<unsigned>(below + above));
                    secondValue = pick < below ? low + pick : farEnd + 1 + (pick - below);
                    second = ModelAfter(first, editable, secondValue);
                }
            }

            log += std::string(" set ") + editable.name + "=" + std::to_string(value);
            manager.BeginNewTransaction(editable.name);
            parameter.SetValue(ParameterValue(value), ServerObject::UserAction);
            states.resize(position + 1);
            states.push_back(first);
            ++position;
            if (!second.empty())
            {
                changesDuringGlides += mContext.GetParameterSmoother()->GetNumActiveSmoothers() > 0 ? 1 : 0;
                log += " then " + std::to_string(secondValue);
                manager.BeginNewTransaction(editable.name);
                parameter.SetValue(ParameterValue(secondValue), ServerObject::UserAction);
                states.push_back(second);
                ++position;
            }
        }
        else if (choice < 8)
        {
            if (!manager.CanUndo())
                continue;
            log += " undo";
            ASSERT_TRUE(manager.Undo());
            --position;
            ++undos;
        }
        else
        {
            if (!manager.CanRedo())
                continue;
            log += " redo";
            ASSERT_TRUE(manager.Redo());
            ++position;
        }
        ASSERT_TRUE(Settled());
        ASSERT_EQ(manager.GetNumTransactions(), static_cast<int>(states.size()) - 1) << log;
        ASSERT_TRUE(Stored(Edited()) == states[position]) << "after" << log;
    }

    // Everything undone gives the first state back.
    while (manager.CanUndo())
    {
        ASSERT_TRUE(manager.Undo());
        ASSERT_TRUE(Settled());
        --position;
        ASSERT_TRUE(Stored(Edited()) == states[position]) << "undoing all after" << log;
    }
    EXPECT_EQ(position, 0u);
    EXPECT_GT(undos, 0);
    EXPECT_GT(changesDuringGlides, 0) << "no change came while a value glided" << log;
}

INSTANTIATE_TEST_SUITE_P(Seeds, TrackEditUndo, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));
} // namespace
