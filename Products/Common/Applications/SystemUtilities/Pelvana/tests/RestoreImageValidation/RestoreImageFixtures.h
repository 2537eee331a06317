// Restore images built in the tests with JUCE's zip builder, plus recording stand-ins for
// the install page, so the worker and the validation run exactly as in the product.
#pragma once

#include "Restore/InstallPageAccess.h"
#include "Restore/RestoreImageValidation.h"
#include "Restore/RestoreWorker.h"
#include "md5.h"

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace Calliven::Common::Testing
{
// Returns the digest as text, formatted by the worker's own MD5Hash type, so a test checksum has
// the same digits and letter case as the one the worker calculates.
inline juce::String Md5Hex(const void* data, size_t size)
{
    MD5_CTX context;
    MD5_Init(&context);
    if (size > 0)   // an empty block has no data pointer
        MD5_Update(&context, data, static_cast<unsigned long>(size));
    RestoreWorker::MD5Hash digest;
    MD5_Final(digest.mBytes, &context);
    return digest.ToString();
}

// The same size and seed give the same bytes on each run, so checksums taken from one block hold
// for another built alike. A shorter block is the beginning of a longer one with the same seed.
inline juce::MemoryBlock PatternBytes(size_t size, uint32_t seed = 1)
{
    juce::MemoryBlock block(size);
    auto* bytes = static_cast<uint8_t*>(block.getData());
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i)
    {
        // Unsigned arithmetic wraps at 32 bits by definition. The top byte is used because the low
        // bits of such a generator repeat after very short cycles.
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<uint8_t>(x >> 24);
    }
    return block;
}

inline juce::MemoryBlock PngBytes(int width, int height)
{
    // The last argument clears the image, so the pixels around the red one are transparent rather
    // than undefined and the encoded bytes stay repeatable.
    juce::Image image(juce::Image::ARGB, width, height, true);
    image.setPixelAt(0, 0, juce::Colours::red);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(image, out);
    return out.getMemoryBlock();
}

struct ZipEntryRecipe
{
    juce::String name;
    juce::MemoryBlock data;
    int compressionLevel = 0;   // 0 stored, 1..9 deflated
};

// Entries are written in the order given, so the first one's local header starts at byte 0. Tests
// damage that header by overwriting byte 0, and the fixed date keeps the archive identical from
// run to run.
inline juce::MemoryBlock BuildZip(const std::vector<ZipEntryRecipe>& entries)
{
    juce::ZipFile::Builder builder;
    for (const auto& entry : entries)
        // An empty block has no data pointer, which JUCE's copy would pass to memcpy.
        builder.addEntry(entry.data.isEmpty() ? new juce::MemoryInputStream(nullptr, 0, false)
                                              : new juce::MemoryInputStream(entry.data, true),
                         entry.compressionLevel, entry.name,
                         juce::Time(2024, 0, 1, 12, 0));
    juce::MemoryOutputStream out;
    builder.writeToStream(out, nullptr);
    return out.getMemoryBlock();
}

/** An inner archive of exactly `size` bytes (at least 120): a zip holding one stored file of
    pattern bytes, so its size sets the number of checksum chunks as the tests need. */
inline juce::MemoryBlock PatternZip(size_t size, uint32_t seed = 1)
{
    // A stored entry grows the archive by one byte per data byte, so a one-byte build minus 1
    // gives the fixed cost: 30 + 8 for the local header and name, 46 + 8 for the list entry, 22
    // for the end record, 114 together.
    const size_t overhead = BuildZip({ { "data.bin", PatternBytes(1, seed), 0 } }).getSize() - 1;
    jassert(size > overhead);
    return BuildZip({ { "data.bin", PatternBytes(size - overhead, seed), 0 } });
}

/** A description with every attribute of a valid image; tests change single attributes. */
struct VersionInfo
{
    // Erasing a key leaves the attribute out of the XML, while setting it to an empty string
    // writes it without a value. Tests use both.
    std::map<juce::String, juce::String> attributes;
    juce::String rootName = "UsbBootVersionInfo";

    juce::String ToXml() const
    {
        juce::XmlElement root(rootName);
        for (const auto& [name, value] : attributes)
            root.setAttribute(juce::Identifier(name), value);
        return root.toString();
    }
};

// The doubled backslashes put a literal backslash and letter into the XML, which the validation
// has to expand. Optional attributes such as incompatibleProducts, buttonsToHoldAtStartup and the
// -ja texts are absent, so a test that needs them adds them.
inline VersionInfo DefaultVersionInfo(const juce::String& checksum)
{
    VersionInfo info;
    info.attributes = { { "product", "Pelvana Synth" },
                        { "version", "2.4.1" },
                        { "architecture", "arm64" },
                        { "checksum", checksum },
                        { "startInstructions-en", "Hold SHIFT on the $product.\\nThen\\tpress Start." },
                        { "completionInstructions-en", "Unplug the $product." } };
    return info;
}

/** Parts of a restore image; BuildImage() puts them in this order. */
struct ImageRecipe
{
    juce::MemoryBlock innerArchive = PatternZip(5000);
    // Initialized from innerArchive, which must therefore be declared first. The checksum is taken
    // once: a test that replaces innerArchive later must assign info again, unless a stale
    // checksum is wanted.
    VersionInfo info = DefaultVersionInfo(Md5Hex(innerArchive.getData(), innerArchive.getSize()));
    bool withInfo = true;
    bool withArchive = true;
    bool withPicture = true;
    juce::String infoName = "Pelvana.versioninfo.xml";
    juce::String archiveName = "bootRestore.zip";
    juce::String infoText;   // when set, replaces info.ToXml()
    int archiveCompression = 0;
    juce::MemoryBlock picture = PngBytes(32, 24);

    juce::MemoryBlock BuildImage() const
    {
        std::vector<ZipEntryRecipe> entries;
        if (withInfo)
        {
            // An empty infoText counts as not set. The byte count leaves out the terminating zero,
            // so the entry ends with the last character of the XML.
            const auto text = infoText.isNotEmpty() ? infoText : info.ToXml();
            entries.push_back({ infoName, juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8()), 6 });
        }
        if (withArchive)
            entries.push_back({ archiveName, innerArchive, archiveCompression });
        if (withPicture)
            entries.push_back({ "InstructionsImage.png", picture, 0 });
        entries.push_back({ "README.txt", juce::MemoryBlock("readme", 6), 0 });
        return BuildZip(entries);
    }
};

/** Offset of the central-directory header of the entry `name`; -1 when absent. */
inline int64_t FindCentralHeader(const juce::MemoryBlock& zip, const juce::String& name)
{
    const auto* bytes = static_cast<const uint8_t*>(zip.getData());
    const auto nameBytes = name.toStdString();
    // 46 is the fixed part of a list header, with the name right behind it. Adding on the left
    // side avoids an unsigned underflow when the archive is shorter than that.
    for (size_t i = 0; i + 46 + nameBytes.size() <= zip.getSize(); ++i)
    {
        // The length at offset 28 must match too, so a name that merely begins with the wanted one
        // is passed over. The scan runs from the front, and a stored inner archive has list
        // headers of its own inside the image, so the name should be unique across both.
        if (bytes[i] == 0x50 && bytes[i + 1] == 0x4b && bytes[i + 2] == 0x01 && bytes[i + 3] == 0x02
            && (bytes[i + 28] | (bytes[i + 29] << 8)) == static_cast<int>(nameBytes.size())
            && std::memcmp(bytes + i + 46, nameBytes.data(), nameBytes.size()) == 0)
            return static_cast<int64_t>(i);
    }
    return -1;
}

// The four bytes at offset must lie inside the block. The lowest byte goes first: 6000, or 0x1770,
// is written as 70 17 00 00.
inline void PatchLittleEndian32(juce::MemoryBlock& block, int64_t offset, uint32_t value)
{
    auto* bytes = static_cast<uint8_t*>(block.getData()) + offset;
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

/** Records what the worker does to its page. Thread-safe. */
class RecordingPage : public InstallPageAccess
{
public:
    explicit RecordingPage(InstallState initial = InstallState::Validating) : mState(initial) {}

    // Keeps just the pointer and size, so the block must outlive the page and must not be resized
    // while the page is in use.
    void SetImage(const juce::MemoryBlock& image)
    {
        mData = static_cast<const char*>(image.getData());
        mSize = static_cast<int64_t>(image.getSize());
    }
    void SetImage(const char* data, int64_t size)
    {
        mData = data;
        mSize = size;
    }

    // The image pointer and size are read without the lock, so set the image before another thread
    // uses the page.
    const char* GetImageData() const override { return mData; }
    int64_t GetImageSize() const override { return mSize; }
    InstallState GetState() const override { return mState.load(); }
    void SetState(InstallState state) { mState = state; }

    // Records the request without changing mState. A test that wants the page to follow it calls
    // SetState itself.
    void RequestState(InstallState state) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        mRequests.push_back(state);
    }
    void SetMessageText(const juce::String& text) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        mMessages.add(text);
    }
    void SetProgress(float fraction) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        mProgress.push_back(fraction);
        if (mOnProgress)
            mOnProgress(fraction);
    }

    // Returns a copy made under the lock, so the caller can go through it while a worker still
    // adds requests.
    std::vector<InstallState> GetRequests() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mRequests;
    }
    juce::StringArray GetMessages() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mMessages;
    }
    std::vector<float> GetProgress() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mProgress;
    }

    // The mutex is not recursive, so a callback that calls a recording or reading method of the
    // same page which takes the lock would deadlock. GetState and SetState use the atomic and are
    // fine here.
    std::function<void(float)> mOnProgress;   // runs under the page's lock

private:
    const char* mData = nullptr;
    int64_t mSize = 0;
    std::atomic<InstallState> mState;
    mutable std::mutex mLock;
    std::vector<InstallState> mRequests;
    juce::StringArray mMessages;
    std::vector<float> mProgress;
};

/** Records what a successful validation hands over. */
class RecordingTarget : public RestoreImageTarget
{
public:
    // This target has no lock. Read its fields after Run() has returned on the same thread, or
    // after joining the worker's thread.
    void SetVersionToInstall(const juce::String& version) override { mVersion = version; }
    void SetDeviceName(const juce::String& name) override { mDevice = name; }
    void SetInstructions(const juce::String& start, const juce::String& completion) override
    {
        mStart = start;
        mCompletion = completion;
    }
    // Uses the product's own function, so the list a test sees has its duplicates and empty names
    // treated as that function treats them.
    void AddIncompatibleProducts(const juce::String& names) override { AppendProductNames(mIncompatible, names); }
    void SetInstructionsPicture(const juce::Image& picture) override
    {
        mPicture = picture;
        mPictureSet = true;
    }

    juce::String mVersion, mDevice, mStart, mCompletion;
    juce::StringArray mIncompatible;
    juce::Image mPicture;
    // Tells a picture that was handed over but could not be decoded from one that was never handed
    // over, as mPicture is invalid in both cases.
    bool mPictureSet = false;
};

/** The worker with the product's validation and an installation given by the test. */
class TestWorker : public RestoreWorker
{
public:
    TestWorker(RecordingPage& page, RestoreImageTarget& target, RestoreSleeper& sleeper, bool japanese = false)
        : RestoreWorker(page, sleeper), mTarget(target), mJapanese(japanese)
    {
    }

    juce::String DoValidateZipFile(juce::ZipFile& image) override
    {
        return ValidateRestoreImage(image, *this, mTarget, mJapanese);
    }
    // Calling an empty std::function throws, so without mInstall the installation does nothing and
    // returns an empty text.
    juce::String DoInstall(juce::ZipFile& image) override { return mInstall ? mInstall(image, *this) : juce::String(); }

    std::function<juce::String(juce::ZipFile&, RestoreWorker&)> mInstall;

private:
    // Held by reference, so the target must outlive the worker.
    RestoreImageTarget& mTarget;
    bool mJapanese;
};
} // namespace Calliven::Common::Testing
