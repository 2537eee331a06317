// Modulation routings: one source driving one modulatable parameter with an intensity.
//
// ModulationBase is the routing ("Source" selector, "Intensity" parameter, the intensity in
// the target's normalised unit) with the four-lane arithmetic. Modulation is the routing users
// create under a parameter: it adds a source scaling the intensity ("Intensity Mod Source")
// and a free text ("Notes"), and is stored as one Modulation message. The sub-rate thread
// evaluates routings through CalculateImpl, which reads atomics and cached sources only; a
// parameter's sum evaluates a routing with its source cached and no intensity source in place,
// with the same arithmetic.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/ParameterBase.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Modulation/Modulation.pb.h"
#include "SubRate/Modulation/ModulationSourceSelector.h"
#include "Util/FloatVectorBase.h"

#include <atomic>

namespace Calliven
{
class ModulationContext;
class ModulationIntensityParameterDescriptor;
class ModulationSourceData;

class ModulationBase : public ServerObject
{
public:
    ModulationBase(const char* name, ParameterBase* target, ModulationContext* context, int category);
    ~ModulationBase() override;

    /** The intensity descriptor of the target, or null when the target cannot modulate. */
    const ParameterDescriptor* GetParameterDescriptor() const override;
    bool HasValue() const override { return false; }

    /** The normalised intensity in all lanes (Modulation scales it by its second source). */
    virtual FloatVectorBase GetModulatedIntensityNormalized(const ParameterBase* target,
                                                            const ModulationSourceData* data) const;
    virtual bool HasOutput(int output) const { return output == 0; }
    /** 200 when a source is chosen, else 0: the control-rate cost per voice vector. */
    virtual int GetVoiceSubRateCostEstimate() const;

    /** The contribution for the four voices of data, in the target's normalised unit. */
    FloatVectorBase CalculateImpl(const ParameterBase* target, const ModulationSourceData* data,
                                  FloatVectorBase scale) const;
    /** The chosen source's value for the four voices of data, without the intensity; 0 when
        no source is chosen or it cannot be found. Sub-rate safe. */
    FloatVectorBase GetSourceValue(const ModulationSourceData* data) const;
    /** The same for sources with two components. */
    ModulationValue CalculateModulationValue(const ParameterBase* target, const ModulationSourceData* data,
                                             FloatVectorBase scale) const;

    /** The target took another descriptor: take its intensity descriptor (re-clipping the
        intensity) and renormalise. */
    void NotifyParameterDescriptorReassigned(ParameterBase* target);
    /** The context whose targets this routing may move to: the innermost one that provides
        one of its sources, else the outermost. */
    ModulationContext* GetAvailableTargetContext() const;

    ModulationSourceSelector& GetSourceSelector() { return mSource; }
    const ModulationSourceSelector& GetSourceSelector() const { return mSource; }
    IntParameter& GetIntensity() { return mIntensity; }
    float GetNormalizedIntensity() const { return mNormalizedIntensity.load(std::memory_order_relaxed); }

    void StoreCommon(VellProtocolMessage::Modulation& message) const;
    void RecallCommon(const VellProtocolMessage::Modulation& message);

protected:
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;
    void RecomputeNormalizedIntensity();
    /** The source of a selector for this evaluation, or null. Sub-rate safe. */
    static ModulationSource* SourceForEvaluation(const ModulationSourceSelector& selector);
    /** The normalised intensity, scaled by the intensity-modulating source when there is
        one (evaluated without a virtual call on the per-tick path). */
    FloatVectorBase GetIntensityForEvaluation(const ModulationSourceData* data) const;

    /** The steps both evaluations share: false (contribute nothing) when the source is Off
        or resolves to nothing; else the scaled intensity, the source and its output. */
    bool PrepareEvaluation(const ModulationSourceData* data, FloatVectorBase scale, FloatVectorBase& intensity,
                           const ModulationSource*& source, int& outputIndex) const;

    /** Set by routings that scale their intensity by a second source. */
    const ModulationSourceSelector* mIntensityModSelector = nullptr;

private:
    std::atomic<const ModulationIntensityParameterDescriptor*> mIntensityDescriptor{nullptr};
    ModulationSourceSelector mSource;
    IntParameter mIntensity;
    std::atomic<float> mNormalizedIntensity{0.0f};
};

class Modulation : public StorableServerObject<VellProtocolMessage::Modulation, ModulationBase, true>
{
public:
    using MessageType = VellProtocolMessage::Modulation;

    /** A routing of the target, in the target's modulation context, over all sources. */
    Modulation(const char* name, ParameterBase* target);
    ~Modulation() override;

    FloatVectorBase GetModulatedIntensityNormalized(const ParameterBase* target,
                                                    const ModulationSourceData* data) const override;

    void Store(VellProtocolMessage::Modulation& message) const override;
    void Recall(const VellProtocolMessage::Modulation& message) override;

    ModulationSourceSelector& GetIntensityModSourceSelector() { return mIntensityModSource; }
    const ModulationSourceSelector& GetIntensityModSourceSelector() const { return mIntensityModSource; }
    StringParameter& GetNotes() { return mNotes; }

private:
    ModulationSourceSelector mIntensityModSource;
    StringParameter mNotes;
    /** The message last recalled; stores write the routing over it, so what this version
        does not write (fields of later versions, unknown fields) stays. Edit side. */
    VellProtocolMessage::Modulation mKept;
};
} // namespace Calliven
