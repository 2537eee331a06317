// Parameter objects: descriptor, initialisation, routings as children, and the registration
// of member parameters by their owners.

#include "Parameter/ParameterBase.h"

#include "Parameter/DummyParameterDescriptor.h"
#include "Parameter/ParameterDescriptor.h"
#include "SubRate/Modulation/Modulation.h"

#include <algorithm>

namespace Calliven
{
// Gives parameters their name, descriptor and first value, and manages the routings they own as
// children. Owners register a parameter, which initialises it and appends it to the tree.
// Afterwards a descriptor change runs through the listeners, the value and the routings in that
// order. The descriptor pointer is atomic and replaced by the dummy when null, so readers can use
// it without a null test.
bool ServerObject::RegisterParameter(ParameterBase& parameter)
{
    return AddChildObject(&parameter, -1);
}

bool ServerObject::RegisterParameter(ParameterBase& parameter, const char* name, const ParameterDescriptor* descriptor,
                                     const ParameterValue& initial, Enablement enablement)
{
    // Initialised before it joins the tree, so whoever hears of the new child finds its name,
    // descriptor and value in place.
    parameter.InitializeValue(name, descriptor, initial, enablement);
    return AddChildObject(&parameter, -1);
}

namespace
{
const ParameterDescriptor* OrDummy(const ParameterDescriptor* descriptor)
{
    return descriptor != nullptr ? descriptor : &DummyParameterDescriptor::sInstance;
}
} // namespace

ParameterBase::ParameterBase(const char* name, const ParameterDescriptor* descriptor)
    : DynamicSizeObjectGroupBase(name), mParameterDescriptor(OrDummy(descriptor))
{
}

ParameterBase::~ParameterBase()
{
    // Listeners are told while the routings still exist.
    HandleObjectDestruction();
    DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate);
}

std::string ParameterBase::GetChildStorageTypeName() const
{
    return Modulation::MessageType::descriptor()->name();
}

void ParameterBase::TransferParameterValuesWithModulations(const Object* source)
{
    // A missing source, or one without a value, leaves this parameter and its routings unchanged.
    if (source == nullptr || !source->HasValue())
        return;
    SetValue(source->GetValue(), InternalImmediate);
    // The routings must match the source in number before the base call copies their values.
    SetNumChildObjects(source->GetNumChildObjects());
    ServerObject::TransferParameterValuesWithModulations(source);
}

int ParameterBase::GetNumCreatableChildObjects(int wanted) const
{
    if (!GetParameterDescriptor()->CanModulate())
        return 0;
    // With 30 routings held and 4 wanted, this gives 1; the inner maximum keeps the free places
    // from going negative.
    return std::min(wanted, std::max(0, kMaxNumModulations - GetNumChildObjects()));
}

ServerObject* ParameterBase::ConstructChildObject(int index)
{
    return new Modulation(LiteralNumberStrings::GetIndexName(index), this);
}

void ParameterBase::InitializeValue(const char* name, const ParameterDescriptor* descriptor,
                                    const ParameterValue& initial, ServerObject::Enablement enablement)
{
    SetNameInternal(name);
    mEnabled = enablement == Enabled;
    mParameterDescriptor.store(OrDummy(descriptor), std::memory_order_release);
    // The value goes straight to storage without clipping, so the caller must pass one that suits
    // the descriptor.
    SetParameterValueInternal(initial);
}

void ParameterBase::SetParameterDescriptor(const ParameterDescriptor* descriptor)
{
    descriptor = OrDummy(descriptor);
    if (descriptor == GetParameterDescriptor())
        return;
    // The new descriptor is published before the listeners run, so they read it rather than the
    // old one; the value is clipped to it afterwards.
    mParameterDescriptor.store(descriptor, std::memory_order_release);
    NotifyObjectValueDescriptorReassigned();
    ParameterValue value = GetValue();
    descriptor->ClipValue(value);
    SetValueInternal(value, InternalImmediate);
    const int n = GetNumChildObjects();
    for (int i = 0; i < n; ++i)
        if (auto* modulation = dynamic_cast<ModulationBase*>(GetMutableChildObject(i)))
            modulation->NotifyParameterDescriptorReassigned(this);
}
} // namespace Calliven
