// A typeface that draws every character its primary face has and takes the others from a
// fallback face: the embedded Roboto with the embedded Japanese face behind it, so Japanese
// text in a plain font shows real glyphs instead of Roboto's missing-glyph boxes. (The
// framework's FreeType typeface draws the font's own missing-glyph shape and never asks a
// fallback.) Latin text keeps Roboto's glyphs, widths and kerning.
#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>
#include <unordered_map>

namespace Calliven::Common
{
class TypefaceWithFallback : public juce::Typeface
{
public:
    /** primary gives the name, style and metrics; getFallback is asked once, on the first
        character primary lacks. */
    TypefaceWithFallback(juce::Typeface::Ptr primary, std::function<juce::Typeface::Ptr()> getFallback);
    ~TypefaceWithFallback() override;

    float getAscent() const override;
    float getDescent() const override;
    float getHeightToPointsFactor() const override;
    float getStringWidth(const juce::String& text) override;
    void getGlyphPositions(const juce::String& text, juce::Array<int>& glyphs, juce::Array<float>& xOffsets) override;
    bool getOutlineForGlyph(int glyphNumber, juce::Path& path) override;
    juce::EdgeTable* getEdgeTableForGlyph(int glyphNumber, const juce::AffineTransform& transform,
                                          float fontHeight) override;

    /** Whether the primary face has a glyph of its own for character. Any thread. */
    bool PrimaryHasGlyph(juce::juce_wchar character);

private:
    // Glyph numbers of the fallback face are marked with this bit.
    static constexpr int kFallbackGlyph = 0x40000000;

    juce::Typeface::Ptr GetFallback();

    juce::Typeface::Ptr mPrimary;
    std::function<juce::Typeface::Ptr()> mGetFallback;
    juce::Typeface::Ptr mFallback;
    juce::Path mMissingGlyphShape;
    std::unordered_map<juce::juce_wchar, bool> mPrimaryHasGlyph;
    juce::CriticalSection mLock;

    JUCE_DECLARE_NON_COPYABLE(TypefaceWithFallback)
};
} // namespace Calliven::Common
