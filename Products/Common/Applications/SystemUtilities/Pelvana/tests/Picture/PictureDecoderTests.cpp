/*
 * Checks the decoding of PNG and JPEG bytes held in memory into a JUCE image. The tests encode
 * small pictures with JUCE's own writers, pass the bytes to DecodeRestorePicture whole, cut,
 * altered or with a lower pixel limit, and look at the result. An invalid image is the sole sign
 * of failure.
 */
#include "Restore/PictureDecoder.h"

#include <gtest/gtest.h>

using Calliven::Common::DecodeRestorePicture;

namespace
{
// Starts from a cleared, fully transparent image and marks two opposite corners, one opaque and
// one half transparent, so a shifted or cropped result shows.
juce::MemoryBlock EncodePng(int width, int height)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    image.setPixelAt(0, 0, juce::Colour(0xff204080));
    image.setPixelAt(width - 1, height - 1, juce::Colour(0x80ff0000));
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    return out.getMemoryBlock();
}
} // namespace

TEST(PictureDecoder, ReadsAWholePictureWithItsPixels)
{
    const auto png = EncodePng(7, 5);
    const juce::Image image = DecodeRestorePicture(png.getData(), png.getSize());
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.getWidth(), 7);
    EXPECT_EQ(image.getHeight(), 5);
    // The half-transparent corner is compared by alpha alone, as premultiplied storage can round
    // its colour.
    EXPECT_EQ(image.getPixelAt(0, 0).getARGB(), 0xff204080u);
    EXPECT_EQ(image.getPixelAt(6, 4).getAlpha(), 0x80);
    EXPECT_EQ(image.getPixelAt(1, 1).getAlpha(), 0);
}

TEST(PictureDecoder, DamagedOrForeignBytesGiveANullPictureInsteadOfACrash)
{
    const auto png = EncodePng(64, 64);
    const auto* bytes = static_cast<const char*>(png.getData());

    juce::MemoryBlock flippedData(png);
    static_cast<char*>(flippedData.getData())[png.getSize() / 2] ^= 0x5a;

    // A PNG starts with an 8-byte signature. 20 bytes end after the width in the header chunk,
    // before the height. The last 30 bytes hold the 12-byte end chunk and 18 bytes before it.
    const struct
    {
        const char* name;
        juce::MemoryBlock bytes;
    } cases[] = {
        {"empty", juce::MemoryBlock()},
        {"signature only", juce::MemoryBlock(bytes, 8)},
        {"cut in the header", juce::MemoryBlock(bytes, 20)},
        {"cut in the pixel data", juce::MemoryBlock(bytes, png.getSize() - 30)},
        {"changed pixel data", flippedData},
        {"not a picture", juce::MemoryBlock("<xml>not a picture</xml>", 24)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(DecodeRestorePicture(c.bytes.getData(), c.bytes.getSize()).isValid());
    }
}

TEST(PictureDecoder, RefusesPicturesAboveThePixelLimit)
{
    const auto png = EncodePng(64, 64);
    // The limit is inclusive: 64 * 64 = 4096 pixels pass at 4096 and fail at 4095.
    EXPECT_FALSE(DecodeRestorePicture(png.getData(), png.getSize(), 64 * 64 - 1).isValid());
    EXPECT_TRUE(DecodeRestorePicture(png.getData(), png.getSize(), 64 * 64).isValid());
}

TEST(PictureDecoder, JpegPicturesWithTheSameGuards)
{
    juce::Image source(juce::Image::RGB, 32, 16, false);
    // One flat colour keeps the lossy result within the tolerance of 8 per channel.
    source.clear(source.getBounds(), juce::Colour(0xff3070c0));
    juce::MemoryOutputStream out;
    juce::JPEGImageFormat jpeg;
    jpeg.setQuality(0.95f);
    ASSERT_TRUE(jpeg.writeImageToStream(source, out));
    const juce::MemoryBlock bytes = out.getMemoryBlock();

    const juce::Image image = DecodeRestorePicture(bytes.getData(), bytes.getSize());
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.getWidth(), 32);
    EXPECT_EQ(image.getHeight(), 16);
    const juce::Colour pixel = image.getPixelAt(10, 10);
    EXPECT_NEAR(pixel.getRed(), 0x30, 8);
    EXPECT_NEAR(pixel.getGreen(), 0x70, 8);
    EXPECT_NEAR(pixel.getBlue(), 0xc0, 8);

    // Above the pixel limit, cut short, or damaged: no picture, and no crash.
    EXPECT_FALSE(DecodeRestorePicture(bytes.getData(), bytes.getSize(), 32 * 16 - 1).isValid());
    // Dropping the last 2 bytes removes just the end-of-image marker.
    for (size_t length : {size_t(3), size_t(20), bytes.getSize() / 2, bytes.getSize() - 2})
        EXPECT_FALSE(DecodeRestorePicture(bytes.getData(), length).isValid()) << length << " bytes";
    juce::MemoryBlock damaged(bytes);
    // Starting at 2 keeps the start marker, so the bytes still look like a JPEG. Either result is
    // accepted; the call only has to return.
    for (size_t at = 2; at < damaged.getSize(); at += 7)
        static_cast<unsigned char*>(damaged.getData())[at] ^= 0xa5;
    (void) DecodeRestorePicture(damaged.getData(), damaged.getSize());
}
