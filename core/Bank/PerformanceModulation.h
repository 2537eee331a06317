// Calliven::PerformanceModulation: the performance's modulation scope. It owns the
// performance-level modulators (source ids 318..445, four per slot, names "Perf ..."), the
// performance's vector envelope, its assignable macros and the performance controller's
// physics component (bipolar outputs 450..453, unipolar 454..457), one object per stored
// sub-message, and it is the modulation context their selectors choose in. It has no parent
// context: the performance is the root of a sound.
//
// The performance stores and recalls these objects into its message (fields modulator,
// vector_eg, assignable_macro_modifier and vormo_physics). Nothing processes the
// performance's modulators on the sub-rate thread yet: they are held, edited and stored.
//
// Threads: construction, edits and storage on the edit thread; source lookups only read.
#pragma once

#include "Bank/MacroModifiers.h"
#include "Object/ServerObject.h"
#include "SubRate/Components/Modulator/ModulatorList.h"
#include "SubRate/Components/Modulator/VectorEG/ClassicVectorEG.h"
#include "SubRate/Components/Modulator/VormoPhysics/VormoPhysics.h"

namespace Calliven
{
class PerformanceModulation : public ServerObject, public DynamicModulatorOwner<CommonModulatorList>
{
public:
    static constexpr ContextDescription kDescription{"Modulation Source Performance",
                                                     "Modulation Target Performance"};
    static constexpr int kFirstModulatorSourceId = 318;
    static constexpr int kLastModulatorSourceId = 445;
    static constexpr int kFirstPhysicsSourceId = 450;
    static constexpr int kFirstPhysicsUnipolarSourceId = 454;
    static constexpr int kLastPhysicsSourceId = 457;

    /** No modulators, the vector envelope and the controller's physics at their defaults, no
        macros. context: the engine context of the performance (may be null). */
    PerformanceModulation(const char* name, Context* context);
    ~PerformanceModulation() override;

    /** The context given, else the parent's. */
    Context* GetContext() const override;
    ModulationContext* GetModulationContext() const override
    {
        return const_cast<PerformanceModulation*>(this);
    }
    Object* GetModulationContextOwnerObject() override { return this; }
    ModulationSourceId GetMaxModulationSourceId() const override { return kLastPhysicsSourceId; }
    /** The modulator slots' ids, then the physics component's two sources. Only reads. */
    ModulationSource* GetModulationSourceInContext(ModulationSourceId id) override;

    CommonModulatorList& GetModulators() { return GetModulatorList(); }
    int GetNumModulators() const
    {
        return const_cast<PerformanceModulation*>(this)->GetModulatorList().GetNumChildObjects();
    }
    ClassicVectorEG& GetVectorEG() { return mVectorEG; }
    AssignableMacroModifierList& GetAssignableMacros() { return mAssignableMacros; }
    const ClassicVectorEG& GetVectorEG() const { return mVectorEG; }
    const AssignableMacroModifierList& GetAssignableMacros() const { return mAssignableMacros; }
    VormoPhysics& GetPhysics() { return mPhysics; }
    const VormoPhysics& GetPhysics() const { return mPhysics; }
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
    VormoPhysics mPhysics{this};
};
} // namespace Calliven
