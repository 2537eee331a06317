// Reading and checking sample bank files ("VBnk" flat buffers). A bank file is hostile input:
// CheckSampleBankBuffer runs the identifier check, the generated verifier and the validation
// pass that the flat views rely on, and only a buffer that passed all three is ever read by
// SampleBankFlat. Errors name what failed (and for validation the table and its index).
#pragma once

#include "Bank/PCM/SampleBank_generated.h"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

namespace Calliven
{
/** A bank buffer in one block of the C heap (released with free) and how far it is checked. */
struct SampleBankFileBuffer
{
    struct FreeDeleter
    {
        void operator()(void* block) const { std::free(block); }
    };

    std::unique_ptr<void, FreeDeleter> data;
    std::size_t size = 0;
    /** True once CheckSampleBankBuffer passed on exactly these bytes. */
    bool checked = false;
};

/** How much a bank may make when it is built. Vectors may be shared between tables, so a short
    file can name the same zones, categories or start caches from every multisample or sample:
    the bank totals count each use, as building copies each. */
struct SampleBankLimits
{
    /** Multisamples of a bank. */
    static constexpr std::size_t kMultiSamples = 65536;
    /** Samples of a bank: key zones and references address them in 16 bits. */
    static constexpr std::size_t kSamples = 65536;
    /** Key zones of one multisample, and of all multisamples together. */
    static constexpr std::size_t kZonesPerMultiSample = 1024;
    static constexpr std::size_t kZonesPerBank = 262144;
    /** Category entries of one multisample, and of all multisamples together. */
    static constexpr std::size_t kCategoriesPerMultiSample = 64;
    static constexpr std::size_t kCategoriesPerBank = 262144;
    /** Start caches of one data source, and of all data sources together. */
    static constexpr std::size_t kStartCachesPerSample = 64;
    static constexpr std::size_t kStartCachesPerBank = 262144;
};

/** Bytes 4-7 are "VBnk"; false for a buffer shorter than 8 bytes. */
bool HasSampleBankIdentifier(const void* buffer, std::size_t size);

/** The identifier, then the root offset (as a signed 32-bit value, above 0 and inside the
    buffer), then the generated verification with its default limits (nesting depth 64,
    1,000,000 tables, aligned scalars), a multisample table, key-zone vector or category vector
    that several tables share being verified at its first use only. Buffers of 2 GiB or more
    are refused. Any thread. */
bool VerifySampleBankBuffer(const void* buffer, std::size_t size, std::string* error);

/** What the views rely on beyond verification, over a verified buffer: the fields they read
    without a default are present (Bank name, multi_samples, samples; MultiSample name and
    key_zones; KeyZone sample; Sample data; CompressionCoefficients coefficients); data_type is
    1 or 2; a uuid has 16 bytes or more; a key zone's channel_select is 0 to 2; pcm_file_index is
    0 or more; a sample reference names an earlier sample or none of the bank (an index past the
    last sample is kept as "no referenced sample"); a start cache has start <= end < 2^31; a data
    source has at least one channel and one byte per sample, and its offset, frame count, rate
    and the end of its data stay within 2^31; the categories of all multisamples hold no more
    text than the buffer's size (they are copied, and entries may share one string); no count
    of SampleBankLimits is exceeded. Each count is compared before its entries are visited, so
    a refusal costs no more than the limits allow. */
bool ValidateSampleBank(const VellFlatSampleBank::Bank& bank, std::size_t bufferSize, std::string* error);

/** Identifier, the number of multisamples and samples (checked on the bank table alone, so
    that many uses of one table are refused before they are verified), verification and
    validation in that order. */
bool CheckSampleBankBuffer(const void* buffer, std::size_t size, std::string* error);

/** Reads the whole file into a fresh block. With check, runs CheckSampleBankBuffer and sets
    `checked`; without it only the identifier is compared. An empty result (data null) with the
    reason in error when the file cannot be read, is not a bank or fails the check. */
SampleBankFileBuffer ReadSampleBankFile(const std::string& path, bool check, std::string* error);
} // namespace Calliven
