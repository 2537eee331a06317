// Calliven::TestSignalGenerator: the settings of the engine's test signal: frequency, level
// and output channels. Its descriptors are statics of its source file. Edit side; the values
// are atomics that the audio side may read.
#pragma once

#include "Engine/Context.h"
#include "Parameter/ModulatableIntParameter.h"

namespace Calliven
{
class TestSignalGenerator : public Context::RootObject
{
public:
    /** A root of the context. */
    explicit TestSignalGenerator(Context& context, const char* name = "Test Signal Generator");
    ~TestSignalGenerator() override;

    /** Hz, 10 .. 24000. */
    IntParameter& GetFrequencyParameter() { return mFrequency; }
    /** Tenths of a dB, -850 (minus infinity) .. 0. */
    IntParameter& GetLevelParameter() { return mLevel; }
    /** 0 stereo, 1 left, 2 right. */
    IntParameter& GetChannelSelectParameter() { return mChannelSelect; }

private:
    IntParameter mFrequency;
    IntParameter mLevel;
    IntParameter mChannelSelect;
};
} // namespace Calliven
