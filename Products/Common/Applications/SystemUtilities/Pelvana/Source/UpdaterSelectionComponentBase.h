// The frame of a selection page: a title, a list of rows over a model the page owns, and a
// Select button under the list, laid out in a centred column. The version selection page
// builds on it. Message thread only.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Calliven::Common
{
class UpdaterSelectionComponentBase : public juce::Component
{
public:
    /** Takes ownership of model; creates the list ("List", rows 44 high, outline 1), the title
        ("Title", localised 19-point font, bottom-left) and the disabled Select button, in
        that order, as visible children. */
    UpdaterSelectionComponentBase(juce::ListBoxModel* model, const juce::String& title, int numVisibleRows);
    ~UpdaterSelectionComponentBase() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    /** Rebuilds the list from the model with no row selected, then repaints. */
    virtual void Refresh();

    std::unique_ptr<juce::ListBoxModel> mModel;
    std::unique_ptr<juce::ListBox> mList;
    std::unique_ptr<juce::Label> mTitleLabel;
    std::unique_ptr<juce::TextButton> mSelectButton;
    int mNumVisibleRows;

protected:
    /** Places the title and the list and returns the list's bounds. */
    juce::Rectangle<int> LayOutTitleAndList();

private:
    JUCE_DECLARE_NON_COPYABLE(UpdaterSelectionComponentBase)
};
} // namespace Calliven::Common
