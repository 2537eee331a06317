// The built-in modulation sources that belong to no channel and no owner: Off, Tempo, the
// performance's note and voice counts, Constant Max, Poly Legato and the four per-voice
// random values.
//
// Each is a process-wide singleton reached through GetInstance(): created on first request
// (any thread; a second thread asking meanwhile waits for the same instance, a request made
// while the instance is being built gets null), registered for deletion at shutdown, and
// never deleted while the engine runs, so selectors may keep raw pointers to them.
#pragma once

#include "DeletedAtShutdown.h"
#include "SubRate/Modulation/ModulationSource.h"
#include "Threading/SingletonHolder.h"

namespace Calliven
{
/** The singleton part shared by the global sources; T is the source class. */
template <typename T> class GlobalModulationSource : public ModulationSource, public DeletedAtShutdown
{
  public:
    /** Clears the instance pointer when it points to this object. */
    ~GlobalModulationSource() override { sHolder.Forget(this); }

    /** The instance, created on first use. Any thread; once it exists, one atomic load. */
    static T* GetInstance()
    {
        return static_cast<T*>(sHolder.GetOrCreate([]() -> GlobalModulationSource* { return new T(); }));
    }

  protected:
    explicit GlobalModulationSource(const char* name) : ModulationSource(name) {}

  private:
    inline static SingletonHolder<GlobalModulationSource> sHolder;
};

/** Id 0, "Off": 0 everywhere, never valid, no outputs, category Off. */
class ModulationSourceOff : public GlobalModulationSource<ModulationSourceOff>
{
  public:
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
    bool HasValidValue(const ModulationSourceData* data) const override;
    bool HasOutputIndex(int outputIndex) const override;
    ModulationSourceCategory GetModulationSourceCategory() const override;

  private:
    friend class GlobalModulationSource<ModulationSourceOff>;
    ModulationSourceOff() : GlobalModulationSource("Off") {}
};

/** Id 1, "Tempo": the context's tempo entry at the performance's tempo index (the
    alternate array when the data uses the alternate state); 0 without a performance or
    context, or for an index outside the arrays. */
class ModulationSourceTempo : public GlobalModulationSource<ModulationSourceTempo>
{
  public:
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;

  private:
    friend class GlobalModulationSource<ModulationSourceTempo>;
    ModulationSourceTempo() : GlobalModulationSource("Tempo") {}
};

/** Id 2, "Performance Note Count": the count scaling of the performance's note count (its
    alternate counters when the data uses the alternate state); 0 without a performance. */
class ModulationSourceNoteCount : public GlobalModulationSource<ModulationSourceNoteCount>
{
  public:
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;

  private:
    friend class GlobalModulationSource<ModulationSourceNoteCount>;
    ModulationSourceNoteCount() : GlobalModulationSource("Performance Note Count") {}
};

/** Id 3, "Performance Voice Count": the count scaling of the sounding voices of the
    performance's active tracks; 0 without a performance. */
class ModulationSourceVoiceCount : public GlobalModulationSource<ModulationSourceVoiceCount>
{
  public:
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;

  private:
    friend class GlobalModulationSource<ModulationSourceVoiceCount>;
    ModulationSourceVoiceCount() : GlobalModulationSource("Performance Voice Count") {}
};

/** Id 4, "Constant Max": 1.0. */
class ModulationSourceConstantMax : public GlobalModulationSource<ModulationSourceConstantMax>
{
  public:
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;

  private:
    friend class GlobalModulationSource<ModulationSourceConstantMax>;
    ModulationSourceConstantMax() : GlobalModulationSource("Constant Max") {}
};

/** Id 312, "Poly Legato": 1.0 in the lanes whose legato flag is set; 0 without the voice
    vector's modulation record. */
class ModulationSourcePolyLegato : public GlobalModulationSource<ModulationSourcePolyLegato>
{
  public:
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;

  private:
    friend class GlobalModulationSource<ModulationSourcePolyLegato>;
    ModulationSourcePolyLegato() : GlobalModulationSource("Poly Legato") {}
};

/** Ids 313-316: the voice vector's random vector of one slot, unchanged; 0 without the
    voice vector's modulation record. */
template <typename T, int Slot> class ModulationSourceRandom : public GlobalModulationSource<T>
{
  public:
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;

  protected:
    explicit ModulationSourceRandom(const char* name) : GlobalModulationSource<T>(name) {}
};

class ModulationSourceRandom1Unipolar;
class ModulationSourceRandom2Unipolar;
class ModulationSourceRandom3Bipolar;
class ModulationSourceRandom4Bipolar;
// Defined and instantiated in GlobalModulationSources.cpp.
extern template class ModulationSourceRandom<ModulationSourceRandom1Unipolar, 0>;
extern template class ModulationSourceRandom<ModulationSourceRandom2Unipolar, 1>;
extern template class ModulationSourceRandom<ModulationSourceRandom3Bipolar, 2>;
extern template class ModulationSourceRandom<ModulationSourceRandom4Bipolar, 3>;

class ModulationSourceRandom1Unipolar : public ModulationSourceRandom<ModulationSourceRandom1Unipolar, 0>
{
    friend class GlobalModulationSource<ModulationSourceRandom1Unipolar>;
    ModulationSourceRandom1Unipolar() : ModulationSourceRandom("Random 1 Unipolar") {}
};
class ModulationSourceRandom2Unipolar : public ModulationSourceRandom<ModulationSourceRandom2Unipolar, 1>
{
    friend class GlobalModulationSource<ModulationSourceRandom2Unipolar>;
    ModulationSourceRandom2Unipolar() : ModulationSourceRandom("Random 2 Unipolar") {}
};
class ModulationSourceRandom3Bipolar : public ModulationSourceRandom<ModulationSourceRandom3Bipolar, 2>
{
    friend class GlobalModulationSource<ModulationSourceRandom3Bipolar>;
    ModulationSourceRandom3Bipolar() : ModulationSourceRandom("Random 3 Bipolar") {}
};
class ModulationSourceRandom4Bipolar : public ModulationSourceRandom<ModulationSourceRandom4Bipolar, 3>
{
    friend class GlobalModulationSource<ModulationSourceRandom4Bipolar>;
    ModulationSourceRandom4Bipolar() : ModulationSourceRandom("Random 4 Bipolar") {}
};
} // namespace Calliven
