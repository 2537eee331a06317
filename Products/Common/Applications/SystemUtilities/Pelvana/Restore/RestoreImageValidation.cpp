// Restore-image validation, step by step in the order its failure messages are reported.
#include "RestoreImageValidation.h"

#include "InnerArchive.h"
#include "PictureDecoder.h"
#include "ZipArchiveLimits.h"

#include "Network/OutsideXmlReader.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

namespace Calliven::Common
{
namespace
{
// Returned when the abort flag stopped the validation; the worker never shows it (the user
// has left the page), so it is not translated.
const char* const kValidationCancelled = "Validation cancelled";

juce::String WithFileName(const char* message, const char* fileName)
{
    // Translated first, then the name filled in, so the table holds one key per message.
    return juce::translate(message).replace("$filename", fileName);
}

// Elements deeper than this are no description of ours.
constexpr int kMaxVersionInfoDepth = 16;

// The root element's name and the attributes the validation reads; the rest of the document
// is only checked for being well-formed.
class VersionInfoReader : public OutsideXmlReader::Handler
{
public:
    explicit VersionInfoReader(bool useJapanese) : mUseJapanese(useJapanese) {}

    bool StartElement(int depth, const char* name, const XmlAttributes& attributes) override
    {
        if (depth != 0)
            return true;
        rootName = juce::String::fromUTF8(name);
        product = attributes.Get("product");
        incompatibleProducts = attributes.Get("incompatibleProducts");
        version = attributes.Get("version");
        architecture = attributes.Get("architecture");
        checksum = attributes.Get("checksum");
        buttonsToHold = attributes.Get("buttonsToHoldAtStartup");
        startInstructions = attributes.Get(mUseJapanese ? "startInstructions-ja" : "startInstructions-en");
        completionInstructions = attributes.Get(mUseJapanese ? "completionInstructions-ja" : "completionInstructions-en");
        return true;
    }

    juce::String rootName, product, incompatibleProducts, version, architecture, checksum, buttonsToHold,
        startInstructions, completionInstructions;

private:
    const bool mUseJapanese;
};
} // namespace

int GetChecksumPauseMilliseconds(int64_t innerArchiveSize) noexcept
{
    const int64_t wholeChunks = innerArchiveSize / RestoreWorker::kChecksumChunkSize;
    // Less than one whole chunk: nothing to spread a pause over.
    if (wholeChunks <= 0 || wholeChunks > 3000)
        return 0;
    const int pause = static_cast<int>(3000 / wholeChunks);
    return pause < 10 ? 0 : pause;
}

juce::String GetDefaultStartInstructions()
{
    return TRANS("Turn off the $product.\n"
                 "Connect the $product via a USB cable.\n"
                 "Press and hold these buttons (see the graphic below):\n"
                 "\n"
                 "$buttonsToHoldAtStartup\n"
                 "\n"
                 "Turn on the $product, and then release the buttons.\n"
                 "When the $product display shows \"USB Boot Mode,\"\n"
                 "press the Start button below to continue.\n"
                 "\n"
                 "Note: You may see a system message about accessing files on a remote volume.\n"
                 "If so, press OK to allow access.");
}

juce::String GetDefaultCompletionInstructions()
{
    return TRANS("IMPORTANT: Physically disconnect the $product power cable.\n"
                 "You may see a system message about a disk not being ejected properly. You can safely ignore this message.\n"
                 "Re-connect the $product power cable, and then turn on the $product.");
}

void AppendProductNames(juce::StringArray& list, const juce::String& commaSeparatedNames)
{
    juce::StringArray names;
    names.addTokens(commaSeparatedNames, ",", "");
    // A set of the names already there, so that a long list from outside is not searched
    // again for every name it adds.
    std::unordered_set<juce::String> present(list.begin(), list.end());
    for (const auto& name : names)
        if (name.isNotEmpty() && present.insert(name).second)
            list.add(name);
}

juce::String GetProductNameForText(const juce::String& product)
{
    return product.replace(" (original)", "");
}

std::optional<juce::String> ExpandInstructionText(const juce::String& text, const juce::String& product,
                                                  const std::atomic<bool>* abortFlag)
{
    // One pass over the UTF-8 bytes: the three replacements cannot create matches for one
    // another ("$product" holds no backslash, line break and tab no "$"), so this equals
    // replacing them one after the other, without rescanning the text for every match.
    const char* in = text.toRawUTF8();
    const size_t inLength = text.getNumBytesAsUTF8();
    const std::string name = GetProductNameForText(product).toStdString();
    const std::string productToken = "$product";

    std::string out;
    out.reserve(std::min(inLength, kMaxInstructionTextBytes));
    for (size_t i = 0, step = 0; i < inLength; ++step)
    {
        if ((step & 0xffff) == 0 && abortFlag != nullptr && abortFlag->load(std::memory_order_relaxed))
            return std::nullopt;

        if (in[i] == '\\' && i + 1 < inLength && (in[i + 1] == 'n' || in[i + 1] == 't'))
        {
            out.push_back(in[i + 1] == 'n' ? '\n' : '\t');
            i += 2;
        }
        else if (in[i] == '$' && productToken.compare(0, productToken.size(), in + i,
                                                     std::min(productToken.size(), inLength - i)) == 0)
        {
            if (out.size() + name.size() > kMaxInstructionTextBytes)
                return std::nullopt;
            out += name;
            i += productToken.size();
        }
        else
        {
            out.push_back(in[i]);
            ++i;
        }
        if (out.size() > kMaxInstructionTextBytes)
            return std::nullopt;
    }
    return juce::String::fromUTF8(out.data(), int(out.size()));
}

juce::String ValidateRestoreImage(juce::ZipFile& image, RestoreWorker& worker, RestoreImageTarget& target,
                                  bool useJapanese)
{
    const int infoIndex = RestoreWorker::GetZipFileIndexForFileName(image, ".versioninfo.xml");
    if (infoIndex < 0)
        return WithFileName("Missing $filename file", "versioninfo.xml");

    std::unique_ptr<juce::InputStream> infoStream(image.createStreamForEntry(infoIndex));
    if (infoStream == nullptr)
        return WithFileName("Failed to open $filename file", "versioninfo.xml");

    // Read no further than the cap, whatever the entry's header claims, so a small image
    // cannot inflate into a huge text.
    juce::MemoryBlock infoBytes;
    if (image.getEntry(infoIndex)->uncompressedSize <= static_cast<juce::int64>(kMaxVersionInfoBytes))
        infoStream->readIntoMemoryBlock(infoBytes, static_cast<ssize_t>(kMaxVersionInfoBytes) + 1);
    infoStream.reset();

    VersionInfoReader info(useJapanese);
    const OutsideXmlReader::Limits limits{kMaxVersionInfoBytes, kMaxVersionInfoDepth};
    // An entry over the cap was not read at all, so it is as empty as an unreadable one.
    const auto parsed = infoBytes.isEmpty()
                            ? OutsideXmlReader::Outcome::NotWellFormed
                            : OutsideXmlReader::Parse(infoBytes.getData(), infoBytes.getSize(), info, limits,
                                                      &worker.GetAbortFlag());
    if (parsed == OutsideXmlReader::Outcome::Aborted)
        return kValidationCancelled;
    if (parsed != OutsideXmlReader::Outcome::Parsed || info.rootName != "UsbBootVersionInfo")
        return TRANS("This is not a valid USB Boot file");

    const juce::String& product = info.product;
    const juce::String& incompatibleProducts = info.incompatibleProducts;
    const juce::String& version = info.version;
    const juce::String& architecture = info.architecture;
    const juce::String& checksum = info.checksum;
    const juce::String& buttonsToHold = info.buttonsToHold;
    juce::String startInstructions = info.startInstructions;
    juce::String completionInstructions = info.completionInstructions;

    if (startInstructions.isEmpty() && buttonsToHold.isNotEmpty())
        startInstructions = GetDefaultStartInstructions().replace("$buttonsToHoldAtStartup", buttonsToHold);
    if (completionInstructions.isEmpty())
        completionInstructions = GetDefaultCompletionInstructions();

    if (product.isEmpty() || version.isEmpty() || architecture.isEmpty() || checksum.isEmpty()
        || startInstructions.isEmpty() || completionInstructions.isEmpty())
        return TRANS("Invalid VersionInfo");

    // Expanded now, before anything reaches the page, so that texts that would grow beyond
    // any instruction are refused like a missing one.
    const auto expandedStart = ExpandInstructionText(startInstructions, product, &worker.GetAbortFlag());
    const auto expandedCompletion = ExpandInstructionText(completionInstructions, product, &worker.GetAbortFlag());
    if (worker.IsAbortRequested())
        return kValidationCancelled;
    if (!expandedStart || !expandedCompletion)
        return TRANS("Invalid VersionInfo");

    const int archiveIndex = RestoreWorker::GetZipFileIndexForFileName(image, "bootRestore.zip");
    if (archiveIndex < 0)
        return WithFileName("Missing $filename file", "bootRestore.zip");

    const auto& archiveEntry = *image.getEntry(archiveIndex);
    const int64_t size = archiveEntry.uncompressedSize;
    if (size == 0)
        return TRANS("Calculated total file size is 0");
    if (IsEntryBeyondZipReader(archiveEntry))
        return GetZip64NotSupportedMessage();

    // The abort flag is not cleared here: a Cancel that came before the reading still counts.
    if (worker.IsAbortRequested())
        return kValidationCancelled;
    worker.SetProgressTotal(static_cast<uint64_t>(size));
    worker.SetProgressCurrent(0);

    const juce::String checksumResult
        = worker.ConfirmFileMD5(image, "bootRestore.zip", checksum, GetChecksumPauseMilliseconds(size));
    if (worker.IsAbortRequested())
        return kValidationCancelled;
    if (checksumResult.isNotEmpty())
        return checksumResult;

    // Look inside the inner archive now, while nothing has happened to the instrument: what
    // the install could not write whole or safely (its file list, and each entry's data
    // against its listed sizes and checksum) is refused before "Press Start".
    if (std::unique_ptr<juce::InputStream> innerBytes = OpenInnerArchiveBytes(image, archiveIndex))
    {
        const InnerArchiveScan scan = ScanInnerArchive(*innerBytes, true, &worker.GetAbortFlag());
        if (worker.IsAbortRequested())
            return kValidationCancelled;
        if (scan.mProblem.isNotEmpty())
            return scan.mProblem;
    }
    else
    {
        return TRANS("Failed to open") + ": " + "bootRestore.zip";
    }

    // Let the full progress bar stay visible for a moment.
    if (!worker.GetSleeper().Sleep(1000, &worker.GetAbortFlag()))
        return kValidationCancelled;

    const int pictureIndex = RestoreWorker::GetZipFileIndexForFileName(image, "InstructionsImage.png");
    std::unique_ptr<juce::InputStream> pictureStream(pictureIndex >= 0 ? image.createStreamForEntry(pictureIndex) : nullptr);
    if (pictureStream == nullptr)
        return WithFileName("Failed to open $filename file", "InstructionsImage.png");

    // An undecodable picture gives an empty image; that is not an error. Exactly the bytes
    // the entry's header announces are read, so a small entry cannot inflate into more; a
    // picture announced beyond the cap is not read at all, and one that ends before its
    // announced size counts as damaged.
    const juce::int64 announcedPictureBytes = image.getEntry(pictureIndex)->uncompressedSize;
    juce::MemoryBlock pictureBytes;
    if (announcedPictureBytes > 0 && announcedPictureBytes <= static_cast<juce::int64>(kMaxPictureBytes))
        pictureStream->readIntoMemoryBlock(pictureBytes, static_cast<ssize_t>(announcedPictureBytes));
    if (static_cast<juce::int64>(pictureBytes.getSize()) != announcedPictureBytes)
        pictureBytes.reset();
    const juce::Image picture = DecodeRestorePicture(pictureBytes.getData(), pictureBytes.getSize());

    // Everything checked: only now does the page learn about this image.
    target.SetVersionToInstall(version);
    target.SetDeviceName(product);
    target.SetInstructions(*expandedStart, *expandedCompletion);
    if (incompatibleProducts.isNotEmpty())
        target.AddIncompatibleProducts(incompatibleProducts);
    target.SetInstructionsPicture(picture);
    return {};
}
} // namespace Calliven::Common
