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

juce::StringArray WrapText(const juce::String& text, const juce::Font& font, float width)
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
    auto lines = WrapText(text, font, width);
    if (lines.size() <= maxLines)
        return lines;

    // The start and the end stay (a failure's end names the file): the most characters kept
    // around the middle "..." that still fit, found by halving.
    shortened = true;
    const auto shortenedBy = [&](int removed) {
        const int kept = text.length() - removed;
        const int head = (kept + 1) / 2;
        return text.substring(0, head).trimEnd() + "..." + text.substring(text.length() - (kept - head)).trimStart();
    };
    int low = 1, high = text.length();
    while (low < high)
    {
        const int middle = (low + high) / 2;
        if (WrapText(shortenedBy(middle), font, width).size() <= maxLines)
            high = middle;
        else
            low = middle + 1;
    }
    lines = WrapText(shortenedBy(low), font, width);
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
