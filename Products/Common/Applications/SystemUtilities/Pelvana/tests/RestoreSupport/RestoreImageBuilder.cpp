// Builds zip archives with JUCE's zip builder.
#include "RestoreImageBuilder.h"

#include "md5.h"

#include <juce_graphics/juce_graphics.h>

#include <cstdio>

namespace Calliven::Testing
{
// The builder owns and deletes the streams it is given, and each stream holds its own copy of the
// entry's data. Level 0 stores the bytes unchanged, 6 deflates them.
juce::MemoryBlock BuildZip(const std::vector<TestEntry>& entries, bool stored)
{
    juce::ZipFile::Builder builder;
    for (const TestEntry& entry : entries)
        builder.addEntry(new juce::MemoryInputStream(entry.mData.data(), entry.mData.size(), true),
                         stored ? 0 : 6, juce::String(entry.mName), juce::Time(entry.mTimeMs));
    juce::MemoryOutputStream out;
    builder.writeToStream(out, nullptr);
    return out.getMemoryBlock();
}

juce::MemoryBlock BuildRestoreImage(const std::vector<TestEntry>& entries, const std::string& rawName)
{
    juce::MemoryBlock inner = BuildZip(entries);
    if (!rawName.empty())
    {
        // A zip archive holds each name twice, in the entry's local header and in the central
        // directory, so all matches are replaced. The placeholder has the same length as the name,
        // which keeps the recorded lengths and offsets valid.
        const std::string placeholder(rawName.size(), 'N');
        std::string bytes(static_cast<const char*>(inner.getData()), inner.getSize());
        for (size_t at = bytes.find(placeholder); at != std::string::npos; at = bytes.find(placeholder, at + 1))
            bytes.replace(at, rawName.size(), rawName);
        inner = juce::MemoryBlock(bytes.data(), bytes.size());
    }
    return BuildRestoreImageAround(inner);
}

juce::MemoryBlock BuildRestoreImageAround(const juce::MemoryBlock& inner)
{
    MD5_CTX context;
    MD5_Init(&context);
    MD5_Update(&context, inner.getData(), static_cast<unsigned long>(inner.getSize()));
    unsigned char digest[16];
    MD5_Final(digest, &context);
    // 32 hex digits and a terminating NUL. Each snprintf writes two digits and a NUL that the next
    // one overwrites; the last, at offset 30, ends the text at index 32.
    char checksum[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(checksum + 2 * i, 3, "%02x", digest[i]);

    const std::string description =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
        "<UsbBootVersionInfo product=\"Test Instrument\" version=\"1.2.3\" architecture=\"arm64\"" +
        " checksum=\"" + checksum + "\" startInstructions-en=\"Start it.\"/>\n";
    juce::MemoryOutputStream png;
    juce::PNGImageFormat().writeImageToStream(juce::Image(juce::Image::RGB, 4, 3, true), png);
    // Stored, so the inner archive's bytes lie unchanged within the image.
    return BuildZip(
        {{"TestInstrument.versioninfo.xml", description},
         {"bootRestore.zip", std::string(static_cast<const char*>(inner.getData()), inner.getSize())},
         {"InstructionsImage.png", std::string(static_cast<const char*>(png.getData()), png.getDataSize())}},
        true);
}

std::string MakeTestBytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    // Unsigned arithmetic wraps, so the same seed gives the same bytes everywhere.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : bytes)
    {
        x = x * 196314165u + 907633515u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. With seed 0, x starts at 1 and becomes 1103947680, whose top byte is 65.
        byte = static_cast<char>(x >> 24);
    }
    return bytes;
}
} // namespace Calliven::Testing
