// Validation of a restore image: the zip archive that carries, for one instrument model,
// the inner archive of restore files ("bootRestore.zip"), its description
// (".versioninfo.xml", root element "UsbBootVersionInfo") and the instructions picture.
// The image is read from memory through the worker's zip reader; nothing is unpacked.
#pragma once

#include "RestoreWorker.h"

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Calliven::Common
{
/** What a successful validation hands to the install page. Called on the worker thread,
    only when the whole validation has passed (nothing of a failed image reaches the page). */
class RestoreImageTarget
{
public:
    virtual ~RestoreImageTarget() = default;
    virtual void SetVersionToInstall(const juce::String& version) = 0;
    virtual void SetDeviceName(const juce::String& name) = 0;
    /** Both instruction texts, with line breaks, tabs and the product name already in. */
    virtual void SetInstructions(const juce::String& startInstructions, const juce::String& completionInstructions) = 0;
    /** Comma-separated product names to add to the incompatible list (never empty here). */
    virtual void AddIncompatibleProducts(const juce::String& commaSeparatedNames) = 0;
    virtual void SetInstructionsPicture(const juce::Image& picture) = 0;
};

/** Validates `image` as the worker's validation step: the description, its required
    attributes, the inner archive against its MD5 (with the worker's progress, pacing and
    abort), the inner archive's file list (ScanInnerArchive), the picture, then fills
    `target`. `useJapanese` picks the "-ja" instruction attributes.
    Returns empty for success, else the user-visible reason (translated, "$filename" filled
    in). When the worker's abort flag is set the validation stops early, writes nothing to
    the target and returns a non-empty text. Worker thread. */
juce::String ValidateRestoreImage(juce::ZipFile& image, RestoreWorker& worker, RestoreImageTarget& target,
                                  bool useJapanese);

/** Pause after each 128 KiB chunk of the inner archive: about 3 s spread over 1 to 300 whole
    chunks, none for more than 3000 chunks, for pauses under 10 ms, or for an archive
    smaller than one chunk. */
int GetChecksumPauseMilliseconds(int64_t innerArchiveSize) noexcept;

/** The translated default start instructions, "$buttonsToHoldAtStartup" still in. */
juce::String GetDefaultStartInstructions();

/** The translated default completion instructions. */
juce::String GetDefaultCompletionInstructions();

/** Largest ".versioninfo.xml" read: a description is a few kilobytes, so the entry is read no
    further than this (whatever its header says) and a longer one is not a valid image. */
constexpr size_t kMaxVersionInfoBytes = size_t(1) << 20;

/** Largest instructions picture read: its entry's announced size must not exceed this. */
constexpr size_t kMaxPictureBytes = size_t(64) << 20;

/** Longest instruction text after expansion, in UTF-8 bytes. */
constexpr size_t kMaxInstructionTextBytes = size_t(256) << 10;

/** `text` with every backslash-n turned into a line break, then every backslash-t into a
    tab, then every "$product" into `product` without " (original)", in one pass whose time
    follows the output's length. Empty when the result would be longer than
    kMaxInstructionTextBytes or `abortFlag` (polled while expanding) was set. Any thread. */
std::optional<juce::String> ExpandInstructionText(const juce::String& text, const juce::String& product,
                                                  const std::atomic<bool>* abortFlag = nullptr);

/** Splits `commaSeparatedNames` at every "," (names are not trimmed; empty names, as a
    trailing comma gives, are skipped) and appends each name to `list` unless an equal text
    (case-sensitive) is already there. */
void AppendProductNames(juce::StringArray& list, const juce::String& commaSeparatedNames);

/** `product` with every " (original)" removed: how the name reads inside texts. */
juce::String GetProductNameForText(const juce::String& product);
} // namespace Calliven::Common
