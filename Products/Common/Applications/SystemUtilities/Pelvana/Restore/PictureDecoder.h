// Decodes the instructions picture that a restore image carries, PNG or JPEG.
//
// The picture comes from outside (a downloaded or saved image), so it is decoded with
// libpng's simplified reader and libjpeg, each made to report a damaged file as a failure
// (libjpeg's warnings, e.g. for a cut-off file, count as one). The framework's own loaders
// must not see these bytes: with the system libpng, its error handler returns into a stale
// jump buffer and the process crashes on the first damaged chunk.
#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstddef>

namespace Calliven::Common
{
/** The picture in the PNG or JPEG bytes at data, or an invalid (null) image when they are
    not a complete, readable PNG or JPEG or the picture is larger than maxPixels. Any
    thread. */
juce::Image DecodeRestorePicture(const void* data, size_t size, size_t maxPixels = size_t(16) << 20);
} // namespace Calliven::Common
