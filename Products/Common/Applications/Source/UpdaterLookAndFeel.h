// The restore application's default look and feel: the common look and feel with 15-pixel
// button text, faint alternating list rows and a 1-pixel separator under every row.
// Message thread only.
#pragma once

#include "CommonLookAndFeel.h"

namespace Calliven::Common
{
class UpdaterLookAndFeel : public CommonLookAndFeel
{
public:
    /** The common look and feel with the restore application's row, link and list-outline
        colours. Message thread. */
    UpdaterLookAndFeel();
    ~UpdaterLookAndFeel() override;

    void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down) override;

    /** The common row background, then a 1-pixel line along the bottom of the current clip
        bounds in the even-row colour brightened by 0.1. */
    void PaintLibrarianListRowBackground(juce::Graphics& g, int rowNumber, int width, int height,
                                         bool rowIsSelected) override;

private:
    JUCE_DECLARE_NON_COPYABLE(UpdaterLookAndFeel)
};
} // namespace Calliven::Common
