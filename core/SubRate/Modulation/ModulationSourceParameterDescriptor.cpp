// The source descriptors: validity, names, value groups and stored form of source ids.

#include "SubRate/Modulation/ModulationSourceParameterDescriptor.h"

#include "SubRate/Modulation/ModulationContext.h"
#include "SubRate/Modulation/ModulationSourceId.h"

namespace Calliven
{
// The index is the group number that GetValueGroupForParameterValue returns, so the order here and
// the numbers there must change together.
const char* const ModulationSourceParameterDescriptor::ValueGroupName[5] = {"Main", "Macro Modifiers", "Utility",
                                                                            "CC +", "CC +/-"};

ModulationSourceParameterDescriptor::ModulationSourceParameterDescriptor(const char* name)
    : IntParameterDescriptor(name, nullptr, nullptr)
{
}

ModulationSourceParameterDescriptor::~ModulationSourceParameterDescriptor()
{
    // The parent holds a pointer to this listener and must be told before it dangles. The call
    // goes through a raw pointer, so the parent descriptor has to outlive this one.
    if (mParentDescriptor != nullptr)
        mParentDescriptor->RemoveListener(this);
}

void ModulationSourceParameterDescriptor::Initialize(ModulationContext* context)
{
    mContext = context;
    // The test for an existing parent keeps a repeated call from registering this listener twice.
    if (mParentDescriptor == nullptr && context != nullptr && context->GetParentModulationContext() != nullptr)
    {
        mParentDescriptor = context->GetParentModulationContext()->GetAllSourcesDescriptor();
        mParentDescriptor->AddListener(this);
    }
}

ModulationSourceId ModulationSourceParameterDescriptor::GetId(const ParameterValue& value)
{
    return value.GetType() == ParameterValue::Int32Type ? value.GetInt() : 0;
}

ModulationSource* ModulationSourceParameterDescriptor::Resolve(ModulationSourceId id) const
{
    // Without a context only built-in ids can resolve; modulators belong to a context.
    return mContext != nullptr ? mContext->GetModulationSource(id) : ModulationContext::GetBuiltInModulationSource(id);
}

int ModulationSourceParameterDescriptor::GetMaxValue() const
{
    return mContext != nullptr ? mContext->GetMaxModulationSourceId() : kMaxModulationSourceId;
}

bool ModulationSourceParameterDescriptor::IsValidValue(const ParameterValue& value) const
{
    // A value that is no integer becomes id 0 here and passes as Off. Ids outside the ranges
    // below, such as 4, 271 or 317, are valid only while they resolve to a source.
    const ModulationSourceId id = GetId(value);
    // The built-in ids and the fixed block 446..457 are valid without asking the context.
    if ((0 <= id && id <= 3) || (5 <= id && id <= 270) || (312 <= id && id <= 316) || (446 <= id && id <= 457))
        return true;
    return Resolve(id) != nullptr;
}

Object* ModulationSourceParameterDescriptor::GetModulationSourceObject(int id) const
{
    return mContext != nullptr ? mContext->GetModulationSourceObject(id) : nullptr;
}

std::string ModulationSourceParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    const ModulationSourceId id = GetId(value);
    const ModulationSource* source = Resolve(id);
    return source != nullptr ? source->GetModulatorName(id) : std::string("Unused");
}

int ModulationSourceParameterDescriptor::GetValueGroupForParameterValue(const ParameterValue& value) const
{
    const ModulationSourceId id = GetId(value);
    if (259 <= id && id <= 311)
        return 1;
    // These controller ids must be picked out before the range tests below, which would otherwise
    // claim them: 7 gives group 0 while its neighbour 8 gives 3, and 140 would fall into the
    // bipolar range and give 4.
    switch (id)
    {
    case 6:
    case 7:
    case 9:
    case 16:
    case 69:
    case 85:
    case 86:
    case 140:
        return 0;
    default:
        break;
    }
    if (6 <= id && id <= 124)
        return 3;
    if (125 <= id && id <= 243)
        return 4;
    if ((1 <= id && id <= 4) || id == 253 || id == 254 || (312 <= id && id <= 317))
        return 2;
    return 0;
}

const char* ModulationSourceParameterDescriptor::GetValueGroupName(int group) const
{
    return (0 <= group && group < 5) ? ValueGroupName[group] : "";
}

ParameterValue ModulationSourceParameterDescriptor::ConvertValueToStorage(const ParameterValue& value) const
{
    // Only the type number survives this conversion: 458 and 461 give the same result. The
    // selector stores the output index next to it.
    return ParameterValue(ConvertModuluationSourceIdToStorage(GetId(value)));
}

ParameterValue ModulationSourceParameterDescriptor::ConvertValueFromStorage(const ParameterValue& stored) const
{
    // Output index 0 yields the first id of a four-output block, to which RecallModulationSource
    // adds the stored output.
    return ParameterValue(ConvertModuluationSourceIdFromStorage(GetId(stored), 0));
}

void ModulationSourceParameterDescriptor::ParameterDescriptorChanged(const ParameterDescriptor*)
{
    // The parent's change is announced as this descriptor's own, so it travels down through each
    // nested scope that listens.
    Notify(&ParameterDescriptor::Listener::ParameterDescriptorChanged);
}

FilteredModulationSourceParameterDescriptor::FilteredModulationSourceParameterDescriptor()
    : ModulationSourceParameterDescriptor("")
{
}

void FilteredModulationSourceParameterDescriptor::Initialize(const char* name, ModulationContext* context,
                                                             ModulationSourceCategory category)
{
    ModulationSourceParameterDescriptor::Initialize(context);
    mCategory = category;
    const bool known = 0 <= category && category < kNumModulationSourceCategories;
    // The text is kept in a member because SetName receives only a pointer to its characters. An
    // unknown category leaves the name with a trailing space and no category name.
    mNameStorage = std::string(name != nullptr ? name : "") + " " + (known ? ModulationSourceCategoryNames[category] : "");
    SetName(mNameStorage.c_str());
}

bool FilteredModulationSourceParameterDescriptor::IsValidValue(const ParameterValue& value) const
{
    // Off stays selectable in each filtered list, whatever category Off itself reports.
    if (value.GetType() != ParameterValue::Int32Type || value.GetInt() == 0)
        return true;
    // Unlike the base class, no id range is accepted unseen: the category can only be asked of a
    // source that resolves.
    const ModulationSource* source = Resolve(value.GetInt());
    return source != nullptr && source->GetModulationSourceCategory() == mCategory;
}
} // namespace Calliven
