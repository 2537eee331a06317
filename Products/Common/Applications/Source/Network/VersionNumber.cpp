// Numeric, component-wise comparison of version texts; see VersionNumber.h for the rules.
#include "Network/VersionNumber.h"

namespace Calliven::Common
{
namespace
{
struct Component
{
    juce::String digits; // without leading zeros; empty means 0
    juce::String suffix;
};

Component SplitComponent(const juce::String& text)
{
    int digitEnd = 0;
    while (digitEnd < text.length() && juce::CharacterFunctions::isDigit(text[digitEnd]))
        ++digitEnd;

    int firstSignificant = 0;
    while (firstSignificant < digitEnd && text[firstSignificant] == '0')
        ++firstSignificant;

    return {text.substring(firstSignificant, digitEnd), text.substring(digitEnd)};
}

// Numbers of any length: a longer digit string (without leading zeros) is the larger number,
// equal lengths compare digit by digit. No conversion, so no overflow.
int CompareDigits(const juce::String& a, const juce::String& b)
{
    if (a.length() != b.length())
        return a.length() < b.length() ? -1 : 1;
    return a.compare(b);
}

int Sign(int value)
{
    return (value > 0) - (value < 0);
}
} // namespace

int VersionNumber::Compare(const juce::String& a, const juce::String& b)
{
    juce::StringArray left, right;
    left.addTokens(a.trim(), ".", "");
    right.addTokens(b.trim(), ".", "");

    const int count = juce::jmax(left.size(), right.size());
    for (int i = 0; i < count; ++i)
    {
        const auto x = SplitComponent(i < left.size() ? left[i] : juce::String("0"));
        const auto y = SplitComponent(i < right.size() ? right[i] : juce::String("0"));

        if (const int byNumber = CompareDigits(x.digits, y.digits); byNumber != 0)
            return Sign(byNumber);
        if (const int bySuffix = x.suffix.compare(y.suffix); bySuffix != 0)
            return Sign(bySuffix);
    }
    return 0;
}

bool VersionNumber::IsNewer(const juce::String& candidate, const juce::String& reference)
{
    return Compare(candidate, reference) > 0;
}
} // namespace Calliven::Common
