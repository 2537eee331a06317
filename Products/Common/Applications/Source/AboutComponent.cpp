// About box content.
#include "AboutComponent.h"

#include "ApplicationContext.h"
#include "Resources/EmbeddedResources.h"

namespace Calliven::Common
{
namespace
{
// Builds, paints and lays out the About box. The constructor looks up the logo and composes both
// label texts once, and paint and resized then work from what it stored. The component sets no
// size of its own; resized uses both labels unchecked, so they must exist before the owner sizes
// it.
juce::String GetRightsNotice()
{
    return juce::String(juce::CharPointer_UTF8("Copyright \xc2\xa9 2019-"))
           + juce::String(juce::Time::getCurrentTime().getYear()) + " Vell Instruments, Inc. All rights reserved.";
}

juce::String GetVersion(const ApplicationContext* context)
{
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        return application->getApplicationVersion();
    // The context's version stays empty until its Initialize has run.
    return context != nullptr ? context->mVersion : juce::String();
}
} // namespace

AboutComponent::AboutComponent(const ApplicationContext* context)
{
    // Without a context mLogo stays invalid, and paint then draws the gradient alone.
    if (context != nullptr)
        mLogo = EmbeddedResources::GetNamedImage(context->GetLogoImageResourceName());

    mRightsLabel = std::make_unique<juce::Label>(juce::String(), GetRightsNotice());
    addAndMakeVisible(*mRightsLabel);
    mRightsLabel->setJustificationType(juce::Justification::left);

    mVersionLabel = std::make_unique<juce::Label>(juce::String(), "Version: " + GetVersion(context));
    addAndMakeVisible(*mVersionLabel);
    mVersionLabel->setJustificationType(juce::Justification::right);
}

AboutComponent::~AboutComponent() = default;

void AboutComponent::paint(juce::Graphics& g)
{
    const float width = static_cast<float>(getWidth());
    const float height = static_cast<float>(getHeight());
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff4c4c4c), 0.0f, 0.0f, juce::Colour(0xff1f1f1f), width,
                                           height, false));
    g.fillAll();

    if (mLogo.isValid())
    {
        const int logoWidth = mLogo.getWidth() / 2;
        const int logoHeight = mLogo.getHeight() / 2;
        // Centres the halved logo: in a 600 by 400 box, a 301 by 101 image becomes 150 by 50 at
        // (225, 175).
        const juce::Rectangle<int> area((getWidth() - logoWidth) / 2, (getHeight() - logoHeight) / 2, logoWidth,
                                        logoHeight);
        g.drawImage(mLogo, area.toFloat(), juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yTop);
    }
}

void AboutComponent::resized()
{
    auto area = getLocalBounds().reduced(10);
    auto strip = area.removeFromBottom(juce::jmin(20, area.getHeight()));
    // removeFromLeft also shrinks strip, leaving the rest for the version: at width 600, each
    // label gets 290 of 580.
    mRightsLabel->setBounds(strip.removeFromLeft(static_cast<int>(strip.getWidth() * 0.5)));
    mVersionLabel->setBounds(strip);
}
} // namespace Calliven::Common
