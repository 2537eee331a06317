// The track kinds and their holder: the descriptors through the tracks' own parameters (texts,
// stored values, recalls of out-of-range and unknown values), the track type read from and
// written as the Track oneof, and each kind through its holder's stored form unchanged.
#include "Bank/Track.pb.h"
#include "Bank/TrackKinds.h"
#include "Engine/Context.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace Calliven;
using TrackMessage = VellProtocolMessage::Track;

namespace
{
// Converts the given value without setting the parameter, so tests can also ask for the text of a
// value outside the list.
std::string ShownText(const ModulatableIntParameterBase& parameter, int value)
{
    return parameter.ConvertValueToText(ParameterValue(value));
}

// Only the descriptor is asked, so the parameter keeps its value. The result is already clipped to
// the descriptor's range.
int FromText(const ModulatableIntParameterBase& parameter, const std::string& text)
{
    return parameter.GetParameterDescriptor()->ConvertTextToValue(text).GetInt();
}

// Goes through a fresh message to return the number that would be stored, which for list
// parameters can differ from the index the parameter holds.
int StoredInt(const IntParameter& parameter)
{
    VellProtocolMessage::IntParameter message;
    parameter.StoreParameter(&message);
    return message.value();
}

// The context is declared before the performance that gets its address, so it is constructed first
// and destroyed last; keep that order. The two tracks are built from a name alone and are tested
// directly, without a holder.
class TrackKindTest : public ::testing::Test
{
protected:
    Context mContext;
    Performance mPerformance{"Performance", &mContext};
    InstrumentTrack mInstrument{"Instrument"};
    AudioTrack mAudio{"Audio"};
};

TEST_F(TrackKindTest, OctaveShiftShowsItsSignAndClipsTextsAndStoredValues)
{
    IntParameter& shift = mInstrument.mOctaveShift;
    EXPECT_STREQ(shift.GetParameterDescriptor()->GetName(), "Track Octave Shift");
    EXPECT_EQ(ShownText(shift, 2), "+2");
    EXPECT_EQ(ShownText(shift, 0), "0");
    EXPECT_EQ(ShownText(shift, -3), "-3");
    // Typed text is clipped like any other input: 5 is above the top of +3. The next check shows
    // that a leading plus sign is accepted.
    EXPECT_EQ(FromText(shift, "5"), 3);
    EXPECT_EQ(FromText(shift, "+2"), 2);

    VellProtocolMessage::IntParameter stored;
    // -7 is below the bottom of the range, so the recall holds -3, and GetOctave must report that
    // clipped value.
    stored.set_value(-7);
    shift.RecallParameter(stored);
    EXPECT_EQ(shift.GetRawValue(), -3);
    EXPECT_EQ(mInstrument.GetOctave(), -3);
}

// Tune is held as whole cents but stored as a float, so recalling needs a rounding rule as well as
// a clip to -100..100.
TEST_F(TrackKindTest, TuneIsShownInCentsAndRecalledToTheNearestEvenCent)
{
    IntParameter& tune = mInstrument.mTune;
    EXPECT_STREQ(tune.GetParameterDescriptor()->GetName(), "Track Tune");
    EXPECT_EQ(tune.GetParameterDescriptor()->GetUnitText(), "cents");
    EXPECT_EQ(ShownText(tune, 25), "+25");
    EXPECT_EQ(ShownText(tune, 0), "0");
    EXPECT_EQ(ShownText(tune, -100), "-100");
    EXPECT_EQ(FromText(tune, "12.6"), 13);
    // The comma is taken as a thousands separator: the text reads as -1000 and is then clipped to
    // -100. Stopping at the comma would give -1.
    EXPECT_EQ(FromText(tune, "-1,000"), -100);
    // Text without a number gives 0 instead of failing.
    EXPECT_EQ(FromText(tune, "sharp"), 0);

    // Exact halves go to the even neighbour: 12.5 becomes 12 and 13.5 becomes 14, where rounding
    // halves away from zero would turn 12.5 into 13. The last two cases are clipped to the ends of
    // the range.
    const struct
    {
        float stored;
        int held;
    } cases[] = {{12.6f, 13}, {12.5f, 12}, {13.5f, 14}, {250.0f, 100}, {-250.0f, -100}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.stored);
        VellProtocolMessage::FloatParameter stored;
        stored.set_value(c.stored);
        tune.RecallParameter(stored);
        EXPECT_EQ(tune.GetRawValue(), c.held);
    }
    tune.SetValue(ParameterValue(-42), ServerObject::InternalImmediate);
    VellProtocolMessage::FloatParameter written;
    tune.StoreParameter(&written);
    EXPECT_EQ(written.value(), -42.0f);
}

// List index and stored value differ here: "X+" is index 0 and stored as 1, while "Off" is index 4
// and stored as 0. Mixing up the two numbers would select a wrong output, so text, index and
// stored value are checked against each other.
TEST_F(TrackKindTest, VectorEnvelopeOutputSelectStoresItsTableAndReadsUnknownValuesAsOff)
{
    IntParameter& select = mInstrument.mVectorEGOutputSelect;
    EXPECT_STREQ(select.GetParameterDescriptor()->GetName(), "VEG Output Select");
    EXPECT_EQ(ShownText(select, select.GetRawValue()), "Off");
    // The position in both arrays is the list index, so the entries must stay in the descriptor's
    // order and be changed together.
    const char* const texts[] = {"X+", "X-", "Y+", "Y-", "Off"};
    const int storedValues[] = {1, 2, 3, 4, 0};
    for (int index = 0; index < 5; ++index)
    {
        SCOPED_TRACE(index);
        EXPECT_EQ(FromText(select, texts[index]), index);
        select.SetValue(ParameterValue(index), ServerObject::InternalImmediate);
        EXPECT_EQ(ShownText(select, index), texts[index]);
        EXPECT_EQ(StoredInt(select), storedValues[index]);
    }
    EXPECT_EQ(FromText(select, "Z+"), 0); // not in the list: the first entry, not "Off"

    // 0 is the stored value of "Off" itself; 9 and -1 belong to no entry and must end up there
    // too.
    for (int stored : {0, 9, -1})
    {
        SCOPED_TRACE(stored);
        // Back to "X+" on each pass, because the pass before left "Off" in place and the check
        // would then hold even if the recall did nothing.
        select.SetValue(ParameterValue(0), ServerObject::InternalImmediate);
        VellProtocolMessage::IntParameter message;
        message.set_value(stored);
        select.RecallParameter(message);
        EXPECT_EQ(select.GetRawValue(), InstrumentTrack::Off);
    }
    select.SetValue(ParameterValue(0), ServerObject::InternalImmediate);
    // A message without the field must switch the output off, not leave the "X+" set just before.
    mInstrument.Recall(VellProtocolMessage::InstrumentTrack()); // the field absent
    EXPECT_EQ(select.GetRawValue(), InstrumentTrack::Off);
}

TEST_F(TrackKindTest, AudioInputChannelSelectStoresItsTableAndReadsUnknownValuesAsOriginal)
{
    IntParameter& select = mAudio.mAudioInputChannelSelect;
    EXPECT_STREQ(select.GetParameterDescriptor()->GetName(), "Audio Input Channel Select");
    select.SetValue(ParameterValue(FromText(select, "R")), ServerObject::InternalImmediate);
    EXPECT_EQ(StoredInt(select), 2);
    EXPECT_EQ(ShownText(select, 1), "L");
    // An index beyond the list gives an empty text.
    EXPECT_EQ(ShownText(select, 7), "");
    VellProtocolMessage::IntParameter stored;
    // The select still holds "R" here, so index 0 can only come from the recall. Unlike the vector
    // envelope select, the fallback of this list is its first entry.
    stored.set_value(5);
    select.RecallParameter(stored);
    EXPECT_EQ(select.GetRawValue(), 0);
    EXPECT_EQ(ShownText(select, select.GetRawValue()), "Original");
}

// Text and JSON forms carry field names, while the binary form carries only field numbers. A
// renamed field would therefore pass the byte comparisons in these tests and still break reading
// of text or JSON written earlier.
TEST_F(TrackKindTest, TheProgramFieldKeepsItsCapitalInTextAndJson)
{
    VellProtocolMessage::InstrumentTrack message;
    message.mutable_program()->set_name("Keys");
    std::string text;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(message, &text));
    EXPECT_NE(text.find("Program {\n  name: \"Keys\"\n}"), std::string::npos) << text;
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(message, &json).ok());
    EXPECT_EQ(json, "{\"Program\":{\"name\":\"Keys\"}}");

    VellProtocolMessage::Performance performance;
    // The generated C++ accessor is all lower case, so only the printed text shows the capital in
    // the schema's field name.
    performance.add_audio_input_channel()->set_target_port_name("In 1");
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(performance, &text));
    EXPECT_NE(text.find("audio_Input_channel {"), std::string::npos) << text;
}

TEST_F(TrackKindTest, TheTrackTypeIsTheOneofCaseAndAnyOtherCaseIsOff)
{
    // The stored number is the field number of the oneof member that is set, with 0 for none. Only
    // 10, 12 and 13 have a track type; the numbers between and around them, and a negated valid
    // one, must all give "Off".
    const struct
    {
        int storedCase;
        TrackType type;
    } cases[] = {{0, TrackType::Off},   {10, TrackType::Instrument}, {11, TrackType::Off}, {12, TrackType::Audio},
                 {13, TrackType::Aux},  {14, TrackType::Off},        {1, TrackType::Off},  {-10, TrackType::Off}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.storedCase);
        EXPECT_EQ(sParamDescTrackType.ConvertValueFromStorage(ParameterValue(c.storedCase)).GetInt(), int(c.type));
    }

    // Through a holder: an external-instrument track reads "Off" (and is written back as
    // read); "Audio" writes case 12; a new "Off" sets no case.
    DynamicTrack holder("0", &mPerformance);
    TrackMessage external;
    external.set_name("Outboard");
    external.mutable_external_instrument_track()->mutable_effect_rack()->add_effect()->set_name("Comp");
    // A new holder is already "Off", so it is set to Aux first; the "Off" below then has to come
    // from the recall.
    holder.GetTypeParameter().SetValue(ParameterValue(int(TrackType::Aux)), ServerObject::InternalImmediate);
    holder.Recall(external);
    EXPECT_EQ(holder.GetType(), TrackType::Off);
    TrackMessage written;
    holder.Store(written);
    // Although the type reads as "Off", the whole external track, its "Comp" effect included, must
    // survive the round trip, so that saving does not lose the user's data.
    EXPECT_EQ(written.SerializeAsString(), external.SerializeAsString());

    // Once the type is changed, the message kept from the recall must no longer be written; the
    // new type decides the oneof case.
    holder.GetTypeParameter().SetValue(ParameterValue(int(TrackType::Audio)), ServerObject::InternalImmediate);
    written.Clear();
    holder.Store(written);
    EXPECT_EQ(written.track_type_case(), TrackMessage::kAudioTrack);
    EXPECT_EQ(int(written.track_type_case()), 12);

    DynamicTrack fresh("1", &mPerformance);
    EXPECT_EQ(fresh.GetType(), TrackType::Off);
    EXPECT_EQ(fresh.GetNameParameter().GetRawValue(), "Off");
    written.Clear();
    fresh.Store(written);
    EXPECT_EQ(written.track_type_case(), TrackMessage::TRACK_TYPE_NOT_SET);
}

// Each message starts from what a holder of that type stores by default, so all fields Store
// writes are present, and then gets values of its own. Recalling it into a new holder and storing
// again must give the same bytes.
TEST_F(TrackKindTest, EachKindComesBackThroughItsHolderUnchanged)
{
    TrackMessage instrument;
    {
        DynamicTrack defaults("d", &mPerformance);
        defaults.GetTypeParameter().SetValue(ParameterValue(int(TrackType::Instrument)), ServerObject::InternalImmediate);
        defaults.Store(instrument);
    }
    instrument.set_name("Lead");
    VellProtocolMessage::InstrumentTrack* kind = instrument.mutable_instrument_track();
    kind->mutable_program()->set_name("Saw Lead");
    kind->mutable_arpeggiator()->mutable_arpeggiator_standard()->mutable_sync_notes()->set_value(1);
    kind->mutable_octave_shift()->set_value(-2);
    kind->mutable_tune_cents()->set_value(-35.0f);
    // This is a stored value, not an index: 3 is "Y+", checked as YPlus at the end of the test.
    kind->mutable_vector_eg_volume_control_output_select()->set_value(3);
    kind->mutable_common()->mutable_mute()->set_value(true);

    TrackMessage audio;
    {
        DynamicTrack defaults("d", &mPerformance);
        defaults.GetTypeParameter().SetValue(ParameterValue(int(TrackType::Audio)), ServerObject::InternalImmediate);
        defaults.Store(audio);
    }
    audio.set_name("Vocal");
    VellProtocolMessage::AudioTrack* input = audio.mutable_audio_track();
    input->add_modulator()->set_name("Wobble");
    input->mutable_effect_rack()->add_effect()->set_name("Reverb");
    input->mutable_mixer_midi_control()->mutable_enable_cc7()->set_value(true);
    input->mutable_audio_input_source()->set_index(3);
    input->mutable_audio_input_channel_select()->set_value(1);
    input->mutable_monitor_audio_input()->set_value(true);

    TrackMessage aux;
    {
        DynamicTrack defaults("d", &mPerformance);
        defaults.GetTypeParameter().SetValue(ParameterValue(int(TrackType::Aux)), ServerObject::InternalImmediate);
        defaults.Store(aux);
    }
    aux.set_name("Return");
    aux.mutable_aux_track()->add_modulator()->set_name("Sweep");

    const struct
    {
        const TrackMessage* message;
        TrackType type;
    } cases[] = {{&instrument, TrackType::Instrument}, {&audio, TrackType::Audio}, {&aux, TrackType::Aux}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message->name());
        DynamicTrack holder("0", &mPerformance);
        holder.Recall(*c.message);
        EXPECT_EQ(holder.GetType(), c.type);
        EXPECT_EQ(holder.GetNameParameter().GetRawValue(), c.message->name());
        // The object that the recall created must point back to the holder that owns it.
        EXPECT_EQ(holder.GetObject()->GetHolder(), &holder);
        TrackMessage written;
        holder.Store(written);
        EXPECT_EQ(written.SerializeAsString(), c.message->SerializeAsString());
    }

    // The byte comparison could pass with a kept copy of the message, so this part checks that
    // values reached the track's own parameters.
    DynamicTrack holder("0", &mPerformance);
    holder.Recall(instrument);
    // The cast relies on the holder having made an instrument track, which the loop above expects
    // for this same message.
    auto* track = static_cast<InstrumentTrack*>(holder.GetObject());
    EXPECT_EQ(track->mProgram.mProgramName.GetRawValue(), "Saw Lead");
    EXPECT_EQ(track->mTune.GetRawValue(), -35);
    EXPECT_EQ(track->mVectorEGOutputSelect.GetRawValue(), InstrumentTrack::YPlus);
    EXPECT_TRUE(track->mCommon.mMute.GetRawValue());
}
} // namespace
