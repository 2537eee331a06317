#include "Restore/PictureDecoder.h"

#include <png.h>

#include <cstring>
#include <vector>

namespace Calliven::Common
{
juce::Image DecodeRestorePicture(const void* data, size_t size, size_t maxPixels)
{
    if (data == nullptr || size == 0)
        return {};

    png_image picture;
    std::memset(&picture, 0, sizeof(picture));
    picture.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&picture, data, size) == 0)
        return {};

    const size_t pixels = size_t(picture.width) * picture.height;
    if (picture.width == 0 || picture.height == 0 || pixels > maxPixels
        || picture.width > size_t(std::numeric_limits<int>::max() / 4))
    {
        png_image_free(&picture);
        return {};
    }

    // Straight (not premultiplied) RGBA rows, converted below to the framework's ARGB.
    picture.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> rgba(PNG_IMAGE_SIZE(picture));
    if (png_image_finish_read(&picture, nullptr, rgba.data(), 0, nullptr) == 0)
        return {}; // the reader has freed its state

    const int width = int(picture.width);
    const int height = int(picture.height);
    juce::Image image(juce::Image::ARGB, width, height, false);
    const juce::Image::BitmapData pixelsOut(image, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < height; ++y)
    {
        const png_byte* source = rgba.data() + size_t(y) * size_t(width) * 4;
        for (int x = 0; x < width; ++x, source += 4)
            pixelsOut.setPixelColour(x, y, juce::Colour(source[0], source[1], source[2], source[3]));
    }
    return image;
}
} // namespace Calliven::Common
