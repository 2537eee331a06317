// The restore utility's application context: names the product and its logo, and installs
// the look and feel, the interface language and the default font when it is created.
#pragma once

#include "ApplicationContext.h"

namespace Calliven::Common
{
class PelvanaApplicationContext : public ApplicationContext
{
public:
    /** Installs the utility's look and feel and default font, and the Japanese translations
        when the user's first preferred language is Japanese. Message thread, before any
        window exists. */
    PelvanaApplicationContext();

    /** "Vell Pelvana". */
    juce::String GetProductName() const override;
    /** "VellPelvana_png", the embedded product logo the About box shows. */
    juce::String GetLogoImageResourceName() const override;
};
} // namespace Calliven::Common
