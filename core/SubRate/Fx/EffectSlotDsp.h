// Calliven::EffectSlotDsp: the per-slot record that an effect slot hands its DSP object on
// every block. The slot machinery fills it; effects read it on the audio thread.
#pragma once

namespace Calliven
{
class EffectSlotDsp
{
public:
    explicit EffectSlotDsp(bool active = false) : mIsActive(active) {}

    /** Whether the slot runs its effect; an inactive slot outputs silence. */
    bool IsActive() const { return mIsActive; }
    void SetActive(bool active) { mIsActive = active; }

private:
    bool mIsActive;
};
} // namespace Calliven
