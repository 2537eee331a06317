// A product context as the restore application has one (it names a product and its logo),
// for tests of components that take the application context.
#pragma once

#include "ApplicationContext.h"

namespace Calliven::Common::TestSupport
{
class TestContext : public ApplicationContext
{
public:
    juce::String GetProductName() const override { return "Window Test"; }
    juce::String GetLogoImageResourceName() const override { return mLogoName; }

    juce::String mLogoName = "VellPelvana_png";
};
} // namespace Calliven::Common::TestSupport
