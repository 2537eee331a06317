// Modulator slots: a new slot, default names that follow the type, the stored form, the
// modulation source answers, activation with its fixed cost, and the undoable type change.

#include "ModulatorListFixture.h"
#include "../Support/EngineThreadsForEdits.h"

#include "../Support/ProtocRunner.h"
#include "Engine/Context.h"

#include <gtest/gtest.h>

#include <memory>

namespace Calliven::Testing
{
namespace
{
// Drives modulator slots of a list through the fixture's helpers: slots are added, given a type,
// and then asked for their name, kind object, stored bytes or modulation parameters. Stored-form
// tests write one slot to bytes and read them into another, so a kind that appears there must come
// from the bytes. Activation tests follow a slot from reserving its fixed cost through completing
// activation to its release. Tests that activate through the sub-rate fifo, or compare pausing
// with not pausing, start the engine threads first and stop them before the test ends.
class ModulatorSlotTest : public ModulatorListFixture
{
};

// Decodes with protoc instead of the C++ classes under test, so the stored form is checked by a
// second reader. A non-zero result is reported with EXPECT, because ASSERT returns void and cannot
// be used in a function that returns a string; the caller still gets whatever text there is.
std::string DecodeModulator(const std::string& bytes)
{
    std::string text;
    EXPECT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.Modulator",
                                                "SubRate/Components/Modulator/Modulator.proto", bytes, text),
              0);
    return text;
}

TEST_F(ModulatorSlotTest, ANewSlotIsOffEnabledAndInactive)
{
    AddSlots(1);
    DynamicCommonModulator& slot = Slot(0);
    EXPECT_EQ(slot.GetType(), CommonModulatorTypeOff);
    EXPECT_EQ(SlotName(0), "Off");
    EXPECT_TRUE(slot.IsEnabled());
    // An inactive slot shows itself in two ways: there are no sub-rate parameters, and the active
    // type is -1 although the chosen type is already a valid one.
    EXPECT_EQ(slot.GetSubRateParamsForModulator(nullptr), nullptr);
    EXPECT_EQ(slot.GetActiveType(), -1);
    // Off has a real object behind it, so a new slot already has a modulator to ask for its name
    // and values.
    ASSERT_NE(dynamic_cast<ModulatorOff*>(slot.GetModulator()), nullptr);
    EXPECT_EQ(slot.GetModulator()->GetName(), std::string("Object"));
    const ModulationValue value = slot.GetModulationValueVector(nullptr, 0);
    for (int lane = 0; lane < 4; ++lane)
    {
        EXPECT_EQ(value.mValue.GetLane(lane), 0.0f);
        EXPECT_EQ(value.mSecondValue.GetLane(lane), 0.0f);
    }
    // Children in order: "Enable", "Name", "Type", "Object".
    ASSERT_EQ(slot.GetNumChildObjects(), 4);
    const char* names[] = {"Enable", "Name", "Type", "Object"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(slot.GetMutableChildObject(i)->GetName(), std::string(names[i]));
}

TEST_F(ModulatorSlotTest, DefaultNamesCountTheSlotsOfTheSameType)
{
    // Three slots, so that two can compete for the same default name while the third carries a
    // user's name.
    AddSlots(3);
    SetType(0, CommonModulatorTypeNumberGenerator);
    EXPECT_EQ(SlotName(0), "Patch Num Generator 1");
    SetType(1, CommonModulatorTypeNumberGenerator);
    EXPECT_EQ(SlotName(1), "Patch Num Generator 2");
    SetType(0, CommonModulatorTypeOff);
    EXPECT_EQ(SlotName(0), "Off");
    SetType(0, CommonModulatorTypeNumberGenerator);
    // The number is a count, not a remembered index. Slot 1 is still a generator when slot 0
    // returns to that type, so slot 0 is the second of them and does not get its old 1 back.
    EXPECT_EQ(SlotName(0), "Patch Num Generator 2");

    // A user's name stays through later type changes.
    Slot(2).GetNameParameter().SetValue(ParameterValue(std::string("Wobble")), Object::InternalImmediate);
    SetType(2, CommonModulatorTypeNumberGenerator);
    EXPECT_EQ(SlotName(2), "Wobble");
    SetType(2, CommonModulatorTypeOff);
    EXPECT_EQ(SlotName(2), "Wobble");

    // Slot 1 still has a default name, so it follows the type. Each type counts for itself: this
    // is the first ADSR although generators were named before it.
    SetType(1, CommonModulatorTypeAnalogADSR);
    EXPECT_EQ(SlotName(1), "Patch Analog ADSR 1");

}

/** A slot that builds kinds on request. */
class KindBuildingSlot : public DynamicCommonModulator
{
public:
    using DynamicCommonModulator::CreateObjectOfType;
    using DynamicCommonModulator::DynamicCommonModulator;
};

TEST_F(ModulatorSlotTest, TypesOutsideTheTableBuildModulatorOff)
{
    // This slot is built directly under the root and is not added to the list, which is enough to
    // call the factory method.
    KindBuildingSlot slot("Slot", &root);
    // One value below the table, the first one past its end, and one far beyond it.
    for (const int type : {-1, kNumCommonModulatorTypes, 1000})
    {
        // The cast lets numbers that are no named type reach the factory. The returned object
        // belongs to the caller, hence the unique_ptr.
        const std::unique_ptr<ModulatorBase> kind(slot.CreateObjectOfType(static_cast<CommonModulatorType>(type)));
        EXPECT_NE(dynamic_cast<ModulatorOff*>(kind.get()), nullptr) << type;
    }
}

TEST_F(ModulatorSlotTest, ModulatorNameIsTheSlotNameAndTheOutputName)
{
    AddSlots(2);
    SetType(1, CommonModulatorTypeNumberGenerator);
    // The number generator's output names are empty: the slot name alone.
    EXPECT_EQ(Slot(1).GetModulatorName(586 + 4 + 1), "Patch Num Generator 1");
    Slot(1).GetNameParameter().SetValue(ParameterValue(std::string("Dice")), Object::InternalImmediate);
    EXPECT_EQ(Slot(1).GetModulatorName(586 + 4), "Dice");
}

TEST_F(ModulatorSlotTest, StoredSlotsRecallTheirKindEnableAndName)
{
    AddSlots(2);
    SetType(0, CommonModulatorTypeNumberGenerator);
    auto* generator = dynamic_cast<NumberGenerator*>(Slot(0).GetModulator());
    ASSERT_NE(generator, nullptr);
    // The value, the random switch and the enable are all set before storing, so that the recall
    // further down has to bring back each of them.
    generator->GetValueParameter().SetValue(ParameterValue(2500), Object::InternalImmediate);
    generator->GetRandom().SetValue(ParameterValue(1), Object::InternalImmediate);
    Slot(0).GetEnable().SetValue(ParameterValue(0), Object::InternalImmediate);
    std::string bytes;
    ASSERT_TRUE(Slot(0).WriteToBuffer(bytes));

    const std::string text = DecodeModulator(bytes);
    EXPECT_NE(text.find("number_generator {"), std::string::npos) << text;
    EXPECT_NE(text.find("name: \"Patch Num Generator 1\""), std::string::npos) << text;
    // The search also covers any field whose name ends in these letters, so a new field of that
    // sort in the message would make this line fail.
    EXPECT_EQ(text.find("id:"), std::string::npos) << text;

    // Into a slot of another type: type 8 with the stored settings.
    SetType(1, CommonModulatorTypeLFO);
    // The target holds an LFO, so the read has to replace the kind object and not just set values.
    // The pointer is therefore fetched from the slot after the read.
    ASSERT_TRUE(Slot(1).ReadFromBuffer(bytes));
    EXPECT_EQ(Slot(1).GetType(), CommonModulatorTypeNumberGenerator);
    auto* recalled = dynamic_cast<NumberGenerator*>(Slot(1).GetModulator());
    ASSERT_NE(recalled, nullptr);
    EXPECT_EQ(recalled->GetValueParameter().GetRawValue(), 2500);
    EXPECT_TRUE(recalled->IsRandom());
    EXPECT_FALSE(Slot(1).IsEnabled());
    EXPECT_EQ(SlotName(1), "Patch Num Generator 1");

    // No enable: on. vector_eg: Off (and the default name of Off once renamed by it).
    VellProtocolMessage::Modulator noEnable;
    // Calling the mutable accessor is enough to choose the oneof member, with all its fields
    // absent. The slot was disabled and random from the last recall, so the checks show that
    // absent fields reset what was there before.
    noEnable.mutable_number_generator();
    Slot(1).Recall(noEnable);
    EXPECT_TRUE(Slot(1).IsEnabled());
    EXPECT_EQ(Slot(1).GetType(), CommonModulatorTypeNumberGenerator);
    EXPECT_FALSE(dynamic_cast<NumberGenerator*>(Slot(1).GetModulator())->IsRandom());

    VellProtocolMessage::Modulator vector;
    vector.set_name("Vec");
    vector.mutable_vector_eg();
    // The slot must give up the generator of the previous recall and end with a ModulatorOff
    // object, so that type and object agree.
    Slot(1).Recall(vector);
    EXPECT_EQ(Slot(1).GetType(), CommonModulatorTypeOff);
    EXPECT_NE(dynamic_cast<ModulatorOff*>(Slot(1).GetModulator()), nullptr);

    // Every truncated prefix is refused or recalls a type of the table.
    for (std::size_t n = 0; n < bytes.size(); ++n)
    {
        if (Slot(1).ReadFromBuffer(bytes.substr(0, n)))
        {
            EXPECT_GE(Slot(1).GetType(), 0);
        }
        EXPECT_LT(static_cast<int>(Slot(1).GetType()), kNumCommonModulatorTypes);
    }
}

// A slot recalled from a message with fields of another writer keeps them; recalled again from
// a message it writes back whole (its own store), it keeps nothing more: the fields of the
// first read must not come back in its next store, at the slot's level or its kind's.
TEST_F(ModulatorSlotTest, ARecallOfWhatTheSlotWritesBackWholeDropsWhatAnEarlierRecallKept)
{
    // Each kind has its own message type, so each one has to show that it drops the kept fields.
    const int kinds[] = {CommonModulatorTypeNumberGenerator, CommonModulatorTypeStepSequencer,
                         CommonModulatorTypeVectorEG, CommonModulatorTypeModulationProcessor};
    AddSlots(2);
    for (const int kind : kinds)
    {
        SCOPED_TRACE(kind);
        SetType(0, kind);
        std::string own;
        ASSERT_TRUE(Slot(0).WriteToBuffer(own));
        VellProtocolMessage::Modulator other;
        // The slot's own bytes are the base, so the message differs from them by nothing but the
        // two added fields: 999 at the slot's level and 998 inside the kind's message.
        ASSERT_TRUE(other.ParseFromString(own));
        other.GetReflection()->MutableUnknownFields(&other)->AddVarint(999, 7);
        const google::protobuf::Reflection* reflection = other.GetReflection();
        // Reflection finds whichever oneof member is set, so the loop needs no code for a
        // particular kind.
        const auto* oneof = other.GetDescriptor()->FindOneofByName("modulator_type");
        ASSERT_NE(oneof, nullptr);
        const google::protobuf::FieldDescriptor* member = reflection->GetOneofFieldDescriptor(other, oneof);
        ASSERT_NE(member, nullptr);
        google::protobuf::Message* kindMessage = reflection->MutableMessage(&other, member);
        kindMessage->GetReflection()->MutableUnknownFields(kindMessage)->AddVarint(998, 5);

        ASSERT_TRUE(Slot(1).ReadFromBuffer(other.SerializeAsString()));
        std::string kept;
        ASSERT_TRUE(Slot(1).WriteToBuffer(kept));
        // Without this check the test would prove nothing: a slot that dropped unknown fields at
        // once would also pass the final comparison.
        ASSERT_NE(kept, own); // the other writer's fields are kept

        ASSERT_TRUE(Slot(1).ReadFromBuffer(own));
        std::string again;
        ASSERT_TRUE(Slot(1).WriteToBuffer(again));
        // The bytes are compared whole, so a single field left over from the first read, at either
        // level, makes them differ.
        EXPECT_EQ(again, own) << DecodeModulator(again);
    }
}

TEST_F(ModulatorSlotTest, ProcessorSlotsBuildStoreAndRecallTheProcessor)
{
    AddSlots(2);
    SetType(0, CommonModulatorTypeModulationProcessor);
    auto* processor = dynamic_cast<ModulationProcessor*>(Slot(0).GetModulator());
    ASSERT_NE(processor, nullptr);
    EXPECT_EQ(SlotName(0), "Patch Mod Processor 1");
    EXPECT_EQ(Slot(0).GetModulationSourceCategory(), ModulationSourceCategoryOther);
    // The list's modulo has to reach a kind that was created after the list was set up.
    EXPECT_EQ(processor->GetSubRateModulo(), List().GetSubRateModulo());
    std::string bytes;
    ASSERT_TRUE(Slot(0).WriteToBuffer(bytes));
    EXPECT_NE(DecodeModulator(bytes).find("modulation_processor {"), std::string::npos);

    // Slot 1 gets another kind first, so the processor found below can come from nowhere but the
    // stored bytes.
    SetType(1, CommonModulatorTypeNumberGenerator);
    ASSERT_TRUE(Slot(1).ReadFromBuffer(bytes));
    EXPECT_EQ(Slot(1).GetType(), CommonModulatorTypeModulationProcessor);
    EXPECT_NE(dynamic_cast<ModulationProcessor*>(Slot(1).GetModulator()), nullptr);
}

TEST_F(ModulatorSlotTest, LfoKeyTrackAndNoteTableSlotsBuildStoreAndRecallTheirKind)
{
    struct Case
    {
        CommonModulatorType type;
        const char* firstName;
        const char* storedField;
        ModulationSourceCategory category;
        // A plain function pointer, to which lambdas without captures convert. It lets one loop
        // test for a different class in each row.
        bool (*isKind)(ModulatorBase*);
    };
    // For key track and note table the expected category is asked of a freshly built object, so
    // those rows check that the slot passes on its kind's answer.
    const Case cases[] = {
        {CommonModulatorTypeLFO, "Patch LFO 1", "lfo {", ModulationSourceCategoryLFO,
         [](ModulatorBase* m) { return dynamic_cast<LFO*>(m) != nullptr; }},
        {CommonModulatorTypeKeyTrack, "Patch Key Track 1", "key_track {", KeyTrack().GetModulationSourceCategory(),
         [](ModulatorBase* m) { return dynamic_cast<KeyTrack*>(m) != nullptr; }},
        {CommonModulatorTypeNoteTable, "Patch Note Table 1", "note_table {", NoteTable().GetModulationSourceCategory(),
         [](ModulatorBase* m) { return dynamic_cast<NoteTable*>(m) != nullptr; }},
    };
    AddSlots(2);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.firstName);
        SetType(0, c.type);
        ASSERT_TRUE(c.isKind(Slot(0).GetModulator()));
        // The number is 1 in every round: slot 1 still holds the kind of the previous row, which
        // is of another type and does not count.
        EXPECT_EQ(SlotName(0), c.firstName);
        EXPECT_EQ(Slot(0).GetModulationSourceCategory(), c.category);
        std::string bytes;
        ASSERT_TRUE(Slot(0).WriteToBuffer(bytes));
        EXPECT_NE(DecodeModulator(bytes).find(c.storedField), std::string::npos);

        SetType(1, CommonModulatorTypeNumberGenerator);
        ASSERT_TRUE(Slot(1).ReadFromBuffer(bytes));
        EXPECT_EQ(Slot(1).GetType(), c.type);
        EXPECT_TRUE(c.isKind(Slot(1).GetModulator()));
    }
}

TEST_F(ModulatorSlotTest, TypeStorageMapsTheOneofCases)
{
    const auto& converter = ParameterDescriptorCommonModulatorType::sStorageConverter;
    // The position is the type and the entry its stored number, so type 4 is stored as 23. The
    // loop indexes by type, so a new type needs its entry here as well.
    const int cases[] = {0, 10, 20, 21, 23, 30, 31, 42, 50, 60, 71};
    for (int type = 0; type < kNumCommonModulatorTypes; ++type)
    {
        EXPECT_EQ(converter.GetStoredValue(type), cases[type]);
        EXPECT_EQ(converter.GetIndexOfStoredValue(cases[type]), type);
    }
    // 70 lies between two known numbers and 99 beyond them all; neither is an entry, and both read
    // as type 0.
    EXPECT_EQ(converter.GetIndexOfStoredValue(70), 0);
    EXPECT_EQ(converter.GetIndexOfStoredValue(99), 0);
    EXPECT_EQ(ParameterDescriptorVoiceModulatorType::GetInstance().ConvertValueToText(ParameterValue(9)),
              "Modulation Processor");
}

TEST_F(ModulatorSlotTest, ActivationPaysTheFixedCostOrWaits)
{
    AddSlots(1);
    SetType(0, CommonModulatorTypeNumberGenerator);
    SystemCost& cost = context.GetSystemCost();
    cost.SetFixedCostCapacity(100);
    cost.SetTotalCostCapacity(10000);
    // Leaves 100 - 80 = 20 of the fixed cost free. The total capacity is set far higher so that it
    // does not decide the outcome.
    cost.AllocateFixedSynthesisCost(80, false, "test");
    DynamicCommonModulator& slot = Slot(0);

    slot.GetFixedCost().SetReserved(30);
    EXPECT_FALSE(slot.IsActivationDelayComplete()) << "30 does not fit into 100 - 80";
    EXPECT_EQ(slot.GetSubRateParamsForModulator(nullptr), nullptr);
    // A refused attempt must charge nothing, or repeated attempts would use up the budget.
    EXPECT_EQ(cost.GetFixedCostAllocated(), 80);

    slot.GetFixedCost().SetReserved(20);
    // The question itself takes the cost: 80 + 20 = 100 is already allocated before
    // CompleteActivation is called. An exact fit is accepted.
    ASSERT_TRUE(slot.IsActivationDelayComplete());
    EXPECT_EQ(cost.GetFixedCostAllocated(), 100);
    slot.SetActivationState(3);
    slot.CompleteActivation();
    EXPECT_NE(slot.GetSubRateParamsForModulator(nullptr), nullptr);
    EXPECT_EQ(slot.GetActiveType(), CommonModulatorTypeNumberGenerator);

    // Deactivation undoes all three parts: the parameters, the activation state and the 20 units
    // of cost.
    slot.Deactivate();
    EXPECT_EQ(slot.GetSubRateParamsForModulator(nullptr), nullptr);
    EXPECT_EQ(slot.GetActivationState(), 0);
    EXPECT_EQ(cost.GetFixedCostAllocated(), 80) << "the cost is given back";
}

TEST_F(ModulatorSlotTest, EnableOffOrATypeChangeReleasesAnActiveSlot)
{
    TestVoiceVector data{&context};
    AddSlots(1);
    SetType(0, CommonModulatorTypeNumberGenerator);
    List().SetActiveData(&data);
    StartThreadsForEdits(context);
    auto activate = [&] {
        // Activation runs as a transaction on the sub-rate fifo, and the call waits for it, so the
        // slot can be checked as soon as the helper returns. A failed ASSERT inside leaves just
        // the inner lambda; the check after the first call is what stops the test.
        context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&] {
            Slot(0).SetActivationState(3);
            ASSERT_TRUE(Slot(0).IsActivationDelayComplete());
            Slot(0).CompleteActivation();
        });
    };
    activate();
    ASSERT_NE(Slot(0).GetSubRateParamsForModulator(nullptr), nullptr);
    Slot(0).GetEnable().SetValue(ParameterValue(0), Object::InternalImmediate);
    // The release is complete when SetValue returns; the test does not wait or poll for it.
    EXPECT_EQ(Slot(0).GetSubRateParamsForModulator(nullptr), nullptr);
    EXPECT_EQ(Slot(0).GetActivationState(), 0);

    Slot(0).GetEnable().SetValue(ParameterValue(1), Object::InternalImmediate);
    // The slot is activated afresh so that the type change, like the switch before it, meets an
    // active slot.
    activate();
    SetType(0, CommonModulatorTypeOff);
    EXPECT_EQ(Slot(0).GetSubRateParamsForModulator(nullptr), nullptr);
    EXPECT_EQ(Slot(0).GetActiveType(), -1);
    // The threads stop while the local voice data is still alive.
    StopThreadsForEdits(context);
}

TEST_F(ModulatorSlotTest, TypeChangeUndoRestoresSelectorsAndRedoRecordsAgain)
{
    AddSlots(2);
    SetType(1, CommonModulatorTypeNumberGenerator);
    // Both selector sets pick the same source but differ in which categories they accept, so the
    // change to Off affects them differently.
    otherSelectors.Select(0, 590); // slot 1, output 0, a source of the category "Other"
    selectors.Select(0, 590);
    selectors.Select(1, 590 + 1); // output 1: the generator has none
    EXPECT_EQ(selectors.Id(1), 0);
    // One reference from each set; the refused choice of output 1 does not count.
    EXPECT_EQ(Slot(1).GetNumReferencingSelectors(), 2);

    // The change is made as a user action inside a named transaction, which gives Undo one step to
    // take back.
    Manager().BeginNewTransaction("Type");
    SetType(1, CommonModulatorTypeOff, Object::UserAction);
    EXPECT_EQ(otherSelectors.Id(0), 0) << "an Off slot is not of the category Other";
    EXPECT_EQ(selectors.Id(0), 590) << "Off keeps output 0";
    EXPECT_EQ(SlotName(1), "Off");
    EXPECT_EQ(Slot(1).GetModulator()->GetName(), std::string("Object"));
    EXPECT_NE(dynamic_cast<ModulatorOff*>(Slot(1).GetModulator()), nullptr);

    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(Slot(1).GetType(), CommonModulatorTypeNumberGenerator);
    EXPECT_EQ(SlotName(1), "Patch Num Generator 1");
    // Undo has to bring back the selector's choice as well as the type, since the change to Off
    // had cleared it to 0.
    EXPECT_EQ(otherSelectors.Id(0), 590);

    ASSERT_TRUE(Manager().Redo());
    EXPECT_EQ(otherSelectors.Id(0), 0);
    // The second undo can restore the selector only if the redo recorded what it cleared.
    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(otherSelectors.Id(0), 590) << "the redo took a new record";
}

TEST_F(ModulatorSlotTest, InactiveListChangesTypeWithoutPauseTransactions)
{
    AddSlots(1);
    StartThreadsForEdits(context);
    // The threads run in both halves of the test, so this flag is what makes the difference
    // between no pause changes and two.
    root.mPauseForEdits = false;
    SetType(0, CommonModulatorTypeNumberGenerator, Object::UserAction);
    EXPECT_EQ(patch.mPauseChanges.load(), 0);
    EXPECT_EQ(Slot(0).GetType(), CommonModulatorTypeNumberGenerator);
    root.mPauseForEdits = true;
    SetType(0, CommonModulatorTypeOff, Object::UserAction);
    EXPECT_EQ(patch.mPauseChanges.load(), 2) << "pause and resume";
    // Pause and resume must balance, or the slot would stay paused after the edit.
    EXPECT_EQ(Slot(0).GetSubratePauseCount(), 0);
    StopThreadsForEdits(context);
}
} // namespace
} // namespace Calliven::Testing
