// In-window modal overlay: shade, centred box and title row.
#include "OverlayDialogComponent.h"

#include "CommonLookAndFeel.h"

namespace Calliven::Common
{
// Draws a shade over its whole area with a box in the middle, and runs as a modal component inside
// the parent's window. A derived class sets the size of mDialogBounds, resized centres it and lays
// out the title row, and ShowDialog attaches the overlay and starts the modal state. Escape, a
// mouse click and the close button all end in CloseOverlay, the first two only when their flags
// are set. The title and close button may be absent, so their pointers are tested before use.
OverlayDialogComponent::OverlayDialogComponent(const juce::String& title, juce::Font titleFont,
                                               juce::Justification titleJustification, bool closeOnEscape,
                                               bool closeOnMouseDown, bool showCloseButton)
    : juce::Component(ComponentName), mCloseOnEscape(closeOnEscape), mCloseOnMouseDown(closeOnMouseDown)
{
    if (title.isNotEmpty())
    {
        mTitleLabel = std::make_unique<CachedGlyphLabel>(title, titleFont, juce::Justification::centredLeft);
        mTitleLabel->setJustificationType(titleJustification);
        mTitleLabel->setBorderSize(juce::BorderSize<int>(0));
        mTitleLabel->setColour(juce::Label::textColourId, findColour(CommonLookAndFeel::OverlayDialogTitleColorId));
        addAndMakeVisible(*mTitleLabel);
    }

    if (showCloseButton)
    {
        // The explicit UTF-8 wrapper is needed because juce::String expects plain ASCII from a
        // bare char pointer.
        auto button = std::make_unique<juce::TextButton>(juce::String(juce::CharPointer_UTF8("\xc3\x97")));
        button->onClick = [this] { CloseOverlay(); };
        mCloseButton = std::move(button);
        addAndMakeVisible(*mCloseButton);
    }

    // Without this the overlay could not take the focus itself, and Escape would not reach
    // keyPressed.
    setWantsKeyboardFocus(true);
}

OverlayDialogComponent::~OverlayDialogComponent() = default;

void OverlayDialogComponent::ShowDialog(juce::Component* parent, juce::ModalComponentManager::Callback* callback)
{
    // Collect first: leaving the modal state changes the manager's list.
    juce::Array<juce::Component::SafePointer<juce::Component>> others;
    auto& manager = *juce::ModalComponentManager::getInstance();
    // Overlays share ComponentName and are left open, so one overlay can be shown above another;
    // other modal components are dismissed with result 0.
    for (int i = 0; i < manager.getNumModalComponents(); ++i)
        if (auto* modal = manager.getModalComponent(i); modal != nullptr && modal->getName() != ComponentName)
            others.add(modal);
    // Dismissing one component may delete another in the list; its SafePointer then reads null and
    // is skipped.
    for (auto& modal : others)
        if (modal != nullptr)
            modal->exitModalState(0);

    setVisible(true);
    if (parent != nullptr)
        parent->addAndMakeVisible(this);
    toFront(true);
    // Comes last because the focus can only go to a component that is already showing. The manager
    // takes ownership of callback; the final false keeps the overlay alive after dismissal, so its
    // owner can show it again.
    enterModalState(true, callback, false);
}

void OverlayDialogComponent::paint(juce::Graphics& g)
{
    g.fillAll(findColour(CommonLookAndFeel::OverlayShadeColorId));
    g.setColour(findColour(CommonLookAndFeel::OverlayDialogBackgroundColorId));
    g.fillRect(mDialogBounds);
    g.setColour(findColour(CommonLookAndFeel::OverlayDialogOutlineColorId));
    g.drawRect(mDialogBounds, 1);
}

void OverlayDialogComponent::resized()
{
    // Each half is rounded down by itself: a width of 1001 and a box of 480 give 500 - 240 = 260.
    mDialogBounds.setPosition(getWidth() / 2 - mDialogBounds.getWidth() / 2,
                              getHeight() / 2 - mDialogBounds.getHeight() / 2);

    juce::Rectangle<int> titleRow(mDialogBounds.getX() + mSideMargin, mDialogBounds.getY(),
                                  juce::jmax(0, mDialogBounds.getWidth() - 2 * mSideMargin),
                                  juce::jmax(0, juce::jmin(mTitleHeight, mDialogBounds.getHeight() - mBottomMargin)));

    if (mCloseButton != nullptr)
    {
        // The button is a square of at most 17, smaller in a low title row. Its strip is cut off
        // the row before the title gets the rest, so the two do not overlap.
        const int size = juce::jmin(17, titleRow.getHeight());
        const auto strip = titleRow.removeFromRight(juce::jmin(size, titleRow.getWidth()));
        mCloseButton->setBounds(strip.withSizeKeepingCentre(size, size));
    }

    if (mTitleLabel != nullptr)
        mTitleLabel->setBounds(titleRow);
}

bool OverlayDialogComponent::keyPressed(const juce::KeyPress& key)
{
    const int modifiers = juce::ModifierKeys::shiftModifier | juce::ModifierKeys::ctrlModifier
                          | juce::ModifierKeys::altModifier | juce::ModifierKeys::commandModifier;
    // Only a bare Escape counts, as testFlags is true when at least one of the modifiers is down.
    // Returning false leaves the key for others to handle.
    if (key.getKeyCode() == juce::KeyPress::escapeKey && !key.getModifiers().testFlags(modifiers) && mCloseOnEscape)
    {
        CloseOverlay();
        return true;
    }
    return false;
}

void OverlayDialogComponent::mouseDown(const juce::MouseEvent&)
{
    // Clicks on child components go to those children; a click on the box's bare background
    // arrives here just like one on the shade.
    if (mCloseOnMouseDown)
        CloseOverlay();
}

void OverlayDialogComponent::CloseOverlay()
{
    // The false argument also finds the overlay when another modal component is in front of it, so
    // its callback still gets 0.
    if (isCurrentlyModal(false))
        exitModalState(0);
    if (auto* parent = getParentComponent())
        parent->removeChildComponent(this);
}
} // namespace Calliven::Common
