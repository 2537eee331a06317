// The program's embedded resources: fonts and pictures compiled into the executable, looked
// up by name ("RobotoRegular_ttf", "VellLogo_png", ...). The bytes are read-only and live as
// long as the program; EmbeddedResources.cmake lists the files behind the names.
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace Calliven::Common::EmbeddedResources
{
/** The bytes of the embedded resource with the given name, and their count in sizeInBytes.
    Returns nullptr (and a size of 0) for a null or empty name or one that is not embedded.
    Any thread. */
const char* GetNamedResource(const char* name, int& sizeInBytes);

/** The embedded picture with the given name, decoded once through JUCE's image cache; an
    invalid (null) image, which draws nothing, for a name that is empty or not embedded.
    Message thread. */
juce::Image GetNamedImage(const juce::String& name);
} // namespace Calliven::Common::EmbeddedResources
