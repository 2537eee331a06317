// Ordering of version texts ("1.10", "2.0.3", "1.0b") as numbers, component by component.
//
// Every place that orders versions uses this one comparison: the product list (newest first
// per product) and the update check (is the offered version newer than the running one).
#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace Calliven::Common
{
class VersionNumber
{
public:
    /** Compares two version texts and returns a negative number when a is older than b, 0
        when they are equal and a positive number when a is newer.

        Rules: leading and trailing white space is ignored; the text is split at "."; the
        components are compared from the left. Each component is a decimal number (leading
        zeros ignored, any number of digits) followed by an optional suffix; numbers compare
        by value ("10" > "9"), then equal numbers compare their suffixes by code point (""
        before "b"). A component without leading digits counts as the number 0 with that
        suffix. A missing component counts as "0", so "1.0" equals "1.0.0" and "1" equals
        "1.0". Pure function; any thread. */
    static int Compare(const juce::String& a, const juce::String& b);

    /** True when candidate is strictly newer than reference (Compare(...) > 0). */
    static bool IsNewer(const juce::String& candidate, const juce::String& reference);

    /** A version text prepared once for sorting many versions: comparing two keys gives what
        Compare gives for their texts, in time that follows the shorter key. */
    class Key
    {
    public:
        explicit Key(const juce::String& text);

        /** Like Compare for the two texts the keys were made from. */
        static int Compare(const Key& a, const Key& b);

    private:
        std::string mText; // UTF-8, trimmed, without trailing components that are only zeros
    };
};
} // namespace Calliven::Common
