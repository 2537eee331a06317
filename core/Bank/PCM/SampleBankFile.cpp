#include "Bank/PCM/SampleBankFile.h"

#include "Util/FileUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace Calliven
{
namespace fb = VellFlatSampleBank;

namespace
{
bool Refuse(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
    return false;
}

std::string Where(const char* table, std::size_t index)
{
    return std::string(table) + " " + std::to_string(index);
}

bool CheckIdentifier(const void* buffer, std::size_t size, std::string* error)
{
    if (buffer == nullptr || size < 8)
        return Refuse(error, "the file is shorter than 8 bytes");
    if (!HasSampleBankIdentifier(buffer, size))
        return Refuse(error, "the file identifier is not \"VBnk\"");
    return true;
}

struct FileCloser
{
    int fd;
    ~FileCloser() { ::close(fd); }
};

constexpr std::uint32_t kMaxPosition = 0x7FFFFFFFu; // positions are below 2^31

/** A generated table is its flatbuffers::Table (a private base) at the same address. */
template <typename T>
const flatbuffers::Table& AsTable(const T& table)
{
    return *reinterpret_cast<const flatbuffers::Table*>(&table);
}

/** The generated verification of a bank (Bank::Verify and MultiSample::Verify of the schema,
    in their order), except that a multisample table, a key-zone vector or a category vector
    is verified at its first use only. A shared table is valid wherever it is used; verified at
    every use, a short file whose multisamples share one long category vector cost the product
    of uses and entries before validation could count them. Keep in step with the schema. */
class SharedOnceVerifier
{
public:
    explicit SharedOnceVerifier(flatbuffers::Verifier& verifier) : mVerifier(verifier) {}

    bool VerifyBank(const fb::Bank& bank)
    {
        flatbuffers::Verifier& v = mVerifier;
        const flatbuffers::Table& t = AsTable(bank);
        if (!(t.VerifyTableStart(v) && t.VerifyField<std::uint32_t>(v, fb::Bank::VT_RESERVED_WORD, 4) &&
              t.VerifyField<std::uint32_t>(v, fb::Bank::VT_BANK_NUMBER, 4) &&
              t.VerifyOffset(v, fb::Bank::VT_VENDOR) && v.VerifyString(bank.vendor()) &&
              t.VerifyOffset(v, fb::Bank::VT_NAME) && v.VerifyString(bank.name()) &&
              t.VerifyOffset(v, fb::Bank::VT_MULTI_SAMPLES) && v.VerifyVector(bank.multi_samples())))
            return false;
        if (const auto* multiSamples = bank.multi_samples())
            for (flatbuffers::uoffset_t m = 0; m < multiSamples->size(); ++m)
            {
                const fb::MultiSample* multiSample = multiSamples->Get(m);
                if (FirstUse(mMultiSamples, multiSample) && !VerifyMultiSample(*multiSample))
                    return false;
            }
        return t.VerifyOffset(v, fb::Bank::VT_SAMPLES) && v.VerifyVector(bank.samples()) &&
               v.VerifyVectorOfTables(bank.samples()) && t.VerifyOffset(v, fb::Bank::VT_RESERVED_TEXT) &&
               v.VerifyString(bank.reserved_text()) && v.EndTable();
    }

private:
    bool VerifyMultiSample(const fb::MultiSample& table)
    {
        flatbuffers::Verifier& v = mVerifier;
        const flatbuffers::Table& t = AsTable(table);
        if (!(t.VerifyTableStart(v) && t.VerifyOffset(v, fb::MultiSample::VT_NAME) &&
              v.VerifyString(table.name()) && t.VerifyOffset(v, fb::MultiSample::VT_KEY_ZONES) &&
              v.VerifyVector(table.key_zones())))
            return false;
        if (table.key_zones() != nullptr && FirstUse(mZoneVectors, table.key_zones()) &&
            !v.VerifyVectorOfTables(table.key_zones()))
            return false;
        if (!(t.VerifyField<std::int8_t>(v, fb::MultiSample::VT_NUM_VALID_START_OFFSETS, 1) &&
              t.VerifyOffset(v, fb::MultiSample::VT_AUTHOR) && v.VerifyString(table.author()) &&
              t.VerifyOffset(v, fb::MultiSample::VT_UUID) && v.VerifyVector(table.uuid()) &&
              t.VerifyOffset(v, fb::MultiSample::VT_CATEGORIES) && v.VerifyVector(table.categories())))
            return false;
        if (table.categories() != nullptr && FirstUse(mCategoryVectors, table.categories()) &&
            !v.VerifyVectorOfStrings(table.categories()))
            return false;
        return v.EndTable();
    }

    /** One set per kind: a damaged offset can make one address a table of one kind and a
        vector of another, and each must be verified as what it is used as. */
    static bool FirstUse(std::unordered_set<const void*>& seen, const void* table) { return seen.insert(table).second; }


    flatbuffers::Verifier& mVerifier;
    std::unordered_set<const void*> mMultiSamples;
    std::unordered_set<const void*> mZoneVectors;
    std::unordered_set<const void*> mCategoryVectors;
};

/** Refuses a count above its limit; what names the table and its entries. */
template <typename What>
bool CheckCount(std::size_t count, std::size_t limit, const What& what, std::string* error)
{
    if (count <= limit)
        return true;
    return Refuse(error, what() + " " + std::to_string(count) + ", more than " + std::to_string(limit));
}

bool ValidateDataSource(const fb::SampleDataSource& source, std::size_t sampleIndex, std::size_t& bankStartCaches,
                        std::string* error)
{
    // Texts are made only on failure: validation runs over every table of every bank opened.
    auto where = [sampleIndex] { return Where("Sample", sampleIndex) + ": SampleDataSource"; };
    if (source.pcm_file_index() < 0)
        return Refuse(error,
                    where() + " has the negative pcm_file_index " + std::to_string(source.pcm_file_index()));
    // The views hand these out as int, and byte positions are computed in signed 32 bits.
    if (source.file_offset_bytes() > kMaxPosition)
        return Refuse(error, where() + " has file_offset_bytes " + std::to_string(source.file_offset_bytes()));
    if (source.num_sample_frames() > kMaxPosition)
        return Refuse(error, where() + " has num_sample_frames " + std::to_string(source.num_sample_frames()));
    if (source.sample_rate_hz() > kMaxPosition)
        return Refuse(error, where() + " has sample_rate_hz " + std::to_string(source.sample_rate_hz()));
    // Frames are counted by dividing bytes by the frame size.
    if (source.num_channels() == 0 || source.sample_size_bytes() == 0)
        return Refuse(error, where() + " has " + std::to_string(source.num_channels()) + " channels of " +
                               std::to_string(source.sample_size_bytes()) + " bytes");
    const std::uint64_t dataEnd = std::uint64_t{source.file_offset_bytes()} +
                                  std::uint64_t{source.num_sample_frames()} * source.num_channels() *
                                      source.sample_size_bytes();
    if (dataEnd > std::uint64_t{kMaxPosition} + 1)
        return Refuse(error, where() + " has data ending at byte " + std::to_string(dataEnd) +
                               ", past the last position 2147483647");
    if (const auto* coefficients = source.compression_coefficients())
        for (flatbuffers::uoffset_t c = 0; c < coefficients->size(); ++c)
            if (coefficients->Get(c)->coefficients() == nullptr)
                return Refuse(error, where() + ": CompressionCoefficients " + std::to_string(c) +
                                       " lacks coefficients");
    if (const auto* caches = source.start_caches())
    {
        // Each data source makes its own caches, also from a vector other sources share.
        if (!CheckCount(caches->size(), SampleBankLimits::kStartCachesPerSample,
                        [&] { return where() + " has start caches:"; }, error))
            return false;
        bankStartCaches += caches->size();
        if (!CheckCount(bankStartCaches, SampleBankLimits::kStartCachesPerBank,
                        [&] { return where() + ": the bank's start caches up to here number"; }, error))
            return false;
        for (flatbuffers::uoffset_t c = 0; c < caches->size(); ++c)
        {
            const auto* cache = caches->Get(c);
            if (cache->start() > cache->end() || cache->end() > kMaxPosition)
                return Refuse(error, where() + ": SampleStartCache " + std::to_string(c) + " has start " +
                                       std::to_string(cache->start()) + " and end " +
                                       std::to_string(cache->end()));
        }
    }
    return true;
}
} // namespace

bool HasSampleBankIdentifier(const void* buffer, std::size_t size)
{
    return buffer != nullptr && size >= 8 &&
           std::memcmp(static_cast<const char*>(buffer) + 4, fb::BankIdentifier(), 4) == 0;
}

namespace
{
/** The identifier, the size and the root offset. */
bool CheckPreamble(const void* buffer, std::size_t size, std::string* error)
{
    if (!CheckIdentifier(buffer, size, error))
        return false;
    // The verifier asserts this limit rather than reporting it.
    if (size >= FLATBUFFERS_MAX_BUFFER_SIZE)
        return Refuse(error, "the file is 2 GiB or larger");
    const auto root = static_cast<std::int32_t>(flatbuffers::ReadScalar<std::uint32_t>(buffer));
    if (root <= 0 || static_cast<std::size_t>(root) > size - 1)
        return Refuse(error, "the root offset " + std::to_string(root) + " is outside the file");
    return true;
}

/** After the preamble, before the whole buffer is verified: the Bank table and the headers of
    its two vectors, verified alone, and their lengths against the limits, so that a file
    naming one table many times is refused before each use is verified. True when those parts
    do not verify (the whole verification then reports it) or the counts are within limits. */
bool CheckBankCounts(const void* buffer, std::size_t size, std::string* error)
{
    flatbuffers::Verifier verifier(static_cast<const std::uint8_t*>(buffer), size);
    const flatbuffers::uoffset_t rootOffset = verifier.VerifyOffset(0);
    if (rootOffset == 0)
        return true;
    const auto& bank = *reinterpret_cast<const fb::Bank*>(static_cast<const std::uint8_t*>(buffer) + rootOffset);
    const flatbuffers::Table& table = AsTable(bank);
    if (!(table.VerifyTableStart(verifier) && table.VerifyOffset(verifier, fb::Bank::VT_MULTI_SAMPLES) &&
          verifier.VerifyVector(bank.multi_samples()) && table.VerifyOffset(verifier, fb::Bank::VT_SAMPLES) &&
          verifier.VerifyVector(bank.samples())))
        return true;
    return (bank.multi_samples() == nullptr ||
            CheckCount(bank.multi_samples()->size(), SampleBankLimits::kMultiSamples,
                       [] { return std::string("Bank has multisamples:"); }, error)) &&
           (bank.samples() == nullptr ||
            CheckCount(bank.samples()->size(), SampleBankLimits::kSamples,
                       [] { return std::string("Bank has samples:"); }, error));
}
} // namespace

bool VerifySampleBankBuffer(const void* buffer, std::size_t size, std::string* error)
{
    if (!CheckPreamble(buffer, size, error))
        return false;
    flatbuffers::Verifier verifier(static_cast<const std::uint8_t*>(buffer), size);
    const flatbuffers::uoffset_t rootOffset = verifier.VerifyOffset(0);
    if (rootOffset == 0 ||
        !SharedOnceVerifier(verifier).VerifyBank(*reinterpret_cast<const fb::Bank*>(
            static_cast<const std::uint8_t*>(buffer) + rootOffset)))
        return Refuse(error, "the bank file failed verification");
    return true;
}

bool ValidateSampleBank(const fb::Bank& bank, std::size_t bufferSize, std::string* error)
{
    if (bank.name() == nullptr)
        return Refuse(error, "Bank lacks its name");
    if (bank.multi_samples() == nullptr)
        return Refuse(error, "Bank lacks multi_samples");
    if (bank.samples() == nullptr)
        return Refuse(error, "Bank lacks samples");

    const auto* multiSamples = bank.multi_samples();
    const auto* samples = bank.samples();
    if (!CheckCount(multiSamples->size(), SampleBankLimits::kMultiSamples, [] { return std::string("Bank has multisamples:"); },
                    error) ||
        !CheckCount(samples->size(), SampleBankLimits::kSamples, [] { return std::string("Bank has samples:"); }, error))
        return false;

    std::uint64_t categoryBytes = 0;
    std::size_t bankCategories = 0;
    std::size_t bankZones = 0;
    for (flatbuffers::uoffset_t m = 0; m < multiSamples->size(); ++m)
    {
        const auto* multiSample = multiSamples->Get(m);
        auto where = [m] { return Where("MultiSample", m); };
        if (multiSample->name() == nullptr)
            return Refuse(error, where() + " lacks its name");
        if (multiSample->key_zones() == nullptr)
            return Refuse(error, where() + " lacks key_zones");
        if (multiSample->uuid() != nullptr && multiSample->uuid()->size() < 16)
            return Refuse(error,
                        where() + " has a uuid of " + std::to_string(multiSample->uuid()->size()) + " bytes");
        // Categories are copied when the bank is built, and many entries may point at one long
        // string: the copies together may not outgrow the file they came from.
        if (const auto* categories = multiSample->categories())
        {
            if (!CheckCount(categories->size(), SampleBankLimits::kCategoriesPerMultiSample,
                            [&] { return where() + " has categories:"; }, error))
                return false;
            bankCategories += categories->size();
            if (!CheckCount(bankCategories, SampleBankLimits::kCategoriesPerBank,
                            [&] { return where() + ": the bank's categories up to here number"; }, error))
                return false;
            for (const auto* category : *categories)
            {
                categoryBytes += category->size();
                if (categoryBytes > bufferSize)
                    return Refuse(error, where() + ": the categories up to here hold " +
                                           std::to_string(categoryBytes) + " bytes of text, more than the " +
                                           std::to_string(bufferSize) + "-byte file");
            }
        }
        const auto* zones = multiSample->key_zones();
        if (!CheckCount(zones->size(), SampleBankLimits::kZonesPerMultiSample,
                        [&] { return where() + " has key zones:"; }, error))
            return false;
        bankZones += zones->size();
        if (!CheckCount(bankZones, SampleBankLimits::kZonesPerBank,
                        [&] { return where() + ": the bank's key zones up to here number"; }, error))
            return false;
        for (flatbuffers::uoffset_t z = 0; z < zones->size(); ++z)
        {
            const auto* reference = zones->Get(z)->sample();
            if (reference == nullptr)
                return Refuse(error, where() + ": KeyZone " + std::to_string(z) + " lacks its sample");
            if (reference->channel_select() < 0 || reference->channel_select() > 2)
                return Refuse(error, where() + ": KeyZone " + std::to_string(z) + " has channel_select " +
                                       std::to_string(reference->channel_select()));
        }
    }

    std::size_t bankStartCaches = 0;
    for (flatbuffers::uoffset_t s = 0; s < samples->size(); ++s)
    {
        const auto* sample = samples->Get(s);
        auto where = [s] { return Where("Sample", s); };
        if (sample->data_type() != fb::SampleData_SampleDataSource &&
            sample->data_type() != fb::SampleData_SampleReference)
            return Refuse(error,
                        where() + " has data_type " + std::to_string(static_cast<int>(sample->data_type())));
        if (sample->data() == nullptr)
            return Refuse(error, where() + " lacks its data");
        if (const auto* source = sample->data_as_SampleDataSource())
        {
            if (!ValidateDataSource(*source, s, bankStartCaches, error))
                return false;
        }
        else
        {
            // References must point back so that building binds every shared data source
            // first and no cycle can form; past the last sample means "no referenced sample".
            const std::size_t target = sample->data_as_SampleReference()->sample_index();
            if (target >= s && target < samples->size())
                return Refuse(error,
                            where() + " refers to sample " + std::to_string(target) + ", not an earlier one");
        }
    }
    return true;
}

bool CheckSampleBankBuffer(const void* buffer, std::size_t size, std::string* error)
{
    return CheckPreamble(buffer, size, error) && CheckBankCounts(buffer, size, error) &&
           VerifySampleBankBuffer(buffer, size, error) && ValidateSampleBank(*fb::GetBank(buffer), size, error);
}

SampleBankFileBuffer ReadSampleBankFile(const std::string& path, bool check, std::string* error)
{
    SampleBankFileBuffer result;
    const int fd = FileUtil::OpenBinaryRead(path);
    if (fd == -1)
    {
        Refuse(error, "cannot open " + path);
        return result;
    }
    const FileCloser closer{fd};
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        Refuse(error, "cannot read " + path);
        return result;
    }
    if (static_cast<std::uint64_t>(status.st_size) >= FLATBUFFERS_MAX_BUFFER_SIZE)
    {
        Refuse(error, "the file is 2 GiB or larger");
        return result;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    std::unique_ptr<void, SampleBankFileBuffer::FreeDeleter> block(std::malloc(size > 0 ? size : 1));
    if (block == nullptr)
    {
        Refuse(error, "out of memory for " + path);
        return result;
    }
    // A file that shrinks while it is read is refused; anything else is judged by the check.
    if (FileUtil::ReadAll(fd, block.get(), size) != static_cast<std::int64_t>(size))
    {
        Refuse(error, "cannot read " + path);
        return result;
    }
    const bool passed =
        check ? CheckSampleBankBuffer(block.get(), size, error) : CheckIdentifier(block.get(), size, error);
    if (!passed)
        return result;
    result.data = std::move(block);
    result.size = size;
    result.checked = check;
    return result;
}
} // namespace Calliven
