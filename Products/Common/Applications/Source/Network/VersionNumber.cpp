// Numeric, component-wise comparison of version texts; see VersionNumber.h for the rules.
#include "Network/VersionNumber.h"

#include <algorithm>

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

VersionNumber::Key::Key(const juce::String& text)
{
    juce::StringArray parts;
    parts.addTokens(text.trim(), ".", "");
    mComponents.reserve(size_t(parts.size()));
    for (const auto& part : parts)
    {
        const auto split = SplitComponent(part);
        mComponents.push_back({split.digits, split.suffix});
    }
}

int VersionNumber::Key::Compare(const Key& a, const Key& b)
{
    static const Component zero;
    const size_t count = std::max(a.mComponents.size(), b.mComponents.size());
    for (size_t i = 0; i < count; ++i)
    {
        const auto& x = i < a.mComponents.size() ? a.mComponents[i] : zero;
        const auto& y = i < b.mComponents.size() ? b.mComponents[i] : zero;

        if (const int byNumber = CompareDigits(x.digits, y.digits); byNumber != 0)
            return Sign(byNumber);
        if (const int bySuffix = x.suffix.compare(y.suffix); bySuffix != 0)
            return Sign(bySuffix);
    }
    return 0;
}

int VersionNumber::Compare(const juce::String& a, const juce::String& b)
{
    return Key::Compare(Key(a), Key(b));
}

bool VersionNumber::IsNewer(const juce::String& candidate, const juce::String& reference)
{
    return Compare(candidate, reference) > 0;
}
} // namespace Calliven::Common
