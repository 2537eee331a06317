// Four-lane Log2 and Exp2 (2^x) of the control-rate code against the C library's log2f and
// exp2f on the same 4096 inputs: time per value, and the largest error of each against the
// double-precision result (max_abs_error for logarithms, max_rel_error for powers).
#include "Util/VectorKernel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{

using Calliven::FloatVectorBase;
using Calliven::VectorMath::VectorKernel::Exp2;
using Calliven::VectorMath::VectorKernel::Log2;

// Each pair of benchmarks draws its inputs from the same fixed seed, so the vector kernel and the
// library function see identical values. A run first times the function over the whole array,
// through RunVector or RunScalar, and then walks the inputs once more outside the timed loop to
// find the worst error, which it reports as a counter.
constexpr size_t kNumValues = 4096;

std::vector<float> MakeLogInputs()
{
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> exponent(-20.0f, 20.0f);
    std::vector<float> values(kNumValues);
    // Drawing the exponent spreads the inputs evenly over the octaves from 2^-20 to 2^20 and keeps
    // them positive. A uniform draw of the values themselves would put about half of them in the
    // top octave.
    for (float& v : values)
        v = std::exp2(exponent(random));
    return values;
}

std::vector<float> MakeExpInputs()
{
    std::mt19937 random(5678);
    // This range keeps the powers between about 1e-6 and 1e6, far from float overflow and from
    // zero.
    std::uniform_real_distribution<float> x(-20.0f, 20.0f);
    std::vector<float> values(kNumValues);
    for (float& v : values)
        v = x(random);
    return values;
}

template <typename Function>
void RunVector(benchmark::State& state, const std::vector<float>& in, Function f)
{
    std::vector<float> out(in.size());
    for (auto _ : state)
    {
        // Takes four values a step, so the input size must be a multiple of four: 4096 values make
        // 1024 calls. With any other size the last Load and Store would run past the ends of the
        // vectors.
        for (size_t i = 0; i < in.size(); i += 4)
            f(FloatVectorBase::Load(&in[i])).Store(&out[i]);
        // Together with the clobber this makes the stores observable, so the compiler can't drop
        // the loop.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

template <typename Function>
void RunScalar(benchmark::State& state, const std::vector<float>& in, Function f)
{
    std::vector<float> out(in.size());
    for (auto _ : state)
    {
        for (size_t i = 0; i < in.size(); ++i)
            out[i] = f(in[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

template <typename Function>
double MaxAbsLogError(const std::vector<float>& in, Function f)
{
    double worst = 0.0;
    // The error is absolute because the logarithm passes through zero at an input of 1, where a
    // relative error has no meaning.
    for (float v : in)
        worst = std::max(worst, std::abs(double(f(v)) - std::log2(double(v))));
    return worst;
}

template <typename Function>
double MaxRelExpError(const std::vector<float>& in, Function f)
{
    double worst = 0.0;
    for (float v : in)
    {
        const double exact = std::exp2(double(v));
        // Dividing by the exact power weighs small and large results alike: an error of 0.001 on
        // 1024 counts as about 1e-6. The exact value is above zero for these inputs.
        worst = std::max(worst, std::abs(double(f(v)) - exact) / exact);
    }
    return worst;
}

void VectorLog2(benchmark::State& state)
{
    const auto in = MakeLogInputs();
    RunVector(state, in, [](const FloatVectorBase& x) { return Log2<4>(x); });
    // Measures the four-lane kernel itself, one input at a time, and reads lane 0 of the result.
    state.counters["max_abs_error"] = MaxAbsLogError(in, [](float v) { return Log2<4>(FloatVectorBase(v))[0]; });
}

void StdLog2f(benchmark::State& state)
{
    const auto in = MakeLogInputs();
    RunScalar(state, in, [](float v) { return std::log2(v); });
    state.counters["max_abs_error"] = MaxAbsLogError(in, [](float v) { return std::log2(v); });
}

void VectorExp2(benchmark::State& state)
{
    const auto in = MakeExpInputs();
    RunVector(state, in, [](const FloatVectorBase& x) { return Exp2<4>(x); });
    state.counters["max_rel_error"] = MaxRelExpError(in, [](float v) { return Exp2<4>(FloatVectorBase(v))[0]; });
}

void StdExp2f(benchmark::State& state)
{
    const auto in = MakeExpInputs();
    RunScalar(state, in, [](float v) { return std::exp2(v); });
    state.counters["max_rel_error"] = MaxRelExpError(in, [](float v) { return std::exp2(v); });
}

} // namespace

BENCHMARK(VectorLog2);
BENCHMARK(StdLog2f);
BENCHMARK(VectorExp2);
BENCHMARK(StdExp2f);

BENCHMARK_MAIN();
