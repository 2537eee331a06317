// Calliven::ModulationContext: the scope in which dense modulation source ids resolve.
//
// Built-in ids (0..258, 312..316) resolve to the process-wide sources without asking any
// context; every other id is asked of this context (GetModulationSourceInContext) and then of
// its parents in turn. A context owns the descriptors through which users choose a source in
// its scope: one over all sources and one per source category. Concrete contexts are the
// owners of modulator lists; they embed this class as a base.
#pragma once

#include "SubRate/Modulation/ModulationMatrix.h"
#include "SubRate/Modulation/ModulationSourceId.h"
#include "SubRate/Modulation/ModulationSourceParameterDescriptor.h"

#include <array>
#include <memory>

namespace Calliven
{
class Context;
class ModulationSource;
class Object;

class ModulationContext
{
public:
    /** The names of the context's source and target descriptors. */
    struct ContextDescription
    {
        const char* mSourceName;
        const char* mTargetName;
    };

    ModulationContext(Context* context, ModulationContext* parent, const ContextDescription* description);
    virtual ~ModulationContext();

    ModulationContext(const ModulationContext&) = delete;
    ModulationContext& operator=(const ModulationContext&) = delete;

    virtual Context* GetContext() const { return mContext; }
    /** The object that owns the scope (the root of its targets). */
    virtual Object* GetModulationContextOwnerObject() = 0;
    virtual bool IsVoiceLevelModulationContext() const { return false; }
    virtual ModulationSourceId GetMaxModulationSourceId() const { return kMaxModulationSourceId; }
    /** A source that this context itself provides, or null. */
    virtual ModulationSource* GetModulationSourceInContext(ModulationSourceId) { return nullptr; }

    /** The source of the id: built-in ids directly, others through this context and its
        parents; null when nothing provides it. Edit and sub-rate threads; no lock. */
    ModulationSource* GetModulationSource(ModulationSourceId id);
    /** The source's object, or null. */
    Object* GetModulationSourceObject(ModulationSourceId id);
    /** The first context on the chain (this one first) that provides the id itself; null for
        built-in ids and ids nothing provides. */
    ModulationContext* GetModulationSourceOwnerContext(ModulationSourceId id);
    /** Tells the listeners of the source descriptors that the source names changed. */
    void RefreshModulationSourceDescriptors();
    /** Deletes every matrix row; the owner calls it before it is destroyed. */
    void UninitializeModulationContext();

    /** "Modulation Matrix": one row per routing of the scope. The owner makes it its child. */
    ModulationMatrix& GetModulationMatrix() { return mMatrix; }
    const ModulationTargetParameterDescriptor* GetTargetDescriptor() const { return &mTargetDescriptor; }

    ModulationContext* GetParentModulationContext() const { return mParent; }
    const ModulationSourceParameterDescriptor* GetAllSourcesDescriptor() const { return &mAllSourcesDescriptor; }
    /** The descriptor limited to one category (0..4); null outside. */
    const FilteredModulationSourceParameterDescriptor* GetFilteredSourceDescriptor(int category) const;

    /** The built-in source of an id (0..258, 312..316), or null. Any thread. */
    static ModulationSource* GetBuiltInModulationSource(ModulationSourceId id);
    /** Creates the built-in sources that do not exist yet (creating one takes a lock and
        allocates), so that the engine's real-time threads only ever find them. Any thread but
        those; the engine calls it before its threads start. */
    static void CreateBuiltInModulationSources();

private:
    Context* mContext;
    ModulationContext* mParent;
    ModulationMatrix mMatrix{"Modulation Matrix"};
    ModulationSourceParameterDescriptor mAllSourcesDescriptor;
    ModulationTargetParameterDescriptor mTargetDescriptor;
    std::array<FilteredModulationSourceParameterDescriptor, kNumModulationSourceCategories> mFilteredDescriptors;
};
} // namespace Calliven
