// Numeric, component-wise comparison of version texts; see VersionNumber.h for the rules.
#include "Network/VersionNumber.h"

#include <string_view>

namespace Calliven::Common
{
namespace
{
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// One component of a key's text: its number without leading zeros, then the rest.
struct Component
{
    std::string_view digits; // empty means 0
    std::string_view suffix;
};

Component SplitComponent(std::string_view text)
{
    size_t significant = 0;
    while (significant < text.size() && text[significant] == '0')
        ++significant;
    size_t digitEnd = significant;
    while (digitEnd < text.size() && IsDigit(text[digitEnd]))
        ++digitEnd;
    return {text.substr(significant, digitEnd - significant), text.substr(digitEnd)};
}

// Numbers of any length: a longer digit string (without leading zeros) is the larger number,
// equal lengths compare digit by digit. No conversion, so no overflow.
int CompareDigits(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

int Sign(int value)
{
    return (value > 0) - (value < 0);
}

// The component that starts at position and where the next one starts (npos after the last).
std::string_view NextComponent(std::string_view text, size_t& position)
{
    const size_t end = text.find('.', position);
    const auto component = text.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position);
    position = end == std::string_view::npos ? std::string_view::npos : end + 1;
    return component;
}
} // namespace

VersionNumber::Key::Key(const juce::String& text) : mText(text.trim().toStdString())
{
    // Components that are only zeros (or empty) at the end compare like missing ones, so they
    // are dropped: then of two keys equal up to the shorter one's end, the longer is newer,
    // and a comparison never walks more than the shorter key.
    for (;;)
    {
        const size_t dot = mText.rfind('.');
        const size_t lastStart = dot == std::string::npos ? 0 : dot + 1;
        if (mText.find_first_not_of('0', lastStart) != std::string::npos)
            break;
        if (dot == std::string::npos)
        {
            mText.clear();
            break;
        }
        mText.resize(dot);
    }
}

int VersionNumber::Key::Compare(const Key& a, const Key& b)
{
    // Text and position of each key; an empty text has no components.
    const std::string_view textA(a.mText), textB(b.mText);
    size_t positionA = textA.empty() ? std::string_view::npos : 0;
    size_t positionB = textB.empty() ? std::string_view::npos : 0;
    while (positionA != std::string_view::npos && positionB != std::string_view::npos)
    {
        const auto x = SplitComponent(NextComponent(textA, positionA));
        const auto y = SplitComponent(NextComponent(textB, positionB));
        if (const int byNumber = CompareDigits(x.digits, y.digits); byNumber != 0)
            return Sign(byNumber);
        // UTF-8 byte order is code point order.
        if (const int bySuffix = x.suffix.compare(y.suffix); bySuffix != 0)
            return Sign(bySuffix);
    }
    // The rest of the longer key ends in a component that is not zero, and every component
    // that is not zero is greater than a missing one.
    if (positionA != std::string_view::npos)
        return 1;
    if (positionB != std::string_view::npos)
        return -1;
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
