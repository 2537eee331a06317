// Blocks of audio that the engine passes between its stages: StereoAudioSignal<T, N> is N
// frames of two channels (left block, then right block), and SilentAudioSignal<S>::sInstance
// is one all-zero block of kind S that any stage reads where silence is its input or output.
//
// The silent block is constant-initialised (zero bytes, no constructor runs), so code in any
// file's static initialiser can read it, and no thread ever writes it.
#pragma once

#include <cstddef>

namespace Calliven
{
template <typename T, int N>
struct StereoAudioSignal
{
    static constexpr int kNumFrames = N;
    static constexpr int kNumChannels = 2;

    T mSamples[kNumChannels][N];

    T* GetChannel(int channel) { return mSamples[channel & 1]; }
    const T* GetChannel(int channel) const { return mSamples[channel & 1]; }
};

static_assert(sizeof(StereoAudioSignal<float, 64>) == 512, "64 stereo float frames are 512 bytes");

template <typename Signal>
struct SilentAudioSignal
{
    static const Signal sInstance;
};

template <typename Signal>
const Signal SilentAudioSignal<Signal>::sInstance{};
} // namespace Calliven
