// Calliven::PerformanceModulation: the performance's modulation scope. It owns the
// performance-level modulators (source ids 318..445, four per slot, names "Perf ..."), the
// performance's vector envelope and its assignable macros, one object per stored
// sub-message, and it is the modulation context their selectors choose in. It has no parent
// context: the performance is the root of a sound.
//
// The performance stores and recalls these objects into its message (fields modulator,
// vector_eg and assignable_macro_modifier). Nothing processes the performance's modulators on
// the sub-rate thread yet: they are held, edited and stored.
//
// Threads: construction, edits and storage on the edit thread; source lookups only read.
#pragma once

#include "Bank/MacroModifiers.h"
#include "Object/ServerObject.h"
#include "SubRate/Components/Modulator/ModulatorList.h"
#include "SubRate/Components/Modulator/VectorEG/ClassicVectorEG.h"

namespace Calliven
{
class PerformanceModulation : public ServerObject, public DynamicModulatorOwner<CommonModulatorList>
{
public:
    static constexpr ContextDescription kDescription{"Modulation Source Performance",
                                                     "Modulation Target Performance"};
    static constexpr int kFirstModulatorSourceId = 318;
    static constexpr int kLastModulatorSourceId = 445;

    /** No modulators, the vector envelope at its defaults, no macros. context: the engine
        context of the performance (may be null). */
    PerformanceModulation(const char* name, Context* context);
    ~PerformanceModulation() override;

    /** The context given, else the parent's. */
    Context* GetContext() const override;
    ModulationContext* GetModulationContext() const override { return const_cast<PerformanceModulation*>(this); }
    Object* GetModulationContextOwnerObject() override { return this; }

    CommonModulatorList& GetModulators() { return GetModulatorList(); }
    int GetNumModulators() const { return const_cast<PerformanceModulation*>(this)->GetModulatorList().GetNumChildObjects(); }
    ClassicVectorEG& GetVectorEG() { return mVectorEG; }
    AssignableMacroModifierList& GetAssignableMacros() { return mAssignableMacros; }
    const ClassicVectorEG& GetVectorEG() const { return mVectorEG; }
    const AssignableMacroModifierList& GetAssignableMacros() const { return mAssignableMacros; }
    /** The macro at index, or null. */
    AssignableMacroModifier* GetAssignableMacro(int index) const
    {
        return dynamic_cast<AssignableMacroModifier*>(mAssignableMacros.GetMutableChildObject(index));
    }
    /** The slot at index, or null. */
    DynamicCommonModulator* GetModulator(int index);
    const DynamicCommonModulator* GetModulator(int index) const;

private:
    ClassicVectorEG mVectorEG{this, 1, false};
    AssignableMacroModifierList mAssignableMacros{"Assignable Macros"};
};
} // namespace Calliven
