// Primary face with a fallback face for the characters it lacks.
#include "TypefaceWithFallback.h"

namespace Calliven::Common
{
namespace
{
// A code point that no font assigns: the primary face answers it with its missing-glyph shape.
constexpr juce::juce_wchar kUnassignedCharacter = 0x10fffd;
} // namespace

// primary must not be null. The base class is initialised first, so the name and style are read
// before primary is moved into the member.
TypefaceWithFallback::TypefaceWithFallback(juce::Typeface::Ptr primary,
                                           std::function<juce::Typeface::Ptr()> getFallback)
    : juce::Typeface(primary->getName(), primary->getStyle()),
      mPrimary(std::move(primary)),
      mGetFallback(std::move(getFallback))
{
    // Records the outline the primary face draws for a character it lacks; PrimaryHasGlyph
    // compares against it. If the face answers with no glyph at all, the shape stays empty.
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    mPrimary->getGlyphPositions(juce::String::charToString(kUnassignedCharacter), glyphs, offsets);
    if (!glyphs.isEmpty())
        mPrimary->getOutlineForGlyph(glyphs.getFirst(), mMissingGlyphShape);
}

TypefaceWithFallback::~TypefaceWithFallback() = default;

float TypefaceWithFallback::getAscent() const { return mPrimary->getAscent(); }
float TypefaceWithFallback::getDescent() const { return mPrimary->getDescent(); }
float TypefaceWithFallback::getHeightToPointsFactor() const { return mPrimary->getHeightToPointsFactor(); }

juce::Typeface::Ptr TypefaceWithFallback::GetFallback()
{
    // Held while the getter runs, so threads arriving together wait and the getter is called once.
    const juce::ScopedLock lock(mLock);
    if (mFallback == nullptr && mGetFallback)
    {
        mFallback = mGetFallback();
        // Dropping the getter makes its answer final, even a null one.
        mGetFallback = nullptr;
    }
    return mFallback;
}

bool TypefaceWithFallback::PrimaryHasGlyph(juce::juce_wchar character)
{
    {
        // The lock guards just the map. Two threads may work out the same new character at once,
        // and both store the same answer.
        const juce::ScopedLock lock(mLock);
        if (const auto known = mPrimaryHasGlyph.find(character); known != mPrimaryHasGlyph.end())
            return known->second;
    }
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    mPrimary->getGlyphPositions(juce::String::charToString(character), glyphs, offsets);
    juce::Path shape;
    // Having a glyph number is not enough, as a lacking character may be given the missing-glyph
    // shape, so outlines are compared. With an empty recorded shape the comparison is left out, or
    // blank characters would count as lacking.
    const bool has = !glyphs.isEmpty() && mPrimary->getOutlineForGlyph(glyphs.getFirst(), shape)
                     && (mMissingGlyphShape.isEmpty() || !(shape == mMissingGlyphShape));

    const juce::ScopedLock lock(mLock);
    mPrimaryHasGlyph[character] = has;
    return has;
}

void TypefaceWithFallback::getGlyphPositions(const juce::String& text, juce::Array<int>& glyphs,
                                             juce::Array<float>& xOffsets)
{
    // xOffsets gets one entry more than glyphs: this zero, then the right edge of each glyph.
    // getStringWidth relies on it, so empty text has a width of 0.
    xOffsets.add(0.0f);
    float x = 0.0f;
    auto position = text.getCharPointer();
    while (!position.isEmpty())
    {
        // One run of characters from the same face, so the primary face keeps its kerning.
        const bool primary = PrimaryHasGlyph(*position);
        auto end = position;
        // The first character gets the same answer again from the map, so a run holds at least one
        // character and the outer loop moves on.
        while (!end.isEmpty() && PrimaryHasGlyph(*end) == primary)
            ++end;
        const juce::String run(position, end);
        position = end;

        auto face = primary ? mPrimary : GetFallback();
        // Without a fallback the primary face draws its missing-glyph shape, and its glyph numbers
        // stay unmarked.
        if (face == nullptr)
            face = mPrimary;
        juce::Array<int> runGlyphs;
        juce::Array<float> runOffsets;
        face->getGlyphPositions(run, runGlyphs, runOffsets);
        for (int i = 0; i < runGlyphs.size(); ++i)
        {
            // Glyph 5 of the fallback becomes 0x40000005, which tells the drawing methods which
            // face to ask.
            glyphs.add(face == mPrimary ? runGlyphs[i] : (runGlyphs[i] | kFallbackGlyph));
            // Each run's offsets start at its own zero, hence i + 1 and the added x. Runs with
            // offsets 0, 10, 20 and 0, 15 come out as 0, 10, 20, 35.
            xOffsets.add(x + runOffsets[i + 1]);
        }
        x += runOffsets.isEmpty() ? 0.0f : runOffsets.getLast();
    }
}

float TypefaceWithFallback::getStringWidth(const juce::String& text)
{
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    getGlyphPositions(text, glyphs, offsets);
    return offsets.getLast();
}

bool TypefaceWithFallback::getOutlineForGlyph(int glyphNumber, juce::Path& path)
{
    // The mark is removed before the fallback face sees the number, as it knows only its own
    // numbering.
    if ((glyphNumber & kFallbackGlyph) != 0)
        if (auto fallback = GetFallback())
            return fallback->getOutlineForGlyph(glyphNumber & ~kFallbackGlyph, path);
    return mPrimary->getOutlineForGlyph(glyphNumber, path);
}

// Must choose the face by the same mark as getOutlineForGlyph, or the two would draw different
// glyphs for one number.
juce::EdgeTable* TypefaceWithFallback::getEdgeTableForGlyph(int glyphNumber, const juce::AffineTransform& transform,
                                                            float fontHeight)
{
    if ((glyphNumber & kFallbackGlyph) != 0)
        if (auto fallback = GetFallback())
            return fallback->getEdgeTableForGlyph(glyphNumber & ~kFallbackGlyph, transform, fontHeight);
    return mPrimary->getEdgeTableForGlyph(glyphNumber, transform, fontHeight);
}
} // namespace Calliven::Common
