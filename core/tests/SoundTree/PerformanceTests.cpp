// The performance: its keyboard descriptors through its own parameters, how tracks, programs
// and objects further down find it, and a whole performance (an instrument track with its
// program and arpeggiator, an audio track, channels and the fields it keeps as read) through
// the object and an object file unchanged.
#include "Bank/Track.pb.h"
#include "Bank/TrackKinds.h"
#include "Engine/Context.h"
#include "EngineThreadsForEdits.h"
#include "Object/UndoManager.h"
#include "ObjectFileSupport.h"
#include "Storage/ObjectInfo.pb.h"
#include "Storage/StorableObjectBase.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "Util/VellUuid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace Calliven;
using PerformanceMessage = VellProtocolMessage::Performance;

namespace
{
// Formats a raw value as the parameter would show it. The value is passed in and the parameter is
// taken by const reference, so what the parameter holds at that moment plays no part.
std::string KeyboardText(const IntParameter& parameter, int value)
{
    return parameter.ConvertValueToText(ParameterValue(value));
}

class PerformanceTest : public ::testing::Test
{
protected:
    // Changes the type the way the engine does, through the holder's type parameter. The track at
    // this index must already exist, and the holder replaces its track object on a change, so
    // fetch the object after this call and not before.
    void SetTrackType(int index, TrackType type)
    {
        mPerformance.GetTrackHolder(index)->GetTypeParameter().SetValue(ParameterValue(int(type)),
                                                                        ServerObject::InternalImmediate);
    }

    // Must stay declared before the performance, whose constructor takes its address. Members are
    // destroyed in reverse order, so the context also outlives the performance.
    Context mContext;
    Performance mPerformance{"Performance", &mContext};
};

TEST_F(PerformanceTest, KeyboardSettingsShowTheirSignAndClipStoredValues)
{
    EXPECT_STREQ(mPerformance.mOctaveShift.GetParameterDescriptor()->GetName(), "Keyboard Octave Shift");
    EXPECT_STREQ(mPerformance.mTranspose.GetParameterDescriptor()->GetName(), "Keyboard Transpose");
    // A plus sign is expected only above zero: 2 shows as "+2", while 0 stays bare.
    EXPECT_EQ(KeyboardText(mPerformance.mOctaveShift, 2), "+2");
    EXPECT_EQ(KeyboardText(mPerformance.mOctaveShift, 0), "0");
    EXPECT_EQ(KeyboardText(mPerformance.mOctaveShift, -2), "-2");
    EXPECT_EQ(KeyboardText(mPerformance.mTranspose, 7), "+7");

    PerformanceMessage message;
    // Both stored values lie outside the range on purpose: an octave shift of 5 is held as 2, and
    // a transpose of -30 as -12. Recall clips them and does not reject the message.
    message.mutable_octave_shift()->set_value(5);
    message.mutable_transpose()->set_value(-30);
    mPerformance.Recall(message);
    EXPECT_EQ(mPerformance.mOctaveShift.GetRawValue(), 2);
    EXPECT_EQ(mPerformance.mTranspose.GetRawValue(), -12);
}

TEST_F(PerformanceTest, RandomPitchIsHeldInTenthsOfACentAndStoredInCents)
{
    IntParameter& pitch = mPerformance.mRandomPitch;
    EXPECT_STREQ(pitch.GetParameterDescriptor()->GetName(), "Performance Random Pitch");
    EXPECT_EQ(pitch.GetParameterDescriptor()->GetUnitText(), "cents");
    // The raw integer counts tenths, so 123 must read as 12.3, both as text here and as the stored
    // float below.
    EXPECT_EQ(KeyboardText(pitch, 123), "12.3");
    pitch.SetValue(ParameterValue(123), ServerObject::InternalImmediate);
    VellProtocolMessage::FloatParameter written;
    pitch.StoreParameter(&written);
    EXPECT_FLOAT_EQ(written.value(), 12.3f);

    const struct
    {
        float stored;
        int held;
    } cases[] = {{12.34f, 123}, {12.25f, 122}, {12.75f, 128}, {80.0f, 500}, {-3.0f, 0}};
    for (const auto& c : cases)
    {
        // Names the stored value in a failure message, as the cases share the same expectation
        // line.
        SCOPED_TRACE(c.stored);
        VellProtocolMessage::FloatParameter stored;
        stored.set_value(c.stored);
        pitch.RecallParameter(stored);
        EXPECT_EQ(pitch.GetRawValue(), c.held);
    }
}

TEST_F(PerformanceTest, TracksProgramsAndDescendantsFindTheirPerformance)
{
    mPerformance.mTracks.SetNumChildObjects(3);
    ASSERT_EQ(mPerformance.GetNumTracks(), 3);
    // An "Off" track answers too.
    Track* off = mPerformance.GetTrackHolder(0)->GetObject();
    EXPECT_EQ(off->GetPerformance(), &mPerformance);
    EXPECT_EQ(mPerformance.GetTrackIndex(off), 0);

    SetTrackType(2, TrackType::Instrument);
    // The cast is valid only because the type was set to Instrument just before; nothing checks it
    // at run time.
    auto* instrument = static_cast<InstrumentTrack*>(mPerformance.GetTrackHolder(2)->GetObject());
    EXPECT_EQ(instrument->GetHolder(), mPerformance.GetTrackHolder(2));
    EXPECT_EQ(instrument->GetPerformance(), &mPerformance);
    EXPECT_EQ(instrument->mProgram.GetPerformance(), &mPerformance);
    EXPECT_EQ(instrument->mProgram.GetTrack(), instrument);
    EXPECT_EQ(mPerformance.GetTrackIndex(instrument), 2);
    // Changing the type of track 2 must leave the index of its neighbour as it was.
    EXPECT_EQ(mPerformance.GetTrackIndex(mPerformance.GetTrackHolder(0)->GetObject()), 0);

    // Objects further down climb to the performance, which answers with itself.
    EXPECT_EQ(instrument->mProgram.mVoiceAssignmentSettings.FindParentPerformance(), &mPerformance);
    EXPECT_EQ(mPerformance.FindParentPerformance(), &mPerformance);

    // A program that belongs to no track has no performance; a track without a holder none.
    Program alone("Alone", &mContext);
    EXPECT_EQ(alone.GetPerformance(), nullptr);
    InstrumentTrack loose("Loose");
    EXPECT_EQ(loose.GetPerformance(), nullptr);
    // The program inside a loose track does have a track, but that track has no performance to
    // give, so the answer is again null.
    EXPECT_EQ(loose.mProgram.GetPerformance(), nullptr);
}

/** An engine root with an undo manager, holding the performance while the engine's threads
    run (the type change pauses the sub-rate processing). */
class UndoRoot : public Context::RootObject
{
public:
    // Registers itself with the context on construction. The destructor undoes this, so a root
    // must not outlive the context it was given.
    explicit UndoRoot(Context& context) : RootObject(context, "Root") { context.AddRootObject(this); }
    ~UndoRoot() override
    {
        GetContext()->RemoveRootObject(this);
        // Lets go of whatever children are left. Here they are locals of a test, not objects the
        // root owns.
        RemoveChildObject(0, GetNumChildObjects(), false);
    }
    UndoManagerBase* GetUndoManager() const override { return &mUndoManager; }
    bool IsSounding() const override { return true; } // users edit sounding sounds

    // Mutable because the const getter above hands out a non-const pointer to it. The test calls
    // Undo on this same manager.
    mutable UndoManager mUndoManager{100000, 1};
};

TEST_F(PerformanceTest, AUsersTrackTypeChangeIsUndoneWithTheTrackItReplaced)
{
    UndoRoot root(mContext);
    // Built without a context, unlike the fixture's performance, and joined to the tree by being
    // added to the root, where the undo manager can be found.
    Performance performance("Performance");
    root.AddChildObject(&performance);
    Testing::StartThreadsForEdits(mContext);
    performance.mTracks.SetNumChildObjects(2);
    DynamicTrack& holder = *performance.GetTrackHolder(1);
    // The setup edits use InternalImmediate and come before the transaction is opened, so the
    // single Undo below is expected to take back the type change and leave them standing.
    holder.GetTypeParameter().SetValue(ParameterValue(int(TrackType::Instrument)), ServerObject::InternalImmediate);
    auto* instrument = static_cast<InstrumentTrack*>(holder.GetObject());
    instrument->mTune.SetValue(ParameterValue(-20), ServerObject::InternalImmediate);
    instrument->mProgram.mProgramName.SetValue(ParameterValue(std::string("Bells")), ServerObject::InternalImmediate);
    // A snapshot of the whole holder, its instrument track included. It is compared byte for byte
    // after the undo, which also covers values not checked one by one, such as the program name
    // "Bells".
    std::string before;
    ASSERT_TRUE(holder.WriteToBuffer(before));

    root.mUndoManager.BeginNewTransaction("Type");
    // Made as a user action while the engine threads run, since this is the path that records an
    // undo step. The instrument track is replaced by an audio track here.
    holder.GetTypeParameter().SetValue(ParameterValue(int(TrackType::Audio)), ServerObject::UserAction);
    EXPECT_EQ(holder.GetType(), TrackType::Audio);
    EXPECT_EQ(holder.GetObject()->GetPerformance(), &performance);
    ASSERT_TRUE(root.mUndoManager.Undo());
    Testing::StopThreadsForEdits(mContext);

    ASSERT_EQ(holder.GetType(), TrackType::Instrument);
    // The pointer from before must not be used again: the holder's object has been replaced by the
    // change and once more by the undo.
    instrument = static_cast<InstrumentTrack*>(holder.GetObject());
    EXPECT_EQ(instrument->mTune.GetRawValue(), -20);
    EXPECT_EQ(instrument->mProgram.GetPerformance(), &performance);
    std::string after;
    ASSERT_TRUE(holder.WriteToBuffer(after));
    EXPECT_EQ(after, before);
    // The performance is declared after the root and so is destroyed first. Without this removal
    // the root's destructor would still find a child that no longer exists.
    root.RemoveChildObject(root.GetIndexOfChildObject(&performance), 1, false);
}

/** A performance as written by a performance object, with an instrument track (program,
    arpeggiator), an audio track, channels and every field the performance keeps as read. */
PerformanceMessage FullPerformance(Context& context)
{
    // Starts from what a real performance stores, so the message already carries the fields and
    // defaults that Store writes. A message built by hand would lack some of them and fail the
    // byte comparison after a round trip.
    Performance defaults("Defaults", &context);
    // The third track is never given a type, so the message also covers a track that is Off.
    defaults.mTracks.SetNumChildObjects(3);
    defaults.GetTrackHolder(0)->GetTypeParameter().SetValue(ParameterValue(int(TrackType::Instrument)),
                                                            ServerObject::InternalImmediate);
    defaults.GetTrackHolder(1)->GetTypeParameter().SetValue(ParameterValue(int(TrackType::Audio)),
                                                            ServerObject::InternalImmediate);
    defaults.mAudioInputChannels.SetNumChildObjects(2);
    defaults.mAudioOutputChannels.SetNumChildObjects(1);
    // The entry has to exist before it can be fetched by index in the next statements; the same
    // holds for the macro below.
    defaults.mModulation.GetModulators().SetNumChildObjects(1);
    defaults.mModulation.GetModulator(0)->GetTypeParameter().SetValue(ParameterValue(int(CommonModulatorTypeLFO)),
                                                                      ServerObject::InternalImmediate);
    defaults.mModulation.GetModulator(0)->GetNameParameter().SetValue(ParameterValue(std::string("Perf LFO")),
                                                                      ServerObject::InternalImmediate);
    defaults.mModulation.GetAssignableMacros().SetNumChildObjects(1);
    defaults.mModulation.GetAssignableMacro(0)->mMacroName.SetValue(
        ParameterValue(std::string("Drive")), ServerObject::InternalImmediate);
    defaults.mModulation.GetPhysics().mEnablePhysics.SetValue(ParameterValue(1), ServerObject::InternalImmediate);
    PerformanceMessage message;
    // From here on only the message is edited. The indexed accessors below rely on the tracks and
    // channels created above, which Store has written out.
    defaults.Store(message);

    message.set_name("Stage Set");
    VellProtocolMessage::InstrumentTrack* instrument = message.mutable_track(0)->mutable_instrument_track();
    message.mutable_track(0)->set_name("Piano");
    instrument->mutable_program()->set_name("Grand");
    VellProtocolMessage::VoiceModelPatch* patch = instrument->mutable_program()->add_patch();
    patch->set_name("Layer A");
    const VellUuid off = VellUuid::VoiceModel(0);
    // Copied as a byte range, so the string takes the full length of the id whatever its bytes
    // are.
    patch->set_type_uuid(std::string(off.GetBytes().begin(), off.GetBytes().end()));
    patch->set_data(std::string("\x0a\x02\x01\x02", 4));
    instrument->mutable_arpeggiator()->mutable_arpeggiator_standard()->mutable_sync_notes()->set_value(1);
    instrument->mutable_octave_shift()->set_value(1);
    instrument->mutable_tune_cents()->set_value(-12.0f);
    message.mutable_track(1)->set_name("Mic");
    message.mutable_track(1)->mutable_audio_track()->mutable_audio_input_channel_select()->set_value(2);
    message.mutable_track(1)->mutable_audio_track()->mutable_audio_input_source()->set_index(1);
    message.mutable_audio_input_channel(0)->set_target_port_name("In 1");
    message.mutable_audio_input_channel(1)->set_target_port_name("In 2");
    message.mutable_audio_output_channel(0)->set_target_port_name("Main");
    // The values must be ones the performance can hold exactly. Anything out of range or finer
    // than a tenth of a cent would be clipped or rounded on recall and come back different. 4.5
    // cents, for instance, is held as 45.
    message.mutable_octave_shift()->set_value(-1);
    message.mutable_transpose()->set_value(3);
    message.mutable_random_pitch_range()->set_value(4.5f);
    message.mutable_layer_rotate()->mutable_enable()->set_value(true);

    // Kept as read.
    message.mutable_default_key_velocity_map_index()->set_value(1);
    message.add_key_velocity_map()->mutable_name()->set_value("Split");
    // An empty entry still counts as present and is written out, so it must survive the round trip
    // too. The chord processor below is likewise only touched to make it present.
    message.add_common_fx_lfo();
    message.add_bus()->mutable_name()->set_value("Bus A");
    message.mutable_tempo()->set_value(128.0f);
    message.mutable_use_scale_selector()->set_value(true);
    message.add_scale_and_key()->mutable_base_key()->set_value(2);
    message.mutable_scale_selection()->set_value(0);
    message.mutable_hold_notes()->set_value(true);
    message.mutable_chord_processor();
    // Set to 0 where the instrument track's own arpeggiator has 1, so the two messages differ if
    // one is taken for the other.
    message.mutable_arpeggiator()->mutable_arpeggiator_standard()->mutable_sync_notes()->set_value(0);
    message.mutable_panel_state()->set_product_id("panel");
    // The explicit length is needed because the first byte is zero; without it the string would
    // end up empty.
    message.mutable_panel_state()->set_state_data(std::string("\x00\x01\xff", 3));
    message.mutable_product_specific_params()->set_product_id("product");
    message.mutable_product_specific_params()->set_data("opaque");
    return message;
}

class PerformanceFileTest : public PerformanceTest
{
protected:
    SoundTreeTestSupport::TemporaryFolder mTemporary;
    // Refers to the path held by the temporary folder, which must therefore be declared first.
    const std::string& mFolder = mTemporary.Path();
};

TEST_F(PerformanceFileTest, AWholePerformanceComesBackFromItsFileByteForByte)
{
    const PerformanceMessage message = FullPerformance(mContext);
    mPerformance.Recall(message);
    ASSERT_EQ(mPerformance.GetNumTracks(), 3);
    EXPECT_EQ(mPerformance.GetTrackHolder(0)->GetType(), TrackType::Instrument);
    EXPECT_EQ(mPerformance.GetTrackHolder(1)->GetType(), TrackType::Audio);
    EXPECT_EQ(mPerformance.GetTrackHolder(2)->GetType(), TrackType::Off);
    auto* piano = static_cast<InstrumentTrack*>(mPerformance.GetTrackHolder(0)->GetObject());
    EXPECT_EQ(piano->mProgram.GetNumPatches(), 1);
    EXPECT_EQ(piano->mProgram.GetPerformance(), &mPerformance);
    EXPECT_EQ(mPerformance.mAudioInputChannels.GetNumChildObjects(), 2);
    EXPECT_EQ(mPerformance.mRandomPitch.GetRawValue(), 45);

    const std::string path = mFolder + "/Performances/stage.performance";
    VellProtocolMessage::ObjectInfo info;
    info.set_name("Stage Set");
    ASSERT_TRUE(mPerformance.WriteToFile(path, &info));
    const std::string image = SoundTreeTestSupport::ReadAll(path);
    const std::string expected = mFolder + "/expected.performance";
    // Writes the original message directly, with the same info, under the payload name
    // "Performance" and version 2. Equal files show that the object lost nothing on recall and
    // that its own write uses this name and version.
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(expected, message, "Performance", 2, &info, false));
    EXPECT_EQ(image, SoundTreeTestSupport::ReadAll(expected));

    // A fresh object, so nothing left in the one that wrote the file can hide a field that was not
    // read.
    Performance read("Read", &mContext);
    ASSERT_TRUE(read.ReadFromFile(path, nullptr));
    PerformanceMessage again;
    read.Store(again);
    EXPECT_EQ(again.SerializeAsString(), message.SerializeAsString());

    // Decoding the file by its schema checks the content itself, which comparing two files made by
    // the same writing code cannot do.
    const auto file =
        SoundTreeTestSupport::DecodeObjectFile(image, "VellProtocolMessage.Performance", "Bank/Performance.proto");
    ASSERT_TRUE(file.mMagic);
    ASSERT_EQ(file.mHeaderStatus, 0);
    EXPECT_NE(file.mHeader.find("payload_info {\n  type: \"Performance\"\n  version: 2\n  num_items: 1\n}\n"),
              std::string::npos)
        << file.mHeader;
    ASSERT_EQ(file.mPayloadStatus, 0);
    const std::string& payload = file.mPayload;
    // The indentation in the searched text matters: two spaces place the instrument track inside a
    // track, and four place the program inside that instrument track.
    EXPECT_NE(payload.find("  instrument_track {\n"), std::string::npos) << payload;
    EXPECT_NE(payload.find("    Program {\n      name: \"Grand\"\n"), std::string::npos) << payload;
    EXPECT_NE(payload.find("audio_Input_channel {\n  target_port_name: \"In 2\"\n"), std::string::npos);
    EXPECT_NE(payload.find("panel_state {\n  product_id: \"panel\"\n"), std::string::npos);
}

TEST_F(PerformanceFileTest, AFileOfAnotherPayloadOrVersionIsRefused)
{
    const PerformanceMessage message = FullPerformance(mContext);
    const std::string other = mFolder + "/other.performance";
    // The message is the same one the test above reads back, so its content gives no reason to
    // refuse it. This file has another payload name with version 2; the next has the right name
    // with version 0.
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(other, message, "Program", 2, nullptr, false));
    const std::string old = mFolder + "/old.performance";
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(old, message, "Performance", 0, nullptr, false));
    for (const std::string& path : {other, old})
    {
        SCOPED_TRACE(path);
        EXPECT_FALSE(mPerformance.ReadFromFile(path, nullptr));
        // The message holds three tracks, so a count of zero shows that none were recalled before
        // the file was refused. It also means the second path starts from an empty performance.
        EXPECT_EQ(mPerformance.GetNumTracks(), 0);
    }
}
} // namespace
