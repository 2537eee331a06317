// Tests of the string, container, thread and time helpers.
#include "Util/STLHelper.h"
#include "Util/StringUtil.h"
#include "Util/SystemUtil.h"
#include "Util/Thread.h"
#include "Util/TimeUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>

namespace Calliven
{
namespace
{

// Checks the UTF-8 repair, number-to-text, unique-insert, thread, sleep and tick-conversion
// helpers, mostly by comparing results with literal values. Each test builds its own data, so none
// depends on another having run. The thread test is the one whose order of calls matters: start,
// refused second start, join, then start again. The enum exists to be appended as text.
enum class Colour
{
    // Not zero, so the appended "3" shows that the declared value is written.
    Red = 3
};

TEST(StringUtilTests, TextThatIsNotUtf8IsRepairedAndValidTextKept)
{
    // U+FFFD in UTF-8. The table expects one of these for each offending byte, not one per broken
    // sequence: the cut-off "\xE2\x82" gives two.
    const std::string bad = "\xEF\xBF\xBD";
    struct Case
    {
        // std::string rather than const char*, so that the "a\0b" case keeps its length of 3 past
        // the zero byte.
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"Grand Piano", "Grand Piano"},
        {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                 // U+10FFFF, the last one
        {"Bank\xFF", "Bank" + bad},                                       // never a UTF-8 byte
        {"\x80x", bad + "x"},                                             // continuation alone
        {"\xC0\xAF", bad + bad},                                         // overlong "/"
        {"\xE0\x80\xAF", bad + bad + bad},                              // overlong, three bytes
        {"\xED\xA0\x80", bad + bad + bad},                              // a surrogate
        {"\xF4\x90\x80\x80", bad + bad + bad + bad},                   // above U+10FFFF
        {"ab\xE2\x82", "ab" + bad + bad},                                // cut at the end
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringUtil::RepairUtf8(c.in), c.out) << c.in;
}

TEST(StringUtilTests, AppendAndInt64Text)
{
    std::string text = "n=";
    StringUtil::Append(text, -42);
    // A char goes in as its number: ',' is 44 in ASCII, so the text grows from "n=-42" to
    // "n=-4244".
    StringUtil::Append(text, ',');
    StringUtil::Append(text, Colour::Red);
    // INT_MIN has no positive counterpart in int, so a conversion that simply negates would
    // overflow here.
    StringUtil::Append(text, INT_MIN);
    EXPECT_EQ(text, "n=-4244" "3-2147483648");

    struct Case
    {
        long long value;
        const char* text;
    };
    const Case cases[] = {
        {0, "0"},
        {2147483647LL, "2147483647"},
        {2147483648LL, "2147483648"},
        {-2147483649LL, "-2147483649"},
        {LLONG_MIN, "-9223372036854775808"},
        {LLONG_MAX, "9223372036854775807"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringUtil::ToStringHelper<long long>::Convert(c.value), c.text);
}

TEST(STLHelperTests, PushBackUniqueAndSharedEmpties)
{
    std::vector<int> values{1, 2};
    EXPECT_FALSE(STLHelper::push_back_unique(values, 2));
    EXPECT_TRUE(STLHelper::push_back_unique(values, 3));
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(STLHelper::sEmptyString.empty());
    EXPECT_TRUE(STLHelper::sEmptyStringVector.empty());
}

TEST(ThreadTests, RunsBodyReportsRunningAndJoins)
{
    Thread thread("TestWorker");
    EXPECT_FALSE(thread.IsThreadRunning());
    std::atomic<bool> ran{false};
    // Not atomic: the worker writes it, and this thread reads it only after Join.
    Thread::ThreadID seenId{};
    ASSERT_TRUE(thread.Start([&] {
        seenId = Thread::GetCurrentThreadID();
        ran = true;
    }));
    // Holds even if the short body has already finished, so "running" lasts until Join, not until
    // the body returns.
    EXPECT_TRUE(thread.IsThreadRunning());
    EXPECT_FALSE(thread.Start([] {})); // already started
    thread.Join();
    EXPECT_FALSE(thread.IsThreadRunning());
    EXPECT_TRUE(ran);
    EXPECT_FALSE(pthread_equal(seenId, Thread::GetCurrentThreadID()));
    EXPECT_TRUE(thread.Start([] {})); // may start again after Join
}

TEST(ThreadTests, SleepWaitsAtLeastTheGivenTime)
{
    const double start = TimeUtil::GetMillisecondCounterHiRes();
    Thread::Sleep(25);
    const double elapsed = TimeUtil::GetMillisecondCounterHiRes() - start;
    // Slightly under 25 to leave room for clock granularity and rounding.
    EXPECT_GE(elapsed, 24.9);
    // Milliseconds, not seconds: a 25 s sleep would end far beyond this bound.
    EXPECT_LT(elapsed, 20000.0);
    Thread::Sleep(-5); // returns at once
    SystemUtil::SynchronizeFileSystem();
}

TEST(TimeUtilTests, ConversionFromTimeBase)
{
    // Nanosecond counter: 1 / 1000000 milliseconds per tick.
    EXPECT_EQ(TimeUtil::hiResCounterHandler.numerator, 1u);
    EXPECT_EQ(TimeUtil::hiResCounterHandler.denominator, 1000000u);
    EXPECT_DOUBLE_EQ(TimeUtil::ConvertTicksToMilliseconds(2500000), 2.5);
    // The arguments are nanoseconds per tick as a fraction. 125000000 / 3 ns is 125 / 3 ms, so the
    // factor of 1000000 comes out of the numerator.
    const TimeUtil::HiResCounterHandler coarse(125000000, 3);
    EXPECT_EQ(coarse.numerator, 125u);
    EXPECT_EQ(coarse.denominator, 3u);
    // 125 isn't divisible by 1000000, so the factor goes into the denominator instead: 3 x
    // 1000000.
    const TimeUtil::HiResCounterHandler odd(125, 3);
    EXPECT_EQ(odd.denominator, 3000000u);
    // Two reads may fall on the same tick, hence less or equal.
    const uint64_t first = TimeUtil::GetHiResCounterTicks();
    EXPECT_LE(first, TimeUtil::GetHiResCounterTicks());
}

} // namespace
} // namespace Calliven
