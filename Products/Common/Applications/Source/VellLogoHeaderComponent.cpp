// Header strip with the maker's and the product's logos, both drawn 33 pixels high.
#include "VellLogoHeaderComponent.h"

#include "CommonLookAndFeel.h"
#include "Resources/EmbeddedResources.h"

namespace Calliven::Common
{
// The pictures are looked up once here, so paint only draws; a name that yields no picture leaves
// an invalid image, which paint skips.
VellLogoHeaderComponent::VellLogoHeaderComponent(const juce::String& productLogoResourceName)
{
    if (productLogoResourceName.isNotEmpty())
        mProductLogo = EmbeddedResources::GetNamedImage(productLogoResourceName);
    mLogo = EmbeddedResources::GetNamedImage("VellLogo_png");
}

VellLogoHeaderComponent::~VellLogoHeaderComponent() = default;

void VellLogoHeaderComponent::paint(juce::Graphics& g)
{
    const int width = getWidth();
    const int height = getHeight();
    g.fillAll(CommonLookAndFeel::BackgroundColor);

    // Without a stretch flag both pictures keep their proportions inside their rectangle, at its
    // top left corner.
    const auto topLeft = juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yTop;
    if (mLogo.isValid())
        g.drawImage(mLogo, juce::Rectangle<float>(8.0f, static_cast<float>((height - 33) / 2), 80.0f, 33.0f),
                    topLeft);

    if (mProductLogo.isValid())
    {
        // The factor scales the product logo to 33 pixels high and its width with it: a picture of
        // 200 by 66 gives 2, so it is drawn 100 by 33 with its left edge at width - 108, 8 pixels
        // from the right border.
        const float factor = static_cast<float>(mProductLogo.getHeight()) / 33.0f;
        const int logoWidth = static_cast<int>(static_cast<float>(mProductLogo.getWidth()) / factor);
        const int logoHeight = static_cast<int>(static_cast<float>(mProductLogo.getHeight()) / factor);
        g.drawImage(mProductLogo,
                    juce::Rectangle<int>(width - logoWidth - 8, (height - logoHeight) / 2, logoWidth, logoHeight)
                        .toFloat(),
                    topLeft);
    }

    if (height > 0)
    {
        g.setColour(CommonLookAndFeel::TextColor);
        g.fillRect(0, height - 1, width, 1);
    }
}
} // namespace Calliven::Common
