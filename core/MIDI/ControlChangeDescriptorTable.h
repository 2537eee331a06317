// Calliven::ControlChangeDescriptorTable: the resting value of each of the 128 MIDI
// control-change numbers, before any value of it has been received on a channel.
//
// The controller modulation sources read the unipolar or bipolar default from it while their
// controller has not arrived. A process-wide singleton (created on first use, deleted at
// shutdown); immutable after construction, so any thread reads it without locking.
#pragma once

#include "DeletedAtShutdown.h"

#include <array>
#include <cstdint>

namespace Calliven
{
/** The defaults of one controller. */
struct ControlChangeDescriptor
{
    std::uint8_t mDefaultValue; ///< the controller's default 7-bit value
    float mUnipolarDefault;     ///< what a unipolar source gives before it is received (0..1)
    float mBipolarDefault;      ///< what a bipolar source gives before it is received (-1..1)
};

class ControlChangeDescriptorTable : public DeletedAtShutdown
{
  public:
    static constexpr int kNumControllers = 128;
    /** The all-zero entry of every number outside 0..127. */
    static constexpr ControlChangeDescriptor DefaultDescriptor = {0, 0.0f, 0.0f};

    /** Clears the instance pointer when it points to this object. */
    ~ControlChangeDescriptorTable() override;

    /** The singleton, created on first use; null only for a call made while it is being
        created. Any thread; once it exists, one atomic load and no lock. */
    static ControlChangeDescriptorTable* GetInstance();
    /** The singleton when it exists, without creating it (null after its deletion). Any
        thread. */
    static ControlChangeDescriptorTable* GetInstanceIfExists();

    /** The entry of a controller 0..127; DefaultDescriptor for any other number. Any thread. */
    const ControlChangeDescriptor& GetDescriptor(int controller) const
    {
        if (controller < 0 || controller >= kNumControllers)
            return DefaultDescriptor;
        return mDescriptors[controller];
    }

  private:
    ControlChangeDescriptorTable();

    std::array<ControlChangeDescriptor, kNumControllers> mDescriptors{};
};
} // namespace Calliven
