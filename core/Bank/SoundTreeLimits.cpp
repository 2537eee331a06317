// Calliven::SoundTreeLimits: the count checks of stored programs and performances.
#include "Bank/SoundTreeLimits.h"

#include "Bank/Performance.pb.h"
#include "Bank/Program.pb.h"
#include "Bank/ProgramMacroModifiers.pb.h"
#include "Bank/Track.pb.h"
#include "Bank/TrackCommon.pb.h"

namespace Calliven
{
namespace SoundTreeLimits
{
namespace
{
// The limit itself is allowed. On failure the parts join into a text such as "track 3: patches:
// 65, more than 64"; on success the error is left untouched.
bool CheckCount(int count, int limit, const char* what, const std::string& where, std::string& error)
{
    if (count <= limit)
        return true;
    error = where + what + ": " + std::to_string(count) + ", more than " + std::to_string(limit);
    return false;
}
} // namespace

bool CheckProgramMacros(const VellProtocolMessage::ProgramMacroModifiers& message, std::string& error,
                        const std::string& where)
{
    // An absent submessage reads as its default instance, with a count of 0, and passes.
    return CheckCount(message.assignable_size(), kAssignableMacrosPerProgram, "assignable macros", where, error);
}

bool CheckProgram(const VellProtocolMessage::Program& message, std::string& error, const std::string& where)
{
    // Stops at the first failure, so the error describes the patches when both counts are too
    // high.
    return CheckCount(message.patch_size(), kPatchesPerProgram, "patches", where, error) &&
           CheckProgramMacros(message.macro_modifiers(), error, where);
}

bool CheckTrackCommon(const VellProtocolMessage::TrackCommon& message, std::string& error, const std::string& where)
{
    return CheckCount(message.send_size(), kSendsPerTrack, "sends", where, error);
}

bool CheckTrack(const VellProtocolMessage::Track& message, std::string& error, const std::string& where)
{
    // Reads only the member of the oneof that is set; a track with no type set takes the default
    // branch.
    switch (message.track_type_case())
    {
    case VellProtocolMessage::Track::kInstrumentTrack:
        return CheckTrackCommon(message.instrument_track().common(), error, where) &&
               CheckProgram(message.instrument_track().program(), error, where);
    case VellProtocolMessage::Track::kAudioTrack:
        return CheckTrackCommon(message.audio_track().common(), error, where);
    case VellProtocolMessage::Track::kAuxTrack:
        return CheckTrackCommon(message.aux_track().common(), error, where);
    default:
        return true; // the other kinds build nothing from their lists
    }
}

bool CheckPerformance(const VellProtocolMessage::Performance& message, std::string& error)
{
    // The track count is checked before the loop below, which bounds that loop to 256 rounds.
    if (!CheckCount(message.track_size(), kTracksPerPerformance, "tracks", {}, error) ||
        !CheckCount(message.audio_input_channel_size(), kAudioChannelsPerPerformance, "audio input channels", {},
                    error) ||
        !CheckCount(message.audio_output_channel_size(), kAudioChannelsPerPerformance, "audio output channels", {},
                    error) ||
        !CheckCount(message.assignable_macro_modifier_size(), kAssignableMacrosPerProgram, "assignable macros", {},
                    error))
        return false;
    // Running total over the tracks. It is needed because 256 tracks of 64 patches each would pass
    // the single checks with 16384 patches.
    int patches = 0;
    for (int i = 0; i < message.track_size(); ++i)
    {
        const auto& track = message.track(i);
        // Runs before the patches are added, so each track adds at most 64 and the sum cannot
        // overflow. The index in the text counts from 0.
        if (!CheckTrack(track, error, "track " + std::to_string(i) + ": "))
            return false;
        if (track.has_instrument_track())
            patches += track.instrument_track().program().patch_size();
        // Checked per track so that the error names the one that crosses the limit: 16 tracks of
        // 64 patches give exactly 1024 and pass, and one more patch in the next track fails as
        // "track 16: " with 1025.
        if (!CheckCount(patches, kPatchesPerPerformance, "patches of the tracks up to here",
                        "track " + std::to_string(i) + ": ", error))
            return false;
    }
    return true;
}
} // namespace SoundTreeLimits
} // namespace Calliven
