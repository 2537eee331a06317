// Restore images built in memory for tests: an inner archive of restore files ("bootRestore.zip")
// inside an image with its description (checksum of the inner archive) and instructions picture.
#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace Calliven::Testing
{
struct TestEntry
{
    std::string mName; // stored name; ending in "/" for a folder
    std::string mData;
    int64_t mTimeMs = 1700000000000; // 2023-11-14, a time FAT can hold
};

/** A zip archive holding `entries` in order (deflated unless `stored`). */
juce::MemoryBlock BuildZip(const std::vector<TestEntry>& entries, bool stored = false);

/** A restore image whose inner archive holds `entries`. When `rawName` is given, each run of
    as many 'N' as it has bytes in the inner archive (write such an entry name) is replaced by
    it byte for byte: names JUCE's zip writer cannot write, such as one with a NUL. */
juce::MemoryBlock BuildRestoreImage(const std::vector<TestEntry>& entries, const std::string& rawName = {});

/** A restore image around the inner archive bytes `inner`, its checksum in the description. */
juce::MemoryBlock BuildRestoreImageAround(const juce::MemoryBlock& inner);

/** Deterministic bytes for test files. */
std::string MakeTestBytes(size_t size, uint32_t seed);
} // namespace Calliven::Testing
