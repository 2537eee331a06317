// Title, list and Select button of a selection page; see UpdaterSelectionComponentBase.h.
#include "UpdaterSelectionComponentBase.h"

#include "CommonLookAndFeel.h"

namespace Calliven::Common
{
// Frames a page around a list: the constructor creates title, list and button, and
// LayOutTitleAndList places the first two and hands back the list's bounds. resized hangs the
// button below those bounds, and a derived page can do the same with its own row of buttons.
// Refresh reads the model again, so it has to run after the model's rows change.
UpdaterSelectionComponentBase::UpdaterSelectionComponentBase(juce::ListBoxModel* model, const juce::String& title,
                                                             int numVisibleRows)
    : mModel(model), mNumVisibleRows(numVisibleRows)
{
    mList = std::make_unique<juce::ListBox>("List", mModel.get());
    mList->setRowHeight(44);
    mList->setOutlineThickness(1);
    addAndMakeVisible(*mList);

    mTitleLabel = std::make_unique<juce::Label>("Title", title);
    mTitleLabel->setFont(CommonLookAndFeel::GetLocalizedFont(19.0f));
    mTitleLabel->setJustificationType(juce::Justification::bottomLeft);
    addAndMakeVisible(*mTitleLabel);

    mSelectButton = std::make_unique<juce::TextButton>(TRANS("Select"));
    mSelectButton->setEnabled(false);
    mSelectButton->setColour(juce::TextButton::buttonColourId, CommonLookAndFeel::BlueSelectionColor);
    mSelectButton->setColour(juce::TextButton::textColourOffId, juce::Colours::white.withAlpha(juce::uint8(0xcc)));
    addAndMakeVisible(*mSelectButton);
}

UpdaterSelectionComponentBase::~UpdaterSelectionComponentBase()
{
    // The list refers to the model: the list goes first.
    mSelectButton.reset();
    mTitleLabel.reset();
    mList.reset();
    mModel.reset();
}

void UpdaterSelectionComponentBase::paint(juce::Graphics& g)
{
    g.fillAll(CommonLookAndFeel::DarkBackgroundColor);
}

juce::Rectangle<int> UpdaterSelectionComponentBase::LayOutTitleAndList()
{
    // The floor of 260 is the two side margins of 130, so width - 260 cannot go negative.
    const int width = juce::jmax(getWidth(), 260);
    const int height = juce::jmax(getHeight(), 0);
    // Cuts a wanted height to what is left under y, down to 0. On a page 60 high the title starts
    // at 30 and gets 30 of its 45 pixels, and the list gets 0.
    const auto below = [height](int y, int wanted) { return juce::jlimit(0, juce::jmax(0, height - y), wanted); };

    const int titleY = juce::jmin(height, 30);
    mTitleLabel->setBounds(130, titleY, width - 260, below(titleY, 45));

    const int listY = mTitleLabel->getBottom() + 6;
    // The 44 has to match the row height set in the constructor; the 3 extra pixels leave room for
    // the outline. Five rows give 223.
    mList->setBounds(130, listY, width - 260, below(listY, mNumVisibleRows * 44 + 3));
    return mList->getBounds();
}

void UpdaterSelectionComponentBase::resized()
{
    const auto list = LayOutTitleAndList();
    const int width = juce::jmax(getWidth(), 260);
    const int y = list.getBottom() + 20;
    const int buttonWidth = juce::jmin(width - 260, 100);
    mSelectButton->setBounds(width - 130 - buttonWidth, y, buttonWidth,
                             juce::jlimit(0, juce::jmax(0, getHeight() - y), 25));
}

void UpdaterSelectionComponentBase::Refresh()
{
    mList->updateContent();
    mList->deselectAllRows();
    repaint();
}
} // namespace Calliven::Common
