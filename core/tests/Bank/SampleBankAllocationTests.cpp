// Opening a sample bank costs a fixed number of heap blocks for its start caches, however many
// samples and ranges it has (the program counts its allocations with the modulation group's
// operator new).
#include "SampleBankTestSupport.h"
#include "SampleBankWriter.h"

#include "ModulationTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace Calliven;
using namespace BankTestSupport;

namespace
{
/** samples samples with their own data, each with ranges start cache ranges, and one
    multisample of one zone. */
BankRecipe BankWithRanges(int samples, int ranges)
{
    BankRecipe bank;
    MultiSampleRecipe multiSample;
    multiSample.zones.push_back(ZoneRecipe{});
    bank.multiSamples.push_back(multiSample);
    for (int s = 0; s < samples; ++s)
    {
        SampleRecipe sample;
        sample.fileOffsetBytes = static_cast<std::uint32_t>(s) * 1024;
        sample.numSampleFrames = 400;
        for (int r = 0; r < ranges; ++r)
        {
            const std::uint32_t start = sample.fileOffsetBytes + static_cast<std::uint32_t>(r) * 200;
            sample.startCaches.push_back(StartCacheRecipe{0, start, start + 99});
        }
        bank.samples.push_back(sample);
    }
    return bank;
}

/** The heap allocations of opening the bank (the buffer built beforehand). */
std::uint64_t AllocationsOfOpening(const BankRecipe& recipe)
{
    const std::string bytes = BuildBankBuffer(recipe);
    std::string error;
    const std::uint64_t before = Testing::GetAllocationCount();
    auto bank = BuildBank(bytes, &error);
    const std::uint64_t allocations = Testing::GetAllocationCount() - before;
    EXPECT_NE(bank, nullptr) << error;
    if (bank != nullptr)
    {
        const int last = static_cast<int>(recipe.samples.size()) - 1;
        EXPECT_EQ(bank->GetSample(last)->GetMutableSampleDataSource()->GetStartCaches().size(),
                  recipe.samples.back().startCaches.size());
    }
    return allocations;
}
} // namespace

TEST(SampleBankAllocations, StartCachesCostTheSameBlocksHoweverManySamplesAndRanges)
{
    const std::uint64_t smallest = AllocationsOfOpening(BankWithRanges(4, 1));
    const struct
    {
        int samples;
        int ranges;
    } cases[] = {{4, 3}, {64, 1}, {64, 3}, {512, 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.samples) + " samples of " + std::to_string(c.ranges) + " ranges");
        EXPECT_EQ(AllocationsOfOpening(BankWithRanges(c.samples, c.ranges)), smallest);
    }
}
