// Parameter objects: values in four lanes with routings, relative adjustment, value kinds,
// descriptor changes, routing names, the stored parameter messages, and the control
// position of a modulated lane.
#include "RoutingTestSupport.h"

#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "Parameter/ParameterValue.pb.h"
#include "SubRate/Modulation/Modulation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Calliven::Testing
{
namespace
{
// Gives each test its own tree: a root in a context, an owner with the parameters mLevel and
// mOther under it, and a voice vector to evaluate them for. Members are destroyed in reverse
// order, the owner before the root, so the destructor body detaches the owner first.
class ParameterObjectTest : public ::testing::Test
{
protected:
    ParameterObjectTest() { root.AddChildObject(&owner); }
    ~ParameterObjectTest() override { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    /** Adds a routing at the end of the parameter with the source id and intensity. */
    Modulation& AddRouting(ParameterBase& parameter, ModulationSourceId id, int intensity)
    {
        // The current child count is the position just past the last routing, so routings keep the
        // order in which a test adds them.
        const int index = parameter.GetNumChildObjects();
        EXPECT_EQ(parameter.CreateChildObjectsAt(index, 1, Object::InternalImmediate), 1);
        auto* routing = dynamic_cast<Modulation*>(parameter.GetMutableChildObject(index));
        routing->GetSourceSelector().SetValue(ParameterValue(id), Object::InternalImmediate);
        routing->GetIntensity().SetValue(ParameterValue(intensity), Object::InternalImmediate);
        return *routing;
    }

    // Copies the lanes into a vector, which the test macros can compare and print as a whole.
    static std::vector<int> Lanes(const IntLanes& lanes) { return {lanes[0], lanes[1], lanes[2], lanes[3]}; }

    Context context;
    TestContextRoot root{context, "Root"};
    ParameterOwner owner{"Owner"};
    TestVoiceVector voices{&context};
};

TEST_F(ParameterObjectTest, RegisteredParameterHasNameDescriptorAndInitialValue)
{
    EXPECT_STREQ(owner.mLevel.GetName(), "Level");
    EXPECT_EQ(owner.mLevel.GetFullPath(), "|Root|Owner|Level");
    EXPECT_EQ(owner.mLevel.GetParameterDescriptor(), &GetLevelDescriptor());
    EXPECT_EQ(owner.mLevel.GetValue(), ParameterValue(50));
    EXPECT_TRUE(owner.mLevel.IsEnabled());
    EXPECT_EQ(owner.GetIndexOfChildObject(&owner.mOther), 1);
    // Normalising divides by the magnitude 100 and keeps the sign, so 50 gives 0.5. The place
    // within the range -100 to 100 is a different number, 0.75, and is tested as the control
    // position below.
    EXPECT_FLOAT_EQ(owner.mLevel.GetNormalizedValue(), 0.5f);
    EXPECT_EQ(GetLevelDescriptor().GetModulationIntensityDescriptor()->GetMagnitude(), 100);
}

TEST_F(ParameterObjectTest, IntegerValueWithModulationsClampsToTheNormalisedBounds)
{
    // Without routings: the value itself, nothing evaluated.
    CountingSource& member = root.AddMember(0);
    EXPECT_EQ(Lanes(owner.mLevel.GetValueWithModulationsInteger(&voices)), (std::vector<int>{50, 50, 50, 50}));
    // The member source exists but no routing refers to it, so reading the parameter must not
    // evaluate it.
    EXPECT_EQ(member.mCalls.load(), 0);

    // Constant Max (id 4) at a normalised intensity of 0.7: 0.5 + 0.7 clamps to 1 -> 100.
    Modulation& routing = AddRouting(owner.mLevel, 4, 70);
    EXPECT_FLOAT_EQ(routing.GetNormalizedIntensity(), 0.7f);
    EXPECT_EQ(Lanes(owner.mLevel.GetValueWithModulationsInteger(&voices)), (std::vector<int>{100, 100, 100, 100}));
    // 0.5 + 0.2 stays below the bound, so the sum comes through unclamped as 70.
    routing.GetIntensity().SetValue(ParameterValue(20), Object::InternalImmediate);
    EXPECT_EQ(Lanes(owner.mLevel.GetValueWithModulationsInteger(&voices)), (std::vector<int>{70, 70, 70, 70}));
    // Null voice data: no modulation sum.
    EXPECT_EQ(Lanes(owner.mLevel.GetValueWithModulationsInteger(nullptr)), (std::vector<int>{50, 50, 50, 50}));

    // A member source with a value per lane, -0.25 x 1.0 (intensity -100 = -1.0 normalised).
    member.mValue = FloatVectorBase(0.0f, 0.25f, -1.0f, 1.0f);
    AddRouting(owner.mLevel, kFirstMemberId + 1, -100);
    // The constant brings each lane to 0.5 + 0.2 = 0.7, and the second routing subtracts the
    // member's lane value: 0.7, 0.45, 1.7 and -0.3. The third is clamped to 1, which gives 100.
    EXPECT_EQ(Lanes(owner.mLevel.GetValueWithModulationsInteger(&voices)), (std::vector<int>{70, 45, 100, -30}));
    // One evaluation yields all four lanes with a single call to the source, not one call per
    // lane.
    EXPECT_EQ(member.mCalls.load(), 1);

    // The normalised form with a factor on the sum: (0.2 - lane) x 2 + 0.5.
    const FloatVectorBase normalised = owner.mLevel.GetValueWithModulationsNormalized(&voices, FloatVectorBase(2.0f));
    // The factor scales only the modulation sum, not the parameter's own 0.5. The lanes work out
    // as 0.9, 0.4, 2.9 and -1.1, and the last two are clamped to 1 and -1.
    EXPECT_FLOAT_EQ(normalised[0], 0.9f);
    EXPECT_FLOAT_EQ(normalised[1], 0.4f);
    EXPECT_FLOAT_EQ(normalised[2], 1.0f);
    EXPECT_FLOAT_EQ(normalised[3], -1.0f);
}

TEST_F(ParameterObjectTest, RelativeAdjustMovesTowardABound)
{
    struct Case
    {
        float adjust;
        float expected;
    };
    // The adjustment is a share of the distance left to the bound on its side. From 0.5, an adjust
    // of 0.5 covers half the way to 1 and gives 0.75, while -0.5 covers half the way to -1 and
    // gives -0.25. Plain addition would give 1.0 and 0.
    for (const Case& c : {Case{0.5f, 0.75f}, Case{-0.5f, -0.25f}, Case{0.0f, 0.5f}, Case{1.0f, 1.0f}})
    {
        const FloatVectorBase v = owner.mLevel.GetRelativeAdjustedValueWithModulationsNormalized(&voices, c.adjust);
        for (int lane = 0; lane < 4; ++lane)
            EXPECT_FLOAT_EQ(v[lane], c.expected) << "adjust " << c.adjust;
    }
}

TEST_F(ParameterObjectTest, ValueKindsOfTheLeafClasses)
{
    BoolParameter flag("Flag");
    owner.RegisterParameter(flag, "Flag", &GetPlainDescriptor(), ParameterValue(0), ServerObject::Disabled);
    EXPECT_FALSE(flag.IsEnabled());
    // An integer other than 0 or 1 is stored as 1, but a float ends as 0 even at 1.0f, so a flag
    // has to be set with an integer.
    flag.SetValue(ParameterValue(7), Object::InternalImmediate);
    EXPECT_EQ(flag.GetValue(), ParameterValue(1));
    flag.SetValue(ParameterValue(1.0f), Object::InternalImmediate);
    EXPECT_EQ(flag.GetValue(), ParameterValue(0));

    ReadOnlyBoolParameter readOnlyFlag("Read Only");
    ReadOnlyIntParameter count("Count");
    ObjectIdParameter id("Id");
    UuidParameter uuid("Uuid");
    StringParameter text("Text");
    EXPECT_FALSE(readOnlyFlag.IsValueEditable());
    EXPECT_FALSE(count.IsValueEditable());
    EXPECT_TRUE(text.IsValueEditable());
    EXPECT_FALSE(text.HasValue()); // dummy descriptor until initialised
    EXPECT_TRUE(flag.IsSynthesisParameter());
    EXPECT_FALSE(count.IsSynthesisParameter());
    // A flag has no value type of its own; it is held as a 32-bit integer.
    EXPECT_EQ(readOnlyFlag.GetValue().GetType(), ParameterValue::Int32Type);
    EXPECT_EQ(id.GetValue().GetType(), ParameterValue::Int64Type);
    EXPECT_EQ(uuid.GetValue(), ParameterValue(Poco::UUID::null()));
    EXPECT_EQ(text.GetValue(), ParameterValue(""));
    // The flag is a local and dies before the fixture's owner, so it must leave the owner's child
    // list here.
    owner.RemoveChildObject(owner.GetIndexOfChildObject(&flag), 1, false);
}

TEST_F(ParameterObjectTest, NewDescriptorClipsTheValueAndTheRoutings)
{
    // Static because the parameter keeps a pointer to its descriptor, and the parameter lives on
    // in the fixture after this body returns.
    static BasicParameterDescriptor small("Test Small", 0, 10, nullptr, ParameterDescriptor::TypeNumericInt, nullptr,
                                          true, false);
    owner.mLevel.SetValue(ParameterValue(20), Object::InternalImmediate);
    Modulation& routing = AddRouting(owner.mLevel, 4, 150);
    // Both numbers start above the new limits and are pulled down to 10: the value from 20 and the
    // intensity from what 150 had set. Measured against the new magnitude, 10 / 10 is a normalised
    // intensity of 1.
    owner.mLevel.SetParameterDescriptor(&small);
    EXPECT_EQ(owner.mLevel.GetValue(), ParameterValue(10));
    // The routing's intensity takes the new intensity range (-10..10) and scale (0.1).
    EXPECT_EQ(routing.GetIntensity().GetValue(), ParameterValue(10));
    EXPECT_FLOAT_EQ(routing.GetNormalizedIntensity(), 1.0f);
}

TEST_F(ParameterObjectTest, RoutingsAreNamedByIndexAndLimitedTo31)
{
    AddRouting(owner.mLevel, 4, 10);
    AddRouting(owner.mLevel, 4, 20);
    // Inserting at the front renumbers the routings behind it, so names always match positions.
    // The routing with intensity 10, first until now, is found at index 1.
    ASSERT_EQ(owner.mLevel.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1);
    std::vector<std::string> names;
    for (int i = 0; i < owner.mLevel.GetNumChildObjects(); ++i)
        names.emplace_back(owner.mLevel.GetMutableChildObject(i)->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(owner.mLevel.GetMutableChildObject(1)->GetMutableChildObject("Intensity")->GetValue(), ParameterValue(10));
    EXPECT_EQ(owner.mLevel.GetChildStorageTypeName(), "Modulation");

    // Three routings exist, so a request for 40 creates only the 31 - 3 = 28 that still fit. The
    // return value is the number really created, and a full parameter answers 0.
    EXPECT_EQ(owner.mLevel.CreateChildObjectsAt(3, 40, Object::InternalImmediate), 28);
    EXPECT_EQ(owner.mLevel.GetNumChildObjects(), 31);
    EXPECT_EQ(owner.mLevel.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 0);

    // The plain descriptor does not allow modulation, so creation is refused with 0 although there
    // is room.
    BoolParameter plain("Plain", &GetPlainDescriptor());
    EXPECT_EQ(plain.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 0);
}

TEST_F(ParameterObjectTest, StoredParameterKeepsItsListAndRecallsAtMost31)
{
    VellProtocolMessage::IntParameter empty;
    owner.mLevel.StoreParameter(&empty);
    EXPECT_TRUE(empty.has_modulation_list());
    EXPECT_EQ(empty.value(), 50);
    // The list is written even when empty: field 2 with length 0 follows the value.
    EXPECT_EQ(empty.SerializeAsString(), std::string("\x08\x64\x12\x00", 4));

    VellProtocolMessage::IntParameter stored;
    stored.set_value(-30);
    // Writes more routings than a parameter can hold and uses the position as intensity, so the
    // last one kept shows which were dropped: index 30 with intensity 30 means the first 31 were
    // taken in order.
    for (int i = 0; i < 40; ++i)
    {
        auto* modulation = stored.mutable_modulation_list()->add_modulation();
        modulation->mutable_source()->set_type(277); // Constant Max
        modulation->mutable_intensity()->set_int_value(i);
    }
    owner.mOther.RecallParameter(stored);
    EXPECT_EQ(owner.mOther.GetValue(), ParameterValue(-30));
    ASSERT_EQ(owner.mOther.GetNumChildObjects(), 31);
    auto* last = dynamic_cast<Modulation*>(owner.mOther.GetMutableChildObject(30));
    // The stored source type and the id used in memory are separate numberings: 277 in the message
    // becomes 4 here, and storing turns it back into 277.
    EXPECT_EQ(last->GetSourceSelector().GetSourceId(), 4);
    EXPECT_EQ(last->GetIntensity().GetValue(), ParameterValue(30));

    // Stored again: the same routings come back.
    VellProtocolMessage::IntParameter again;
    owner.mOther.StoreParameter(&again);
    EXPECT_EQ(again.modulation_list().modulation_size(), 31);
    EXPECT_EQ(again.modulation_list().modulation(30).source().type(), 277);

    // A parameter that cannot modulate takes only the value.
    IntParameter plain("Plain", &GetPlainDescriptor());
    plain.RecallParameter(stored);
    EXPECT_EQ(plain.GetValue(), ParameterValue(-30));
    EXPECT_EQ(plain.GetNumChildObjects(), 0);

    VellProtocolMessage::BoolParameter flag;
    flag.set_value(true);
    BoolParameter boolParameter("Bool", &GetPlainDescriptor());
    boolParameter.RecallParameter(flag);
    EXPECT_EQ(boolParameter.GetValue(), ParameterValue(1));
}

TEST_F(ParameterObjectTest, TransferTakesValueAndRoutings)
{
    AddRouting(owner.mLevel, 4, 33);
    AddRouting(owner.mLevel, 2, 44);
    owner.mOther.TransferParameterValuesWithModulations(&owner.mLevel);
    EXPECT_EQ(owner.mOther.GetValue(), ParameterValue(50));
    ASSERT_EQ(owner.mOther.GetNumChildObjects(), 2);
    // The second routing arrives at index 1 with its own source and intensity, so the transfer
    // keeps the order as well as the contents.
    EXPECT_EQ(owner.mOther.GetMutableChildObject(1)->GetMutableChildObject("Intensity")->GetValue(), ParameterValue(44));
    EXPECT_EQ(owner.mOther.GetMutableChildObject(1)->GetMutableChildObject("Source")->GetValue(), ParameterValue(2));
}

TEST_F(ParameterObjectTest, ControlPositionOfAModulatedLane)
{
    CountingSource& member = root.AddMember(0);
    member.mValue = FloatVectorBase(-1.0f, 0.0f, 0.5f, 1.0f);
    AddRouting(owner.mLevel, kFirstMemberId, 50);
    const auto& descriptor = GetLevelDescriptor();
    // Lanes 0, 0.5, 0.75, 1.0 normalised -> 0, 50, 75, 100 -> positions over -100..100.
    EXPECT_FLOAT_EQ(descriptor.GetValueWithModulationsAsControlPosition(owner.mLevel, &voices, 0), 0.5f);
    // Lane 2 has the value 75, and (75 + 100) / 200 = 0.875.
    EXPECT_FLOAT_EQ(descriptor.GetValueWithModulationsAsControlPosition(owner.mLevel, &voices, 2), 0.875f);
    // Lane 9 does not exist and is answered with the last lane, at 1.0. Wrapping around would have
    // picked lane 1 and given 0.75.
    EXPECT_FLOAT_EQ(descriptor.GetValueWithModulationsAsControlPosition(owner.mLevel, &voices, 9), 1.0f);
}

TEST_F(ParameterObjectTest, FourLaneEvaluationAllocatesNothing)
{
    CountingSource& member = root.AddMember(3);
    // Even steps use the constant source, odd ones ids 13 and 15 above the first member id, so
    // both kinds of source are part of the measured path.
    for (int i = 0; i < 8; ++i)
        AddRouting(owner.mLevel, i % 2 == 0 ? 4 : kFirstMemberId + 12 + (i % 4), 5 * i);
    Modulation& scaled = AddRouting(owner.mLevel, 4, 10);
    // Gives one routing a second source that scales its intensity, so that branch is measured too.
    scaled.GetIntensityModSourceSelector().SetValue(ParameterValue(kFirstMemberId + 13), Object::InternalImmediate);
    // Read only after the setup, which does allocate. The counter covers the whole program, so the
    // loop must contain nothing but the calls under test.
    const std::uint64_t before = GetAllocationCount();
    int sum = 0;
    for (int i = 0; i < 1000; ++i)
    {
        sum += owner.mLevel.GetValueWithModulationsInteger(&voices)[0];
        sum += static_cast<int>(owner.mLevel.GetValueWithModulationsNormalized(&voices, FloatVectorBase(1.0f))[1]);
        sum += static_cast<int>(owner.mLevel.GetRelativeAdjustedValueWithModulationsNormalized(&voices, 0.3f)[2]);
        sum += static_cast<int>(GetLevelDescriptor().GetValueWithModulationsAsControlPosition(owner.mLevel, &voices, 1));
    }
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    // Shows that the member source really took part; a path that skipped it could pass the
    // allocation check for the wrong reason.
    EXPECT_GT(member.mCalls.load(), 0);
    EXPECT_NE(sum, 0);
}
} // namespace
} // namespace Calliven::Testing
