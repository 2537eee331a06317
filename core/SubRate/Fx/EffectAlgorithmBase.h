// Effect algorithms: what an insert effect runs, chosen by the algorithm's UUID.
//
// One EffectAlgorithmBase instance per algorithm is registered in EffectAlgorithmManager,
// which owns it for the life of the process. An algorithm creates the effect object of a
// slot (a ServerObject with the effect's parameters) and constructs the effect's DSP object
// and audio-rate parameter block in memory that the slot reserves from the sizes the
// algorithm reports. Algorithms are immutable after registration; any thread may read them.
#pragma once

#include "Util/VellUuid.h"

#include <cstddef>
#include <cstdint>

namespace Calliven
{
class Context;
class EffectAlgorithmBase;
class EffectBase;
class EffectBaseAudioRateParams;
class EffectDspBase;

/** Kinds of algorithm; the bypass is the only one built into the platform. */
enum EffectAlgorithmType : int
{
    EffectAlgorithmTypeBypass = 0,
};

/** Whatever hands an effect its engine context (the effect slot machinery). */
class EffectContextSupplier
{
public:
    virtual Context* GetContext() const = 0;

protected:
    ~EffectContextSupplier() = default;
};

/** The slot's set-up, copied into each effect it creates. */
class EffectSlotConfiguration
{
public:
    EffectSlotConfiguration() = default;
    EffectSlotConfiguration(const EffectAlgorithmBase* algorithm, const EffectContextSupplier* contextSupplier)
        : mAlgorithm(algorithm), mContextSupplier(contextSupplier)
    {
    }
    virtual ~EffectSlotConfiguration() = default;
    EffectSlotConfiguration(const EffectSlotConfiguration&) = default;
    EffectSlotConfiguration& operator=(const EffectSlotConfiguration&) = default;

    /** The context supplier's context, or null without a supplier. */
    virtual Context* GetContext() const { return mContextSupplier != nullptr ? mContextSupplier->GetContext() : nullptr; }

    const EffectAlgorithmBase* GetAlgorithm() const { return mAlgorithm; }

    const EffectAlgorithmBase* mAlgorithm = nullptr;
    // Slot values that the framework carries without reading.
    std::int32_t mSlotIndex = 0;
    std::int32_t mSlotFlags = 0;
    const EffectContextSupplier* mContextSupplier = nullptr;
    std::int64_t mSlotData = 0;
};

class EffectAlgorithmBase
{
public:
    explicit EffectAlgorithmBase(const VellUuid& uuid) : mUuid(uuid) {}
    virtual ~EffectAlgorithmBase() = default;

    EffectAlgorithmBase(const EffectAlgorithmBase&) = delete;
    EffectAlgorithmBase& operator=(const EffectAlgorithmBase&) = delete;

    /** A new effect for a slot; the caller owns it. Edit thread. */
    virtual EffectBase* CreateEffect(const EffectSlotConfiguration& configuration) const = 0;
    /** Constructs the DSP object in memory the slot provides (suitably aligned). */
    virtual EffectDspBase* CreateEffectDsp(void* memory) const = 0;
    /** Constructs the audio-rate block (GetEffectAlgorithmSpecificAudioRateParamsSize bytes). */
    virtual EffectBaseAudioRateParams* CreateEffectAudioRateParams(void* memory) const = 0;
    virtual EffectAlgorithmType GetEffectAlgorithmType() const = 0;
    /** The category shown before the name, or null for none. */
    virtual const char* GetEffectAlgorithmCategory() const { return nullptr; }
    virtual const char* GetEffectAlgorithmName() const = 0;
    VellUuid GetEffectAlgorithmUuid() const { return mUuid; }
    virtual std::size_t GetEffectAlgorithmSpecificAudioRateParamsSize() const = 0;
    virtual int GetDelayLength() const = 0;
    virtual bool RequiresDelayLineClearing() const { return true; }
    virtual bool RequiresPlacementBufferClearing() const { return true; }
    virtual int GetEffectAlgorithmCost() const = 0;

    /** The place in the manager's registration order (0 until registered). */
    int GetEffectAlgorithmIndex() const { return mIndex; }

private:
    friend class EffectAlgorithmManager;

    VellUuid mUuid;
    int mIndex = 0;
};
} // namespace Calliven
