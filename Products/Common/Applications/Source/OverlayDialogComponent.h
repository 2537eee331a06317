// A modal dialog drawn inside the application's window: a translucent shade over its parent
// and a centred box with an optional title. Overlays stack: showing one keeps other overlays
// modal but ends the modal state of any other modal component. The new-version dialog and
// the download popup derive from it. Message thread only.
#pragma once

#include "CachedGlyphLabel.h"

#include <memory>

namespace Calliven::Common
{
class OverlayDialogComponent : public juce::Component
{
public:
    /** The component name every overlay has; ShowDialog recognises overlays by it. */
    static constexpr const char* ComponentName = "OverlayDialog";

    /** An overlay with a title row (no title label when title is empty). closeOnEscape and
        closeOnMouseDown let Escape or a press on the shade close it; showCloseButton puts a
        small close control at the right of the title row. The owner sets the overlay's bounds
        and the size of mDialogBounds before showing it. */
    OverlayDialogComponent(const juce::String& title, juce::Font titleFont, juce::Justification titleJustification,
                           bool closeOnEscape, bool closeOnMouseDown, bool showCloseButton);
    ~OverlayDialogComponent() override;

    /** Shows the overlay modally inside parent, in front and with the keyboard focus;
        callback (may be null) hears the result when the modal state ends. Other modal
        components that are not overlays leave their modal state with result 0. */
    void ShowDialog(juce::Component* parent, juce::ModalComponentManager::Callback* callback);

    /** Ends the modal state with result 0 (when modal) and leaves the parent; the overlay is
        not deleted and may be shown again. */
    void CloseOverlay();

    void paint(juce::Graphics& g) override;
    void resized() override;
    bool keyPressed(const juce::KeyPress& key) override;
    void mouseDown(const juce::MouseEvent& event) override;

protected:
    int mBottomMargin = 16;
    int mSideMargin = 16;
    int mTitleHeight = 38;
    /** The dialog box; its owner sets the size, resized() centres it. */
    juce::Rectangle<int> mDialogBounds;

private:
    std::unique_ptr<CachedGlyphLabel> mTitleLabel;
    std::unique_ptr<juce::Component> mCloseButton;
    bool mCloseOnEscape;
    bool mCloseOnMouseDown;

    JUCE_DECLARE_NON_COPYABLE(OverlayDialogComponent)
};
} // namespace Calliven::Common
