// The piano voice component's process-wide descriptors: keybed size and output select (lists
// stored as the message's enums), the trim in tenths of a decibel and the last damper note.
// Built during static initialisation and never changed; any thread reads them.
#pragma once

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "SubRate/Components/PmqPianoType/PmqPianoType.pb.h"

namespace Calliven
{
/** The piano type's list indices. */
enum PmqKeybedSize : int
{
    kPmqKeybedSize88 = 0,
    kPmqKeybedSize92 = 1,
    kPmqKeybedSize97 = 2,
};

enum PmqOutputSelect : int
{
    kPmqOutputStereo = 0,
    kPmqOutputLeft = 1,
    kPmqOutputRight = 2,
    kPmqOutputLeftPlusRight = 3,
};

/** "88 Keys", "92 Keys", "97 Keys". */
class ParameterDescriptorKeybedSize : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter =
        TableMappingStorageConverter<VellProtocolMessage::PmqPianoType_KeybedSize, PmqKeybedSize, 3, 0>;

    ParameterDescriptorKeybedSize();
    bool ShouldSmooth() const override { return true; }

    static const StorageConverter sStorageConverter;
    static ParameterDescriptorKeybedSize KeybedSizeDescriptorInstance;
};

/** "Stereo", "Left", "Right", "L + R". */
class ParameterDescriptorOutputSelect : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter =
        TableMappingStorageConverter<VellProtocolMessage::PmqPianoType_OutputSelect, PmqOutputSelect, 4, 0>;

    ParameterDescriptorOutputSelect();
    bool ShouldSmooth() const override { return true; }

    static const StorageConverter sStorageConverter;
    static ParameterDescriptorOutputSelect OutputSelectDescriptorInstance;
};

/** "Trim": -48.0..+6.0 dB in tenths. */
extern GainDecibelParameterDescriptor ParamDescdBTrim;
/** "Last Damper Note": notes 83..108. */
extern MidiKeyParameterDescriptor ParamDescLastDamperNote;
} // namespace Calliven
