// Objects for the smoothing and value-routing tests, beside the shared test product whose
// smoothing switch they set: a root that answers IsSounding and owns an undo manager when
// asked, and an integer synthesis parameter with an undoable value change.
#pragma once

#include "Engine/Context.h"
#include "Engine/ParameterSmoother.h"
#include "Object/UndoManager.h"
#include "Object/UndoableAction.h"
#include "ProductBase/ProductBase.h"
#include "TestObjects.h"
#include "../Support/ScopedTestProduct.h"

namespace Calliven::Testing
{
class SmoothedDescriptor : public RangeDescriptor
{
public:
    SmoothedDescriptor(int min, int max, bool smooth, bool allowUndo)
        : RangeDescriptor(min, max, {}, allowUndo), mSmooth(smooth)
    {
    }
    bool ShouldSmooth() const override { return mSmooth; }

private:
    bool mSmooth;
};

class TestRoot : public Context::RootObject
{
public:
    TestRoot(Context& context, const char* name) : RootObject(context, name) { context.AddRootObject(this); }
    bool IsSounding() const override { return mSounding; }
    UndoManagerBase* GetUndoManager() const override
    {
        return mOwnUndoManager ? &mUndoManager : static_cast<UndoManagerBase*>(&UndoManager::defaultInstance);
    }

    bool mSounding = true;
    bool mOwnUndoManager = true;
    mutable UndoManager mUndoManager{1000, 1};
};

class SynthParameter : public IntValueObject
{
public:
    SynthParameter(const char* name, const ParameterDescriptor* descriptor, int initial = 0)
        : IntValueObject(name, descriptor, initial)
    {
    }
    bool IsSynthesisParameter() const override { return mSynthesis; }
    bool IsValueEditable() const override { return mEditable; }
    UndoableAction* CreateValueChangeAction(const ParameterValue& value) override;

    bool mSynthesis = true;
    bool mEditable = true;
};

/** Sets the value as an internal change, and back on undo. */
class ValueChangeAction : public UndoableAction
{
public:
    ValueChangeAction(SynthParameter* parameter, const ParameterValue& value)
        : mParameter(parameter), mNew(value), mOld(parameter->GetValue())
    {
    }
    bool Perform() override
    {
        mParameter->SetValue(mNew, Object::Internal);
        return true;
    }
    bool Undo() override
    {
        mParameter->SetValue(mOld, Object::Internal);
        return true;
    }

private:
    SynthParameter* mParameter;
    ParameterValue mNew;
    ParameterValue mOld;
};

inline UndoableAction* SynthParameter::CreateValueChangeAction(const ParameterValue& value)
{
    return new ValueChangeAction(this, value);
}

/** Runs smoother steps until no smoother is left (at most 10000); returns the steps. */
inline int RunSmootherToEnd(Context& context)
{
    int steps = 0;
    while (context.GetParameterSmoother()->GetNumActiveSmoothers() > 0 && steps < 10000)
    {
        context.GetParameterSmoother()->Process();
        ++steps;
    }
    return steps;
}
} // namespace Calliven::Testing
