// Track common settings: the shared descriptors ("Key Fade Range", "Velocity Fade Range",
// "Track Volume", "Send Routing"), the sends with their routing, and the whole message through
// the object (zones with fades, deprecated fields written back as read).
#include "Bank/TrackCommon.h"

#include "ProtocRunner.h"
#include "StoredListTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace Calliven;
using TrackCommonMessage = VellProtocolMessage::TrackCommon;
using OutputPathMessage = VellProtocolMessage::TrackCommon::OutputPath;

namespace
{
// Two directions are covered: the descriptor's own conversion between list index and stored value,
// then the same fallback seen through a send that recalls and stores a whole path message.
TEST(TrackCommon, SendRoutingStoresThroughItsTableAndReadsUnknownAsPostFader)
{
    const ParameterDescriptor& routing = SendRoutingDescriptor::Instance;
    ProgramSettingsTest::ExpectStoredListTable(routing, "Send Routing", 10,
                                               {{"Post-Fader", OutputPathMessage::ROUTING_POST_FADER},
                                                {"Pre-Fader", OutputPathMessage::ROUTING_PRE_FADER}});
    // A number outside the table, negative ones included, must read as index 0, so a message with
    // an unknown routing still gives the send an entry of the list.
    for (int stored : {7, -1, 2})
        EXPECT_EQ(routing.ConvertValueFromStorage(ParameterValue(stored)).GetInt(), 0) << stored;

    OutputPathMessage path;
    path.mutable_routing()->set_value(7);
    Track::TrackSend send("0");
    // Moves the send off index 0 first. Otherwise the "Post-Fader" expected after Recall could
    // simply be the value the send already had.
    send.mRouting.SetValue(ParameterValue(1), Object::InternalImmediate);
    send.Recall(path);
    EXPECT_EQ(send.mRouting.ConvertValueToText(send.mRouting.GetValue()), "Post-Fader");
    // An edit made after the unknown 7 was recalled must win: Store has to write the table's value
    // for the entry now held, not the number read earlier.
    send.mRouting.SetValue(ParameterValue(Track::TrackSend::PreFader), Object::InternalImmediate);
    OutputPathMessage stored;
    send.Store(stored);
    EXPECT_EQ(stored.routing().value(), OutputPathMessage::ROUTING_PRE_FADER);
}

TEST(TrackCommon, FadeRangesKeepTheirOwnMaxima)
{
    const struct
    {
        const ParameterDescriptor& descriptor;
        const char* name;
        int max;
    } slopes[] = {{ParamDescKeySlope, "Key Fade Range", 127}, {ParamDescVelocitySlope, "Velocity Fade Range", 126}};
    for (const auto& slope : slopes)
    {
        SCOPED_TRACE(slope.name);
        EXPECT_STREQ(slope.descriptor.GetName(), slope.name);
        EXPECT_EQ(slope.descriptor.GetMinValue(), 0);
        EXPECT_FALSE(slope.descriptor.CanModulate());
        EXPECT_FALSE(slope.descriptor.ShouldSmooth());
        // These two values tell the limits apart: 126 passes both descriptors unchanged, while 127
        // stays 127 for the key fade and is clipped to 126 for the velocity fade.
        for (int value : {126, 127})
        {
            ParameterValue clipped(value);
            slope.descriptor.ClipValue(clipped);
            EXPECT_EQ(clipped.GetInt(), std::min(value, slope.max));
        }
        // Fade ranges are stored as the plain number, without scale or offset; 100 lies inside
        // both ranges, so clipping plays no part.
        EXPECT_EQ(slope.descriptor.ConvertValueToStorage(ParameterValue(100)).GetInt(), 100);
    }
}

// The parameter counts tenths of a decibel as an integer while the message holds decibels as a
// float, so each check crosses a factor of ten, except at the bottom value, which has a meaning of
// its own.
TEST(TrackCommon, TrackVolumeShowsItsSignAndStoresMinusInfinityAsMinusOneThousand)
{
    const ParameterDescriptor& volume = TrackVolumeParamDescriptor::Instance;
    EXPECT_STREQ(volume.GetName(), "Track Volume");
    EXPECT_EQ(volume.GetMaxValue(), 60);
    EXPECT_TRUE(volume.CanModulate());
    EXPECT_EQ(volume.ConvertValueToText(ParameterValue(60)), "+6.0");
    EXPECT_EQ(volume.ConvertValueToStorage(ParameterValue(60)).GetFloat(), 6.0f);
    // By the scale alone -850 would be -85.0, but this value stands for silence: it shows as
    // "-Inf" and is stored as -1000.0.
    EXPECT_EQ(volume.ConvertValueToText(ParameterValue(-850)), "-Inf");
    EXPECT_EQ(volume.ConvertValueToStorage(ParameterValue(-850)).GetFloat(), -1000.0f);

    TrackCommonMessage message;
    // 10.0 dB would be 100 tenths, above the maximum of 60, so Recall has to clip it rather than
    // hold a value out of range.
    message.mutable_output()->mutable_volume_db()->set_value(10.0f);
    TrackCommon common;
    common.Recall(message);
    EXPECT_EQ(common.mOutput.mVolume.GetRawValue(), 60);
}

/** Every field the object writes, most with other values than its defaults, three sends and
    the deprecated fields. */
TrackCommonMessage FullTrackCommon()
{
    TrackCommonMessage message;
    // Starting from what a default object stores puts each field that Store writes into the
    // message. Built from an empty message, the byte comparison would fail on defaults that Store
    // adds.
    TrackCommon().Store(message);
    message.mutable_mute()->set_value(true);
    message.mutable_enable_recording()->set_value(true);
    message.mutable_output()->mutable_volume_db()->set_value(-12.5f);
    message.mutable_output()->mutable_pan()->set_value(-30.0f);
    message.mutable_output()->mutable_target_signal()->set_type(VellProtocolMessage::SIGNAL_TYPE_OUTPUT);
    message.mutable_output()->mutable_target_signal()->set_name("Main");
    message.mutable_output()->mutable_routing()->set_value(1); // kept on the main output as stored
    for (int i = 0; i < 3; ++i)
    {
        OutputPathMessage* send = message.add_send();
        // Each send is filled from a default send for the same reason, then changed.
        Track::TrackSend("new").Store(*send);
        // Gives -1000, -2 and 6 dB for the three sends: the stored form of silence, an ordinary
        // level and the top of the volume range.
        send->mutable_volume_db()->set_value(i == 0 ? -1000.0f : -10.0f + 8.0f * static_cast<float>(i));
        send->mutable_target_signal()->set_type(VellProtocolMessage::SIGNAL_TYPE_AUX_TRACK);
        send->mutable_target_signal()->set_index(i);
        send->mutable_routing()->set_value(i % 2);
    }
    message.mutable_use_global_midi_channel()->set_value(false);
    message.mutable_midi_input_channel()->set_value(9);
    message.mutable_enable_track()->set_value(true);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Set so that the round trip shows both deprecated fields being carried along, and the later
    // recall without them shows them being dropped.
    message.mutable_key_zone_deprecated()->mutable_min()->set_value(12);
    message.set_deprecated(true);
#pragma GCC diagnostic pop
    message.mutable_key_zone()->mutable_range()->mutable_min()->set_value(36);
    message.mutable_key_zone()->mutable_range()->mutable_max()->set_value(96);
    message.mutable_key_zone()->mutable_min_slope()->set_value(12);
    message.mutable_key_zone()->mutable_max_curve_type()->set_value(1);
    message.mutable_velocity_zone()->mutable_range()->mutable_max()->set_value(127);
    message.mutable_velocity_zone()->mutable_max_slope()->set_value(20);
    return message;
}

TEST(TrackCommon, TheWholeMessageComesBackByteForByte)
{
    const TrackCommonMessage message = FullTrackCommon();
    TrackCommon common;
    common.Recall(message);
    ASSERT_EQ(common.mSends.GetNumChildObjects(), 3);
    // Equal bytes alone would not prove that the parameters took the values, since an object could
    // just hand back the message it was given. These checks look at the parameters themselves.
    EXPECT_EQ(common.mMidiInputChannel.GetRawValue(), 9);
    EXPECT_EQ(common.mKeyZone.GetMin(), 36);
    EXPECT_EQ(common.mKeyZone.mMinSlope.GetRawValue(), 12);
    EXPECT_EQ(common.mVelocityZone.mMaxSlope.GetRawValue(), 20);
    EXPECT_EQ(common.mOutput.GetTargetSignal().name(), "Main");

    TrackCommonMessage stored;
    common.Store(stored);
    // Comparing serialized bytes also catches a field that is written though it was absent, or
    // left out because it holds its default.
    EXPECT_EQ(stored.SerializeAsString(), message.SerializeAsString());

    // A shorter list of sends removes the extra ones; the deprecated fields go when absent.
    TrackCommonMessage shorter;
    *shorter.add_send() = message.send(2);
    // Recalls into the object that still holds the full message, so anything left over from it
    // would show up in the next Store.
    common.Recall(shorter);
    EXPECT_EQ(common.mSends.GetNumChildObjects(), 1);
    TrackCommonMessage again;
    common.Store(again);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_FALSE(again.has_key_zone_deprecated());
    EXPECT_FALSE(again.deprecated());
#pragma GCC diagnostic pop
    // The third send was built with index 2, so this shows that the remaining send took the new
    // content and did not keep index 0 of the first one.
    EXPECT_EQ(again.send(0).target_signal().index(), 2);
}
} // namespace
