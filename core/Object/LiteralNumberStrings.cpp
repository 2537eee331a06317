// The table of index names, built on first use.
#include "Object/LiteralNumberStrings.h"

#include <charconv>

namespace Calliven
{
namespace
{
const char* const* BuildTable()
{
    // One block for all texts (at most 4 digits and the terminator each).
    static_assert(LiteralNumberStrings::kNumStrings <= 10000, "every index fits in four digits");
    static char sTexts[LiteralNumberStrings::kNumStrings][5];
    static const char* sTable[LiteralNumberStrings::kNumStrings];
    for (int i = 0; i < LiteralNumberStrings::kNumStrings; ++i)
    {
        // The static array is zero-filled, so the digits are terminated.
        std::to_chars(sTexts[i], sTexts[i] + 4, i);
        sTable[i] = sTexts[i];
    }
    return sTable;
}

const char* const* GetTable()
{
    static const char* const* const sBuilt = BuildTable();
    return sBuilt;
}
} // namespace

const char* const* const LiteralNumberStrings::sNumberStrings = GetTable();

const char* LiteralNumberStrings::GetIndexName(int index)
{
    if (index < 0 || index >= kNumStrings)
        return ">2999";
    return GetTable()[index];
}
} // namespace Calliven
