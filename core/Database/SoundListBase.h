// Calliven::SoundListBase: what the platform keeps of the sound-list object, whose engine
// class belongs to the products: the descriptor of its notes text ("Sound List Notes", at
// most 1024 characters). The stored form is VellProtocolMessage::SoundList
// ("Database/SoundList.proto"); views follow a list object's child "Items", whose children
// hold 64-bit row ids (SoundDatabaseView).
#pragma once

namespace Calliven
{
class StringParameterDescriptor;

class SoundListBase
{
public:
    /** The notes descriptor, built before main and destroyed at exit. */
    static const StringParameterDescriptor& GetNotesParameterDescriptor();
};
} // namespace Calliven
