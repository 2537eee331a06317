// Calliven::ModulationSource: anything whose value can drive a modulation routing.
//
// A source answers one question: given the read-only view of one voice vector (four voices
// computed together) and an output index, what is its value in each of the four voice
// lanes. Sources are named by a dense ModulationSourceId (ModulationSourceId.h); the built-in
// ones are in GlobalModulationSources.h and ChannelModulationSources.h, modulators and other
// engine objects provide the rest.
#pragma once

#include "SubRate/Modulation/ModulationSourceId.h"
#include "Util/FloatVectorBase.h"

#include <string>

namespace Calliven
{
class ModulationSourceData;
class ModulationSourceSelector;
class ServerObject;

/** A source's value and its second vector; plain sources fill only the first. */
struct ModulationValue
{
    FloatVectorBase mValue;
    FloatVectorBase mSecondValue;
};

/** What kind of source this is, for lists and pickers. */
enum ModulationSourceCategory : int
{
    ModulationSourceCategoryOff = 0,
    ModulationSourceCategoryEG = 1,
    ModulationSourceCategoryLFO = 2,
    ModulationSourceCategoryKeyTrack = 3,
    ModulationSourceCategoryOther = 4,
};
constexpr int kNumModulationSourceCategories = 5;
/** "Off", "EG", "LFO", "KeyTrack", "Other", indexed by the category. */
extern const char* const ModulationSourceCategoryNames[kNumModulationSourceCategories];

class ModulationSource
{
  public:
    explicit ModulationSource(const char* name = "") : mName(name ? name : "") {}
    virtual ~ModulationSource() = default;

    ModulationSource(const ModulationSource&) = delete;
    ModulationSource& operator=(const ModulationSource&) = delete;

    /** The value in each lane of the voice vector that data views (never null). Sub-rate
        thread; takes no lock and allocates nothing. */
    virtual FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const = 0;
    /** GetValueVector as the first vector, the second all zero. Sub-rate thread. */
    virtual ModulationValue GetModulationValueVector(const ModulationSourceData* data, int outputIndex) const;
    /** Whether the value means something for this voice data (true by default). */
    virtual bool HasValidValue(const ModulationSourceData* data) const;
    /** Whether the source has this output; by default only output 0. */
    virtual bool HasOutputIndex(int outputIndex) const;
    /** The name shown for the source under this id: by default its own name. Edit side. */
    virtual std::string GetModulatorName(ModulationSourceId id) const;
    /** ModulationSourceCategoryOther unless the source says otherwise. */
    virtual ModulationSourceCategory GetModulationSourceCategory() const;
    /** The engine object behind the source, or null (the default). */
    virtual ServerObject* GetObject();
    /** Called by selectors when they start and stop pointing at the source. Edit side. */
    virtual void IncrementModulatorReferenceCount(ModulationSourceSelector* selector);
    virtual void DecrementModulatorReferenceCount(ModulationSourceSelector* selector);
    /** For owners that use the source as a fixed built-in modulation. Edit side. */
    virtual void IncrementUsedAsBuiltInModulation();
    virtual void DecrementUsedAsBuiltInModulation();

    const std::string& GetName() const { return mName; }

  protected:
    /** For sources named after construction (once, before any thread reads them). */
    void SetName(const char* name) { mName = name ? name : ""; }

  private:
    std::string mName;
};
} // namespace Calliven
