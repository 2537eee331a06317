// Calliven::SoundTreeLimits: how many entries of each repeated field that becomes objects a
// stored program or performance may hold, and the checks that refuse a message beyond them.
//
// Recall builds an object for each stored patch, track, send, audio channel and assignable
// macro, so a short hostile file could otherwise make millions of them. The checks walk the
// parsed message (no object is built) and run before any recall from a buffer or stream
// (TypedStorableObjectBase::CheckStoredForm). The groups that hold these objects have the same
// maxima. Every other list (modulators, effects, key-velocity maps, routings and chord entries
// beyond what their objects hold) is bounded on the bytes before the parse
// (Storage/StoredListLimits.h; ARCHITECTURE.md, "Limits of stored forms"). Any thread; no
// state.
#pragma once

#include <string>

namespace VellProtocolMessage
{
class Performance;
class Program;
class ProgramMacroModifiers;
class Track;
class TrackCommon;
} // namespace VellProtocolMessage

namespace Calliven
{
namespace SoundTreeLimits
{
/** Patches (layers) of a program. */
constexpr int kPatchesPerProgram = 64;
/** Assignable macros of a program, and of a performance: the stored modulation sources name
    32 of them. */
constexpr int kAssignableMacrosPerProgram = 32;
/** Tracks of a performance. */
constexpr int kTracksPerPerformance = 256;
/** Patches of all the programs of a performance's tracks together. */
constexpr int kPatchesPerPerformance = 1024;
/** Audio input channels, and audio output channels, of a performance. */
constexpr int kAudioChannelsPerPerformance = 64;
/** Sends of a track. */
constexpr int kSendsPerTrack = 64;

/** Each returns true when every count of the message and of the messages it holds is
    within its limit; otherwise false with an error naming the field, where it is (below
    `where`, for example "track 3: "), its count and its limit. */
bool CheckProgram(const VellProtocolMessage::Program& message, std::string& error, const std::string& where = {});
bool CheckProgramMacros(const VellProtocolMessage::ProgramMacroModifiers& message, std::string& error,
                        const std::string& where = {});
bool CheckTrackCommon(const VellProtocolMessage::TrackCommon& message, std::string& error,
                      const std::string& where = {});
bool CheckTrack(const VellProtocolMessage::Track& message, std::string& error, const std::string& where = {});
bool CheckPerformance(const VellProtocolMessage::Performance& message, std::string& error);
} // namespace SoundTreeLimits
} // namespace Calliven
