// Restore-image validation, step by step in the order its failure messages are reported.
#include "RestoreImageValidation.h"

#include "InnerArchive.h"
#include "PictureDecoder.h"
#include "ZipArchiveLimits.h"

#include <memory>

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
    for (const auto& name : names)
        if (name.isNotEmpty())
            list.addIfNotAlreadyThere(name, false);
}

juce::String GetProductNameForText(const juce::String& product)
{
    return product.replace(" (original)", "");
}

juce::String ExpandInstructionText(const juce::String& text, const juce::String& product)
{
    return text.replace("\\n", "\n").replace("\\t", "\t").replace("$product", GetProductNameForText(product));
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

    const auto info = juce::parseXML(infoStream->readEntireStreamAsString());
    infoStream.reset();
    if (info == nullptr || info->getTagName() != "UsbBootVersionInfo")
        return TRANS("This is not a valid USB Boot file");

    const juce::String product = info->getStringAttribute("product");
    const juce::String incompatibleProducts = info->getStringAttribute("incompatibleProducts");
    const juce::String version = info->getStringAttribute("version");
    const juce::String architecture = info->getStringAttribute("architecture");
    const juce::String checksum = info->getStringAttribute("checksum");
    const juce::String buttonsToHold = info->getStringAttribute("buttonsToHoldAtStartup");
    juce::String startInstructions = info->getStringAttribute(useJapanese ? "startInstructions-ja" : "startInstructions-en");
    juce::String completionInstructions
        = info->getStringAttribute(useJapanese ? "completionInstructions-ja" : "completionInstructions-en");

    if (startInstructions.isEmpty() && buttonsToHold.isNotEmpty())
        startInstructions = GetDefaultStartInstructions().replace("$buttonsToHoldAtStartup", buttonsToHold);
    if (completionInstructions.isEmpty())
        completionInstructions = GetDefaultCompletionInstructions();

    if (product.isEmpty() || version.isEmpty() || architecture.isEmpty() || checksum.isEmpty()
        || startInstructions.isEmpty() || completionInstructions.isEmpty())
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
    // the install could not write whole or safely is refused before "Press Start".
    if (std::unique_ptr<juce::InputStream> innerBytes = OpenInnerArchiveBytes(image, archiveIndex))
    {
        if (const InnerArchiveScan scan = ScanInnerArchive(*innerBytes); scan.mProblem.isNotEmpty())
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

    // An undecodable picture gives an empty image; that is not an error. Pictures beyond a
    // sane size are not read at all.
    constexpr size_t kMaxPictureBytes = size_t(64) << 20;
    juce::MemoryBlock pictureBytes;
    pictureStream->readIntoMemoryBlock(pictureBytes, static_cast<ssize_t>(kMaxPictureBytes) + 1);
    if (pictureBytes.getSize() > kMaxPictureBytes)
        pictureBytes.reset();
    const juce::Image picture = DecodeRestorePicture(pictureBytes.getData(), pictureBytes.getSize());

    // Everything checked: only now does the page learn about this image.
    target.SetVersionToInstall(version);
    target.SetDeviceName(product);
    target.SetInstructions(ExpandInstructionText(startInstructions, product),
                           ExpandInstructionText(completionInstructions, product));
    if (incompatibleProducts.isNotEmpty())
        target.AddIncompatibleProducts(incompatibleProducts);
    target.SetInstructionsPicture(picture);
    return {};
}
} // namespace Calliven::Common
