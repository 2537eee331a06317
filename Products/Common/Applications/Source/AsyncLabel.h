// A label whose text and visibility worker threads may change: each change is posted to the
// message thread and applied there, or dropped if the label no longer exists by then. The
// install page, the download popup and the page header show worker progress through it. It can
// also show a long text whole (a failure that names a file): wrapped onto the lines its height
// holds, or, when even those are too few, shortened in the middle of the path it names with the
// full text as tooltip.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Calliven::Common
{
class AsyncLabel : public juce::Label
{
public:
    /** Constructed like a juce::Label. Message thread. */
    explicit AsyncLabel(const juce::String& componentName = {}, const juce::String& labelText = {});
    ~AsyncLabel() override;

    /** Any thread, while the label exists. Posts setText(text, notification), applied on the
        message thread after the message being handled, in the order of the calls. */
    void SetTextAsync(const juce::String& text, juce::NotificationType notification);

    /** Any thread, while the label exists. Posts setVisible(visible) the same way. */
    void SetVisibleAsync(bool visible);

    /** Off (the framework's one fitted line) by default. On: the text is drawn on as many
        lines as the label's height holds in its font (see WrapText); a text that needs more
        lines loses characters in the middle of the path it names (FindPathStart), its sentence
        kept whole, or, without a path or when the sentence alone is too long, in its own
        middle (shown as "..."), and its full text becomes the label's tooltip. Message
        thread. */
    void SetWrapsLongText(bool wraps);

    /** The lines drawn when wrapping is on (empty when off). Message thread. */
    juce::StringArray GetShownLines() const;

    /** text on lines no wider than width in font: broken between words, and a word wider than
        width after a "/", "-" or "_" in it, else anywhere. Every character but the spaces at the
        breaks is kept. Message thread (fonts). */
    static juce::StringArray WrapText(const juce::String& text, const juce::Font& font, float width);

    /** Where the path that a failure text names begins: after its last ": " when a "/" follows
        or one word without spaces, else its last word when that holds a "/"; -1 when it names
        none. */
    static int FindPathStart(const juce::String& text);

    void paint(juce::Graphics& g) override;
    void resized() override;

protected:
    void textWasChanged() override;

private:
    /** The wrapped lines; shortened is set when the text had to lose its middle. */
    juce::StringArray LayOutLines(bool& shortened) const;
    void UpdateTooltip();

    bool mWrapsLongText = false;

    template <typename Change>
    void PostChange(Change change);

    JUCE_DECLARE_NON_COPYABLE(AsyncLabel)
};
} // namespace Calliven::Common
