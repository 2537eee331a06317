// Modulatable integer parameters: the normalised value, the four-lane evaluation of the
// routings, and the stored parameter messages.

#include "Parameter/ModulatableIntParameter.h"

#include "Engine/Context.h"
#include "Object/ValueChangeAction.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "Parameter/ParameterValue.pb.h"
#include "SubRate/Modulation/Modulation.h"
#include "SubRate/Modulation/ModulationContext.h"

namespace Calliven
{
namespace
{
// Keeps an integer parameter both raw and as a normalised float, and evaluates its routings in the
// normalised unit. StoreIntValue writes both forms and forgets any remembered stored number, so
// the recall functions set the value first and call NoteRecalledStoredValue after it. The
// evaluation functions sum the routings, add the normalised value and clamp the result to bounds
// taken from a single reading of the range. Stores of int and float messages go through
// GetValueToStore, which may give back the remembered number, and RecalledValueChangeAction
// carries that number through undo.
struct NormalizedBounds
{
    FloatVectorBase mMin;
    FloatVectorBase mMax;
    float mMagnitude;
};

// Without an intensity descriptor the bounds and magnitude are all zero, in line with
// StoreIntValue, which then uses a scale of 0 and keeps a normalised value of 0.
NormalizedBounds BoundsOf(const ParameterDescriptor* descriptor)
{
    const ModulationIntensityParameterDescriptor* intensity = descriptor->GetModulationIntensityDescriptor();
    if (intensity == nullptr)
        return {FloatVectorBase(0.0f), FloatVectorBase(0.0f), 0.0f};
    // One reading: the edit side may refresh the range meanwhile.
    const ModulationIntensityParameterDescriptor::ComputedRange range = intensity->GetRange();
    return {FloatVectorBase(range.mNormalizedMin), FloatVectorBase(range.mNormalizedMax),
            static_cast<float>(range.mMagnitude)};
}

/** A value change of a parameter that still wrote a recalled stored value it cannot hold: the
    undo sets the old value at once (no glide, whose later steps would count as sets) and
    remembers the stored value again; the redo sets the new value, which forgets it. */
class RecalledValueChangeAction : public ValueChangeAction
{
public:
    RecalledValueChangeAction(ServerObject& object, const ParameterValue& newValue, double read)
        : ValueChangeAction(object, newValue), mRead(read)
    {
    }
    // The number comes from the first action: its edit made the parameter forget it, so a later
    // edit usually arrives as a plain value change that has none to offer.
    RecalledValueChangeAction(const RecalledValueChangeAction& first, const ValueChangeAction& second)
        : ValueChangeAction(first, second), mRead(first.mRead)
    {
    }

    bool Undo() override
    {
        if (mContext == nullptr)
            return false;
        // The object is looked up by path at undo time, not held by pointer, so an undo fails with
        // false when the path no longer leads to a modulatable integer parameter.
        boost::intrusive_ptr<Object> object = mContext->GetObjectByPath(mObjectPath);
        auto* parameter = dynamic_cast<ModulatableIntParameterBase*>(object.get());
        if (parameter == nullptr)
            return false;
        // This must come before the set: a glide still running would call StoreIntValue again
        // later and wipe the number noted below.
        parameter->CancelSmoothingOfSubtree();
        parameter->SetValue(mOldValue, Object::InternalImmediate);
        // The number is remembered only if the old value really came back; otherwise a store could
        // write it for a value it never belonged to. It follows SetValue because setting clears
        // the flag.
        if (parameter->GetValue() == mOldValue)
            parameter->NoteRecalledStoredValue(mRead);
        return true;
    }

    UndoableAction* CreateCoalescedAction(UndoableAction* next) override
    {
        // The cast is to the base class, so plain value changes merge as well as recalled ones. A
        // change of another object, or another kind of action, gives null and no merged action.
        const auto* other = dynamic_cast<const ValueChangeAction*>(next);
        if (other == nullptr || other->GetObjectPath() != mObjectPath)
            return nullptr;
        return new RecalledValueChangeAction(*this, *other);
    }

private:
    double mRead;
};
} // namespace

void ModulatableIntParameterBase::StoreIntValue(int value)
{
    // Any value written here replaces the recalled one, so the remembered number no longer
    // applies. Only the flag is cleared; mUnheldStoredValue keeps its old content, which is not
    // read while the flag is false.
    mKeepsUnheldStoredValue.store(false, std::memory_order_relaxed);
    StoreRawValue(value);
    const ModulationIntensityParameterDescriptor* intensity =
        GetParameterDescriptor()->GetModulationIntensityDescriptor();
    const double scale = intensity != nullptr ? intensity->GetScale() : 0.0;
    // With a scale of 0.01, for example, a value of 50 is kept as 0.5. The evaluation functions
    // read this form, so a change of the scale reaches it only at the next set.
    mNormalizedValue.store(static_cast<float>(value * scale), std::memory_order_relaxed);
}

void ModulatableIntParameterBase::HandleChildAdded(int index, int count)
{
    // Only the newly added range is registered, so routings already present are not registered a
    // second time. Without a modulation context this step is skipped and the base class still
    // handles the children.
    if (ModulationContext* context = GetModulationContext())
        for (int i = index; i < index + count; ++i)
            if (auto* routing = dynamic_cast<ModulationBase*>(GetMutableChildObject(i)))
                context->GetModulationMatrix().RegisterModulation(routing);
    DynamicSizeObjectGroupBase::HandleChildAdded(index, count);
}

FloatVectorBase ModulatableIntParameterBase::GetModulationsSumNormalized(const ModulationSourceData* sources) const
{
    FloatVectorBase sum;
    const std::vector<Object*>* children = GetChildListForReading();
    if (children == nullptr)
        return sum;
    const FloatVectorBase one(1.0f);
    for (const Object* child : *children)
    {
        // Every child of a parameter is a routing it constructed (ConstructChildObject).
        const auto* routing = static_cast<const Modulation*>(child);
        // A routing with its source found and no intensity source (the usual one) is summed
        // here, with one call (the source's) where CalculateImpl took two.
        const ModulationSourceSelector& selector = routing->GetSourceSelector();
        // The id is read once, so the test for 0 and the output index below refer to the same
        // source output.
        const ModulationSourceId id = selector.GetSourceId();
        const ModulationSource* source = id != 0 ? selector.GetCachedSource() : nullptr;
        // The short path needs a source id other than 0, a cached source and no intensity source;
        // if one of these is missing, CalculateImpl does the work. An intensity of 0.5 and a
        // source lane of 0.25 add 0.125 to that lane.
        if (source != nullptr && routing->GetIntensityModSourceSelector().GetSourceId() == 0)
            sum += FloatVectorBase(routing->GetNormalizedIntensity())
                   * source->GetValueVector(sources, GetModulationSourceOutputIndex(id));
        else
            sum += routing->CalculateImpl(this, sources, one);
    }
    return sum;
}

FloatVectorBase ModulatableIntParameterBase::GetValueWithModulationsNormalized(const ModulationSourceData* sources,
                                                                               FloatVectorBase factor) const
{
    const NormalizedBounds bounds = BoundsOf(GetParameterDescriptor());
    const FloatVectorBase sum = sources != nullptr ? GetModulationsSumNormalized(sources) : FloatVectorBase();
    // The factor scales the modulations alone, not the parameter's own value. With bounds 0 to 1,
    // a value of 0.5, a sum of 0.4 and a factor of 0.5 give 0.7. Null sources leave just the
    // clamped value.
    return FloatVectorBase::Clamp(sum * factor + FloatVectorBase(GetNormalizedValue()), bounds.mMin, bounds.mMax);
}

IntLanes ModulatableIntParameterBase::GetValueWithModulationsInteger(const ModulationSourceData* sources) const
{
    IntLanes lanes;
    const std::vector<Object*>* children = GetChildListForReading();
    if (children == nullptr || children->empty())
    {
        // The raw integer is returned as it is, with no trip through float and no clamping to the
        // modulation bounds.
        lanes.fill(GetRawValue());
        return lanes;
    }
    const NormalizedBounds bounds = BoundsOf(GetParameterDescriptor());
    const FloatVectorBase sum = sources != nullptr ? GetModulationsSumNormalized(sources) : FloatVectorBase();
    // Clamping happens before scaling back, so the rounding works on a value already within
    // bounds. With a scale of 0.01 and a magnitude of 100, a value of 50 and a sum of 0.257 give
    // 75.7, which rounds to 76. Halves go upward: 2.5 gives 3 and -2.5 gives -2.
    const FloatVectorBase clamped =
        FloatVectorBase::Clamp(FloatVectorBase(GetNormalizedValue()) + sum, bounds.mMin, bounds.mMax);
    (clamped * FloatVectorBase(bounds.mMagnitude)).GetRoundedInt32(lanes.data());
    return lanes;
}

FloatVectorBase ModulatableIntParameterBase::GetRelativeAdjustedValueWithModulationsNormalized(
    const ModulationSourceData* sources, float adjust) const
{
    const ModulationIntensityParameterDescriptor* intensity =
        GetParameterDescriptor()->GetModulationIntensityDescriptor();
    // Both bounds come from one reading, so a Refresh on the edit side cannot pair an old minimum
    // with a new maximum. Without a descriptor the default range makes both 0.
    const ModulationIntensityParameterDescriptor::ComputedRange range =
        intensity != nullptr ? intensity->GetRange() : ModulationIntensityParameterDescriptor::ComputedRange{};
    const float low = range.mNormalizedMin;
    const float high = range.mNormalizedMax;
    float base = GetNormalizedValue();
    // With bounds 0 to 1 and a base of 0.4, an adjust of 0.5 gives 0.7 and -0.5 gives 0.2; 1 or -1
    // reaches the bound itself. The modulations are added afterwards, so adjust does not scale
    // them.
    if (adjust > 0.0f)
        base += (high - base) * adjust;
    else if (adjust < 0.0f)
        base += (low - base) * -adjust;
    const FloatVectorBase sum = sources != nullptr ? GetModulationsSumNormalized(sources) : FloatVectorBase();
    return FloatVectorBase::Clamp(FloatVectorBase(base) + sum, FloatVectorBase(low), FloatVectorBase(high));
}

// --- stored forms ---------------------------------------------------------------------------

void ModulatableIntParameterBase::StoreModulations(VellProtocolMessage::ModulationList* list) const
{
    if (!GetParameterDescriptor()->CanModulate())
        return;
    // The list may start as read (an owner storing over its kept message): the routings are
    // replaced by those held, and the entries beyond the most a parameter holds, which a
    // recall never took, follow them as read.
    google::protobuf::RepeatedPtrField<VellProtocolMessage::Modulation> beyond;
    // With a limit of 31 and a list of 34 entries, those at indexes 31 to 33 are set aside. They
    // have to be copied before clear_modulation, which empties the list they sit in.
    if (list->modulation_size() > kMaxNumModulations)
    {
        beyond.Reserve(list->modulation_size() - kMaxNumModulations);
        for (int i = kMaxNumModulations; i < list->modulation_size(); ++i)
            *beyond.Add() = list->modulation(i);
    }
    list->clear_modulation();
    const int n = GetNumChildObjects();
    for (int i = 0; i < n; ++i)
        if (const auto* modulation = dynamic_cast<const Modulation*>(GetMutableChildObject(i)))
            modulation->Store(*list->add_modulation());
    for (auto& entry : beyond)
        *list->add_modulation() = std::move(entry);
}

void ModulatableIntParameterBase::RecallModulations(const VellProtocolMessage::ModulationList& list)
{
    if (!GetParameterDescriptor()->CanModulate())
        return;
    // At most 31 are created; the messages beyond them stay in the owner's kept message and
    // are written back after the held ones (StoreModulations).
    SetNumChildObjects(list.modulation_size());
    // The list may be longer than the number of routings created, so the smaller count keeps both
    // indexes in range. Routings that already existed are overwritten by position.
    const int n = std::min(GetNumChildObjects(), list.modulation_size());
    for (int i = 0; i < n; ++i)
        if (auto* modulation = dynamic_cast<Modulation*>(GetMutableChildObject(i)))
            modulation->Recall(list.modulation(i));
}

void ModulatableIntParameterBase::StoreParameter(VellProtocolMessage::BoolParameter* message) const
{
    // Uses the held value rather than GetValueToStore, as the bool recall notes no number. A
    // storage value of any type other than Int32Type is written as false.
    const ParameterValue stored = GetValueForStorage();
    message->set_value(stored.GetType() == ParameterValue::Int32Type && stored.GetInt() != 0);
    StoreModulations(message->mutable_modulation_list());
}

void ModulatableIntParameterBase::NoteRecalledStoredValue(double read)
{
    // Whether the held value stores as 0 is asked only by a store, so a recall converts
    // nothing more.
    mUnheldStoredValue = read;
    // A stored 0 needs no remembering, because GetValueToStore replaces only a held 0. The number
    // is written before the flag is set.
    mKeepsUnheldStoredValue.store(read != 0.0, std::memory_order_relaxed);
}

bool ModulatableIntParameterBase::GetRecalledStoredValue(double& read) const
{
    // When nothing is remembered, read is left untouched, so callers must look at the result
    // first.
    if (!mKeepsUnheldStoredValue.load(std::memory_order_relaxed))
        return false;
    read = mUnheldStoredValue;
    return true;
}

ParameterValue ModulatableIntParameterBase::GetValueToStore() const
{
    const ParameterValue held = GetValueForStorage();
    if (!mKeepsUnheldStoredValue.load(std::memory_order_relaxed))
        return held;
    // If 7 was read but the parameter stores as 0, 7 is written back, so loading and saving does
    // not lose it. A held value that stores as anything but 0 wins over the remembered number.
    if (held.GetType() == ParameterValue::Int32Type && held.GetInt() == 0)
        return ParameterValue(static_cast<int>(mUnheldStoredValue));
    // The result keeps the type of the held value, so GetFloat in the caller fits it. A float kept
    // as double converts back to the same float.
    if (held.GetType() == ParameterValue::FloatType && held.GetFloat() == 0.0f)
        return ParameterValue(static_cast<float>(mUnheldStoredValue));
    return held;
}

UndoableAction* ModulatableIntParameterBase::CreateValueChangeAction(const ParameterValue& value)
{
    // The number has to be fetched while the action is being created, since applying the new value
    // clears it.
    double read = 0.0;
    if (!GetRecalledStoredValue(read))
        return ServerObject::CreateValueChangeAction(value);
    return new RecalledValueChangeAction(*this, value, read);
}

void ModulatableIntParameterBase::StoreParameter(VellProtocolMessage::IntParameter* message) const
{
    message->set_value(GetValueToStore().GetInt());
    StoreModulations(message->mutable_modulation_list());
}

void ModulatableIntParameterBase::StoreParameter(VellProtocolMessage::FloatParameter* message) const
{
    message->set_value(GetValueToStore().GetFloat());
    StoreModulations(message->mutable_modulation_list());
}

void ModulatableIntParameterBase::RecallParameter(const VellProtocolMessage::BoolParameter& message)
{
    SetValueFromStorage(ParameterValue(message.value() ? 1 : 0));
    RecallModulations(message.modulation_list());
}

void ModulatableIntParameterBase::RecallParameter(const VellProtocolMessage::IntParameter& message)
{
    SetValueFromStorage(ParameterValue(static_cast<int>(message.value())));
    // Called even for a 0: setting the value the parameter already holds sets nothing, so this
    // call is what then drops a number left from an earlier recall.
    NoteRecalledStoredValue(message.value());
    RecallModulations(message.modulation_list());
}

void ModulatableIntParameterBase::RecallParameter(const VellProtocolMessage::FloatParameter& message)
{
    SetValueFromStorage(ParameterValue(message.value()));
    // As for the int message, this must follow the set, which would otherwise clear the flag
    // again.
    NoteRecalledStoredValue(message.value());
    RecallModulations(message.modulation_list());
}
} // namespace Calliven
