// Posted label changes, guarded by the component's weak reference; wrapped long texts.
#include "AsyncLabel.h"

namespace Calliven::Common
{
namespace
{
float Width(const juce::Font& font, const juce::String& text)
{
    return font.getStringWidthFloat(text);
}

// The longest start of word that fits width, cut after its last "/", "-" or "_" when that
// keeps something; at least one character, so every word ends.
int FittingPrefix(const juce::Font& font, const juce::String& word, float width)
{
    int fits = 1;
    while (fits < word.length() && Width(font, word.substring(0, fits + 1)) <= width)
        ++fits;
    if (fits == word.length())
        return fits;
    const int cut = word.substring(0, fits).lastIndexOfAnyOf("/-_");
    return cut > 0 ? cut + 1 : fits;
}

juce::StringArray WrapTextToWidth(const juce::String& text, const juce::Font& font, float width)
{
    juce::StringArray lines;
    for (const auto& paragraph : juce::StringArray::fromLines(text))
    {
        juce::String line;
        for (auto word : juce::StringArray::fromTokens(paragraph, " ", {}))
        {
            if (word.isEmpty())
                continue;
            const auto joined = line.isEmpty() ? word : line + " " + word;
            if (Width(font, joined) <= width)
            {
                line = joined;
                continue;
            }
            if (line.isNotEmpty())
                lines.add(line);
            line = {};
            while (Width(font, word) > width)
            {
                const int prefix = FittingPrefix(font, word, width);
                lines.add(word.substring(0, prefix));
                word = word.substring(prefix);
            }
            line = word;
        }
        lines.add(line);
    }
    return lines;
}
} // namespace

AsyncLabel::AsyncLabel(const juce::String& componentName, const juce::String& labelText)
    : juce::Label(componentName, labelText)
{
    // Create the weak reference's shared part here, on the message thread: created lazily, it
    // would be written by whichever thread asked first, a worker included.
    juce::Component::SafePointer<AsyncLabel> created(this);
}

AsyncLabel::~AsyncLabel() = default;

template <typename Change>
void AsyncLabel::PostChange(Change change)
{
    juce::Component::SafePointer<juce::Component> target(this);
    juce::MessageManager::callAsync([target, change] {
        if (auto* label = dynamic_cast<AsyncLabel*>(target.getComponent()))
            change(*label);
    });
}

void AsyncLabel::SetTextAsync(const juce::String& text, juce::NotificationType notification)
{
    PostChange([text, notification](AsyncLabel& label) { label.setText(text, notification); });
}

void AsyncLabel::SetVisibleAsync(bool visible)
{
    PostChange([visible](AsyncLabel& label) { label.setVisible(visible); });
}

void AsyncLabel::SetWrapsLongText(bool wraps)
{
    mWrapsLongText = wraps;
    UpdateTooltip();
    repaint();
}

juce::StringArray AsyncLabel::WrapText(const juce::String& text, const juce::Font& font, float width)
{
    return WrapTextToWidth(text, font, width);
}

int AsyncLabel::FindPathStart(const juce::String& text)
{
    // A failure names what failed after its sentence: "...: folder/file", or "...: file" (one
    // name without folders or spaces).
    const int colon = text.lastIndexOf(": ");
    if (colon >= 0)
    {
        const auto named = text.substring(colon + 2);
        if (named.containsChar('/') || (named.isNotEmpty() && !named.containsChar(' ')))
            return colon + 2;
    }
    const int space = text.lastIndexOfChar(' ');
    if (text.substring(space + 1).containsChar('/'))
        return space + 1;
    return -1;
}

juce::StringArray AsyncLabel::LayOutLines(bool& shortened) const
{
    shortened = false;
    if (!mWrapsLongText)
        return {};
    const auto font = getLookAndFeel().getLabelFont(const_cast<AsyncLabel&>(*this));
    const auto area = getBorderSize().subtractedFrom(getLocalBounds());
    const auto width = float(juce::jmax(1, area.getWidth()));
    const int maxLines = juce::jmax(1, int(float(area.getHeight()) / font.getHeight()));
    const auto text = getText();
    auto lines = WrapTextToWidth(text, font, width);
    if (lines.size() <= maxLines)
        return lines;
    shortened = true;

    // The fewest characters removed from part [start, end) of the text (shown there as "...")
    // that let it fit, found by halving; -1 when even removing the whole part is not enough.
    // Of what stays of the part, a third is its start and the rest its end.
    const auto shortenedBy = [&text](int start, int end, int removed) {
        const int kept = end - start - removed;
        const int head = kept / 3;
        return text.substring(0, start + head) + "..." + text.substring(end - (kept - head));
    };
    const auto fits = [&](const juce::String& candidate) {
        return WrapTextToWidth(candidate, font, width).size() <= maxLines;
    };
    const auto fewestRemoved = [&](int start, int end) {
        if (!fits(shortenedBy(start, end, end - start)))
            return -1;
        int low = 1, high = end - start;
        while (low < high)
        {
            const int middle = (low + high) / 2;
            if (fits(shortenedBy(start, end, middle)))
                high = middle;
            else
                low = middle + 1;
        }
        return low;
    };

    // A failure's sentence stays whole: only the path it names loses characters, in its middle,
    // so that its first folders and its file name stay. A text without a path, or whose sentence
    // alone is too long, loses its own middle.
    const int pathStart = FindPathStart(text);
    int start = 0, end = text.length();
    int removed = pathStart >= 0 ? fewestRemoved(pathStart, end) : -1;
    if (removed >= 0)
        start = pathStart;
    else
        removed = fewestRemoved(0, end);
    if (removed < 0)
        removed = end;
    lines = WrapTextToWidth(shortenedBy(start, end, removed), font, width);
    lines.removeRange(maxLines, lines.size());
    return lines;
}

juce::StringArray AsyncLabel::GetShownLines() const
{
    bool shortened = false;
    return LayOutLines(shortened);
}

void AsyncLabel::UpdateTooltip()
{
    bool shortened = false;
    LayOutLines(shortened);
    setTooltip(shortened ? getText() : juce::String());
}

void AsyncLabel::textWasChanged()
{
    juce::Label::textWasChanged();
    if (mWrapsLongText)
        UpdateTooltip();
}

void AsyncLabel::resized()
{
    juce::Label::resized();
    if (mWrapsLongText)
        UpdateTooltip();
}

void AsyncLabel::paint(juce::Graphics& g)
{
    if (!mWrapsLongText || isBeingEdited())
    {
        juce::Label::paint(g);
        return;
    }
    g.fillAll(findColour(juce::Label::backgroundColourId));
    const auto font = getLookAndFeel().getLabelFont(*this);
    const auto area = getBorderSize().subtractedFrom(getLocalBounds());
    const auto lines = GetShownLines();
    const int lineHeight = juce::roundToInt(font.getHeight());
    const int total = lineHeight * lines.size();
    const auto justification = getJustificationType();
    int y = area.getY();
    if (justification.testFlags(juce::Justification::verticallyCentred))
        y += (area.getHeight() - total) / 2;
    else if (justification.testFlags(juce::Justification::bottom))
        y += area.getHeight() - total;

    g.setFont(font);
    g.setColour(findColour(juce::Label::textColourId).withMultipliedAlpha(isEnabled() ? 1.0f : 0.5f));
    const auto horizontal = juce::Justification(justification.getOnlyHorizontalFlags() | juce::Justification::verticallyCentred);
    for (const auto& line : lines)
    {
        g.drawText(line, area.getX(), y, area.getWidth(), lineHeight, horizontal, false);
        y += lineHeight;
    }
}
} // namespace Calliven::Common
