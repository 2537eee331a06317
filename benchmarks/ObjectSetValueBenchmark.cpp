// Value edits per second through ServerObject::SetValue with 0, 1 and 10 listeners, each
// edit an immediate internal change that notifies ObjectValueAboutToChange and
// ObjectValueChanged. The reference is the bare store of the same value (0 listeners shows
// the cost of the checks and the empty fan-out).
#include "Object/ServerObject.h"
#include "Parameter/ParameterDescriptor.h"
#include "Parameter/ParameterValue.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace Calliven;

namespace
{
class IntDescriptor : public ParameterDescriptor
{
public:
    IntDescriptor() : ParameterDescriptor("BenchmarkInt") {}
    int GetMinValue() const override { return 0; }
    int GetMaxValue() const override { return 1 << 20; }
    // Checks the type alone, not the range. The benchmark loop keeps its values in range itself:
    // its mask tops out at 1048575, one below the maximum of 1048576.
    bool IsValidValue(const ParameterValue& v) const override { return v.GetType() == ParameterValue::Int32Type; }
    ParameterType GetParameterType() const override { return TypeNumericInt; }
    ParameterValue ConvertTextToValue(const std::string&) const override { return ParameterValue(0); }
    std::string ConvertValueToText(const ParameterValue& v) const override { return v.ToString(); }
};

class IntObject : public ServerObject
{
public:
    // Keeps the descriptor pointer without owning it, so the descriptor must outlive the object.
    explicit IntObject(const ParameterDescriptor* d) : ServerObject("Value"), mDescriptor(d) {}
    const ParameterDescriptor* GetParameterDescriptor() const override { return mDescriptor; }
    ParameterValue GetValue() const override { return mValue; }

protected:
    void SetParameterValueInternal(const ParameterValue& value) override { mValue = value; }

private:
    const ParameterDescriptor* mDescriptor;
    ParameterValue mValue{0};
};

class CountingListener : public Object::Listener
{
public:
    // Does as little as possible, so the measured time is mostly the notification itself.
    void ObjectValueChanged(Object*, Object::ChangeType) override { ++mCount; }
    int mCount = 0;
};

const IntDescriptor sDescriptor;
} // namespace

static void SetValueWithListeners(benchmark::State& state)
{
    IntObject object(&sDescriptor);
    // Sized once, before any address is handed out: growing the vector later would move the
    // listeners and leave the object with stale pointers. With an argument of 0 both listener
    // loops do nothing.
    std::vector<CountingListener> listeners(static_cast<size_t>(state.range(0)));
    for (auto& l : listeners)
        object.AddListener(&l);
    int v = 0;
    for (auto _ : state)
    {
        // Wraps from 1048575 to 0, so each value differs from the one before; the first edit
        // stores 1 over the initial 0.
        v = (v + 1) & 0xfffff;
        object.SetValue(ParameterValue(v), Object::InternalImmediate);
    }
    state.SetItemsProcessed(state.iterations());
    // The vector is destroyed before the object, which was declared first, so the listeners are
    // detached while they still exist.
    for (auto& l : listeners)
        object.RemoveListener(&l);
}
BENCHMARK(SetValueWithListeners)->Arg(0)->Arg(1)->Arg(10);

static void BareValueStore(benchmark::State& state)
{
    ParameterValue stored(0);
    int v = 0;
    for (auto _ : state)
    {
        v = (v + 1) & 0xfffff;
        // Builds a new ParameterValue each time, as the SetValue loop does, so both timings
        // include its construction.
        stored = ParameterValue(v);
        // Makes the stored value count as used; otherwise the compiler could drop the store.
        benchmark::DoNotOptimize(stored);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareValueStore);

BENCHMARK_MAIN();
