// The abstract modulator's base behaviour and the kind of an empty slot.

#include "SubRate/Components/Modulator/ModulatorBase.h"

#include "Engine/Context.h"

namespace Calliven
{
// Supplies the defaults modulators share: a voice start that marks the lane active in the caller's
// state block, the plain block of an empty slot, and a use count changed through the sub-rate
// queue. Per-voice data stays in the block; the modulator itself keeps just its modulo here.
void ChangeBuiltInUseCount(const ServerObject& modulator, std::atomic<int>& count, bool up)
{
    const auto task = [&count, up] {
        if (up)
        {
            count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        int value = count.load(std::memory_order_relaxed);
        // A failed exchange reloads value, so the loop retries with the current count and ends at
        // 0: a count of 1 becomes 0, a count of 0 stays.
        while (value > 0 && !count.compare_exchange_weak(value, value - 1, std::memory_order_relaxed))
        {
        }
    };
    if (Context* context = modulator.GetContext())
        context->GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion(task);
    else
        task();
}

ModulatorBase::ModulatorBase(const char* name, int subRateModulo) : ServerObject(name), mSubRateModulo(subRateModulo) {}

void ModulatorBase::StartProcessingWithReferenceVoice(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params,
                                                      const ModulatorBaseSubRateParams&, int, int variation)
{
    InitializeVoiceVariation(voice, params, variation);
    params.mActiveLanes.SetLane(voice.GetLane(), true);
}

void ModulatorBase::DoStartProcessing(const ModulationSourceData*, ModulatorBaseSubRateParams& params, int lane)
{
    params.mActiveLanes.SetLane(lane, true);
}

ModulatorBaseSubRateParams* ModulatorOff::CreateModulatorSubRateParams(void* memory) const
{
    return ConstructModulatorSubRateParams<ModulatorBaseSubRateParams>(memory);
}
} // namespace Calliven
