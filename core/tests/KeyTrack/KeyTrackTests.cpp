// Key tracking: the curve (defaults, infinite and flat slopes, the four-lane form against the
// one-key form), the slope text, the key-order and enablement rules, and the lanes a start
// and a tick write.
#include "ModulatorTestKit.h"

#include "SubRate/Components/Modulator/KeyTrack/KeyTrack.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

namespace Calliven::Testing
{
namespace
{
/** Exposes the key-order rule to offer values that SetValue would have clipped first. */
class KeyTrackWithOrderRule : public KeyTrack
{
public:
    using KeyTrack::HandleChildValueAboutToChange;
};

// Holds one key track attached to the kit's root, and the storage for its parameter block. The
// tests reach the curve two ways: straight through the CalculateKeyTrackValue methods, and through
// DoStartProcessing and ProcessSubRate, which write the same curve into the lanes of a block.
class KeyTrackTest : public ModulatorKit
{
protected:
    KeyTrackTest() { root.AddChildObject(keyTrack.get()); }

    // Goes through SetValue, so a value is clipped to the parameter's range, and a key is also
    // held to the key order, before it is stored. Read the parameter back where the given value
    // may not fit.
    static void Set(IntParameter& parameter, int value)
    {
        parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
    }
    // Needs low <= mid <= high, since the order rule acts on each write. Without the widening,
    // going from 36, 60, 84 to 90, 100, 110 with the low key first would stop that key at the old
    // mid key, 60.
    void SetKeys(int low, int mid, int high)
    {
        // Widest first, so that the order rule never moves a key set here.
        Set(keyTrack->GetLowKey(), 0);
        Set(keyTrack->GetHighKey(), 127);
        Set(keyTrack->GetMidKey(), mid);
        Set(keyTrack->GetLowKey(), low);
        Set(keyTrack->GetHighKey(), high);
    }
    // Slopes are in hundredths: 100 stands for 1.00. The end values -1201 and 1201 are the two
    // infinite slopes, one step beyond the finite -12.00 and +12.00.
    void SetSlopes(int low, int lowMid, int midHigh, int high)
    {
        Set(keyTrack->GetLowSlope(), low);
        Set(keyTrack->GetLowMidSlope(), lowMid);
        Set(keyTrack->GetMidHighSlope(), midHigh);
        Set(keyTrack->GetHighSlope(), high);
    }
    // Each call passes the same storage, so work with one block at a time.
    KeyTrackSubRateParams& NewBlock() { return CreateBlock<KeyTrackSubRateParams>(*keyTrack, storage); }

    // Held as the derived type so that the order test can call the exposed handler directly.
    std::unique_ptr<KeyTrackWithOrderRule> keyTrack = std::make_unique<KeyTrackWithOrderRule>();
    KitBlockStorage storage;
};

TEST_F(KeyTrackTest, IdentityAndDefaults)
{
    EXPECT_STREQ(keyTrack->GetName(), "Key Track");
    EXPECT_EQ(keyTrack->GetModulatorTypeName(), "Key Track");
    EXPECT_EQ(keyTrack->GetAbbreviatedModulatorTypeName(), "Key Track");
    EXPECT_EQ(keyTrack->GetModulationSourceCategory(), ModulationSourceCategoryKeyTrack);
    EXPECT_EQ(keyTrack->GetSubRateCost(), 1000);
    EXPECT_EQ(keyTrack->GetSubRateModulo(), 1);
    EXPECT_EQ(KeyTrack::kModulatorType, 5);
    EXPECT_TRUE(keyTrack->HasOutput(0));
    EXPECT_FALSE(keyTrack->HasOutput(1));

    // The children run from the bottom of the keyboard to the top, slopes and keys taking turns,
    // and both arrays rely on that order.
    const char* names[] = {"Low Slope", "Low Key", "Low-Mid Slope", "Mid Key", "Mid-High Slope", "High Key", "High Slope"};
    const int defaults[] = {-100, 36, -100, 60, 100, 84, 100};
    ASSERT_EQ(keyTrack->GetNumChildObjects(), 7);
    for (int i = 0; i < 7; ++i)
    {
        const Object* child = keyTrack->GetMutableChildObject(i);
        EXPECT_STREQ(child->GetName(), names[i]);
        EXPECT_EQ(child->GetValue(), ParameterValue(defaults[i])) << names[i];
        EXPECT_TRUE(child->IsEnabled()) << names[i];
    }
    const ParameterDescriptor& slope = KeyTrack::GetSlopeParameterDescriptor();
    EXPECT_EQ(slope.GetMinValue(), -1201);
    EXPECT_EQ(slope.GetMaxValue(), 1201);
    EXPECT_FALSE(slope.CanModulate());
    EXPECT_TRUE(slope.ShouldSmooth());
}

// The value is 0 at the mid key, and each segment adds its length in keys times its slope, divided
// by 60. Slopes count outwards from the mid key, so below it a negative slope gives lower values
// further down. Key 30 with the defaults: 24 keys down to the low key give -0.4, 6 more give -0.1,
// together -0.5. The sum is clamped to -1..1.
TEST_F(KeyTrackTest, CurveValues)
{
    struct Case
    {
        const char* mWhat;
        int mKeys[3];   // low, mid, high
        int mSlopes[4]; // low, low-mid, mid-high, high
        float mKey;
        float mValue;
    };
    // An infinite slope jumps to an end value just past the key where its segment begins, not on
    // that key: with low +Inf, key 35 gives 1 but key 36 still gives -0.4. An infinite inner slope
    // decides its whole side, so low-mid -Inf wins over low +Inf at key 20. With all keys on 60
    // the inner segments have no length, and key 66 takes the high slope: 6 * 2 / 60 = 0.2. In the
    // last row 20 * 5 / 60 is about 1.67 and is clamped to 1.
    const Case cases[] = {
        {"defaults at the mid key", {36, 60, 84}, {-100, -100, 100, 100}, 60, 0.0f},
        {"defaults an octave up", {36, 60, 84}, {-100, -100, 100, 100}, 72, 0.2f},
        {"defaults an octave down", {36, 60, 84}, {-100, -100, 100, 100}, 48, -0.2f},
        {"defaults at key 0", {36, 60, 84}, {-100, -100, 100, 100}, 0, -1.0f},
        {"defaults at key 127", {36, 60, 84}, {-100, -100, 100, 100}, 127, 1.0f},
        {"defaults at key 120", {36, 60, 84}, {-100, -100, 100, 100}, 120, 1.0f},
        {"defaults beyond the low key", {36, 60, 84}, {-100, -100, 100, 100}, 30, -0.5f},
        {"low-mid +Inf below the mid key", {36, 60, 84}, {-100, 1201, 100, 100}, 59.5f, 1.0f},
        {"low-mid +Inf beyond the low key", {36, 60, 84}, {-100, 1201, 100, 100}, 10, 1.0f},
        {"low-mid -Inf", {36, 60, 84}, {1201, -1201, 100, 100}, 20, -1.0f},
        {"low-mid +Inf leaves the upper side", {36, 60, 84}, {-100, 1201, 100, 100}, 72, 0.2f},
        {"low +Inf only beyond the low key", {36, 60, 84}, {1201, -100, 100, 100}, 35, 1.0f},
        {"low +Inf, inside the low-mid segment", {36, 60, 84}, {1201, -100, 100, 100}, 36, -0.4f},
        {"mid-high -Inf above the mid key", {36, 60, 84}, {-100, -100, -1201, 100}, 61, -1.0f},
        {"high -Inf only beyond the high key", {36, 60, 84}, {-100, -100, 100, -1201}, 85, -1.0f},
        {"high -Inf, at the high key", {36, 60, 84}, {-100, -100, 100, -1201}, 84, 0.4f},
        {"finite 12.00 is no step", {36, 60, 84}, {-100, 1200, 100, 100}, 59, 0.2f},
        {"high flat continues the high key", {36, 60, 84}, {-100, -100, 100, 0}, 120, 0.4f},
        {"high reversed", {36, 60, 84}, {-100, -100, 100, -200}, 90, 0.2f},
        {"positive low-mid rises downwards", {36, 60, 84}, {-100, 50, 100, 100}, 48, 0.1f},
        {"all keys on one", {60, 60, 60}, {-100, -100, 100, 200}, 66, 0.2f},
        {"clamped above", {36, 60, 84}, {-100, -100, 500, 100}, 80, 1.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mWhat);
        SetKeys(c.mKeys[0], c.mKeys[1], c.mKeys[2]);
        SetSlopes(c.mSlopes[0], c.mSlopes[1], c.mSlopes[2], c.mSlopes[3]);
        EXPECT_NEAR(keyTrack->CalculateKeyTrackValue(c.mKey), c.mValue, 1e-6f);
    }
}

// A slope of 0 adds nothing beyond the low key, so keys 0 to 35 must return the very same float as
// key 36, which is 24 * -1 / 60 = -0.4. Hence the exact comparison in the loop.
TEST_F(KeyTrackTest, FlatLowSlopeHoldsTheValueAtTheLowKey)
{
    SetKeys(36, 60, 84);
    Set(keyTrack->GetLowSlope(), 0);
    const float atLowKey = keyTrack->CalculateKeyTrackValue(36.0f);
    EXPECT_NEAR(atLowKey, -0.4f, 1e-6f);
    for (int key = 0; key < 36; ++key)
        EXPECT_EQ(keyTrack->CalculateKeyTrackValue(static_cast<float>(key)), atLowKey) << key;
}

TEST_F(KeyTrackTest, FourLanesEqualTheOneKeyCurveExactly)
{
    // The fixed seed repeats the same number sequence at each run, so a failing round can be run
    // again.
    std::mt19937 random(40);
    // Mostly edges: both infinities, the largest finite slopes, 0 and the smallest steps around
    // it.
    const int slopeChoices[] = {-1201, -1200, -250, -100, -1, 0, 1, 37, 100, 1200, 1201};
    for (int round = 0; round < 300; ++round)
    {
        int keys[3] = {static_cast<int>(random() % 128), static_cast<int>(random() % 128),
                       static_cast<int>(random() % 128)};
        // SetKeys needs its keys in rising order; equal keys may stay and give segments of no
        // length.
        std::sort(keys, keys + 3);
        SetKeys(keys[0], keys[1], keys[2]);
        // Three slopes come from the edge list, the high slope from the full range: the remainder
        // is 0 to 2402, and taking off 1201 gives -1201 to 1201. The cast comes before the
        // subtraction because the generator's type is unsigned.
        SetSlopes(slopeChoices[random() % 11], slopeChoices[random() % 11], slopeChoices[random() % 11],
                  static_cast<int>(random() % 2403) - 1201);
        // The vectors cover keys -4 to 131, so both ends of the keyboard are passed. Lane 2 sits a
        // quarter of a key higher to bring in fractional keys.
        for (int first = -4; first < 132; first += 4)
        {
            // LoadAligned needs its four floats on a 16-byte boundary, which a plain float array
            // does not promise.
            alignas(16) float lanes[4];
            for (int lane = 0; lane < 4; ++lane)
                lanes[lane] = static_cast<float>(first + lane) + (lane == 2 ? 0.25f : 0.0f);
            const FloatVectorBase values = keyTrack->CalculateKeyTrackValues(FloatVectorBase::LoadAligned(lanes));
            for (int lane = 0; lane < 4; ++lane)
            {
                const float one = keyTrack->CalculateKeyTrackValue(lanes[lane]);
                const float four = values.GetLane(lane);
                // Bytes are compared rather than values: == would accept 0.0f against -0.0f, and
                // the two forms have to agree down to the sign of zero.
                ASSERT_EQ(std::memcmp(&one, &four, sizeof(float)), 0)
                    << "key " << lanes[lane] << ": " << one << " against " << four;
            }
        }
    }
}

// The text has two decimals, a plus sign above 0 and no sign at 0. 1200 still reads as a number
// while 1201 reads as +Inf, and a value beyond the range, such as 5000, reads as the infinity on
// its side.
TEST_F(KeyTrackTest, SlopeText)
{
    const ParameterDescriptor& slope = KeyTrack::GetSlopeParameterDescriptor();
    const std::pair<int, const char*> cases[] = {{1201, "+Inf"}, {-1201, "-Inf"}, {1, "+0.01"},  {0, "0.00"},
                                                 {-250, "-2.50"}, {100, "+1.00"}, {1200, "+12.00"}, {-1200, "-12.00"},
                                                 {5000, "+Inf"},  {-5000, "-Inf"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(slope.ConvertValueToText(ParameterValue(value)), text) << value;
    // Through the parameter as well.
    Set(keyTrack->GetHighSlope(), 1201);
    EXPECT_EQ(keyTrack->GetHighSlope().ValueToString(false), "+Inf");
}

// With an infinite low-mid slope each key below the mid key gets the same end value, so the low
// key and the low slope have no effect and are disabled. The upper side follows the same rule by
// itself. Going back to 1200, the largest finite slope, enables them again.
TEST_F(KeyTrackTest, InfiniteInnerSlopeDisablesTheOuterKeyAndSlope)
{
    SetKeys(36, 60, 84);
    Set(keyTrack->GetLowMidSlope(), 1201);
    EXPECT_FALSE(keyTrack->GetLowKey().IsEnabled());
    EXPECT_FALSE(keyTrack->GetLowSlope().IsEnabled());
    EXPECT_TRUE(keyTrack->GetHighKey().IsEnabled());
    // The range runs past the low key at 36 on purpose: neither that key nor the low slope of -100
    // may show in the result.
    for (int key = 0; key < 60; ++key)
        EXPECT_EQ(keyTrack->CalculateKeyTrackValue(static_cast<float>(key)), 1.0f) << key;
    Set(keyTrack->GetLowMidSlope(), 1200);
    EXPECT_TRUE(keyTrack->GetLowKey().IsEnabled());
    EXPECT_TRUE(keyTrack->GetLowSlope().IsEnabled());
    Set(keyTrack->GetLowMidSlope(), -1201);
    EXPECT_FALSE(keyTrack->GetLowKey().IsEnabled());

    Set(keyTrack->GetMidHighSlope(), -1201);
    EXPECT_FALSE(keyTrack->GetHighKey().IsEnabled());
    EXPECT_FALSE(keyTrack->GetHighSlope().IsEnabled());
    Set(keyTrack->GetMidHighSlope(), -1200);
    EXPECT_TRUE(keyTrack->GetHighKey().IsEnabled());
    EXPECT_TRUE(keyTrack->GetHighSlope().IsEnabled());
    // Outer slopes never disable anything.
    Set(keyTrack->GetHighSlope(), 1201);
    EXPECT_TRUE(keyTrack->GetHighKey().IsEnabled());
}

// A key moved past its neighbour stops on that neighbour: mid 20 becomes 36 and low 70 becomes 60.
// Equal keys are allowed. The range clip comes first, so 400 turns into 127, which lies above the
// mid key and stays.
TEST_F(KeyTrackTest, ProposedKeysKeepTheOrder)
{
    struct Case
    {
        const char* mWhat;
        // A pointer to a member function lets each row name the key it moves.
        IntParameter& (KeyTrack::*mKey)();
        int mProposed;
        int mResult;
    };
    const Case cases[] = {
        {"mid below low", &KeyTrack::GetMidKey, 20, 36},     {"high below mid", &KeyTrack::GetHighKey, 50, 60},
        {"low above mid", &KeyTrack::GetLowKey, 70, 60},     {"mid above high", &KeyTrack::GetMidKey, 100, 84},
        {"low inside", &KeyTrack::GetLowKey, 12, 12},        {"mid inside", &KeyTrack::GetMidKey, 50, 50},
        {"high inside", &KeyTrack::GetHighKey, 127, 127},    {"mid on low", &KeyTrack::GetMidKey, 36, 36},
        {"low clipped first", &KeyTrack::GetLowKey, -40, 0}, {"high clipped then ordered", &KeyTrack::GetHighKey, 400, 127},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mWhat);
        // Each row starts from the same keys, as the row before may have moved one of them.
        SetKeys(36, 60, 84);
        IntParameter& key = (keyTrack.get()->*c.mKey)();
        Set(key, c.mProposed);
        EXPECT_EQ(key.GetRawValue(), c.mResult);
        EXPECT_LE(keyTrack->GetLowKey().GetRawValue(), keyTrack->GetMidKey().GetRawValue());
        EXPECT_LE(keyTrack->GetMidKey().GetRawValue(), keyTrack->GetHighKey().GetRawValue());
    }

    // A value that is no integer counts as 0: kept where 0 keeps the order, else the
    // limiting key as an integer.
    SetKeys(36, 60, 84);
    // 70.5f counts as 0 in all three calls. For the mid key 0 lies below the low key, so the
    // proposal becomes 36; for the low key 0 is in order and the float passes unchanged; for the
    // high key 0 lies below the mid key, so it becomes 60.
    ParameterValue proposed(70.5f);
    keyTrack->HandleChildValueAboutToChange(&keyTrack->GetMidKey(), proposed);
    EXPECT_EQ(proposed, ParameterValue(36));
    proposed = ParameterValue(70.5f);
    keyTrack->HandleChildValueAboutToChange(&keyTrack->GetLowKey(), proposed);
    EXPECT_EQ(proposed, ParameterValue(70.5f));
    proposed = ParameterValue(70.5f);
    keyTrack->HandleChildValueAboutToChange(&keyTrack->GetHighKey(), proposed);
    EXPECT_EQ(proposed, ParameterValue(60));
}

// A start writes its own lane of output 0 and marks that lane active. A tick writes all lanes of
// output 0, with 0 in those outside its mask.
TEST_F(KeyTrackTest, StartAndTickWriteOutputZeroOfTheirLanes)
{
    auto& block = NewBlock();
    // Other outputs are the start's business of no one: they keep what they held.
    block.mOutputs[1].mValue = FloatVectorBase(0.75f);
    block.mOutputs[0].mSecondValue = FloatVectorBase(0.5f);
    voices.SetNote(0, 72, 100);
    voices.SetNote(1, 48, 100);
    voices.SetNote(2, 0, 100);
    voices.SetNote(3, 127, 100);
    // Key tracking follows the key-tracking note, not the played one.
    voices.mKeyTrackNotes[3] = 66.0f;

    // Lane 1 holds note 48, so its value is 12 * -1 / 60 = -0.2 and its second value is cleared.
    // The 0.5 in lane 0 and the 0.75 in output 1 show that the start left its surroundings alone.
    keyTrack->DoStartProcessing(&voices, block, 1);
    EXPECT_EQ(block.mActiveLanes.GetBits(), 0b0010);
    EXPECT_NEAR(block.mOutputs[0].mValue.GetLane(1), -0.2f, 1e-6f);
    EXPECT_EQ(block.mOutputs[0].mValue.GetLane(0), 0.0f);
    EXPECT_EQ(block.mOutputs[0].mSecondValue.GetLane(1), 0.0f);
    EXPECT_EQ(block.mOutputs[0].mSecondValue.GetLane(0), 0.5f);
    EXPECT_EQ(block.mOutputs[1].mValue.GetLane(1), 0.75f);

    // After this start lanes 1 and 3 are active. The tick gives lane 3 the value 6 / 60 = 0.1 from
    // its tracking note 66, where the played note 127 would give 1. Lane 2 would be -1 for note 0
    // if the mask did not hold it at 0.
    keyTrack->DoStartProcessing(&voices, block, 3);
    keyTrack->ProcessSubRate(&voices, block, block.mActiveLanes);
    const float expected[4] = {0.0f, -0.2f, 0.0f, 0.1f};
    for (int lane = 0; lane < 4; ++lane)
    {
        EXPECT_NEAR(block.mOutputs[0].mValue.GetLane(lane), expected[lane], 1e-6f) << lane;
        EXPECT_EQ(block.mOutputs[0].mSecondValue.GetLane(lane), 0.0f) << lane;
    }
    // A tick follows a parameter change at once.
    Set(keyTrack->GetLowMidSlope(), 1201);
    // With the full mask, lanes 1 and 2, on notes 48 and 0, take the end value of the infinite
    // slope. Lane 0, on note 72, lies above the mid key and keeps 0.2.
    keyTrack->ProcessSubRate(&voices, block, BoolVectorBase(true));
    EXPECT_EQ(block.mOutputs[0].mValue.GetLane(1), 1.0f);
    EXPECT_EQ(block.mOutputs[0].mValue.GetLane(2), 1.0f);
    EXPECT_NEAR(block.mOutputs[0].mValue.GetLane(0), 0.2f, 1e-6f);
}

// This voice data is given note numbers alone, so the curve has to read those: 72 gives 0.2 and 48
// gives -0.2. Lane 2 is left unset and expects -1, the default curve's value at key 0.
TEST_F(KeyTrackTest, DataWithoutKeyTrackingNotesFollowsTheNoteNumbers)
{
    TestVoiceVector plain(&context);
    plain.mNoteNumbers[0] = 72;
    plain.mNoteNumbers[1] = 48;
    auto& block = NewBlock();
    keyTrack->ProcessSubRate(&plain, block, BoolVectorBase(true));
    EXPECT_NEAR(block.mOutputs[0].mValue.GetLane(0), 0.2f, 1e-6f);
    EXPECT_NEAR(block.mOutputs[0].mValue.GetLane(1), -0.2f, 1e-6f);
    EXPECT_EQ(block.mOutputs[0].mValue.GetLane(2), -1.0f);
}
} // namespace
} // namespace Calliven::Testing
