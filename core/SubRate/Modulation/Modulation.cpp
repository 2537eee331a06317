// Modulation routings: construction, the four-lane contribution, the stored form and the
// context a routing may move to.

#include "SubRate/Modulation/Modulation.h"

#include "Parameter/DummyParameterDescriptor.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "Parameter/StringParameterDescriptor.h"
#include "SubRate/Modulation/ModulationContext.h"
#include "Storage/KeptFields.h"

namespace Calliven
{
namespace
{
/** "Modulation Note": the free text of a routing, at most 256 bytes. */
StringParameterDescriptor& GetModulationNotesParameterDescriptor()
{
    // Built on the first call and shared by all routings. Initialisation of a function-local
    // static is thread-safe, and a routing built during static initialisation still finds it
    // ready.
    static StringParameterDescriptor descriptor("Modulation Note", 256);
    return descriptor;
}

// Null has two causes: no target at all, or a target whose descriptor offers no intensity
// descriptor. Callers treat both alike, with a scale of 0.
const ModulationIntensityParameterDescriptor* IntensityDescriptorOf(const ParameterBase* target)
{
    return target != nullptr ? target->GetParameterDescriptor()->GetModulationIntensityDescriptor() : nullptr;
}
} // namespace

ModulationBase::ModulationBase(const char* name, ParameterBase* target, ModulationContext* context, int category)
    : ServerObject(name), mIntensityDescriptor(IntensityDescriptorOf(target)), mSource("Source", context, category),
      mIntensity("Intensity")
{
    AddChildObject(&mSource);
    const ModulationIntensityParameterDescriptor* descriptor = mIntensityDescriptor.load();
    // Without a descriptor the intensity starts at 0.
    RegisterParameter(mIntensity, "Intensity", descriptor,
                      ParameterValue(descriptor != nullptr ? descriptor->GetDefaultValue() : 0), Enabled);
    // Computed explicitly, so the normalised value matches the default intensity without relying
    // on a change notification during construction.
    RecomputeNormalizedIntensity();
}

ModulationBase::~ModulationBase()
{
    // One swap of the child list instead of one per member.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

// Never returns null: a routing without an intensity descriptor answers with the shared dummy, so
// callers can use the result unchecked.
const ParameterDescriptor* ModulationBase::GetParameterDescriptor() const
{
    const ParameterDescriptor* descriptor = mIntensityDescriptor.load(std::memory_order_acquire);
    return descriptor != nullptr ? descriptor : &DummyParameterDescriptor::sInstance;
}

// Caches raw intensity times descriptor scale as one float, so evaluation needs neither the
// parameter nor the descriptor. With a scale of 0.01, a raw 50 becomes 0.5. Without a descriptor
// the scale is 0 and the routing contributes nothing. Relaxed order is enough because no other
// data is published through this float.
void ModulationBase::RecomputeNormalizedIntensity()
{
    const ModulationIntensityParameterDescriptor* descriptor = mIntensityDescriptor.load(std::memory_order_acquire);
    const double scale = descriptor != nullptr ? descriptor->GetScale() : 0.0;
    mNormalizedIntensity.store(static_cast<float>(mIntensity.GetRawValue() * scale), std::memory_order_relaxed);
}

// Only the intensity has a cached derivative; the selectors are read afresh at each evaluation.
void ModulationBase::HandleChildValueChanged(Object* child, ChangeType)
{
    if (child == &mIntensity)
        RecomputeNormalizedIntensity();
}

void ModulationBase::NotifyParameterDescriptorReassigned(ParameterBase* target)
{
    const ModulationIntensityParameterDescriptor* descriptor = IntensityDescriptorOf(target);
    // Stored before the parameter changes descriptor: if re-clipping reports a change,
    // HandleChildValueChanged already recomputes with the new scale. The release pairs with the
    // acquire loads of the readers.
    mIntensityDescriptor.store(descriptor, std::memory_order_release);
    mIntensity.SetParameterDescriptor(descriptor);
    // Needed even when the raw value survives unchanged: a raw 50 goes from 0.5 to 1.0 when the
    // scale goes from 0.01 to 0.02.
    RecomputeNormalizedIntensity();
}

int ModulationBase::GetVoiceSubRateCostEstimate() const
{
    // Only the main source counts; an intensity-modulating source adds nothing to the estimate.
    return mSource.GetSourceId() != 0 ? 200 : 0;
}

// The cached source is the normal path. On a miss an update is requested, and this evaluation uses
// whatever the selector can offer for reading, which may be null.
inline ModulationSource* ModulationBase::SourceForEvaluation(const ModulationSourceSelector& selector)
{
    if (ModulationSource* cached = selector.GetCachedSource())
        return cached;
    selector.RequestUpdateSource();
    return selector.GetSourceForReading();
}

FloatVectorBase ModulationBase::GetModulatedIntensityNormalized(const ParameterBase*, const ModulationSourceData*) const
{
    return FloatVectorBase(GetNormalizedIntensity());
}

// Off and unresolved differ here: with no second source chosen (id 0) the intensity passes
// unscaled, but a chosen source that cannot be found gives 0 and silences the routing. Otherwise
// each lane is scaled: 0.5 with source values 0.25 and 1 gives 0.125 and 0.5.
inline FloatVectorBase ModulationBase::GetIntensityForEvaluation(const ModulationSourceData* data) const
{
    const FloatVectorBase n(GetNormalizedIntensity());
    const ModulationSourceId id = mIntensityModSelector != nullptr ? mIntensityModSelector->GetSourceId() : 0;
    if (id == 0)
        return n;
    const ModulationSource* source = SourceForEvaluation(*mIntensityModSelector);
    if (source == nullptr)
        return FloatVectorBase();
    return n * source->GetValueVector(data, GetModulationSourceOutputIndex(id));
}

// The outputs may be used only after a true result. On false they can be partly written: an Off
// source leaves them untouched, while an unresolved one has already set intensity and index.
inline bool ModulationBase::PrepareEvaluation(const ModulationSourceData* data, FloatVectorBase scale,
                                       FloatVectorBase& intensity, const ModulationSource*& source,
                                       int& outputIndex) const
{
    const ModulationSourceId id = mSource.GetSourceId();
    if (id == 0)
        return false;
    intensity = GetIntensityForEvaluation(data) * scale;
    source = SourceForEvaluation(mSource);
    outputIndex = GetModulationSourceOutputIndex(id);
    return source != nullptr;
}

FloatVectorBase ModulationBase::CalculateImpl(const ParameterBase* /*target*/, const ModulationSourceData* data,
                                              FloatVectorBase scale) const
{
    FloatVectorBase intensity;
    const ModulationSource* source = nullptr;
    int outputIndex = 0;
    if (!PrepareEvaluation(data, scale, intensity, source, outputIndex))
        return FloatVectorBase();
    // The product of source value, normalised intensity, intensity source and scale: 0.8 * 0.5 *
    // 0.5 * 1 gives 0.2.
    return intensity * source->GetValueVector(data, outputIndex);
}

FloatVectorBase ModulationBase::GetSourceValue(const ModulationSourceData* data) const
{
    FloatVectorBase intensity;
    const ModulationSource* source = nullptr;
    int outputIndex = 0;
    // The prepared intensity is discarded; going through the same preparation keeps the Off and
    // unresolved cases identical to those of CalculateImpl.
    if (!PrepareEvaluation(data, FloatVectorBase(1.0f), intensity, source, outputIndex))
        return FloatVectorBase();
    return source->GetValueVector(data, outputIndex);
}

ModulationValue ModulationBase::CalculateModulationValue(const ParameterBase* /*target*/,
                                                         const ModulationSourceData* data, FloatVectorBase scale) const
{
    FloatVectorBase intensity;
    const ModulationSource* source = nullptr;
    int outputIndex = 0;
    if (!PrepareEvaluation(data, scale, intensity, source, outputIndex))
        return ModulationValue{};
    ModulationValue value = source->GetModulationValueVector(data, outputIndex);
    // Both components take the same intensity, so their ratio is kept in each lane where it is not
    // 0.
    value.mValue *= intensity;
    value.mSecondValue *= intensity;
    return value;
}

ModulationContext* ModulationBase::GetAvailableTargetContext() const
{
    ModulationContext* start = GetModulationContext();
    if (start == nullptr)
        return nullptr;
    ModulationContext* a = start->GetModulationSourceOwnerContext(mSource.GetSourceId());
    ModulationContext* b = nullptr;
    // Only a Modulation has a second source; for other routings b stays null.
    if (const auto* modulation = dynamic_cast<const Modulation*>(this))
        b = start->GetModulationSourceOwnerContext(modulation->GetIntensityModSourceSelector().GetSourceId());
    ModulationContext* context = start;
    // Walks outward from the routing's own context and stops at the first owner met. If one source
    // belongs to the parent and the other to the grandparent, the parent is returned. The walk
    // never reaches null, so a null a or b matches nothing, and with both null it ends at the
    // outermost context.
    while (context != a && context != b && context->GetParentModulationContext() != nullptr)
        context = context->GetParentModulationContext();
    return context;
}

void ModulationBase::StoreCommon(VellProtocolMessage::Modulation& message) const
{
    mSource.StoreModulationSource(*message.mutable_source());
    // Copied from the source message just written, so the selector must be stored first.
    // RecallCommon hands both the source message and this field back to the selector.
    message.set_source_output_index(message.source().output_index());
    mIntensity.GetValueForStorage().ToMessageValue(message.mutable_intensity());
}

void ModulationBase::RecallCommon(const VellProtocolMessage::Modulation& message)
{
    mSource.RecallModulationSource(message.source(), message.source_output_index());
    // The stored kind of the intensity is what its descriptor makes of a value.
    const ParameterValue kind = mIntensity.GetParameterDescriptor()->ConvertValueToStorage(ParameterValue(0));
    mIntensity.SetValueFromStorage(ParameterValue(message.intensity(), kind.GetType()));
}

// --- Modulation -----------------------------------------------------------------------------

Modulation::Modulation(const char* name, ParameterBase* target)
    : StorableServerObject<VellProtocolMessage::Modulation, ModulationBase, true>(
          name, target, target != nullptr ? target->GetModulationContext() : nullptr, -1),
      mIntensityModSource("Intensity Mod Source", target != nullptr ? target->GetModulationContext() : nullptr, -1),
      mNotes("Notes")
{
    // Set after the base is constructed; from here on the base's evaluation scales by this
    // selector without a virtual call. It points to a member of the same object, so both share one
    // lifetime.
    mIntensityModSelector = &mIntensityModSource;
    AddChildObject(&mIntensityModSource);
    RegisterParameter(mNotes, "Notes", &GetModulationNotesParameterDescriptor(), ParameterValue(""), Enabled);
}

Modulation::~Modulation()
{
    // This must happen here as well as in the base: mIntensityModSource and mNotes are destroyed
    // before the base destructor runs, and the child list must not still refer to them then. It
    // also drops the base's own children.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

FloatVectorBase Modulation::GetModulatedIntensityNormalized(const ParameterBase*,
                                                            const ModulationSourceData* data) const
{
    // The same helper CalculateImpl uses, so the reported intensity agrees with the evaluated one,
    // apart from the caller's scale.
    return GetIntensityForEvaluation(data);
}

void Modulation::Store(VellProtocolMessage::Modulation& message) const
{
    // Merged first, so that the current values written below replace the kept ones; merging last
    // would bring back the recalled state.
    message.MergeFrom(mKept);
    StoreCommon(message);
    mIntensityModSource.StoreModulationSource(*message.mutable_intensity_mod_source());
    // Reads the index from the sub-message filled by the line above, so the order matters.
    message.set_intensity_mod_source_output_index(message.intensity_mod_source().output_index());
    message.set_notes(mNotes.GetRawValue());
}

void Modulation::Recall(const VellProtocolMessage::Modulation& message)
{
    RecallCommon(message);
    mIntensityModSource.RecallModulationSource(message.intensity_mod_source(),
                                               message.intensity_mod_source_output_index());
    // Fields absent from the message read as their defaults, so a recall replaces the old text
    // even when no notes were stored.
    mNotes.SetValue(ParameterValue(message.notes()), InternalImmediate);
    // Last: everything is kept (the fields above are stored over it), taken out of a message
    // the read frees after the recall.
    TakeAllFieldsAfterRecall(message, mKept, {});
}
} // namespace Calliven
