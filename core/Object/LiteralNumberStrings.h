// The shared names of children named by their index: "0" to "2999", and ">2999" beyond.
#pragma once

namespace Calliven
{
class LiteralNumberStrings
{
public:
    static constexpr int kNumStrings = 3000;

    /** Entry i is the decimal text of i (no leading zeros). Built before main. */
    static const char* const* const sNumberStrings;

    /** The name of the index: its decimal text for 0 to 2999, ">2999" above (and for
        negative indexes, which name no child). Any thread, also during static start-up. */
    static const char* GetIndexName(int index);
};
} // namespace Calliven
