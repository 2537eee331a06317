// Calliven::Track: one track of a performance. So far it only names the classes that belong
// to every track (its sends, Track::TrackSend, declared with the common settings in
// Bank/TrackCommon.h); the track kinds and their holder build on it.
#pragma once

#include "Object/ServerObject.h"

namespace Calliven
{
class Track : public ServerObject
{
public:
    class TrackSend;

    explicit Track(const char* name) : ServerObject(name) {}
};
} // namespace Calliven
