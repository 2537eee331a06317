// Calliven::ModulationProcessBase: one process of a modulation processor's chain. A process
// holds parameters only; it turns the four-lane value the previous position of the chain
// produced into its own, on the sub-rate thread. A kind that needs per-voice memory keeps it
// in a state derived from ModulationProcessBaseSubRateParams, built in place in the 48-byte
// buffer of its chain position (ModulationProcessor.h); it holds plain values and is never
// destroyed.
//
// ModulationProcessOff is the process of an empty slot: it passes its input unchanged.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/ModulatableIntParameter.h"
#include "SubRate/Modulation/ModulationSourceId.h"
#include "Util/BoolVectorBase.h"
#include "Util/FloatVectorBase.h"

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>

namespace Calliven
{
class ModulationSource;
class ModulationSourceData;
class ModulationSourceSelector;

/** The values of a process slot's "Type". */
enum class ModulationProcessType : int
{
    Off = 0,
    Gate = 1,
    Offset = 2,
    Scale = 3,
    Shape = 4,
    Smooth = 5,
    Sum = 6,
    Quantize = 7,
};
constexpr int kNumModulationProcessTypes = 8;

/** The bytes (and alignment) a chain position offers a process state. */
constexpr std::size_t kModulationProcessStateSize = 48;
constexpr std::size_t kModulationProcessStateAlignment = 16;

/** A percentage parameter in hundredths as a factor: 10000 is 1.0. */
inline float PercentHundredthsAsFactor(const IntParameter& parameter)
{
    return static_cast<float>(parameter.GetRawValue()) / 10000.0f;
}

/** Lanes that hold a finite number (not NaN, not +-infinity). */
inline BoolVectorBase FiniteLanes(FloatVectorBase x)
{
    return x.GetAbs() <= FloatVectorBase(std::numeric_limits<float>::max());
}

/** x with every lane that is no finite number (NaN or +-infinity) replaced by fallback's lane:
    what a process that keeps state takes in, so that one bad tick never sticks in the state. */
inline FloatVectorBase FiniteInputOr(FloatVectorBase x, FloatVectorBase fallback)
{
    return FloatVectorBase::Select(FiniteLanes(x), x, fallback);
}

/** The per-voice state of one process for one voice vector; the base holds no data. */
class ModulationProcessBaseSubRateParams
{
public:
    virtual ~ModulationProcessBaseSubRateParams() = default;
    /** Copies lane fromLane of the source (a state of the same kind) into lane toLane; both
        lanes lie in 0..3. */
    virtual void CopyLane(int toLane, int fromLane, const ModulationProcessBaseSubRateParams& source) {}
};

/** Builds a kind's state in a chain position's buffer; the state must fit it. */
template <typename S>
S* ConstructModulationProcessSubRateParams(void* place)
{
    static_assert(std::is_base_of<ModulationProcessBaseSubRateParams, S>::value,
                  "a process state derives from ModulationProcessBaseSubRateParams");
    static_assert(sizeof(S) <= kModulationProcessStateSize, "a process state fits its 48-byte buffer");
    static_assert(alignof(S) <= kModulationProcessStateAlignment, "a process state fits the buffer's alignment");
    return ::new (place) S();
}

/** Source ids read per voice: Poly Legato and the four per-voice random sources, and the
    voice-level block. */
constexpr bool IsVoiceLevelModulationSourceId(ModulationSourceId id)
{
    return (id >= 312 && id <= 316) || (id >= 714 && id <= 969);
}

/** The selector's cached source, else its id resolved now (the selector asked to cache
    it), else null. Sub-rate thread, no allocation. */
ModulationSource* ResolveSelectedSource(const ModulationSourceSelector& selector);

/** The selector's source value for the voice vector: the cached source, else the id
    resolved now (the selector asked to cache it); output 0 below id 319, else
    (id + 2) mod 4; 0 in every lane when nothing resolves. Sub-rate thread, no allocation. */
FloatVectorBase ReadSelectedSourceValue(const ModulationSourceSelector& selector, const ModulationSourceData* data);

class ModulationProcessBase : public ServerObject
{
public:
    /** type: the kind's value of ModulationProcessType, which the chain records for the
        state this process builds. */
    ModulationProcessBase(const char* name, ModulationProcessType type) : ServerObject(name), mProcessType(type) {}

    ModulationProcessType GetProcessType() const { return mProcessType; }

    /** Builds the per-voice state in the place (a chain position's buffer). */
    virtual ModulationProcessBaseSubRateParams* CreateProcessSubRateParams(void* place) const
    {
        return ConstructModulationProcessSubRateParams<ModulationProcessBaseSubRateParams>(place);
    }
    /** Prepares the state of the lanes set in the mask as the chain starts for them. */
    virtual void Initialize(FloatVectorBase input, const ModulationSourceData* data,
                            ModulationProcessBaseSubRateParams* state, BoolVectorBase mask)
    {
    }
    /** The output of all four lanes for the input. */
    virtual FloatVectorBase Calculate(FloatVectorBase input, const ModulationSourceData* data,
                                      ModulationProcessBaseSubRateParams* state, BoolVectorBase mask) const
    {
        return input;
    }
    /** Whether the process reads a voice-level modulation source. */
    virtual bool UsesVoiceModulationSource() const { return false; }

private:
    const ModulationProcessType mProcessType;
};

/** The process of type Off: no parameters, no stored form, the input unchanged. */
class ModulationProcessOff : public ModulationProcessBase
{
public:
    explicit ModulationProcessOff(const char* name = "") : ModulationProcessBase(name, ModulationProcessType::Off) {}
};
} // namespace Calliven
