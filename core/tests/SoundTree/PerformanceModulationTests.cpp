// The performance's modulators, vector envelope and assignable macros as objects: a stored
// performance holding each of them, with fields this schema does not know at several depths,
// comes back byte for byte, and a user's edit of each object changes just what it should in
// the stored form until it is undone. The performance controller's physics component: its
// stored source types find its outputs through the performance's modulation context, and it
// is the object behind the controller's stored field and database data type.
#include "Bank/Performance.h"
#include "Database/SoundLibraryBase.h"
#include "Engine/Context.h"
#include "EngineThreadsForEdits.h"
#include "Object/UndoManager.h"
#include "ProductBase/ProductBase.h"
#include "Voice/SoundingVoiceVector.h"
#include "ScopedTestProduct.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Calliven;
using PerformanceMessage = VellProtocolMessage::Performance;

// Named, so that its helpers meet no other file's in a unity build.
namespace PerformanceModulationTesting
{
// The change type is spelled out at each call because the tests depend on it: InternalImmediate
// prepares state, while UserAction is used for the edits that the undo test takes back.
void Set(ServerObject& parameter, const ParameterValue& value, ServerObject::ChangeType change)
{
    parameter.SetValue(value, change);
}

/** Two modulators (an LFO and an ADSR), a vector envelope off its defaults, two macros and the
    controller's physics, as the performance stores them. */
PerformanceMessage StoredModulation(Context& context)
{
    // This performance lives only as long as the helper; the tests get the message and recall it
    // into performances of their own.
    Performance source("Source", &context);
    PerformanceModulation& modulation = source.mModulation;
    // The slots have to exist before GetModulator can hand them out below.
    modulation.GetModulators().SetNumChildObjects(2);
    // The order matters to the tests: slot 0 is stored with an lfo message and slot 1 with an adsr
    // message, and WithUnknownFieldsAtDepth writes into the first slot's lfo.
    const int types[] = {CommonModulatorTypeLFO, CommonModulatorTypeADSR};
    const char* names[] = {"Sway", "Swell"};
    for (int i = 0; i < 2; ++i)
    {
        Set(modulation.GetModulator(i)->GetTypeParameter(), ParameterValue(types[i]), ServerObject::InternalImmediate);
        Set(modulation.GetModulator(i)->GetNameParameter(), ParameterValue(std::string(names[i])),
            ServerObject::InternalImmediate);
    }
    Set(modulation.GetVectorEG().GetLoopType(), ParameterValue(3), ServerObject::InternalImmediate);
    Set(modulation.GetVectorEG().GetLoopRepeatCount(), ParameterValue(5), ServerObject::InternalImmediate);
    modulation.GetAssignableMacros().SetNumChildObjects(2);
    Set(modulation.GetAssignableMacro(0)->mMacroName, ParameterValue(std::string("Drive")),
        ServerObject::InternalImmediate);
    Set(modulation.GetAssignableMacro(1)->mMacroName, ParameterValue(std::string("Air")),
        ServerObject::InternalImmediate);
    Set(modulation.GetAssignableMacro(1)->mType, ParameterValue(int(AssignableMacroType::SwitchZeroPlus)),
        ServerObject::InternalImmediate);
    Set(modulation.GetPhysics().mFriction, ParameterValue(80), ServerObject::InternalImmediate);
    PerformanceMessage message;
    source.Store(message);
    return message;
}

// Goes through reflection, so it works for the performance and for its nested messages alike. The
// returned set belongs to the message, and adding to it changes what the message serializes.
google::protobuf::UnknownFieldSet* Unknown(google::protobuf::Message& message)
{
    return message.GetReflection()->MutableUnknownFields(&message);
}

/** The message with unknown fields in the performance, a modulator and its LFO, the vector
    envelope and a parameter inside it, and a macro's value, as a later schema writes them. */
std::string WithUnknownFieldsAtDepth(PerformanceMessage message)
{
    // Each field number from 90 to 97 is used once and the wire types vary, so a field that is
    // lost, doubled or moved to another level changes the bytes. The message is a by-value copy;
    // the caller's stays as it was.
    Unknown(message)->AddVarint(90, 1);
    Unknown(*message.mutable_modulator(0))->AddLengthDelimited(91, "slot");
    // This sits inside the LFO, while 91 above sits on the slot itself. The two levels behave
    // differently when the slot's type changes: the slot keeps 91, but 92 goes with the LFO.
    // mutable_lfo would create an empty LFO if slot 0 held another type.
    Unknown(*message.mutable_modulator(0)->mutable_lfo())->AddVarint(92, 7);
    Unknown(*message.mutable_modulator(1))->AddFixed32(93, 0x01020304);
    Unknown(*message.mutable_vector_eg())->AddVarint(94, 300);
    Unknown(*message.mutable_vector_eg()->mutable_loop_type())->AddFixed64(95, 42);
    Unknown(*message.mutable_vormo_physics()->mutable_trigger())->AddVarint(97, 3);
    Unknown(*message.mutable_assignable_macro_modifier(1)->mutable_value_signed_percent())->AddVarint(
        96, 2);
    return message.SerializeAsString();
}

// A root object that is registered with the context from its construction to its destruction and
// offers an undo manager to what hangs below it. The undo test adds its performance as a child and
// drives mUndoManager directly to open transactions and take them back. Children belong to the
// test, so the destructor leaves the context first and then detaches whatever is still attached.
class UndoRoot : public Context::RootObject
{
public:
    explicit UndoRoot(Context& context) : RootObject(context, "Root") { context.AddRootObject(this); }
    ~UndoRoot() override
    {
        GetContext()->RemoveRootObject(this);
        RemoveChildObject(0, GetNumChildObjects(), false);
    }
    UndoManagerBase* GetUndoManager() const override { return &mUndoManager; }
    bool IsSounding() const override { return true; }

    // Mutable because GetUndoManager is const yet returns a pointer through which the manager can
    // be changed.
    mutable UndoManager mUndoManager{100000, 1};
};

// Comparing whole serialized strings also covers unknown fields, which no getter of the message
// would show to be missing.
std::string Stored(const Performance& performance)
{
    PerformanceMessage message;
    performance.Store(message);
    return message.SerializeAsString();
}

// Checks the objects as well as the bytes: a performance that merely kept the message it read and
// wrote it back would pass the byte comparison but fail on the slot types, names and macro values.
TEST(PerformanceModulationTest, ModulatorsVectorEnvelopeAndMacrosKeepTheirBytesAndUnknownFieldsAtDepth)
{
    Context context;
    const std::string image = WithUnknownFieldsAtDepth(StoredModulation(context));
    PerformanceMessage read;
    // The parser keeps the fields 90 to 97 as unknown fields of the messages they stand in, so the
    // message handed to Recall carries them at their depths.
    ASSERT_TRUE(read.ParseFromString(image));

    Performance performance("Performance", &context);
    performance.Recall(read);
    PerformanceModulation& modulation = performance.mModulation;
    // An ASSERT, since the lines below reach into slots 0 and 1.
    ASSERT_EQ(modulation.GetModulators().GetNumChildObjects(), 2);
    EXPECT_EQ(modulation.GetModulator(0)->GetType(), CommonModulatorTypeLFO);
    EXPECT_EQ(modulation.GetModulator(1)->GetType(), CommonModulatorTypeADSR);
    EXPECT_EQ(modulation.GetModulator(1)->GetNameParameter().GetRawValue(), "Swell");
    EXPECT_EQ(modulation.GetVectorEG().GetLoopType().GetRawValue(), 3);
    EXPECT_EQ(modulation.GetVectorEG().GetLoopRepeatCount().GetRawValue(), 5);
    ASSERT_EQ(modulation.GetAssignableMacros().GetNumChildObjects(), 2);
    EXPECT_EQ(modulation.GetAssignableMacro(1)->mMacroName.GetRawValue(), "Air");
    EXPECT_EQ(modulation.GetAssignableMacro(1)->mType.GetRawValue(), int(AssignableMacroType::SwitchZeroPlus));
    // The slots answer for the performance's modulator ids, four per slot.
    EXPECT_EQ(modulation.GetModulationSource(PerformanceModulation::kFirstModulatorSourceId + 4),
              static_cast<ModulationSource*>(modulation.GetModulator(1)));

    EXPECT_EQ(Stored(performance), image);
    // A second round trip neither loses nor doubles them.
    PerformanceMessage again;
    ASSERT_TRUE(again.ParseFromString(Stored(performance)));
    // A second object, so nothing the first one remembers can help the copy: what arrives has
    // passed through the stored form alone.
    Performance copy("Copy", &context);
    copy.Recall(again);
    EXPECT_EQ(Stored(copy), image);
}

// Runs each edit against one and the same performance. That works because a case ends with the
// bytes equal to the image again, so the next case starts from the recalled state.
TEST(PerformanceModulationTest, AnEditOfEachObjectChangesItsStoredFieldAndUndoRestoresTheBytes)
{
    Context context;
    const std::string image = WithUnknownFieldsAtDepth(StoredModulation(context));
    PerformanceMessage read;
    ASSERT_TRUE(read.ParseFromString(image));

    UndoRoot root(context);
    // Built without a context argument, unlike the performances of the other tests; it joins the
    // tree under the root, whose undo manager takes its edits back.
    Performance performance("Performance");
    root.AddChildObject(&performance);
    performance.Recall(read);
    // The baseline for the cases: if the recall alone did not reproduce the image, the comparisons
    // after undo would say nothing about undo.
    ASSERT_EQ(Stored(performance), image);
    PerformanceModulation& modulation = performance.mModulation;

    // The edits reach the live objects by reference, while the checks see just the stored message.
    // Held and stored values may differ in scale: a gravity point of 10 is stored as 0.1.
    const struct
    {
        const char* what;
        std::function<void()> edit;
        std::function<void(const PerformanceMessage&)> check;
    } cases[] = {
        {"modulator name",
         [&] {
             Set(modulation.GetModulator(0)->GetNameParameter(), ParameterValue(std::string("Drift")),
                 ServerObject::UserAction);
         },
         [](const PerformanceMessage& m) { EXPECT_EQ(m.modulator(0).name(), "Drift"); }},
        {"modulator type",
         [&] {
             // A new type swaps the slot's nested message, here lfo for eg. Undo must therefore
             // bring back the whole LFO, including unknown field 92 inside it, or the bytes would
             // not match the image.
             Set(modulation.GetModulator(0)->GetTypeParameter(), ParameterValue(int(CommonModulatorTypeEG)),
                 ServerObject::UserAction);
         },
         [](const PerformanceMessage& m) {
             EXPECT_TRUE(m.modulator(0).has_eg());
             EXPECT_FALSE(m.modulator(0).has_lfo());
         }},
        {"vector envelope loop type",
         [&] { Set(modulation.GetVectorEG().GetLoopType(), ParameterValue(1), ServerObject::UserAction); },
         [](const PerformanceMessage& m) { EXPECT_EQ(m.vector_eg().loop_type().value(), 1); }},
        {"macro type",
         [&] {
             Set(modulation.GetAssignableMacro(0)->mType, ParameterValue(int(AssignableMacroType::ContinuousZeroPlus)),
                 ServerObject::UserAction);
         },
         [](const PerformanceMessage& m) {
             EXPECT_EQ(m.assignable_macro_modifier(0).type().value(),
                       VellProtocolMessage::AssignableMacroModifier::CONTINUOUS_ZERO_PLUS);
         }},
        {"controller gravity point",
         [&] { Set(modulation.GetPhysics().mGravityPointX, ParameterValue(10), ServerObject::UserAction); },
         [](const PerformanceMessage& m) { EXPECT_FLOAT_EQ(m.vormo_physics().gravity_point_x().value(), 0.1f); }},
    };
    // The edits and undos run between this call and StopThreadsForEdits; the recall before it and
    // the detaching at the end stay outside.
    Testing::StartThreadsForEdits(context);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A transaction for each case, so that the single Undo below takes back this edit and no
        // more.
        root.mUndoManager.BeginNewTransaction(c.what);
        c.edit();
        PerformanceMessage edited;
        performance.Store(edited);
        c.check(edited);
        // Without this, an edit that never reached the stored form would pass the comparison after
        // undo for the wrong reason.
        EXPECT_NE(edited.SerializeAsString(), image);
        ASSERT_TRUE(root.mUndoManager.Undo());
        EXPECT_EQ(Stored(performance), image);
    }
    Testing::StopThreadsForEdits(context);
    // The performance was declared after the root and is therefore destroyed first, so it is
    // detached while both still live. Otherwise the root would still list a destroyed child in its
    // own destructor.
    root.RemoveChildObject(root.GetIndexOfChildObject(&performance), 1, false);
}
// These two fields are known to the schema, unlike those numbered 90 and up, but the envelope has
// no parameter for them. They can come back only because the recall set them aside.
TEST(PerformanceModulationTest, AVectorEnvelopesFieldsNoObjectHoldsComeBackAsRecalled)
{
    Context context;
    PerformanceMessage read = StoredModulation(context);
    read.mutable_vector_eg()->mutable_trigger_at_note_on()->set_value(true);
    read.mutable_vector_eg()->mutable_threshold_signed_percent()->set_value(-30.5f);
    const std::string image = read.SerializeAsString();
    Performance performance("Performance", &context);
    performance.Recall(read);
    EXPECT_EQ(Stored(performance), image);
    // A later recall without them forgets them.
    performance.Recall(StoredModulation(context));
    PerformanceMessage stored;
    performance.Store(stored);
    // Asks for presence, not value: an absent switch reads as false, so a leftover field holding
    // false would go unnoticed.
    EXPECT_FALSE(stored.vector_eg().has_trigger_at_note_on());
    EXPECT_FALSE(stored.vector_eg().has_threshold_signed_percent());
}

/** The unknown fields each stored modulator carries at its own level, one list per slot. */
std::vector<std::vector<int>> SlotUnknownFieldNumbers(const Performance& performance)
{
    // Reads the numbers from the stored form, so they show what would be written. Fields deeper
    // down are left out: field 92, inside the LFO, does not appear, and the message from
    // WithUnknownFieldsAtDepth gives {{91}, {93}}.
    PerformanceMessage message;
    performance.Store(message);
    std::vector<std::vector<int>> numbers;
    for (const auto& modulator : message.modulator())
    {
        // Added before the fields are looked at, so a slot without unknown fields still has its
        // place as an empty list.
        numbers.emplace_back();
        const auto& unknown = modulator.GetReflection()->GetUnknownFields(modulator);
        for (int i = 0; i < unknown.field_count(); ++i)
            numbers.back().push_back(unknown.field(i).number());
    }
    return numbers;
}

// What a recall kept belongs to the slot object, not to its position in the list. Each case
// changes the list through another operation and then reads which field numbers stand at which
// position.
TEST(PerformanceModulationTest, KeptUnknownFieldsFollowTheirSlotAndNeverReachAnotherOne)
{
    Context context;
    PerformanceMessage read;
    ASSERT_TRUE(read.ParseFromString(WithUnknownFieldsAtDepth(StoredModulation(context))));
    using Change = ServerObject::ChangeType;
    // The expected lists are in slot order after the edit. After the swap, for example, the ADSR
    // comes first, so 93 stands before 91.
    const struct
    {
        const char* what;
        std::function<void(CommonModulatorList&)> edit;
        std::vector<std::vector<int>> expected;
    } cases[] = {
        {"first slot deleted",
         [](CommonModulatorList& l) { l.DeleteChildObjects(0, 1, Change::InternalImmediate); },
         {{93}}},
        {"slots swapped",
         [](CommonModulatorList& l) { l.RearrangeChildObjects({1, 0}, Change::InternalImmediate); },
         {{93}, {91}}},
        {"last slot deleted and a new one added",
         [](CommonModulatorList& l) {
             // Deletes the slot holding 93 and then grows the list back to two. The new slot takes
             // the same position but must start empty, which fails if kept fields are looked up by
             // index.
             l.DeleteChildObjects(1, 1, Change::InternalImmediate);
             l.SetNumChildObjects(2);
         },
         {{91}, {}}},
        {"a slot inserted first",
         [](CommonModulatorList& l) { l.CreateChildObjectsAt(0, 1, Change::InternalImmediate); },
         {{}, {91}, {93}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new performance for each case, since the edits are not undone.
        Performance performance("Performance", &context);
        performance.Recall(read);
        // Confirms the starting point, so a wrong result below can be put down to the edit and not
        // to the recall.
        ASSERT_EQ(SlotUnknownFieldNumbers(performance), (std::vector<std::vector<int>>{{91}, {93}}));
        c.edit(performance.mModulation.GetModulators());
        EXPECT_EQ(SlotUnknownFieldNumbers(performance), c.expected);
    }
}

/** A product that places recalled modulators by their stored id, while it lives. */
struct PlacingProduct : Testing::ScopedTestProduct
{
    // With this flag a stored id n names slot n - 1: an entry with id 2 goes to GetModulator(1)
    // wherever it stands in the stored list. The product has to exist before Recall is called.
    PlacingProduct() { mRecallsBySlotNumber = true; }
};

// Placing by id makes list position and slot position differ, so fields kept by the position of
// the stored entry would land on the wrong modulator.
TEST(PerformanceModulationTest, KeptUnknownFieldsOfModulatorsPlacedByStoredIdFollowTheirSlot)
{
    Context context;
    PerformanceMessage read;
    ASSERT_TRUE(read.ParseFromString(WithUnknownFieldsAtDepth(StoredModulation(context))));
    // Stored out of slot order: the LFO (unknown field 91) names slot 2, the ADSR (93) slot 1.
    read.mutable_modulator(0)->set_id(2);
    read.mutable_modulator(1)->set_id(1);
    PlacingProduct product;
    Performance performance("Performance", &context);
    performance.Recall(read);
    // The ADSR is the second entry but has id 1, so it takes slot 0. Its field 93 therefore comes
    // first below.
    ASSERT_EQ(performance.mModulation.GetModulator(0)->GetType(), CommonModulatorTypeADSR);
    EXPECT_EQ(SlotUnknownFieldNumbers(performance), (std::vector<std::vector<int>>{{93}, {91}}));
}

// Keeps two levels apart: what was read with the LFO itself must vanish once another type takes
// its place, while what was read with the slot survives the change.
TEST(PerformanceModulationTest, WhatTheReadModulatorKeptIsNotWrittenForAModulatorAKindChangePutIn)
{
    Context context;
    PerformanceMessage read;
    ASSERT_TRUE(read.ParseFromString(WithUnknownFieldsAtDepth(StoredModulation(context))));
    // The LFO of slot 0 holds unknown field 92 and a delay the slot reads as 0 (kept as read).
    read.mutable_modulator(0)->mutable_lfo()->mutable_delay_secs()->set_value(-5);
    // The last row is the telling one. It ends as an LFO again, so comparing the final type with
    // the stored one would wrongly bring back the old data; it has to be dropped at the first
    // change.
    const struct
    {
        const char* what;
        std::vector<int> kinds; // set in turn after the recall
        bool kept;
    } cases[] = {
        {"kind unchanged", {}, true},
        {"changed to an ADSR", {CommonModulatorTypeADSR}, false},
        {"changed to an ADSR and back to an LFO", {CommonModulatorTypeADSR, CommonModulatorTypeLFO}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Performance performance("Performance", &context);
        performance.Recall(read);
        for (const int kind : c.kinds)
            Set(performance.mModulation.GetModulator(0)->GetTypeParameter(), ParameterValue(kind),
                ServerObject::InternalImmediate);
        PerformanceMessage stored;
        performance.Store(stored);
        const auto& slot = stored.modulator(0);
        // Picks the nested message of the type the slot has now, because that is where wrongly
        // kept fields would turn up. The cast gives both branches the common base type that the
        // conditional needs.
        const google::protobuf::Message& kind = slot.has_lfo() ? static_cast<const google::protobuf::Message&>(slot.lfo())
                                                               : slot.adsr();
        EXPECT_EQ(!kind.GetReflection()->GetUnknownFields(kind).empty(), c.kept);
        // An unchanged slot writes back the -5 it was read with, though it holds 0. For a slot
        // that is now an ADSR, lfo() returns the default message with a delay of 0, so the same
        // line covers the three cases.
        EXPECT_EQ(slot.lfo().delay_secs().value() == -5.0f, c.kept);
        EXPECT_EQ(SlotUnknownFieldNumbers(performance).front(), std::vector<int>{91}); // the slot's own
    }
}

// Stored ids are positions, so they have to be renumbered when slots move. With the LFO swapped
// into slot 0, its old id of 2 would send it back to slot 1 at the next recall and lose the user's
// order.
TEST(PerformanceModulationTest, AStoredSlotIdIsWrittenBackAsTheSlotsPlaceWhereverTheSlotMoved)
{
    Context context;
    PerformanceMessage read = StoredModulation(context);
    read.mutable_modulator(0)->set_id(2); // the LFO
    read.mutable_modulator(1)->set_id(1); // the ADSR
    PlacingProduct product;
    // Before the edits the slots hold the ADSR (id 1) and then the LFO (id 2), the reverse of the
    // stored list. The expected types follow from that order.
    const struct
    {
        const char* what;
        std::function<void(CommonModulatorList&)> edit;
        std::vector<int> types; // of the slots as a new recall of the stored form places them
    } cases[] = {
        {"as recalled", [](CommonModulatorList&) {}, {CommonModulatorTypeADSR, CommonModulatorTypeLFO}},
        {"slots swapped",
         [](CommonModulatorList& l) { l.RearrangeChildObjects({1, 0}, ServerObject::InternalImmediate); },
         {CommonModulatorTypeLFO, CommonModulatorTypeADSR}},
        {"first slot deleted",
         [](CommonModulatorList& l) { l.DeleteChildObjects(0, 1, ServerObject::InternalImmediate); },
         {CommonModulatorTypeLFO}},
        // A slot the recall did not make has no stored id of its own: it must still be placed.
        {"slot added after them",
         [](CommonModulatorList& l) {
             // This slot comes from the list and not from the recall, so it carries no id to write
             // back. Stored with id 0 it would name no slot, and the recall would not place it.
             l.CreateChildObjectsAt(2, 1, ServerObject::InternalImmediate);
             Set(l.GetModulator(2)->GetTypeParameter(), ParameterValue(int(CommonModulatorTypeLFO)),
                 ServerObject::InternalImmediate);
         },
         {CommonModulatorTypeADSR, CommonModulatorTypeLFO, CommonModulatorTypeLFO}},
        {"slot inserted between them",
         [](CommonModulatorList& l) {
             // Inserting at 1 pushes the LFO from slot 1 to slot 2, so its stored id has to grow
             // from 2 to 3 while the new slot takes 2.
             l.CreateChildObjectsAt(1, 1, ServerObject::InternalImmediate);
             Set(l.GetModulator(1)->GetTypeParameter(), ParameterValue(int(CommonModulatorTypeADSR)),
                 ServerObject::InternalImmediate);
         },
         {CommonModulatorTypeADSR, CommonModulatorTypeADSR, CommonModulatorTypeLFO}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Performance performance("Performance", &context);
        performance.Recall(read);
        c.edit(performance.mModulation.GetModulators());
        PerformanceMessage stored;
        performance.Store(stored);
        // The loops below index both the stored list and the expected types, so the sizes have to
        // agree first.
        ASSERT_EQ(stored.modulator_size(), int(c.types.size()));
        for (int i = 0; i < stored.modulator_size(); ++i)
            EXPECT_EQ(stored.modulator(i).id(), std::uint32_t(i + 1)) << "slot " << i;
        // Recalled while the product still places by id, so this shows where the ids just written
        // send each modulator.
        Performance reopened("Reopened", &context);
        reopened.Recall(stored);
        ASSERT_EQ(reopened.mModulation.GetNumModulators(), int(c.types.size()));
        for (int i = 0; i < int(c.types.size()); ++i)
            EXPECT_EQ(reopened.mModulation.GetModulator(i)->GetType(), c.types[std::size_t(i)]) << "slot " << i;
    }
    {
        // Ids with a gap: the slot the gap left, filled by the user, keeps its place.
        SCOPED_TRACE("gap filled");
        // Ids 1 and 3 put the LFO in slot 0 and the ADSR in slot 2, with a slot between them that
        // no entry names. That is why the performance has three slots from two entries.
        PerformanceMessage gap = read;
        gap.mutable_modulator(0)->set_id(1);
        gap.mutable_modulator(1)->set_id(3);
        Performance performance("Performance", &context);
        performance.Recall(gap);
        ASSERT_EQ(performance.mModulation.GetNumModulators(), 3);
        // Fills the middle slot, which has no entry of its own. After storing and reopening, the
        // types must read LFO, ADSR, ADSR, so this slot has to be written with id 2.
        Set(performance.mModulation.GetModulator(1)->GetTypeParameter(), ParameterValue(int(CommonModulatorTypeADSR)),
            ServerObject::InternalImmediate);
        PerformanceMessage stored;
        performance.Store(stored);
        Performance reopened("Reopened", &context);
        reopened.Recall(stored);
        ASSERT_EQ(reopened.mModulation.GetNumModulators(), 3);
        EXPECT_EQ(reopened.mModulation.GetModulator(0)->GetType(), CommonModulatorTypeLFO);
        EXPECT_EQ(reopened.mModulation.GetModulator(1)->GetType(), CommonModulatorTypeADSR);
        EXPECT_EQ(reopened.mModulation.GetModulator(2)->GetType(), CommonModulatorTypeADSR);
    }
    // A list stored without ids stays without them.
    Performance plain("Plain", &context);
    // The product still lives here, so the ids stay away even while recalls go by slot number. An
    // id that was not stored reads as 0.
    plain.Recall(StoredModulation(context));
    PerformanceMessage stored;
    plain.Store(stored);
    for (const auto& modulator : stored.modulator())
        EXPECT_EQ(modulator.id(), 0u);
}

// The performance has an envelope and a physics object whether or not the stored form did. Writing
// them regardless would add fields to a file nobody changed, so an untouched object stays out
// until an edit gives it something to say.
TEST(PerformanceModulationTest, AVectorEnvelopeOrPhysicsTheStoredFormLackedIsWrittenOnlyOnceEdited)
{
    Context context;
    PerformanceMessage read = StoredModulation(context);
    read.clear_vector_eg();
    read.clear_vormo_physics();
    // The two flags are separate: an edit of one object must not cause the other to be written.
    const struct
    {
        const char* what;
        std::function<void(PerformanceModulation&)> edit;
        bool vectorEG;
        bool physics;
    } cases[] = {
        {"no edit", [](PerformanceModulation&) {}, false, false},
        {"vector envelope edited",
         [](PerformanceModulation& m) { Set(m.GetVectorEG().GetLoopType(), ParameterValue(2), ServerObject::InternalImmediate); },
         true, false},
        {"physics edited",
         [](PerformanceModulation& m) { Set(m.GetPhysics().mFriction, ParameterValue(30), ServerObject::InternalImmediate); },
         false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Performance performance("Performance", &context);
        performance.Recall(read);
        c.edit(performance.mModulation);
        PerformanceMessage stored;
        performance.Store(stored);
        EXPECT_EQ(stored.has_vector_eg(), c.vectorEG);
        EXPECT_EQ(stored.has_vormo_physics(), c.physics);
        if (!c.vectorEG && !c.physics)
        {
            // With no edit the whole message must match, which also rules out other additions
            // beside the two fields.
            EXPECT_EQ(stored.SerializeAsString(), read.SerializeAsString());
        }
    }
}

// Entries that cannot be placed are carried along instead of being dropped, so storing a
// performance under a product that places by id does not lose them.
TEST(PerformanceModulationTest, ModulatorsWhoseStoredIdNamesNoSlotAreWrittenBackAfterTheSlots)
{
    // Ids 2, 0 (no slot), 40 (beyond every slot) and 2 again (replacing the first): two slots
    // take the entries at positions 3 and nothing, the entries at 1 and 2 follow them as read.
    Context context;
    PerformanceMessage read;
    for (const std::uint32_t id : {2u, 0u, 40u, 2u})
    {
        VellProtocolMessage::Modulator* modulator = read.add_modulator();
        modulator->set_id(id);
        // The size already counts the new entry, so the names run from "stored 0" to "stored 3"
        // and the frequencies from 1 to 4. That tells the two entries with id 2 apart: 1 Hz for
        // the first and 4 Hz for the last.
        modulator->set_name("stored " + std::to_string(read.modulator_size() - 1));
        modulator->mutable_lfo()->mutable_frequency_hz()->set_value(float(read.modulator_size()));
    }
    PlacingProduct product;
    Performance performance("Performance", &context);
    performance.Recall(read);
    // Two slots, because 2 is the highest id that names one; 40 does not stretch the list. Slot 0
    // exists although no entry names it.
    ASSERT_EQ(performance.mModulation.GetNumModulators(), 2);
    PerformanceMessage stored;
    performance.Store(stored);
    // Two slots plus the two entries without a slot. The first entry of id 2 was replaced by the
    // last one and is not written again.
    ASSERT_EQ(stored.modulator_size(), 4);
    EXPECT_EQ(stored.modulator(1).lfo().frequency_hz().value(), 4.0f) << "slot 2 holds the later entry of id 2";
    EXPECT_TRUE(stored.modulator(2).SerializeAsString() == read.modulator(1).SerializeAsString());
    EXPECT_TRUE(stored.modulator(3).SerializeAsString() == read.modulator(2).SerializeAsString());
}

// Follows a stored source type and output number to an id, from the id through the performance to
// one of the controller's two output sources, and on to the value a voice would read.
TEST(PerformanceModulationTest, TheControllersStoredSourceTypesReachItsOutputsThroughThePerformance)
{
    Context context;
    Performance performance("Performance", &context);
    PerformanceModulation& modulation = performance.mModulation;
    VormoPhysics& physics = modulation.GetPhysics();
    // 75 and 20 stand for 0.75 and 0.2 on the unipolar outputs. The bipolar ones stretch that to
    // twice the value less one: 0.5 and -0.6.
    Set(physics.mGravityPointX, ParameterValue(75), ServerObject::InternalImmediate);
    Set(physics.mGravityPointY, ParameterValue(20), ServerObject::InternalImmediate);
    SoundingVoiceVector voices(&context);

    // The point rests at the gravity point without speed: bipolar -1..1, unipolar 0..1.
    const struct
    {
        int type;
        int output;
        ModulationSource* source;
        float value;
    } cases[] = {
        {314, 0, &physics.GetBipolarOutputs(), 0.5f},   {314, 1, &physics.GetBipolarOutputs(), -0.6f},
        {314, 2, &physics.GetBipolarOutputs(), 0.0f},   {314, 3, &physics.GetBipolarOutputs(), 0.0f},
        {315, 0, &physics.GetUnipolarOutputs(), 0.75f}, {315, 1, &physics.GetUnipolarOutputs(), 0.2f},
        {315, 2, &physics.GetUnipolarOutputs(), 0.5f},  {315, 3, &physics.GetUnipolarOutputs(), 0.5f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.type) + " output " + std::to_string(c.output));
        const ModulationSourceId id = ConvertModuluationSourceIdFromStorage(c.type, c.output);
        // An id of 0 stands for no source, so the lookups after it would have nothing to find.
        ASSERT_NE(id, 0);
        // The way back gives the type alone; the output number is also part of the id, and
        // GetModulationSourceOutputIndex takes it out below.
        EXPECT_EQ(ConvertModuluationSourceIdToStorage(id), c.type);
        ModulationSource* source = modulation.GetModulationSource(id);
        // Stops on a mismatch, since the pointer is used a few lines further on.
        ASSERT_EQ(source, c.source);
        // Both output sources lead back to the same physics object, and the context that owns them
        // is the performance's modulation.
        EXPECT_EQ(modulation.GetModulationSourceObject(id), &physics);
        EXPECT_EQ(modulation.GetModulationSourceOwnerContext(id), &modulation);
        // The four lanes must agree, because the controller belongs to the performance and not to
        // a single voice.
        const FloatVectorBase value = source->GetValueVector(&voices, GetModulationSourceOutputIndex(id));
        for (int lane = 0; lane < 4; ++lane)
            EXPECT_FLOAT_EQ(value.GetLane(lane), c.value) << "lane " << lane;
    }
    // The blocks on either side are not the controller's.
    EXPECT_EQ(modulation.GetModulationSource(449), nullptr);
    // Between 449 and 458 lie eight ids, as many as the two types with four outputs each in the
    // table above.
    EXPECT_EQ(modulation.GetModulationSource(458), nullptr);

    // It is the object behind the stored field and the database's data type 18.
    EXPECT_EQ(SoundLibraryBase::GetDatabaseTypeForStoragePayloadType(physics.GetStorageTypeName()),
              VellProtocolMessage::SoundDatabase::DATA_TYPE_VORMO_PHYSICS);
    EXPECT_EQ(physics.GetAssociatedDatabaseTypes()[0], VellProtocolMessage::SoundDatabase::DATA_TYPE_VORMO_PHYSICS);
    // The lag is held in thousandths of a second, so 1500 is stored as 1.5.
    Set(physics.mLagTime, ParameterValue(1500), ServerObject::InternalImmediate);
    // Held as a number but stored as an enum value of the schema; 3 must come out as DEEP.
    Set(physics.mGravityContour, ParameterValue(3), ServerObject::InternalImmediate);
    PerformanceMessage stored;
    performance.Store(stored);
    EXPECT_FLOAT_EQ(stored.vormo_physics().gravity_point_x().value(), 0.75f);
    EXPECT_FLOAT_EQ(stored.vormo_physics().lag_time_seconds().value(), 1.5f);
    EXPECT_EQ(stored.vormo_physics().gravity_point_contour_table().value(), VellProtocolMessage::VormoPhysics::DEEP);
    Performance read("Read", &context);
    read.Recall(stored);
    // The stored 0.2 has to come back as exactly 20, and 1.5 as 1500, so the change of scale loses
    // nothing on the way in.
    EXPECT_EQ(read.mModulation.GetPhysics().mGravityPointY.GetRawValue(), 20);
    EXPECT_EQ(read.mModulation.GetPhysics().mLagTime.GetRawValue(), 1500);
    PerformanceMessage again;
    read.Store(again);
    EXPECT_EQ(again.SerializeAsString(), stored.SerializeAsString());
}
} // namespace PerformanceModulationTesting

