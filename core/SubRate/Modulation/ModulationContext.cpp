// Calliven::ModulationContext: resolution of source ids along the chain of contexts.

#include "SubRate/Modulation/ModulationContext.h"

#include "Object/ServerObject.h"
#include "SubRate/Modulation/ChannelModulationSources.h"
#include "SubRate/Modulation/GlobalModulationSources.h"

namespace Calliven
{
// Finds the source object behind a source id: a fixed table answers the shared sources, and the
// remaining ids are offered to this context and then to each parent until one returns a source.
// The lookups of a source, of its object and of its owning context make the same split, so they
// agree on the nearest provider. The constructor also ties the source and target descriptors to
// this scope by handing them this. Parents are held as plain pointers, so a parent has to outlive
// the contexts inside it.
ModulationContext::ModulationContext(Context* context, ModulationContext* parent,
                                     const ContextDescription* description)
    : mContext(context), mParent(parent), mAllSourcesDescriptor(description->mSourceName),
      mTargetDescriptor(description->mTargetName, this)
{
    // The concrete context is not built yet at this point, so a virtual call made on this from
    // inside Initialize would reach the versions of this base class.
    mAllSourcesDescriptor.Initialize(this);
    for (int category = 0; category < kNumModulationSourceCategories; ++category)
        mFilteredDescriptors[static_cast<std::size_t>(category)].Initialize(
            description->mSourceName, this, static_cast<ModulationSourceCategory>(category));
}

ModulationContext::~ModulationContext() = default;

void ModulationContext::UninitializeModulationContext()
{
    // Members are destroyed in reverse order of declaration, so the descriptors go before mMatrix.
    // The rows were given a pointer to mTargetDescriptor and therefore have to be gone before that
    // starts.
    mMatrix.DeleteChildObjects(0, mMatrix.GetNumChildObjects(), Object::InternalImmediate);
}

ModulationSource* ModulationContext::GetBuiltInModulationSource(ModulationSourceId id)
{
    switch (id)
    {
    case 0:
        return ModulationSourceOff::GetInstance();
    case 1:
        return ModulationSourceTempo::GetInstance();
    case 2:
        return ModulationSourceNoteCount::GetInstance();
    case 3:
        return ModulationSourceVoiceCount::GetInstance();
    case 4:
        return ModulationSourceConstantMax::GetInstance();
    case 312:
        return ModulationSourcePolyLegato::GetInstance();
    case 313:
        return ModulationSourceRandom1Unipolar::GetInstance();
    case 314:
        return ModulationSourceRandom2Unipolar::GetInstance();
    case 315:
        return ModulationSourceRandom3Bipolar::GetInstance();
    case 316:
        return ModulationSourceRandom4Bipolar::GetInstance();
    default:
        break;
    }
    // One channel object serves this whole range: 5 and 258 are looked up in it, while 259 falls
    // through to null.
    if (5 <= id && id <= 258)
    {
        ChannelModulationSources* channel = ChannelModulationSources::GetInstance();
        // The channel sources are shared and keep no state of their own that a reference
        // count could change.
        return channel != nullptr ? const_cast<ModulationSource*>(channel->GetModulationSource(id)) : nullptr;
    }
    return nullptr;
}

void ModulationContext::CreateBuiltInModulationSources()
{
    for (ModulationSourceId id = 0; id <= 4; ++id)
        GetBuiltInModulationSource(id);
    // Ids 5 to 258 need no loop, because a lookup of any of them goes through the single channel
    // instance fetched below.
    for (ModulationSourceId id = 312; id <= 316; ++id)
        GetBuiltInModulationSource(id);
    ChannelModulationSources::GetInstance();
}

namespace
{
bool IsBuiltInId(ModulationSourceId id)
{
    // Has to accept the same ids as GetBuiltInModulationSource. An id handled only there would be
    // asked of the contexts instead, and an id accepted only here would give null without any
    // context being asked.
    return (0 <= id && id <= 258) || (312 <= id && id <= 316);
}
} // namespace

ModulationSource* ModulationContext::GetModulationSource(ModulationSourceId id)
{
    if (IsBuiltInId(id))
        return GetBuiltInModulationSource(id);
    for (ModulationContext* context = this; context != nullptr; context = context->mParent)
        if (ModulationSource* source = context->GetModulationSourceInContext(id))
            return source;
    return nullptr;
}

Object* ModulationContext::GetModulationSourceObject(ModulationSourceId id)
{
    ModulationSource* source = GetModulationSource(id);
    return source != nullptr ? source->GetObject() : nullptr;
}

ModulationContext* ModulationContext::GetModulationSourceOwnerContext(ModulationSourceId id)
{
    if (IsBuiltInId(id))
        return nullptr;
    // The same walk as in GetModulationSource, so the context returned is the one whose source
    // that method finds.
    for (ModulationContext* context = this; context != nullptr; context = context->mParent)
        if (context->GetModulationSourceInContext(id) != nullptr)
            return context;
    return nullptr;
}

void ModulationContext::RefreshModulationSourceDescriptors()
{
    mAllSourcesDescriptor.Notify(&ParameterDescriptor::Listener::ParameterDescriptorChanged);
    for (auto& descriptor : mFilteredDescriptors)
        descriptor.Notify(&ParameterDescriptor::Listener::ParameterDescriptorChanged);
}

const FilteredModulationSourceParameterDescriptor* ModulationContext::GetFilteredSourceDescriptor(int category) const
{
    // Checked before the cast, since -1 would turn into a huge unsigned index and the array's
    // operator[] does not check bounds.
    if (category < 0 || category >= kNumModulationSourceCategories)
        return nullptr;
    return &mFilteredDescriptors[static_cast<std::size_t>(category)];
}
} // namespace Calliven
