/*
 * Defines the piano type's two list descriptors, its trim and its last damper note. Each list ties
 * three things together by position: the text shown, the list index and the message enum number
 * that is stored. The storage converters map between index and stored number, and the descriptors
 * hold pointers to them, so the converters are defined ahead of the instances.
 */
#include "SubRate/Components/PmqPianoType/PmqPianoTypeDescriptors.h"

namespace Calliven
{
namespace
{
// Indexed by PmqKeybedSize, so the order must match that enum and the converter table below.
const char* const kKeybedSizeNames[] = {"88 Keys", "92 Keys", "97 Keys"};
const char* const kOutputSelectNames[] = {"Stereo", "Left", "Right", "L + R"};

// Renumbering the message enum stops the build here instead of changing what stored programs mean.
static_assert(VellProtocolMessage::PmqPianoType_KeybedSize_KEYBED_SIZE_88 == 0 &&
                  VellProtocolMessage::PmqPianoType_KeybedSize_KEYBED_SIZE_92 == 1 &&
                  VellProtocolMessage::PmqPianoType_KeybedSize_KEYBED_SIZE_97 == 2,
              "the keybed size table stores these numbers");
static_assert(VellProtocolMessage::PmqPianoType_OutputSelect_STEREO == 0 &&
                  VellProtocolMessage::PmqPianoType_OutputSelect_LEFT == 1 &&
                  VellProtocolMessage::PmqPianoType_OutputSelect_RIGHT == 2 &&
                  VellProtocolMessage::PmqPianoType_OutputSelect_L_PLUS_R == 3,
              "the output select table stores these numbers");
} // namespace

// The position is the list index and the entry the stored number: index 1 stands for
// KEYBED_SIZE_92.
const ParameterDescriptorKeybedSize::StorageConverter ParameterDescriptorKeybedSize::sStorageConverter{
    VellProtocolMessage::PmqPianoType_KeybedSize_KEYBED_SIZE_88,
    VellProtocolMessage::PmqPianoType_KeybedSize_KEYBED_SIZE_92,
    VellProtocolMessage::PmqPianoType_KeybedSize_KEYBED_SIZE_97};

const ParameterDescriptorOutputSelect::StorageConverter ParameterDescriptorOutputSelect::sStorageConverter{
    VellProtocolMessage::PmqPianoType_OutputSelect_STEREO, VellProtocolMessage::PmqPianoType_OutputSelect_LEFT,
    VellProtocolMessage::PmqPianoType_OutputSelect_RIGHT, VellProtocolMessage::PmqPianoType_OutputSelect_L_PLUS_R};

// The count 3 must equal the number of names and the converter's table size.
ParameterDescriptorKeybedSize::ParameterDescriptorKeybedSize()
    : FixedStringListParameterDescriptor("Pmq Keybed Size", kKeybedSizeNames, 3, &sStorageConverter, true, 0)
{
}

ParameterDescriptorOutputSelect::ParameterDescriptorOutputSelect()
    : FixedStringListParameterDescriptor("Pmq Output Select", kOutputSelectNames, 4, &sStorageConverter, false, 0)
{
}

ParameterDescriptorKeybedSize ParameterDescriptorKeybedSize::KeybedSizeDescriptorInstance;
ParameterDescriptorOutputSelect ParameterDescriptorOutputSelect::OutputSelectDescriptorInstance;

GainDecibelParameterDescriptor ParamDescdBTrim("Trim", -48.0f, 6.0f, true, true, true);
MidiKeyParameterDescriptor ParamDescLastDamperNote("Last Damper Note", 83, 108, false);
} // namespace Calliven
