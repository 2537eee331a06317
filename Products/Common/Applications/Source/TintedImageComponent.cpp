// A picture drawn as a one-colour silhouette (the restore pages' tick marks).
#include "TintedImageComponent.h"

namespace Calliven::Common
{
TintedImageComponent::TintedImageComponent(const juce::Image& image, juce::Colour tint)
    : mImage(image), mPlacement(juce::RectanglePlacement::fillDestination)
{
    // Set as a component colour rather than kept in a field, so paint finds a later change by
    // itself.
    setColour(juce::Label::textColourId, tint);
}

TintedImageComponent::~TintedImageComponent() = default;

void TintedImageComponent::paint(juce::Graphics& g)
{
    g.setColour(findColour(juce::Label::textColourId));
    auto area = getLocalBounds().toFloat().reduced(0.01f);
    // An empty component gives an area of size zero, never a negative one.
    area.setSize(juce::jmax(area.getWidth(), 0.0f), juce::jmax(area.getHeight(), 0.0f));
    // The final true makes the image's alpha a mask for the current colour.
    g.drawImage(mImage, area, mPlacement, true);
}

void TintedImageComponent::colourChanged() { repaint(); }
} // namespace Calliven::Common
