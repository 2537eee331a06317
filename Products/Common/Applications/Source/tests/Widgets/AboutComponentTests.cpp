// The About box content at the size the About command gives it: logo at half size, centred,
// and the two labels along the bottom.
#include "AboutComponent.h"

#include "../Support/RenderSupport.h"
#include "../Support/TestContext.h"

#include <gtest/gtest.h>

using Calliven::Common::AboutComponent;
using Calliven::Common::TestSupport::Pixel;
using Calliven::Common::TestSupport::RenderComponent;
using Calliven::Common::TestSupport::TestContext;

namespace
{
bool IsGrey(juce::uint32 argb)
{
    const auto colour = juce::Colour(argb);
    return colour.getRed() == colour.getGreen() && colour.getGreen() == colour.getBlue();
}

juce::Label* LabelAt(AboutComponent& about, int index) { return dynamic_cast<juce::Label*>(about.getChildComponent(index)); }

TEST(AboutComponent, LogoAtHalfSizeCentredAndLabelsAlongTheBottom)
{
    TestContext context;
    context.mVersion = "1.0.2";
    AboutComponent about(&context);
    about.setSize(600, 400);

    ASSERT_EQ(about.getNumChildComponents(), 2);
    auto* rights = LabelAt(about, 0);
    auto* version = LabelAt(about, 1);
    EXPECT_EQ(rights->getBounds(), juce::Rectangle<int>(10, 370, 290, 20));
    EXPECT_EQ(version->getBounds(), juce::Rectangle<int>(300, 370, 290, 20));
    EXPECT_TRUE(rights->getText().contains("2019-" + juce::String(juce::Time::getCurrentTime().getYear())));
    EXPECT_EQ(version->getText(), "Version: 1.0.2");
    EXPECT_EQ(rights->getJustificationType(), juce::Justification(juce::Justification::left));
    EXPECT_EQ(version->getJustificationType(), juce::Justification(juce::Justification::right));

    // The logo (885 x 132) is drawn 442 x 66 at 79, 167; its green mark starts 5 pixels in.
    const auto image = RenderComponent(about);
    EXPECT_FALSE(IsGrey(Pixel(image, 79 + 25, 167 + 33)));
    EXPECT_TRUE(IsGrey(Pixel(image, 75, 167 + 33)));
    EXPECT_TRUE(IsGrey(Pixel(image, 79 + 25, 160)));
    // The gradient runs from 0x4c at the top-left to 0x1f at the bottom-right.
    EXPECT_EQ(Pixel(image, 0, 0), 0xff4c4c4cu);
    EXPECT_LE(juce::Colour(Pixel(image, 599, 399)).getRed(), 0x20);
}

TEST(AboutComponent, MissingOrUnknownLogoLeavesGradientAndLabels)
{
    for (const auto* name : { "", "NoSuchPicture_png" })
    {
        SCOPED_TRACE(name);
        TestContext context;
        context.mLogoName = name;
        AboutComponent about(&context);
        about.setSize(600, 400);
        const auto image = RenderComponent(about);
        EXPECT_TRUE(IsGrey(Pixel(image, 79 + 25, 167 + 33)));
        EXPECT_EQ(about.getNumChildComponents(), 2);
    }
}
} // namespace
