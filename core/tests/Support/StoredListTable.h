// Checks a list descriptor against its stored table: name, size, longest text, not
// modulatable, and for every entry its text both ways and its stored number both ways.
#pragma once

#include "Parameter/ParameterDescriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ProgramSettingsTest
{
struct ListEntry
{
    const char* text;
    int stored;
};

inline void ExpectStoredListTable(const Calliven::ParameterDescriptor& list, const char* name, int longestText,
                                  const std::vector<ListEntry>& entries)
{
    using Calliven::ParameterValue;
    EXPECT_STREQ(list.GetName(), name);
    EXPECT_EQ(list.GetMaxValue(), static_cast<int>(entries.size()) - 1);
    EXPECT_EQ(list.GetMaxTextLength(), longestText);
    EXPECT_FALSE(list.CanModulate());
    for (int i = 0; i < static_cast<int>(entries.size()); ++i)
    {
        SCOPED_TRACE(entries[i].text);
        EXPECT_EQ(list.ConvertValueToText(ParameterValue(i)), entries[i].text);
        EXPECT_EQ(list.ConvertTextToValue(entries[i].text).GetInt(), i);
        EXPECT_EQ(list.ConvertValueToStorage(ParameterValue(i)).GetInt(), entries[i].stored);
        EXPECT_EQ(list.ConvertValueFromStorage(ParameterValue(entries[i].stored)).GetInt(), i);
    }
}
} // namespace ProgramSettingsTest
