// Object-index parameters following their group's children: insertions, removals,
// rearrangements, the nullable forms, and the intensity range of their routings.

#include "RoutingTestSupport.h"
#include "../Support/WaitUntil.h"

#include "Object/DynamicSizeObjectGroup.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "Parameter/ObjectIndex.h"
#include "SubRate/Modulation/Modulation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace Calliven::Testing
{
namespace
{
/** A group of plain children, named by position. */
class IndexTestGroup : public DynamicSizeObjectGroupBase
{
public:
    explicit IndexTestGroup(int count) : DynamicSizeObjectGroupBase("Steps")
    {
        // The constructor body already runs as an IndexTestGroup, so a virtual call to
        // ConstructChildObject made from here reaches the override below. Inside the base
        // constructor the same call would not.
        CreateChildObjectsAt(0, count, InternalImmediate);
    }
    // The children go before the base destructor runs. An index still attached to the group
    // follows them down, which the deletion test relies on when it destroys a group of four under
    // an index at 3.
    ~IndexTestGroup() override { DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate); }
    ServerObject* ConstructChildObject(int) override { return new ServerObject("Step"); }
};

// Builds a group and an index on it, applies one edit to the group alone and returns where the
// index ended up. The edit never touches the index, so a changed result comes from the index
// following its group.
int IndexValueAfterEdit(int groupSize, int start, void (*edit)(IndexTestGroup&))
{
    // Declared before the index, so it is destroyed after it and the index has a live group for
    // its whole life.
    IndexTestGroup group(groupSize);
    ObjectIndex index("Index", &group);
    index.SetValue(ParameterValue(start), Object::InternalImmediate);
    edit(group);
    return index.GetRawValue();
}

TEST(ObjectIndexTest, FollowsTheIndexedChild)
{
    // An index sticks to its child, not to its number: two children inserted at 1 move child 2 to
    // 4, and removing children 1 and 2 moves child 4 to 2. When the child itself goes, the number
    // stays but is limited to the last child: 5 - 2 leaves three, so 2 stands, while 4 - 2 leaves
    // two, so 2 becomes 1. In the rearranging list, entry i is the new position of old child i, so
    // {2, 0, 1} sends child 0 to 2.
    const struct
    {
        const char* what;
        int groupSize;
        int start;
        void (*edit)(IndexTestGroup&);
        int expected;
    } cases[] = {
        {"two inserted before", 5, 2, [](IndexTestGroup& g) { g.CreateChildObjectsAt(1, 2, Object::InternalImmediate); }, 4},
        {"two inserted after", 5, 2, [](IndexTestGroup& g) { g.CreateChildObjectsAt(3, 2, Object::InternalImmediate); }, 2},
        {"own child removed, 5", 5, 2, [](IndexTestGroup& g) { g.DeleteChildObjects(1, 2, Object::InternalImmediate); }, 2},
        {"own child removed, 4", 4, 2, [](IndexTestGroup& g) { g.DeleteChildObjects(1, 2, Object::InternalImmediate); }, 1},
        {"two removed before", 5, 4, [](IndexTestGroup& g) { g.DeleteChildObjects(1, 2, Object::InternalImmediate); }, 2},
        {"rearranged", 3, 0, [](IndexTestGroup& g) { g.RearrangeChildObjects({2, 0, 1}, Object::InternalImmediate); }, 2},
        {"all removed", 3, 2, [](IndexTestGroup& g) { g.DeleteChildObjects(0, 3, Object::InternalImmediate); }, 0},
    };
    for (const auto& row : cases)
        EXPECT_EQ(IndexValueAfterEdit(row.groupSize, row.start, row.edit), row.expected) << row.what;
}

TEST(ObjectIndexTest, NullableFormsAndTexts)
{
    // Declared first because all three indexes below are attached to it at some point, and it has
    // to outlive them.
    IndexTestGroup empty(0);
    NullableObjectIndex nullable("Choice", &empty);
    EXPECT_EQ(nullable.GetRawValue(), -1);
    EXPECT_EQ(nullable.ConvertValueToText(nullable.GetValue()), "None");
    // Text that is no number gives the null value -1. A thousands separator is accepted, and the
    // conversion does not limit the result to the group, which is empty here.
    EXPECT_EQ(nullable.ConvertTextToValue("abc"), ParameterValue(-1));
    EXPECT_EQ(nullable.ConvertTextToValue("1,024"), ParameterValue(1024));

    // This form is null only while its group is empty. The first child takes it from -1 to 0, two
    // more inserted in front push it to 2, and removing all three brings back -1, where a plain
    // ObjectIndex would end at 0.
    DynamicallyNullableObjectIndex dynamic("Step", &empty);
    EXPECT_EQ(dynamic.GetRawValue(), -1);
    empty.CreateChildObjectsAt(0, 1, Object::InternalImmediate);
    EXPECT_EQ(dynamic.GetRawValue(), 0);
    empty.CreateChildObjectsAt(0, 2, Object::InternalImmediate);
    EXPECT_EQ(dynamic.GetRawValue(), 2);
    empty.DeleteChildObjects(0, 3, Object::InternalImmediate);
    EXPECT_EQ(dynamic.GetRawValue(), -1);
    EXPECT_EQ(dynamic.GetMinValue(), -1);

    // A group deleted before the index: its children go first (the index follows them to
    // 0), then the index forgets the group and calls nothing on it.
    auto group = std::make_unique<IndexTestGroup>(4);
    ObjectIndex index("Index", group.get());
    index.SetValue(ParameterValue(3), Object::InternalImmediate);
    group.reset();
    EXPECT_EQ(index.GetGroupObject(), nullptr);
    EXPECT_EQ(index.GetMaxValue(), 0);
    EXPECT_EQ(index.GetRawValue(), 0);
    // An index that lost its group can be attached to another one.
    index.SetGroupObject(&empty);
    EXPECT_EQ(index.GetGroupObject(), &empty);
}

/** Reads the deleted object's descriptor, as a view showing its range would. */
class IndexDescriptorReader : public Object::Listener
{
public:
    void ObjectDeleted(Object* object) override
    {
        // Compares addresses only and reads nothing through either pointer, so it is harmless even
        // when the descriptor part has already been destroyed.
        mSawIndexDescriptor = object->GetParameterDescriptor() == mIndexDescriptor;
        mCalled = true;
    }
    const ParameterDescriptor* mIndexDescriptor = nullptr;
    bool mSawIndexDescriptor = false;
    bool mCalled = false;
};

TEST(ObjectIndexTest, ListenersOfADeletedIndexReachNoDeletedDescriptor)
{
    IndexTestGroup group(4);
    IndexDescriptorReader reader;
    {
        // The inner scope destroys the index while the reader and the group still live, so the
        // deletion notice has somewhere to go.
        ObjectIndex index("Index", &group);
        EXPECT_EQ(index.GetParameterDescriptor()->GetMaxValue(), 3);
        // An index is its own parameter descriptor: its address converts to one, and its range
        // comes from the group, 0 to 3 for four children.
        reader.mIndexDescriptor = &index;
        static_cast<Object&>(index).AddListener(&reader);
    }
    // Without this check the next one would also pass if the listener had never been called.
    EXPECT_TRUE(reader.mCalled);
    EXPECT_FALSE(reader.mSawIndexDescriptor); // its descriptor part is gone by then
}

/** An owner of an index whose routings live in the test context. */
class IndexOwner : public ServerObject
{
public:
    explicit IndexOwner(IndexTestGroup& group) : ServerObject("Sequencer"), mIndex("Step", &group)
    {
        AddChildObject(&mIndex);
    }
    // Takes the index out of the child list before the member itself is destroyed, since a
    // destructor body runs ahead of the members' destructors.
    ~IndexOwner() override { RemoveChildObject(0, GetNumChildObjects(), false); }
    ObjectIndex mIndex;
};

TEST(ObjectIndexTest, RoutingsFollowTheGroupSizeAndOutliveNoDescriptor)
{
    Context context;
    TestContextRoot root{context, "Root"};
    IndexTestGroup group(3);
    {
        IndexOwner owner(group);
        root.AddChildObject(&owner);
        ASSERT_EQ(owner.mIndex.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 0); // not modulatable yet
        owner.mIndex.EnableModulation();
        ASSERT_EQ(owner.mIndex.CreateChildObjectsAt(0, 2, Object::InternalImmediate), 2);
        auto* routing = dynamic_cast<Modulation*>(owner.mIndex.GetMutableChildObject(0));
        ASSERT_NE(routing, nullptr);
        routing->GetIntensity().SetValue(ParameterValue(2), Object::InternalImmediate);

        // Enabling again leaves the routings on the index's intensity descriptor.
        owner.mIndex.EnableModulation();
        EXPECT_EQ(routing->GetIntensity().GetParameterDescriptor(),
                  owner.mIndex.GetModulationIntensityDescriptor());

        // Three children plus six make nine, so the highest index is 8 and intensities run from -8
        // to 8. The stored 2 is kept as a number, and its normalised level becomes 2 / 8 = 0.25.
        group.CreateChildObjectsAt(0, 6, Object::InternalImmediate);
        const ParameterDescriptor* intensity = routing->GetIntensity().GetParameterDescriptor();
        EXPECT_EQ(intensity->GetMinValue(), -8);
        EXPECT_EQ(intensity->GetMaxValue(), 8);
        EXPECT_EQ(routing->GetIntensity().GetRawValue(), 2);
        EXPECT_FLOAT_EQ(routing->GetNormalizedIntensity(), 0.25f);

        // Down to one child and to none: no span to scale over, the level stays a number.
        for (int remaining : {1, 0})
        {
            // The first pass deletes 9 - 1 = 8 children, the second the last one. Both leave an
            // intensity range of width zero, where a plain division by the range would not give a
            // finite level.
            group.DeleteChildObjects(0, group.GetNumChildObjects() - remaining, Object::InternalImmediate);
            EXPECT_EQ(routing->GetIntensity().GetParameterDescriptor()->GetMaxValue(), 0) << remaining;
            EXPECT_TRUE(std::isfinite(routing->GetNormalizedIntensity())) << remaining;
        }
        // The owner is a local of this block, so it has to leave the root before the block ends.
        root.RemoveChildObject(root.GetIndexOfChildObject(&owner), 1, false);
    }
}
TEST(ObjectIndexTest, EnablingModulationAgainKeepsTheDescriptorATickReads)
{
    // The tick takes the intensity descriptor and reads its range without a lock: enabling
    // the index again, as a live tree may, must neither free nor swap it meanwhile.
    IndexTestGroup group(3);
    ObjectIndex index("Index", &group);
    index.EnableModulation();
    const ModulationIntensityParameterDescriptor* first = index.GetModulationIntensityDescriptor();
    ASSERT_NE(first, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> lastMax{0};
    std::thread tick([&] {
        while (!stop.load())
        {
            // Fetches the pointer once and reads the range through that copy, as the tick does, so
            // a descriptor freed between the two steps would be read after its end.
            if (const ModulationIntensityParameterDescriptor* intensity = index.GetModulationIntensityDescriptor())
                lastMax.store(intensity->GetRange().mMaxValue);
            reads.fetch_add(1);
        }
    });
    // Makes sure the thread is already reading before modulation is enabled a second time;
    // otherwise the two might not overlap at all.
    ASSERT_TRUE(WaitUntil([&] { return reads.load() > 0; }));
    index.EnableModulation();
    // Taken after the second call, so a higher count shows that the thread still completes passes
    // afterwards.
    const int readsAfterEnable = reads.load();
    EXPECT_TRUE(WaitUntil([&] { return reads.load() > readsAfterEnable; }));
    stop.store(true);
    tick.join();

    EXPECT_EQ(index.GetModulationIntensityDescriptor(), first);
    EXPECT_TRUE(index.CanModulate());
    EXPECT_EQ(lastMax.load(), first->GetMaxValue());
}

} // namespace
} // namespace Calliven::Testing
