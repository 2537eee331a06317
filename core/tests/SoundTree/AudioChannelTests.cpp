// Audio channels and mixer MIDI control: the output "Volume" descriptor (text, storage,
// recall), each stored field of a channel in its own place, and what absent fields read as.
#include "Bank/AudioChannels.h"

#include "ProtocRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace Calliven;
using OutputChannelMessage = VellProtocolMessage::AudioOutputChannel;

namespace
{
// The descriptor is a static member of AudioBusChannel, so the two descriptor tests need no
// channel object. Held values count tenths of a decibel: 60 is +6.0 dB and -849 is -84.9 dB.
const ParameterDescriptor& Volume()
{
    return AudioBusChannel::OutputVolumeParamDescriptor;
}

TEST(AudioChannels, OutputVolumeShowsAndStoresMinusInfinityBelowItsFloor)
{
    const ParameterDescriptor& volume = Volume();
    EXPECT_STREQ(volume.GetName(), "Volume");
    EXPECT_EQ(volume.GetMinValue(), -850);
    EXPECT_EQ(volume.GetMaxValue(), 60);
    EXPECT_EQ(volume.GetUnitText(), "dB");
    EXPECT_EQ(volume.GetCoarseChangeMultiplier(), 10);
    EXPECT_TRUE(volume.CanModulate());
    EXPECT_TRUE(volume.ShouldSmooth());
    // The modulation minimum lies below the minimum a user can set: -1000 against -850, which is
    // 15 dB further down.
    EXPECT_EQ(volume.GetMinValueForModulation(), -1000);

    // The floor counts as silence: -850, and -900 below it, show "-Inf" and store -1000.0, not
    // -85.0. One step higher, -849 is an ordinary level again and stores as a tenth of itself.
    const struct
    {
        int held;
        const char* text;
        float stored;
    } levels[] = {{-900, "-Inf", -1000.0f}, {-850, "-Inf", -1000.0f}, {-849, "-84.9", -849 / 10.0f},
                  {0, "0.0", 0.0f},          {60, "+6.0", 6.0f}};
    for (const auto& level : levels)
    {
        SCOPED_TRACE(level.held);
        EXPECT_EQ(volume.ConvertValueToText(ParameterValue(level.held)), level.text);
        const ParameterValue stored = volume.ConvertValueToStorage(ParameterValue(level.held));
        // Checked with ASSERT because the next line reads the value as a float.
        ASSERT_EQ(stored.GetType(), ParameterValue::FloatType);
        EXPECT_EQ(stored.GetFloat(), level.stored);
    }
}

TEST(AudioChannels, OutputVolumeRecallsAndReadsTextIntoItsRange)
{
    const ParameterDescriptor& volume = Volume();
    // Recall multiplies by ten and clips to the held range: -90.0 would be -900 and stops at -850,
    // 9.0 would be 90 and stops at 60. The stored silence, -1000.0, lands on the floor too, which
    // closes the round trip. -3.25 falls between two steps and ends at -32.
    const struct
    {
        float stored;
        int held;
    } recalls[] = {{-1000.0f, -850}, {-90.0f, -850}, {9.0f, 60}, {-84.9f, -849}, {-3.25f, -32}};
    for (const auto& recall : recalls)
    {
        SCOPED_TRACE(recall.stored);
        EXPECT_EQ(volume.ConvertValueFromStorage(ParameterValue(recall.stored)).GetInt(), recall.held);
    }
    // Typed text follows the same range. "-inf" is taken in either case and with blanks around it,
    // and "12" clips to 60. Text without a number gives 0, which is 0 dB and not the floor.
    const struct
    {
        const char* text;
        int held;
    } texts[] = {{"-INF", -850}, {" -inf ", -850}, {"12", 60}, {"-3.25", -32}, {"+1.0", 10}, {"loud", 0}};
    for (const auto& text : texts)
    {
        SCOPED_TRACE(text.text);
        EXPECT_EQ(volume.ConvertTextToValue(text.text).GetInt(), text.held);
    }
}

TEST(AudioChannels, AnOutputChannelStoresEachSettingInItsOwnField)
{
    AudioOutputChannel channel("Main Out");
    channel.mTargetPortName.SetValue(ParameterValue(std::string("system:playback_1")), Object::InternalImmediate);
    channel.mMidiChannel.SetValue(ParameterValue(4), Object::InternalImmediate);
    channel.mVolume.SetValue(ParameterValue(-65), Object::InternalImmediate);
    // Pan alone is switched on, so a mix-up among the three mixer switches would show up as a
    // value under enable_cc7 or enable_cc11.
    channel.mMixerMidiControl.mEnablePan.SetValue(ParameterValue(1), Object::InternalImmediate);
    channel.mUseGlobalMidiChannel.SetValue(ParameterValue(1), Object::InternalImmediate);
    // A carrier for the two racks: each rack is filled by recalling its part of this message, and
    // the message's other fields stay unset.
    OutputChannelMessage racks;
    racks.mutable_pre_fader_effect_rack()->add_effect()->set_name("Pre");
    racks.mutable_post_fader_effect_rack()->mutable_eq()->mutable_trim_db()->set_value(-2.5f);
    channel.mPreFaderEffectRack.Recall(racks.pre_fader_effect_rack());
    channel.mPostFaderEffectRack.Recall(racks.post_fader_effect_rack());

    OutputChannelMessage message;
    channel.Store(message);
    std::string text;
    // protoc reads the bytes by the schema file, so a field written under a wrong number fails
    // here even if Store and Recall agree with each other.
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.AudioOutputChannel", "Bank/AudioOutputChannel.proto",
                                                message.SerializeAsString(), text),
              0);
    // A switch that is off still appears, with an empty modulation_list and no value. The held
    // volume of -65 is written as -6.5.
    EXPECT_EQ(text, "target_port_name: \"system:playback_1\"\n"
                    "midi_channel: 4\n"
                    "volume_db {\n  value: -6.5\n  modulation_list {\n  }\n}\n"
                    "pre_fader_effect_rack {\n  effect {\n    name: \"Pre\"\n  }\n}\n"
                    "post_fader_effect_rack {\n  eq {\n    trim_db {\n      value: -2.5\n    }\n  }\n}\n"
                    "mixer_midi_control {\n"
                    "  enable_cc7 {\n    modulation_list {\n    }\n  }\n"
                    "  enable_cc10 {\n    value: true\n    modulation_list {\n    }\n  }\n"
                    "  enable_cc11 {\n    modulation_list {\n    }\n  }\n}\n"
                    "use_global_midi_channel {\n  value: true\n  modulation_list {\n  }\n}\n");

    // The copy starts from another name and default settings. Equal bytes afterwards mean that
    // Recall carried over what Store wrote; the channel's name is not part of it.
    AudioOutputChannel copy("Copy");
    copy.Recall(message);
    OutputChannelMessage again;
    copy.Store(again);
    EXPECT_EQ(again.SerializeAsString(), message.SerializeAsString());
}

TEST(AudioChannels, AbsentFieldsReadAsZeroDecibelsAndEverySwitchOff)
{
    AudioOutputChannel channel("Out");
    // The volume, the switches and the rack start away from the values expected below, so a recall
    // that skipped absent fields would leave them standing and fail.
    channel.mVolume.SetValue(ParameterValue(-200), Object::InternalImmediate);
    for (BoolParameter* enable : {&channel.mMixerMidiControl.mEnableVolume, &channel.mMixerMidiControl.mEnablePan,
                                  &channel.mMixerMidiControl.mEnableExpression})
        enable->SetValue(ParameterValue(1), Object::InternalImmediate);
    channel.mPreFaderEffectRack.Recall([] {
        VellProtocolMessage::TrackEffectRack rack;
        rack.add_effect();
        return rack;
    }());

    // An empty message replaces the old state and does not merge into it. An absent volume means 0
    // dB, not the silent floor.
    channel.Recall(OutputChannelMessage());
    EXPECT_EQ(channel.mVolume.GetRawValue(), 0);
    EXPECT_EQ(channel.mVolume.ConvertValueToText(channel.mVolume.GetValue()), "0.0");
    EXPECT_EQ(channel.mMixerMidiControl.mEnableVolume.GetRawValue(), 0);
    EXPECT_EQ(channel.mMixerMidiControl.mEnablePan.GetRawValue(), 0);
    EXPECT_EQ(channel.mMixerMidiControl.mEnableExpression.GetRawValue(), 0);
    EXPECT_EQ(channel.mPreFaderEffectRack.GetNumEffects(), 0);
}

TEST(AudioChannels, AnInputChannelKeepsItsPortAndClipsItsMidiChannel)
{
    VellProtocolMessage::AudioInputChannel message;
    message.set_target_port_name("Input 3/4");
    // Beyond the highest channel the parameter holds, so the recall ends at 15.
    message.set_midi_channel(40);
    AudioInputChannel channel("In");
    channel.Recall(message);
    EXPECT_EQ(channel.GetTargetPortName(), "Input 3/4");
    EXPECT_EQ(channel.mMidiChannel.GetRawValue(), 15);

    // A channel within range, which the recall leaves as it is, so the stored bytes can be
    // compared with the message's.
    message.set_midi_channel(2);
    channel.Recall(message);
    VellProtocolMessage::AudioInputChannel stored;
    channel.Store(stored);
    EXPECT_EQ(stored.SerializeAsString(), message.SerializeAsString());
    EXPECT_EQ(channel.GetStorageTypeName(), "AudioInputChannel");
}
} // namespace
