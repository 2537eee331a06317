// Version ordering: numbers compare as numbers, component by component, never as text.
#include "Network/VersionNumber.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using Calliven::Common::VersionNumber;

TEST(VersionNumber, ComparesComponentsAsNumbersNotAsText)
{
    struct Case
    {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.10", "1.9", 1},          // text order would say older
        {"2", "10", -1},
        {"1.0.10", "1.0.2", 1},
        {"1.0", "1.0.0", 0},         // missing components count as 0
        {"1", "1.0.1", -1},
        {"01.002", "1.2", 0},        // leading zeros do not count
        {"2.0", "2.0", 0},
        {" 1.2 ", "1.2", 0},         // surrounding blanks ignored
        {"1.0b", "1.0", 1},          // suffix after equal numbers: by code point
        {"1.0a", "1.0b", -1},
        {"1.2a", "1.10", -1},        // the number decides before the suffix
        {"99999999999999999999.1", "99999999999999999998.9", 1}, // no overflow
        {"", "0", 0},
        {"beta", "1", -1},           // no digits: the number 0
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(VersionNumber::Compare(c.a, c.b), c.expected);
        EXPECT_EQ(VersionNumber::Compare(c.b, c.a), -c.expected);
        EXPECT_EQ(VersionNumber::IsNewer(c.a, c.b), c.expected > 0);
    }
}

// Version texts come from the product list and the update feed; one attribute can be megabytes
// long. A comparison must take time in proportion to the texts, whatever their shape.
TEST(VersionNumber, LongVersionsOfAnyShapeCompare)
{
    std::string zeroComponents;
    for (int i = 0; i < (1 << 19); ++i)
        zeroComponents += ".0";
    const struct
    {
        const char* name;
        std::string a;
        std::string b;
        int expected;
    } cases[] = {
        {"a megabyte of digits", std::string(1 << 20, '9'), "1", 1},
        {"a megabyte of leading zeros", std::string(1 << 20, '0') + "1", "1", 0},
        {"half a million zero components", "1" + zeroComponents, "1", 0},
        {"a last component after them", "1" + zeroComponents + ".1", "1.0", 1},
        {"a suffix after them", "1" + zeroComponents + ".0a", "1", 1},
        {"empty components count as zeros", "1..0.", "1", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Guarded against a hang only (a comparison per component pair took minutes); how fast:
        // HostileTextBenchmark.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(VersionNumber::Compare(juce::String(c.a), juce::String(c.b)), c.expected);
        EXPECT_EQ(VersionNumber::Compare(juce::String(c.b), juce::String(c.a)), -c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1) * PELVANA_TEST_TIME_FACTOR);
    }
}
