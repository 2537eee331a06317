/*
 * Turns PNG or JPEG bytes in memory into a juce::Image. DecodeRestorePicture looks at the leading
 * bytes and sends JPEG data through DecodeJpeg to libjpeg, and everything else to libpng's
 * simplified reader. Both paths check the dimensions in the header against the pixel limit before
 * they allocate the pixel buffer, and both return a null image on failure.
 */
#include "Restore/PictureDecoder.h"

#include <png.h>

#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <jpeglib.h>

namespace Calliven::Common
{
namespace
{
struct JpegErrors
{
    jpeg_error_mgr mManager; // first: libjpeg hands its address back as the error manager
    std::jmp_buf mJump;
};

[[noreturn]] void LeaveJpegDecoding(j_common_ptr decoder)
{
    // The cast holds because mManager is the first member of JpegErrors. libjpeg requires
    // error_exit not to return, so control jumps back to the setjmp in DecodeJpegPixels.
    std::longjmp(reinterpret_cast<JpegErrors*>(decoder->err)->mJump, 1);
}

void CountJpegMessage(j_common_ptr decoder, int level)
{
    // Warnings (level -1, e.g. a file cut short, which libjpeg fills with grey) count.
    if (level < 0)
        ++decoder->err->num_warnings;
}

/** Decodes JPEG bytes into `*pixels` (malloc'ed RGB rows, freed by the caller). Nothing here
    has a destructor: libjpeg leaves through longjmp. */
bool DecodeJpegPixels(const unsigned char* data, size_t size, size_t maxPixels, unsigned char** pixels,
                      unsigned* width, unsigned* height)
{
    jpeg_decompress_struct decoder;
    JpegErrors errors;
    // jpeg_std_error fills in all the default handlers, so the two overrides must come after it,
    // and all of this before jpeg_create_decompress, which can already report errors.
    decoder.err = jpeg_std_error(&errors.mManager);
    errors.mManager.error_exit = LeaveJpegDecoding;
    errors.mManager.emit_message = CountJpegMessage;
    // Volatile because it is assigned after setjmp: without it, its value after a longjmp would be
    // indeterminate and the free below could get a wrong pointer.
    unsigned char* volatile buffer = nullptr;
    if (setjmp(errors.mJump) != 0)
    {
        jpeg_destroy_decompress(&decoder);
        std::free(buffer);
        return false;
    }
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, data, static_cast<unsigned long>(size));
    // The product is formed in size_t before the comparison. With the default limit of 16777216
    // pixels, 4096 x 4096 just passes and 4097 x 4096 is refused.
    if (jpeg_read_header(&decoder, TRUE) != JPEG_HEADER_OK || decoder.image_width == 0 || decoder.image_height == 0
        || size_t(decoder.image_width) * decoder.image_height > maxPixels
        || decoder.image_width > unsigned(std::numeric_limits<int>::max() / 4))
    {
        jpeg_destroy_decompress(&decoder);
        return false;
    }
    // Must be set between reading the header and starting decompression; greyscale files then also
    // arrive as three bytes per pixel.
    decoder.out_color_space = JCS_RGB;
    jpeg_start_decompress(&decoder);
    const size_t rowBytes = size_t(decoder.output_width) * 3;
    buffer = static_cast<unsigned char*>(std::malloc(rowBytes * decoder.output_height));
    if (buffer == nullptr || decoder.output_components != 3)
    {
        jpeg_destroy_decompress(&decoder);
        std::free(buffer);
        return false;
    }
    while (decoder.output_scanline < decoder.output_height)
    {
        // Rows are packed without padding: at a width of 100, rowBytes is 300 and row 2 starts at
        // byte 600.
        JSAMPROW row = buffer + size_t(decoder.output_scanline) * rowBytes;
        if (jpeg_read_scanlines(&decoder, &row, 1) != 1)
            break;
    }
    const bool whole = decoder.output_scanline == decoder.output_height;
    // Called only after all rows are read, since libjpeg treats an earlier call as an error. It
    // reads on to the end of the image and can add warnings, so the count is checked afterwards.
    if (whole)
        jpeg_finish_decompress(&decoder);
    const bool clean = whole && errors.mManager.num_warnings == 0;
    *width = decoder.output_width;
    *height = decoder.output_height;
    jpeg_destroy_decompress(&decoder);
    if (!clean)
    {
        std::free(buffer);
        return false;
    }
    *pixels = buffer;
    // Ownership of the buffer passes to the caller, which must release it with free.
    return true;
}

juce::Image DecodeJpeg(const void* data, size_t size, size_t maxPixels)
{
    unsigned char* pixels = nullptr;
    unsigned width = 0, height = 0;
    if (!DecodeJpegPixels(static_cast<const unsigned char*>(data), size, maxPixels, &pixels, &width, &height))
        return {};
    // The image is not cleared, as the loop below writes every pixel.
    juce::Image image(juce::Image::RGB, int(width), int(height), false);
    {
        const juce::Image::BitmapData pixelsOut(image, juce::Image::BitmapData::writeOnly);
        const unsigned char* source = pixels;
        for (int y = 0; y < int(height); ++y)
            for (int x = 0; x < int(width); ++x, source += 3)
                pixelsOut.setPixelColour(x, y, juce::Colour(source[0], source[1], source[2]));
    }
    std::free(pixels);
    return image;
}

bool IsJpeg(const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The size test comes first so that shorter input is never read past its end.
    return size >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
}
} // namespace

juce::Image DecodeRestorePicture(const void* data, size_t size, size_t maxPixels)
{
    if (data == nullptr || size == 0)
        return {};
    if (IsJpeg(data, size))
        return DecodeJpeg(data, size, maxPixels);

    png_image picture;
    // libpng expects a zeroed structure with the version set before the read begins.
    std::memset(&picture, 0, sizeof(picture));
    picture.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&picture, data, size) == 0)
        return {};

    const size_t pixels = size_t(picture.width) * picture.height;
    if (picture.width == 0 || picture.height == 0 || pixels > maxPixels
        || picture.width > size_t(std::numeric_limits<int>::max() / 4))
    {
        // A successful begin leaves reader state allocated, which has to be freed when the
        // finishing call is skipped.
        png_image_free(&picture);
        return {};
    }

    // Straight (not premultiplied) RGBA rows, converted below to the framework's ARGB.
    picture.format = PNG_FORMAT_RGBA;
    // The size depends on the format set just above: four bytes per pixel, so 10 x 20 pixels need
    // 800 bytes.
    std::vector<png_byte> rgba(PNG_IMAGE_SIZE(picture));
    // A row stride of 0 means tightly packed rows, top row first, which the offset computed in the
    // loop below relies on.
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
