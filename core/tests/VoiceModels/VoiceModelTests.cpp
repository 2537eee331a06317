// The voice model registry, the model of a stored patch, the "Patch Voice Type" descriptor,
// the patch slot records and DSPs, and a voice model's way into its patch when a voice ends.
#include "VoiceModelTestKit.h"

#include "Bank/PCM/MultiSampleSet.pb.h"
#include "Bank/TrackKinds.h"
#include "SubRate/VoiceModels/ParameterDescriptorPatchVoiceType.h"
#include "SubRate/VoiceModels/PatchSlotManager.h"
#include "SubRate/VoiceModels/VoiceModelPatch.pb.h"
#include "SubRate/VoiceModels/VoiceModelPatchStorage.h"
#include "SubRate/VoiceModels/WaveSequenceVoiceBlocks.h"
#include "Util/PearsonHashGenerator.h"
#include "Util/UuidUtil.h"
#include "Voice/SoundingVoiceVector.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Calliven::Testing
{
namespace
{
// Registers the test models once, before the first test of the suite builds a Context, because the
// patch slots reserve their memory from the sizes known at that time. The plain TEST cases in
// between need the Off model or no model at all.
class VoiceModelTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { RegisterTestModels(); }
};

std::string UuidBytes(const Poco::UUID& uuid)
{
    std::string bytes;
    UuidUtil::CopyToBytes(uuid, bytes);
    return bytes;
}

/** A stored patch written field by field: type_uuid (when given), then each undeclared field
    as an empty length-delimited field, in the order given. */
std::string StoredPatch(const std::string* typeUuid, const std::vector<int>& undeclared)
{
    std::string bytes;
    {
        // The streams write into surplus space of the string and trim it only when they are
        // destroyed. The block ends their lives before the return; without it the result could
        // carry stray bytes at its end.
        google::protobuf::io::StringOutputStream sink(&bytes);
        google::protobuf::io::CodedOutputStream output(&sink);
        if (typeUuid != nullptr)
        {
            // Field number 2 shifted left by 3, plus wire type 2 for length-delimited data, gives
            // the tag 18.
            output.WriteTag(2 << 3 | 2);
            output.WriteVarint32(static_cast<std::uint32_t>(typeUuid->size()));
            output.WriteString(*typeUuid);
        }
        for (int field : undeclared)
        {
            // Each field carries one byte of payload, since only its number matters for naming a
            // model. Field 15 gives the tag 122, which fits one varint byte, while field 16 gives
            // 130 and takes two.
            output.WriteTag(static_cast<std::uint32_t>(field) << 3 | 2);
            output.WriteVarint32(1);
            output.WriteRaw("x", 1);
        }
    }
    return bytes;
}

// Checks the order of precedence: a type_uuid that is not empty decides alone, and only an empty
// or absent one lets the old field numbers speak.
TEST_F(VoiceModelTest, StoredPatchNamesItsModelByUuidFirstThenByItsOldestFieldNumber)
{
    const std::string audio = UuidBytes(VellUuid::VoiceModel(40));
    const std::string empty;
    const std::string fiveBytes("\x01\x02\x03\x04\x05", 5);
    const std::string seventeenBytes = audio + "x"; // a model's UUID and one byte too many
    struct Case
    {
        const char* what;
        const std::string* typeUuid;
        std::vector<int> undeclared;
        Poco::UUID expected;
    };
    // In this table field 15 stands for model 8, field 12 for model 3 and field 19 for model 11.
    // {19, 10} expects model 11, so the order in the stored bytes decides and not the lower
    // number. A type_uuid of the wrong length gives the nil UUID and does not fall back to field
    // 15, whereas a patch that names nothing gives model 0.
    const Case cases[] = {
        {"type_uuid wins over an old field", &audio, {15}, VellUuid::VoiceModel(40)},
        {"empty type_uuid, field 15", &empty, {15}, VellUuid::VoiceModel(8)},
        {"no type_uuid, field 15", nullptr, {15}, VellUuid::VoiceModel(8)},
        {"17 names nothing, 12 does", nullptr, {17, 12}, VellUuid::VoiceModel(3)},
        {"the first naming field wins", nullptr, {19, 10}, VellUuid::VoiceModel(11)},
        {"no naming field", nullptr, {17, 18, 20}, VellUuid::VoiceModel(0)},
        {"nothing at all", nullptr, {}, VellUuid::VoiceModel(0)},
        {"five bytes of type_uuid", &fiveBytes, {15}, Poco::UUID::null()},
        {"seventeen bytes of type_uuid", &seventeenBytes, {}, Poco::UUID::null()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        VellProtocolMessage::VoiceModelPatch patch;
        // Parsing succeeds although the message does not declare these fields, because protobuf
        // keeps them as unknown fields, and that is where their numbers can still be read.
        ASSERT_TRUE(patch.ParseFromString(StoredPatch(c.typeUuid, c.undeclared)));
        EXPECT_EQ(VoiceModelPatchStorage::GetTypeUuid(patch), c.expected);
        // Both entry points have to agree on every case.
        EXPECT_EQ(VoiceModelPatchStorage::V2::GetTypeUuid(patch), c.expected);
    }

    // A nil UUID (what five bytes read as) is no model: "Patch Voice Type" recalls it as Off.
    const ParameterValue recalled =
        sParamDescPatchVoiceType.ConvertValueFromStorage(ParameterValue(Poco::UUID::null()));
    EXPECT_EQ(recalled.GetInt(), 0);
}

// Tries every number from 1 to 40, so an addition to the table is noticed as well as a removal. 17
// and 18 are gaps between naming numbers.
TEST_F(VoiceModelTest, OldFieldNumbersNamingAModelAreExactlyTheTable)
{
    std::vector<int> naming;
    for (int field = 1; field <= 40; ++field)
        if (VoiceModelPatchStorage::V1::IsVoiceModelTypeFieldNumber(field))
            naming.push_back(field);
    EXPECT_EQ(naming, (std::vector<int>{10, 11, 12, 13, 14, 15, 16, 19}));
}

TEST_F(VoiceModelTest, RegistryStartsWithOffAndFindsModelsByNameAndUuid)
{
    const VoiceModelManager* manager = VoiceModelManager::GetInstance();
    const TestModels& models = RegisterTestModels();
    const VoiceModelBase* off = manager->GetVoiceModelAt(0);
    ASSERT_NE(off, nullptr);
    EXPECT_STREQ(off->GetVoiceModelName(), "Off");
    EXPECT_EQ(off->GetVoiceModelIndex(), 0);
    // The casts bring both sides to Poco::UUID, so the values themselves are compared.
    EXPECT_EQ(static_cast<Poco::UUID>(off->GetVoiceModelUuid()), static_cast<Poco::UUID>(VellUuid::VoiceModel(0)));
    // The tag of Off is empty although its name is "Off", so the two lists are not
    // interchangeable.
    EXPECT_EQ(manager->GetVoiceModelTags().front(), "");

    // The lookup is case-sensitive, as "test plain" shows. An unknown name gives 0, the same
    // answer as for "Off", so a caller cannot tell the two apart by the index.
    const std::pair<const char*, int> names[] = {
        {"Off", 0}, // the search starts after Off and falls back to 0
        {"Test Audio", models.mWithAudioRate},
        {"Test Plain", models.mWithoutAudioRate},
        {"test plain", 0},
        {"", 0},
    };
    for (const auto& [name, index] : names)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(manager->GetVoiceModelIndex(name), index);
    }
    EXPECT_EQ(manager->GetVoiceModel(VellUuid::VoiceModel(41))->GetVoiceModelIndex(), models.mWithoutAudioRate);
    // An unknown UUID falls back to Off, but an index outside the registry gives null in the two
    // checks below. Only callers that go by index need a null check.
    EXPECT_EQ(manager->GetVoiceModel(VellUuid::VoiceModel(77)), off);
    EXPECT_EQ(manager->GetVoiceModelAt(manager->GetNumVoiceModels()), nullptr);
    EXPECT_EQ(manager->GetVoiceModelAt(-1), nullptr);
    // The index stored in a model equals its position in the registry; patch records and
    // TestModels rely on that when they keep only the index.
    for (int i = 0; i < manager->GetNumVoiceModels(); ++i)
        EXPECT_EQ(manager->GetVoiceModelAt(i)->GetVoiceModelIndex(), i);
}

TEST_F(VoiceModelTest, RegisteringALargerModelRaisesOnlyTheSmallerMaxima)
{
    // Off has all sizes 0; "Test Audio" {100, 10, 50} / {64, 128}, then "Test Plain"
    // {50, 20, 40} / {16, 32}: only the second voice size is raised by the later model.
    const VoiceModelManager* manager = VoiceModelManager::GetInstance();
    const VoiceObjectSizes& voice = manager->GetMaxVoiceObjectSizes();
    const PatchObjectSizes& patch = manager->GetMaxPatchObjectSizes();
    // Each size has its own maximum, so the result {100, 20, 50} matches no single model. The
    // comparison is exact, so another model registered in this process must stay within these
    // sizes; the flagging model of ProgramPatchThreadTests.cpp does, having the sizes of "Test
    // Plain".
    EXPECT_EQ(std::vector<std::uint64_t>(voice.mSizes, voice.mSizes + 3), (std::vector<std::uint64_t>{100, 20, 50}));
    EXPECT_EQ(std::vector<std::uint64_t>(patch.mSizes, patch.mSizes + 2), (std::vector<std::uint64_t>{64, 128}));
}

TEST_F(VoiceModelTest, OffModelAnswersNothingButItsPatch)
{
    // A separate instance, not the one in the registry, since none of these answers depends on
    // registration.
    const VoiceModelOff off;
    EXPECT_EQ(off.GetVoiceModelType(), 0);
    EXPECT_EQ(off.GetConstructorValue(), 0);
    EXPECT_FALSE(off.HasPatchAudioRateProcess());
    EXPECT_EQ(off.GetNumMidiChannels(), 1);
    EXPECT_EQ(off.GetVoiceVectorCost(), 0);
    EXPECT_EQ(off.GetPatchCost(), 0);
    // Valid, aligned memory is offered, so the null results below come from the model and not from
    // a lack of space.
    alignas(16) unsigned char memory[64];
    EXPECT_EQ(off.CreatePatchAudioRateParams(memory), nullptr);
    EXPECT_EQ(off.CreatePatchDsp(memory), nullptr);
    std::string data = "abc";
    EXPECT_EQ(off.RemapMultiSampleReferences(&data, {}, nullptr), 0);

    Context context;
    FakeProgram program(context);
    // The patch refers to the program and the program to the context. Declared in this order, they
    // are destroyed in reverse, the patch first.
    std::unique_ptr<ProgramPatchBase> patch(off.CreateProgramPatch(&program));
    ASSERT_NE(dynamic_cast<ProgramPatchOff*>(patch.get()), nullptr);
    EXPECT_EQ(patch->GetNumChildObjects(), 0) << "the Off patch registers nothing";
    EXPECT_TRUE(patch->GetOutput().HasRandomPan());
    FakeVoice voice;
    // Level 0 and a completed release go together: a voice of the Off patch is silent and can end
    // at once. TestPatch answers the opposite on both.
    EXPECT_EQ(patch->GetCurrentTotalPatchLevel(&voice), 0.0f);
    EXPECT_TRUE(patch->IsVoiceReleaseComplete(&voice, ProgramPatchBase::ReleaseCompletionIntent{}));
}

TEST_F(VoiceModelTest, OffPatchPlaysNoVoiceListAsksForNoVoicesAndLeavesItsHooksAtTheirDefaults)
{
    const VoiceModelOff off;
    // The vector starts with one named set, so the test notices if the call clears or overwrites
    // the list as well as if it adds to it.
    std::vector<VellProtocolMessage::MultiSampleSet> sets(1);
    sets[0].set_name("kept");
    off.GetMultiSampleSetsInPatchStorage(std::string("\x0a\x02\x01\x02", 4), sets);
    ASSERT_EQ(sets.size(), 1u) << "the Off model's patch data names no multisample set";
    EXPECT_EQ(sets[0].name(), "kept");

    Context context;
    FakeProgram program(context);
    std::unique_ptr<ProgramPatchBase> patch(off.CreateProgramPatch(&program));
    PatchVoiceRequirements requirements;
    // An entry of two voices is placed first, so that clearing the list would show just as
    // appending to it would.
    ASSERT_TRUE(requirements.Append(patch.get(), 2));
    patch->DoAppendRequiredVoiceInfo(MidiMessage(MidiMessage::NoteOn, 0, 60, 100), requirements);
    ASSERT_EQ(requirements.GetNumEntries(), 1) << "the Off patch appends nothing";
    EXPECT_EQ(requirements.GetTotalNumVoices(), 2);

    // Its vector hooks leave the list and its vector as they were.
    SoundingVoiceVector vector(&context);
    PatchVoicePoolData::VectorList vectors;
    // The list links the vector through a member of the vector itself and does not own it. The
    // test therefore takes the link out again before either of them is destroyed.
    vectors.Append(vector.GetFreeLanesLink());
    patch->DoInitializeSoundingVoiceVector(&vector);
    patch->DoProcessVoiceModulatorsSubRate(vectors);
    patch->DoProcessVoiceListSubRate(vectors);
    patch->DoProcessVoiceListAfterAudioRate(vectors);
    EXPECT_EQ(vectors.GetCount(), 1);
    EXPECT_EQ(vector.GetProgramPatch(), nullptr);
    vectors.Remove(vector.GetFreeLanesLink());

    FakeVoice voice;
    voice.mPatch = patch.get();
    patch->DoNotifyKeyReleased(&voice, 64, PatchVoice::KeyReleaseMode{});
    EXPECT_EQ(voice.mNumber, -1);
    EXPECT_EQ(patch->AccessVoicePortamentoPitchMod(), nullptr);
    EXPECT_EQ(patch->GetMutableVoiceModulators(), nullptr);
    LaneStepStatusArray steps;
    // 5 is a marker in all seven lanes: the call must return false and also leave the caller's
    // array as it was.
    steps.fill(5);
    EXPECT_FALSE(patch->GetCurrentStepsForSequencer(steps, true));
    EXPECT_EQ(steps, (LaneStepStatusArray{5, 5, 5, 5, 5, 5, 5})) << "a patch without a sequencer fills nothing";
    InstrumentTrack track("Track");
    patch->HandleAdoptionByTrack(&track);
    // Adoption by a track must leave the patch with the program it was created for and register no
    // children.
    EXPECT_EQ(patch->GetProgram(), &program);
    EXPECT_EQ(patch->GetNumChildObjects(), 0);
}

// The set of valid types is static and shared by the whole process, so this test needs it empty at
// the start and has to leave it empty.
TEST(DynamicFilterTest, NoFilterTypeIsValidUntilAModelAddsItsOwnAndTheyStayInOrder)
{
    ASSERT_TRUE(DynamicFilter::sValidFilterTypes.empty()) << "no model of this system adds filter types";
    EXPECT_FALSE(DynamicFilter::IsValidFilterType(0));
    // 7 is given twice and the values are out of order, so the expected {2, 4, 7} shows both
    // sorting and the removal of duplicates.
    DynamicFilter::sValidFilterTypes.insert({7, 2, 7, 4});
    EXPECT_EQ(std::vector<int>(DynamicFilter::sValidFilterTypes.begin(), DynamicFilter::sValidFilterTypes.end()),
              (std::vector<int>{2, 4, 7}));
    EXPECT_TRUE(DynamicFilter::IsValidFilterType(4));
    EXPECT_FALSE(DynamicFilter::IsValidFilterType(3));
    // Restores the shared set; otherwise a repeated run in the same process would stop at the
    // first assertion.
    DynamicFilter::sValidFilterTypes.clear();
}

TEST(PatchVoiceRequirementsTest, AFullListOrAnEmptyRequestAddsNothing)
{
    const VoiceModelOff off;
    Context context;
    FakeProgram program(context);
    std::unique_ptr<ProgramPatchBase> patch(off.CreateProgramPatch(&program));
    PatchVoiceRequirements requirements;
    // A request for zero voices or for a negative number is refused outright, so it can neither
    // take up an entry nor lower the total.
    const struct
    {
        int count;
        bool added;
    } refused[] = {{0, false}, {-3, false}};
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(requirements.Append(patch.get(), c.count), c.added);
    }
    EXPECT_EQ(requirements.GetNumEntries(), 0);
    // The same patch fills all 16 entries with 1 to 16 voices, which also shows that requests of
    // one patch are kept apart and not merged. The total is 16 * 17 / 2 = 136.
    for (int i = 0; i < PatchVoiceRequirements::kMaxEntries; ++i)
        ASSERT_TRUE(requirements.Append(patch.get(), i + 1));
    // The large count makes a leak obvious: had the refused request reached the total, it would be
    // 1136.
    EXPECT_FALSE(requirements.Append(patch.get(), 1000)) << "no entry past the capacity";
    EXPECT_EQ(requirements.GetNumEntries(), PatchVoiceRequirements::kMaxEntries);
    EXPECT_EQ(requirements.GetTotalNumVoices(), 136) << "1 + 2 + ... + 16";
    EXPECT_EQ(requirements.GetEntry(15).mNumVoices, 16);
    EXPECT_EQ(requirements.GetEntry(15).mPatch, patch.get());
    requirements.Clear();
    EXPECT_EQ(requirements.GetNumEntries(), 0);
    EXPECT_EQ(requirements.GetTotalNumVoices(), 0);
}

TEST_F(VoiceModelTest, PatchVoiceTypeConvertsIndexesNamesAndUuids)
{
    const TestModels& models = RegisterTestModels();
    const ParameterDescriptorPatchVoiceType& d = sParamDescPatchVoiceType;
    EXPECT_EQ(d.GetName(), std::string("Patch Voice Type"));
    EXPECT_EQ(d.GetParameterType(), ParameterDescriptor::TypeStringList);
    EXPECT_EQ(d.GetMinValue(), 0);
    // The upper limit follows the registry, so it is compared with the current number of models
    // and not with a constant.
    EXPECT_EQ(d.GetMaxValue(), VoiceModelManager::GetInstance()->GetNumVoiceModels() - 1);

    EXPECT_EQ(d.ConvertValueToText(ParameterValue(models.mWithAudioRate)), "Test Audio");
    EXPECT_EQ(d.ConvertValueToText(ParameterValue(0)), "Off");
    // The text "2" is not parsed as a number. A value of another type than integer counts as index
    // 0, whatever it contains.
    EXPECT_EQ(d.ConvertValueToText(ParameterValue(std::string("2"))), "Off") << "not an integer: index 0";
    EXPECT_EQ(d.ConvertTextToValue("Test Plain").GetInt(), models.mWithoutAudioRate);
    EXPECT_EQ(d.ConvertTextToValue("Nothing").GetInt(), 0);

    // Storage holds the UUID of the model and not its index, because an index depends on the order
    // of registration and could mean another model in another process.
    const ParameterValue stored = d.ConvertValueToStorage(ParameterValue(models.mWithoutAudioRate));
    EXPECT_EQ(stored.ToUuid(), static_cast<Poco::UUID>(VellUuid::VoiceModel(41)));
    EXPECT_EQ(d.ConvertValueFromStorage(stored).GetInt(), models.mWithoutAudioRate);
    // No model has the number 99, so its UUID is recalled as index 0, Off.
    EXPECT_EQ(d.ConvertValueFromStorage(ParameterValue(static_cast<Poco::UUID>(VellUuid::VoiceModel(99)))).GetInt(), 0);
    // The descriptor clips before it converts; the converter alone meets an index with no model.
    EXPECT_EQ(d.ConvertValueToStorage(ParameterValue(1000)).ToUuid(), stored.ToUuid());
    // Called directly, the converter gets 1000 unclipped, finds no model and answers with the nil
    // UUID.
    EXPECT_EQ(ParameterDescriptorPatchVoiceType::sStorageConverter.ConvertValueToStorage(d, ParameterValue(1000)).ToUuid(),
              Poco::UUID::null());
}

/** The record's first 32 bits, model index and parameters. */
struct RecordImage
{
    std::uint32_t mHead;
    int mModel;
    const void* mParams;
    bool operator==(const RecordImage& o) const
    {
        return mHead == o.mHead && mModel == o.mModel && mParams == o.mParams;
    }
};

// Copies the first 32 bits as one raw word, so a change to any of these bits shows in a
// comparison, whichever field it belongs to. memcpy reads them without breaking the aliasing
// rules.
RecordImage ImageOf(const PatchAudioRateParams& record)
{
    RecordImage image{};
    std::memcpy(&image.mHead, &record, sizeof image.mHead);
    image.mModel = record.mVoiceModelIndex;
    image.mParams = record.mParams;
    return image;
}

TEST_F(VoiceModelTest, SlotRecordsIgnoreSlotsOutsideThemAndResetToAllOnes)
{
    const TestModels& models = RegisterTestModels();
    Context context;
    PatchSlotManager& slots = context.GetPatchSlotManager();
    // The state of an unused record: all ones in the first word, model index 0 and no parameters.
    // All ones keeps it distinct from a record activated with zeros.
    const RecordImage inactive{0xFFFFFFFFu, 0, nullptr};
    ASSERT_EQ(slots.GetNumSlots(), 320);

    PatchAudioRateParams& record = *slots.GetPatchAudioRateParams(5);
    ASSERT_NE(record.mMemory, nullptr) << "memory reserved for the registered models";
    EXPECT_EQ(ImageOf(record), inactive);
    // The parameters are built in the slot's own memory before the record is activated. From then
    // on the slot is in charge of them, and the test never destroys them itself.
    PatchAudioRateParamsBase* params = ModelAt(models.mWithAudioRate)->CreatePatchAudioRateParams(record.mMemory);
    // Both values are wider than their fields on purpose: 0x107 reads back as 0x07 and 0x2AB as
    // 0xAB, so the bits above the low eight are dropped.
    slots.ActivatePatchAudioRateParams(5, models.mWithAudioRate, params, 0x107, 0x2AB);
    EXPECT_EQ(record.mVdqPerformanceIndex, 0x07);
    EXPECT_EQ(record.mSlotRecordByte, 0xAB);
    EXPECT_EQ(record.mVoiceModelIndex, models.mWithAudioRate);
    EXPECT_EQ(record.mParams, params);
    const RecordImage active = ImageOf(record);

    // Neither call may touch any record for a slot outside them.
    for (int slot : {-1, -2, 320, 1000})
    {
        SCOPED_TRACE(slot);
        slots.DeactivatePatchAudioRateParams(slot);
        slots.ActivatePatchAudioRateParams(slot, 1, nullptr, 0, 0);
        EXPECT_EQ(ImageOf(record), active);
        EXPECT_EQ(ImageOf(*slots.GetPatchAudioRateParams(0)), inactive);
        EXPECT_EQ(ImageOf(*slots.GetPatchAudioRateParams(319)), inactive);
    }
    // Still 1 after all the refused calls, so none of them destroyed the parameters of slot 5.
    EXPECT_EQ(gLiveTestPatchObjects.load(), 1);
    slots.DeactivatePatchAudioRateParams(5);
    EXPECT_EQ(ImageOf(record), inactive);
    EXPECT_EQ(gLiveTestPatchObjects.load(), 0) << "the parameters built in the slot are destroyed";
}

TEST_F(VoiceModelTest, PatchDspIsTheModelsOrNoneAndRefusesAnUnknownModel)
{
    const TestModels& models = RegisterTestModels();
    Context context;
    PatchSlotManager& slots = context.GetPatchSlotManager();
    DynamicPatchDsp& dsp = *slots.GetPatchDsp(2);
    // A record of the test's own, not the one of slot 2: for activating the DSP the test sets
    // nothing but the model index.
    PatchAudioRateParams record;
    // A reset is pending from construction until the first Activate, which clears it.
    EXPECT_TRUE(dsp.IsResetPending());

    record.mVoiceModelIndex = models.mWithAudioRate;
    dsp.Activate(record);
    EXPECT_NE(dynamic_cast<CountingPatchDsp*>(dsp.GetPatchDsp()), nullptr);
    EXPECT_EQ(dsp.GetVoiceModelIndex(), models.mWithAudioRate);
    EXPECT_FALSE(dsp.IsResetPending());
    EXPECT_EQ(gLiveTestPatchObjects.load(), 1);
    dsp.Activate(record);
    // The old DSP has to be destroyed before a new one is built in the same memory. Without that
    // its destructor would never run and the count would be 2.
    EXPECT_EQ(gLiveTestPatchObjects.load(), 1) << "activating again replaces the DSP, never builds over it";
    dsp.Deactivate();
    EXPECT_EQ(dsp.GetPatchDsp(), nullptr);
    EXPECT_EQ(dsp.GetVoiceModelIndex(), 0);
    EXPECT_EQ(gLiveTestPatchObjects.load(), 0);

    record.mVoiceModelIndex = models.mWithoutAudioRate;
    dsp.Activate(record);
    EXPECT_EQ(dsp.GetPatchDsp(), nullptr);
    // The model index is kept even though this model has no DSP, so a null DSP does not mean that
    // the slot is inactive or that its model is Off.
    EXPECT_EQ(dsp.GetVoiceModelIndex(), models.mWithoutAudioRate);

    // The two nearest indexes outside the registry, one on each side. They are refused with an
    // exception, not turned into Off as an unknown UUID is.
    for (int index : {-1, VoiceModelManager::GetInstance()->GetNumVoiceModels()})
    {
        record.mVoiceModelIndex = index;
        EXPECT_THROW(dsp.Activate(record), std::out_of_range);
    }
}

TEST_F(VoiceModelTest, SlotMemoryTooLargeToAddressIsRefusedNotWrapped)
{
    // Sizes whose per-slot sum or 320-slot total passes 2^64: the engine's slots must not be
    // handed memory that the wrapped total never reserved. Each case registers its model in
    // a child process, so the registry of this one stays as it was.
    struct Case
    {
        const char* what;
        PatchObjectSizes sizes;
    };
    // 320 * 2^58 is 5 * 2^64, which leaves 0 in 64 bits, and the extra 16 bytes per slot leave 320
    // * 16 = 5120, a small total that looks plausible. Two sizes of 2^63 already wrap to 0 in the
    // sum for one slot. The largest 64-bit value wraps as soon as it is rounded up to an
    // alignment.
    const Case cases[] = {
        {"320 slots of 2^58 bytes wrap to 0", PatchObjectSizes{{std::uint64_t{1} << 58, 0}}},
        {"320 slots of 2^58 + 16 bytes wrap to 5120", PatchObjectSizes{{std::uint64_t{1} << 58, 16}}},
        {"the two sizes add up past 2^64", PatchObjectSizes{{std::uint64_t{1} << 63, std::uint64_t{1} << 63}}},
        {"a size that rounds up past 2^64", PatchObjectSizes{{~std::uint64_t{0}, 0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The block runs in a child process and passes only with exit code 0. Registration stands
        // outside the try block, so only a bad_alloc from building the Context counts as the
        // expected refusal.
        EXPECT_EXIT(
            {
                VoiceModelManager::GetInstance()->RegisterNewVoiceModel(std::make_unique<TestModel>(
                    42, "Test Huge", VoiceObjectSizes{{16, 16, 16}}, c.sizes, true));
                try
                {
                    Context context;
                    // Reached only if the Context was built after all; code 2 then fails the test.
                    // std::exit does not unwind the stack, so the Context is not destroyed on this
                    // path.
                    std::exit(2); // built over memory it never reserved
                }
                catch (const std::bad_alloc&)
                {
                    std::exit(0);
                }
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(VoiceModelTest, FreeingAVoiceRunsThePatchHookThenFreesItsNumberAndLane)
{
    const TestModels& models = RegisterTestModels();
    Context context;
    FakeProgram program(context);
    const VoiceModelBase* model = ModelAt(models.mWithoutAudioRate);
    std::unique_ptr<ProgramPatchBase> created(model->CreateProgramPatch(&program));
    // The cast is unchecked and holds because TestModel::CreateProgramPatch creates a TestPatch.
    // It gives access to the hook counters.
    auto& patch = static_cast<TestPatch&>(*created);
    FakeVoice voice;
    voice.mPatch = &patch;

    // The base assigns the lowest number, 0, to the voice and calls DoTriggerVoice, which raises
    // mTriggers.
    patch.TriggerVoice(&voice);
    EXPECT_EQ(voice.mNumber, 0);
    EXPECT_EQ(patch.mTriggers, 1);
    model->RetriggerVoice(&voice, true);
    EXPECT_EQ(patch.mTriggers, 2) << "the default retrigger triggers again";
    // The model gets only the voice and reaches the patch through the voice's GetProgramPatch,
    // which is why mPatch has to be set before these calls. Each of the three raises its own
    // counter exactly once.
    model->QuickReleaseVoice(&voice);
    model->StealVoice(&voice);
    model->FreeVoice(&voice);
    EXPECT_EQ(patch.mQuickReleases, 1);
    EXPECT_EQ(patch.mSteals, 1);
    EXPECT_EQ(patch.mFrees, 1);
    // Freeing goes beyond the hook: the number returns to -1, the hash to 0 and the lane state is
    // cleared from its non-zero start. DoFreeVoice of TestPatch does none of this, so it must come
    // from the common code.
    EXPECT_EQ(voice.mNumber, -1);
    EXPECT_EQ(voice.mHashByte, 0);
    EXPECT_EQ(voice.mLaneState, 0u);

    FakeVoice next;
    // Resetting the voice alone would not be enough. If the patch still held number 0 as taken,
    // the next voice would get another one.
    patch.AllocatePatchVoiceNumber(&next);
    EXPECT_EQ(next.mNumber, 0) << "the freed number is taken again";
}

TEST(PearsonHashGeneratorTest, TableIsAPermutationBeginningWithTheEnginesEntries)
{
    const std::array<std::uint8_t, 256>& table = PearsonHashGenerator::DefaultTable;
    // Fixes the first 16 entries in their exact order; the checks after it cover the table as a
    // whole.
    const std::vector<int> start = {43, 48, 233, 65, 213, 119, 74, 232, 86, 75, 134, 78, 27, 7, 126, 11};
    EXPECT_EQ(std::vector<int>(table.begin(), table.begin() + 16), start);
    // Sorts a copy, so the shared table stays unchanged. In a permutation of 0 to 255 the sorted
    // value at position i is i, and a repeated value would push another one out and break that.
    std::vector<int> sorted(table.begin(), table.end());
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(sorted[static_cast<std::size_t>(i)], i) << "every byte value exactly once";
    // The completion is fixed: pin a few later entries so that a reordering shows.
    EXPECT_EQ(table[16], 207);
    EXPECT_EQ(table[128], 99);
    EXPECT_EQ(table[255], 220);
}
} // namespace
} // namespace Calliven::Testing
