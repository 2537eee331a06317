// Large pages for big blocks: a block advised before it is filled is served with transparent
// huge pages where the system enables them on request; tiny or empty blocks are left alone.
#include "MemoryAdvice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace
{
std::string ReadFile(const char* path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Kilobytes of huge pages in the mapping of this process that holds address.
long HugePagesAround(const void* address)
{
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const auto at = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line))
    {
        uintptr_t start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(':') > line.find(' '))
            inside = start <= at && at < end;
        else if (inside && line.rfind("AnonHugePages:", 0) == 0)
            return std::strtol(line.c_str() + 14, nullptr, 10);
    }
    return 0;
}
} // namespace

TEST(MemoryAdvice, AdvisedBlockIsFilledWithLargePages)
{
    const auto mode = ReadFile("/sys/kernel/mm/transparent_hugepage/enabled");
    if (mode.find("[madvise]") == std::string::npos && mode.find("[always]") == std::string::npos)
        GTEST_SKIP() << "transparent huge pages are off here: " << mode;

    const size_t size = size_t(64) << 20;
    std::unique_ptr<char, decltype(&std::free)> block(static_cast<char*>(std::malloc(size)), &std::free);
    ASSERT_NE(block, nullptr);
    Calliven::Platform::AdviseLargePages(block.get(), size);
    for (size_t at = 0; at < size; at += 4096)
        block.get()[at] = 1;
    EXPECT_GT(HugePagesAround(block.get() + size / 2), 0);
}

TEST(MemoryAdvice, SmallOrMissingBlocksAreLeftAlone)
{
    char small[100] = {};
    Calliven::Platform::AdviseLargePages(small, sizeof small);
    Calliven::Platform::AdviseLargePages(nullptr, size_t(64) << 20);
    EXPECT_EQ(small[0], 0);
}
