// Build-time tool: draws the program's pictures (product logo, maker logo, tick) as PNG files
// for the embedded resources, so that no binary picture lives in the repository.
//
// Usage: DrawPictures <Roboto-Regular.ttf> <output folder>
// Writes VellPelvana.png (885 x 132), VellLogo.png (160 x 66) and Tick.png (48 x 48).
#include <juce_graphics/juce_graphics.h>

#include <iostream>

namespace
{
const juce::Colour kLogoColour(0xffd9d9d9);
const juce::Colour kAccentColour(0xff3c9a54);

// Returns false when the file cannot be opened or the encoder fails; main turns that into exit
// code 1.
bool WritePng(const juce::Image& image, const juce::File& file)
{
    // A FileOutputStream on an existing file starts writing at its end, so without this a second
    // run would append the new PNG behind the old one.
    file.deleteFile();
    juce::FileOutputStream stream(file);
    juce::PNGImageFormat png;
    return stream.openedOk() && png.writeImageToStream(image, stream);
}

// Text centred in area, scaled down to fit its width.
void DrawWord(juce::Graphics& g, const juce::Font& font, const juce::String& text, juce::Rectangle<float> area)
{
    juce::GlyphArrangement glyphs;
    // One line at most, with glyphs squeezed to no less than half their width; the colour is
    // whatever the caller set last.
    glyphs.addFittedText(font, text, area.getX(), area.getY(), area.getWidth(), area.getHeight(),
                         juce::Justification::centred, 1, 0.5f);
    glyphs.draw(g);
}

// The maker's mark: a rounded square with a stylised wave, used in both logos.
void DrawMark(juce::Graphics& g, juce::Rectangle<float> area)
{
    g.setColour(kAccentColour);
    g.fillRoundedRectangle(area, area.getHeight() * 0.2f);
    juce::Path wave;
    // For the product logo's mark at (10, 16), 100 pixels square, inner is 60 pixels square at
    // (30, 36). The wave runs from (30, 66) through (60, 66) to (90, 66), and each half is pulled
    // first up to 36 and then down to 96.
    const auto inner = area.reduced(area.getWidth() * 0.2f);
    wave.startNewSubPath(inner.getX(), inner.getCentreY());
    wave.cubicTo(inner.getX() + inner.getWidth() * 0.25f, inner.getY(), inner.getX() + inner.getWidth() * 0.25f,
                 inner.getBottom(), inner.getCentreX(), inner.getCentreY());
    wave.cubicTo(inner.getX() + inner.getWidth() * 0.75f, inner.getY(), inner.getX() + inner.getWidth() * 0.75f,
                 inner.getBottom(), inner.getRight(), inner.getCentreY());
    // This stays the current colour of g after the call.
    g.setColour(kLogoColour);
    g.strokePath(wave, juce::PathStrokeType(area.getHeight() * 0.1f, juce::PathStrokeType::curved,
                                            juce::PathStrokeType::rounded));
}

juce::Image DrawProductLogo(const juce::Font& font)
{
    // Cleared to transparent, so the logo can lie on any background.
    juce::Image image(juce::Image::ARGB, 885, 132, true);
    juce::Graphics g(image);
    // The mark leaves 16 pixels above and below in the height of 132. The text area shares its
    // centre line at y = 66 and ends at x = 875, 10 pixels before the right edge.
    DrawMark(g, { 10.0f, 16.0f, 100.0f, 100.0f });
    g.setColour(kLogoColour);
    DrawWord(g, font.withHeight(96.0f), "VELL PELVANA", { 130.0f, 10.0f, 745.0f, 112.0f });
    return image;
}

juce::Image DrawMakerLogo(const juce::Font& font)
{
    juce::Image image(juce::Image::ARGB, 160, 66, true);
    juce::Graphics g(image);
    // Centred the same way: 9 pixels above and below the mark, and both centres at y = 33.
    DrawMark(g, { 4.0f, 9.0f, 48.0f, 48.0f });
    g.setColour(kLogoColour);
    DrawWord(g, font.withHeight(48.0f), "VELL", { 58.0f, 5.0f, 98.0f, 56.0f });
    return image;
}

juce::Image DrawTick()
{
    juce::Image image(juce::Image::ARGB, 48, 48, true);
    juce::Graphics g(image);
    juce::Path tick;
    tick.startNewSubPath(8.0f, 26.0f);
    tick.lineTo(19.0f, 37.0f);
    tick.lineTo(40.0f, 11.0f);
    // Black matters little where TintedImageComponent shows the tick, since that uses only the
    // alpha.
    g.setColour(juce::Colours::black);
    g.strokePath(tick, juce::PathStrokeType(7.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::rounded));
    return image;
}
} // namespace

int main(int argc, char** argv)
{
    // Exit code 2 means wrong usage, 1 a file that could not be read or written.
    if (argc != 3)
    {
        std::cerr << "usage: DrawPictures <Roboto-Regular.ttf> <output folder>\n";
        return 2;
    }
    juce::MemoryBlock fontData;
    if (!juce::File(juce::String(argv[1])).loadFileAsData(fontData) || fontData.getSize() == 0)
    {
        std::cerr << "cannot read font " << argv[1] << "\n";
        return 1;
    }
    const juce::File folder { juce::String(argv[2]) };
    // The result is not tested here; if the folder is absent afterwards, the first write fails and
    // is reported below.
    folder.createDirectory();

    bool ok = true;
    {
        // The enclosing braces release the font before the shutdown call below deletes JUCE's
        // shared objects.
        const juce::Font font(juce::Typeface::createSystemTypefaceFor(fontData.getData(), fontData.getSize()));
        // The first failure skips the pictures after it.
        ok = WritePng(DrawProductLogo(font), folder.getChildFile("VellPelvana.png"))
             && WritePng(DrawMakerLogo(font), folder.getChildFile("VellLogo.png"))
             && WritePng(DrawTick(), folder.getChildFile("Tick.png"));
    }
    // This main runs without JUCE's application start-up and shutdown code, so it has to delete
    // these objects itself.
    juce::DeletedAtShutdown::deleteAll();
    if (!ok)
        std::cerr << "cannot write the pictures to " << argv[2] << "\n";
    return ok ? 0 : 1;
}
