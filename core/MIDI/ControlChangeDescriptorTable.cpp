// The controller defaults table and its singleton.
#include "MIDI/ControlChangeDescriptorTable.h"

#include "Threading/SingletonHolder.h"

namespace Calliven
{
namespace
{
SingletonHolder<ControlChangeDescriptorTable> sHolder;
} // namespace

ControlChangeDescriptorTable::ControlChangeDescriptorTable()
{
    mDescriptors[7] = {127, 1.0f, 1.0f};  // volume: fully up
    mDescriptors[10] = {64, 0.5f, 0.0f};  // pan: centre
    mDescriptors[11] = {127, 1.0f, 1.0f}; // expression: fully up
    // The centred ribbon and its companion rest at 64 but give 0 to both kinds of source.
    mDescriptors[16] = {64, 0.0f, 0.0f};
    mDescriptors[17] = {64, 0.0f, 0.0f};
}

ControlChangeDescriptorTable::~ControlChangeDescriptorTable()
{
    sHolder.Forget(this);
}

ControlChangeDescriptorTable* ControlChangeDescriptorTable::GetInstance()
{
    return sHolder.GetOrCreate([] { return new ControlChangeDescriptorTable(); });
}

ControlChangeDescriptorTable* ControlChangeDescriptorTable::GetInstanceIfExists()
{
    return sHolder.Get();
}
} // namespace Calliven
