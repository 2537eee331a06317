// Ranges: two integer bounds that stay ordered, and a range whose ends fade in and out over
// a slope (a key or velocity zone with cross-faded edges).
//
// The bounds are LinkedValueObject children, so a user's change of one bound is one undoable
// action that also restores any sibling the range adjusted. Resets and recalls run with
// linking disabled, so no member is clamped against another while the whole range changes.
#pragma once

#include "Object/LinkedValueObject.h"

namespace VellProtocolMessage
{
class DiscreteRange;
class FloatDiscreteRange;
class SlopedDiscreteRange;
} // namespace VellProtocolMessage

namespace Calliven
{
class FixedStringListParameterDescriptor;

/** The curve of a slope: "Linear" or "Exponential", stored as SlopedDiscreteRange.Curve. */
extern const FixedStringListParameterDescriptor sParamDescCurveType;

class DiscreteRange : public LinkedValueGroup
{
public:
    /** Both bounds with the dummy descriptor and 0; Initialize registers them. */
    explicit DiscreteRange(const char* name);
    ~DiscreteRange() override;

    /** Registers the lower bound at the descriptor's minimum and the upper at its maximum. */
    void Initialize(const char* minName, const char* maxName, const ParameterDescriptor* descriptor);

    /** The lower bound never passes the upper one and the upper never the lower one. */
    void HandleChildLinkedValueAboutToChange(Object* child, ParameterValue& newValue) override;

    /** Both bounds to the descriptor's limits, without routings. */
    virtual void Reset();
    /** Missing bounds (or an empty message) give the descriptor's limits. */
    virtual void Recall(const VellProtocolMessage::DiscreteRange& message);
    virtual void Recall(const VellProtocolMessage::FloatDiscreteRange& message);
    void Store(VellProtocolMessage::DiscreteRange* message) const;

    int GetMin() const { return mMin.GetRawValue(); }
    int GetMax() const { return mMax.GetRawValue(); }

    LinkedValueObject mMin{"Min"};
    LinkedValueObject mMax{"Max"};

protected:
    /** Sets linking off for its lifetime and on again afterwards (also on an exception). */
    class UnlinkedScope
    {
    public:
        explicit UnlinkedScope(LinkedValueGroup& group) : mGroup(group) { mGroup.SetLinkingEnabled(false); }
        ~UnlinkedScope() { mGroup.SetLinkingEnabled(true); }
        UnlinkedScope(const UnlinkedScope&) = delete;
        UnlinkedScope& operator=(const UnlinkedScope&) = delete;

    private:
        LinkedValueGroup& mGroup;
    };

    /** The descriptor's limit without routings (linking must be off). */
    static void ResetBound(IntParameter& bound, bool toMinimum);
};

class SlopedDiscreteRange : public DiscreteRange
{
public:
    explicit SlopedDiscreteRange(const char* name);
    ~SlopedDiscreteRange() override;

    void Initialize(const char* minName, const char* maxName, const ParameterDescriptor* rangeDescriptor,
                    const char* minSlopeName, const char* maxSlopeName, const char* minSlopeStartName,
                    const char* maxSlopeStartName, const char* minCurveName, const char* maxCurveName,
                    const ParameterDescriptor* slopeDescriptor, bool useSlopeStart,
                    const ParameterDescriptor* slopeStartDescriptor);

    /** Without slope starts a slope never exceeds the width; otherwise the bound rules. */
    void HandleChildLinkedValueAboutToChange(Object* child, ParameterValue& newValue) override;
    /** Without slope starts: both slopes fit the width together and the starts follow. */
    void HandleChildLinkedValueChanged(Object* child, ChangeType changeType) override;

    /** The bounds as DiscreteRange::Reset, the six slope members 0. */
    void Reset() override;
    /** The bounds as DiscreteRange::Recall, the six slope members 0. */
    void Recall(const VellProtocolMessage::DiscreteRange& message) override;
    using DiscreteRange::Recall;
    using DiscreteRange::Store;
    /** The bounds as DiscreteRange::Recall, then the slope members as stored (an absent one
        reads 0), each clipped into its descriptor's range, without linking. */
    void Recall(const VellProtocolMessage::SlopedDiscreteRange& message);
    /** The bounds, both fade ranges, curve types and fade starts. */
    void Store(VellProtocolMessage::SlopedDiscreteRange* message) const;

    /** The level of x: 0 outside the range, 0..1 on a slope, 1 inside. Reads only values. */
    float GetMultiplier(int x) const;

    LinkedValueObject mMinSlope{"Min Slope"};
    LinkedValueObject mMaxSlope{"Max Slope"};
    LinkedValueObject mMinSlopeStart{"Min Slope Start"};
    LinkedValueObject mMaxSlopeStart{"Max Slope Start"};
    // Linked too: the group re-derives the slope starts after any member's change, and undo of
    // a curve edit must put them back with it.
    LinkedValueObject mMinCurveType{"Min Curve Type"};
    LinkedValueObject mMaxCurveType{"Max Curve Type"};

private:
    void ShrinkMinSlope();
    void ShrinkMaxSlope();
    /** Lower slope start = lower + lower slope, upper slope start = upper - upper slope (each
        as far as its descriptor allows). */
    void DeriveSlopeStarts();
    void ZeroSlopeMembers();

    bool mUseSlopeStart = false;
};
} // namespace Calliven
