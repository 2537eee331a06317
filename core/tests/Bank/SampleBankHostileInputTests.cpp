// Bank files are outside input: truncated, altered or badly written files are refused with a
// clear error, and anything accepted can be read through every view. Run under ASan/UBSan too.
#include "SampleBankTestSupport.h"

#include "Bank/PCM/SampleDataSourceBase.h"

#include "File/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>

using namespace Calliven;
using namespace BankTestSupport;

namespace
{
// Builds a bank from the bytes and expects none, with a message that contains the given text. As a
// substring is enough, the cases can leave out the changing parts of a message, but the text must
// not be empty, since that would match any error.
void ExpectRefused(const std::string& bytes, const std::string& expectedError)
{
    std::string error;
    EXPECT_EQ(BuildBank(bytes, &error), nullptr);
    EXPECT_NE(error.find(expectedError), std::string::npos) << "error: " << error;
}

// Returns a copy of the file with its first four bytes, the FlatBuffers root offset, replaced. The
// bytes must number at least four. The value is copied in the host's byte order, which matches the
// format on a little-endian machine.
std::string WithRootOffset(std::string bytes, std::uint32_t offset)
{
    std::memcpy(&bytes[0], &offset, 4);
    return bytes;
}
} // namespace

TEST(SampleBankHostileInput, WrongIdentifierIsRefusedWithAndWithoutVerification)
{
    std::string bytes = BuildBankBuffer(FixtureBank());
    bytes[7] = 'j'; // "VBnj"
    ExpectRefused(bytes, "identifier");
    EXPECT_FALSE(HasSampleBankIdentifier(bytes.data(), bytes.size()));

    FileTestSupport::TemporaryFolder folder;
    FileTestSupport::WriteWholeFile(folder / "bank", bytes);
    // The reader's flag governs the full check only: the identifier is tested either way, with the
    // same message.
    for (bool check : {false, true})
    {
        std::string error;
        SampleBankFileBuffer read = ReadSampleBankFile(folder / "bank", check, &error);
        EXPECT_EQ(read.data, nullptr);
        EXPECT_EQ(error, "the file identifier is not \"VBnk\"");
    }
    std::string error;
    // A file that cannot be opened also gives a null buffer, so callers tell the two failures
    // apart by the message alone.
    EXPECT_EQ(ReadSampleBankFile(folder / "missing", false, &error).data, nullptr);
    EXPECT_EQ(error, "cannot open " + folder / "missing");
}

TEST(SampleBankHostileInput, ShortFilesAndBadRootOffsetsFailVerification)
{
    // Eight bytes are the root offset and the identifier, the least that can be inspected at all;
    // sizes 0 to 7 must be turned away before either is read.
    const std::string good = BuildBankBuffer(FixtureBank());
    for (std::size_t size = 0; size < 8; ++size)
        ExpectRefused(good.substr(0, size), "shorter than 8 bytes");
    ExpectRefused(WithRootOffset(good, 0), "root offset 0");
    // The message shows the offset as a signed number, so 0x80000000 appears as -2147483648 and
    // 0xFFFFFFFF as -1.
    ExpectRefused(WithRootOffset(good, 0x80000000u), "root offset -2147483648");
    ExpectRefused(WithRootOffset(good, 0xFFFFFFFFu), "root offset -1");
    // An offset equal to the size is the first one outside the file.
    ExpectRefused(WithRootOffset(good, static_cast<std::uint32_t>(good.size())), "outside the file");
    // One less is inside the file, so the range test lets it through, but a single byte cannot
    // hold the start of a table and the verifier has to refuse it.
    ExpectRefused(WithRootOffset(good, static_cast<std::uint32_t>(good.size() - 1)), "failed verification");
}

TEST(SampleBankHostileInput, MoreThanAMillionTablesFailVerification)
{
    namespace fb = VellFlatSampleBank;
    // Writes one Sample and lets every entry of the samples vector point at it. An entry costs
    // four bytes of file but a full visit by the verifier, which counts visits and not distinct
    // tables.
    auto build = [](std::size_t count)
    {
        flatbuffers::FlatBufferBuilder builder;
        auto reference = fb::CreateSampleReference(builder, 0);
        // The reference is finished before this builder starts, because FlatBuffers does not allow
        // one table to be built inside another.
        fb::SampleBuilder sample(builder);
        sample.add_data_type(fb::SampleData_SampleReference);
        sample.add_data(reference.Union());
        // Finish runs once and its offset is copied count times, which is what makes the entries
        // share a table.
        const std::vector<flatbuffers::Offset<fb::Sample>> offsets(count, sample.Finish());
        auto samples = builder.CreateVector(offsets);
        auto multiSamples = builder.CreateVector(std::vector<flatbuffers::Offset<fb::MultiSample>>());
        fb::FinishBankBuffer(
            builder, fb::CreateBank(builder, 0, 0, 0, builder.CreateString("Many"), multiSamples, samples));
        return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
    };
    // Each entry visits the Sample and its SampleReference: 2 tables, plus the Bank.
    const std::string atLimit = build(499999);
    // 2 * 499999 + 1 = 999999 tables, just within the verifier's million; one more entry would
    // make 1000001.
    EXPECT_TRUE(VerifySampleBankBuffer(atLimit.data(), atLimit.size(), nullptr));
    const std::string tooMany = build(1000001);
    std::string error;
    EXPECT_FALSE(VerifySampleBankBuffer(tooMany.data(), tooMany.size(), &error));
    EXPECT_EQ(error, "the bank file failed verification");
    // Reading the bank refuses the count before it verifies the uses.
    ExpectRefused(tooMany, "Bank has samples: 1000001, more than 65536");
}

// Each case damages one field of a fresh fixture in a way that FlatBuffers itself accepts, so the
// refusal must come from the bank's own validation. The expected text names the element and its
// value, which shows that the intended rule fired and not another.
TEST(SampleBankHostileInput, ValidationRefusesWhatTheViewsCannotRead)
{
    struct Case
    {
        const char* name;
        // Changes the recipe in place, before the file is written.
        std::function<void(BankRecipe&)> corrupt;
        const char* error;
    };
    const Case cases[] = {
        {"bank name", [](BankRecipe& b) { b.name.reset(); }, "Bank lacks its name"},
        {"multi_samples", [](BankRecipe& b) { b.hasMultiSamples = false; }, "Bank lacks multi_samples"},
        {"samples", [](BankRecipe& b) { b.hasSamples = false; }, "Bank lacks samples"},
        {"multisample name", [](BankRecipe& b) { b.multiSamples[1].name.reset(); },
         "MultiSample 1 lacks its name"},
        {"key_zones", [](BankRecipe& b) { b.multiSamples[0].hasKeyZones = false; },
         "MultiSample 0 lacks key_zones"},
        {"zone sample", [](BankRecipe& b) { b.multiSamples[0].zones[2].hasSample = false; },
         "MultiSample 0: KeyZone 2 lacks its sample"},
        {"short uuid", [](BankRecipe& b) { b.multiSamples[1].uuid->resize(15); },
         "MultiSample 1 has a uuid of 15 bytes"},
        {"channel_select 3", [](BankRecipe& b) { b.multiSamples[0].zones[1].channelSelect = 3; },
         "MultiSample 0: KeyZone 1 has channel_select 3"},
        {"channel_select -1", [](BankRecipe& b) { b.multiSamples[0].zones[1].channelSelect = -1; },
         "KeyZone 1 has channel_select -1"},
        {"data_type 0", [](BankRecipe& b) { b.samples[2].dataType = 0; }, "Sample 2 has data_type 0"},
        {"data_type 3", [](BankRecipe& b) { b.samples[2].dataType = 3; }, "Sample 2 has data_type 3"},
        {"no data", [](BankRecipe& b) { b.samples[1].hasData = false; }, "Sample 1 lacks its data"},
        {"coefficients", [](BankRecipe& b) { b.samples[2].coefficients[1].coefficients.reset(); },
         "Sample 2: SampleDataSource: CompressionCoefficients 1 lacks coefficients"},
        {"negative pcm_file_index", [](BankRecipe& b) { b.samples[0].pcmFileIndex = -1; },
         "Sample 0: SampleDataSource has the negative pcm_file_index -1"},
        {"reference to itself", [](BankRecipe& b) { b.samples[3].referenceIndex = 3; },
         "Sample 3 refers to sample 3"},
        {"reference to a later sample",
         [](BankRecipe& b)
         {
             // Sample 3 is a reference in the fixture, so copying it gives sample 1 the right kind
             // of data; index 2 then points forward. Allowing only earlier samples means that a
             // chain of references cannot form a loop.
             b.samples[1] = b.samples[3];
             b.samples[1].referenceIndex = 2;
         },
         "Sample 1 refers to sample 2"},
        {"start after end",
         [](BankRecipe& b) {
             // The end may equal the start, as the accepted limits below show, so 9 after 10 is
             // the smallest violation.
             b.samples[0].startCaches[1] = {0, 10, 9};
         },
         "Sample 0: SampleDataSource: SampleStartCache 1 has start 10 and end 9"},
        {"end at 2^31",
         [](BankRecipe& b) {
             // 0x80000000 is the first value that no longer fits a signed 32-bit integer.
             b.samples[1].startCaches[0] = {0, 0, 0x80000000u};
         },
         "SampleStartCache 0 has start 0 and end 2147483648"},
        // Unsigned in the file, int in the views: 2^31 and more would read negative.
        {"file_offset_bytes 2^31", [](BankRecipe& b) { b.samples[0].fileOffsetBytes = 0x80000000u; },
         "Sample 0: SampleDataSource has file_offset_bytes 2147483648"},
        {"num_sample_frames 2^32-1", [](BankRecipe& b) { b.samples[1].numSampleFrames = 0xFFFFFFFFu; },
         "Sample 1: SampleDataSource has num_sample_frames 4294967295"},
        {"sample_rate_hz 2^31", [](BankRecipe& b) { b.samples[0].sampleRateHz = 0x80000000u; },
         "Sample 0: SampleDataSource has sample_rate_hz 2147483648"},
        {"data past 2^31",
         [](BankRecipe& b)
         {
             // Offset and frame count are each in range here; only their sum is not: 2147483392 +
             // 129 * 2 = 2147483650, beyond 2^31.
             b.samples[0].fileOffsetBytes = 0x7FFFFF00u;
             b.samples[0].numSampleFrames = 0x81; // 16-bit mono: 258 bytes
         },
         "Sample 0: SampleDataSource has data ending at byte 2147483650"},
        {"no channels", [](BankRecipe& b) { b.samples[2].numChannels = 0; },
         "Sample 2: SampleDataSource has 0 channels of"},
        {"no bytes per sample", [](BankRecipe& b) { b.samples[0].sampleSizeBytes = 0; },
         "Sample 0: SampleDataSource has 1 channels of 0 bytes"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Rebuilt for every case, so that one corruption cannot hide or cause the next.
        BankRecipe recipe = FixtureBank();
        c.corrupt(recipe);
        const std::string bytes = BuildBankBuffer(recipe);
        EXPECT_TRUE(VerifySampleBankBuffer(bytes.data(), bytes.size(), nullptr)); // only validation sees it
        ExpectRefused(bytes, c.error);
    }

    // The limits themselves are accepted.
    BankRecipe edge = FixtureBank();
    // Start and end are equal and hold the largest signed value, so this meets both start cache
    // limits at once.
    edge.samples[1].startCaches[0] = {0, 0x7FFFFFFFu, 0x7FFFFFFFu};
    edge.samples[3].referenceIndex = 65535; // past the last sample: no referenced sample
    // With 128 frames of two bytes the data ends at 2147483392 + 256 = 2^31 exactly, where the
    // refused case with one more frame ended two bytes later.
    edge.samples[0].fileOffsetBytes = 0x7FFFFF00u;
    edge.samples[0].numSampleFrames = 0x80; // its last byte is 2^31 - 1
    std::string error;
    EXPECT_NE(BuildBank(BuildBankBuffer(edge), &error), nullptr) << error;
}

TEST(SampleBankHostileInput, CategoriesSharingOneLongStringAreRefusedBeforeTheyAreCopied)
{
    namespace fb = VellFlatSampleBank;
    // 64 category entries (as many as a multisample may have) pointing at one 64 KiB string: a
    // 66 KiB file that would be copied into 4 MiB of texts when the bank is built.
    auto build = [](std::size_t entries)
    {
        flatbuffers::FlatBufferBuilder builder;
        const auto text = builder.CreateString(std::string(65536, 'c'));
        // Every entry is an offset to the same string, which is legal in FlatBuffers and costs
        // only four bytes each.
        const std::vector<flatbuffers::Offset<flatbuffers::String>> offsets(entries, text);
        auto categories = builder.CreateVector(offsets);
        auto multiSample = fb::CreateMultiSample(builder, builder.CreateString("Wide"),
                                                 builder.CreateVector(std::vector<flatbuffers::Offset<fb::KeyZone>>()),
                                                 0, 0, 0, categories);
        auto multiSamples = builder.CreateVector(std::vector<flatbuffers::Offset<fb::MultiSample>>{multiSample});
        auto samples = builder.CreateVector(std::vector<flatbuffers::Offset<fb::Sample>>());
        fb::FinishBankBuffer(
            builder, fb::CreateBank(builder, 0, 0, 0, builder.CreateString("Wide"), multiSamples, samples));
        return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
    };
    const std::string wide = build(64);
    // The verifier has no objection to shared strings, so the limit on the copied text has to be
    // the validation's own.
    EXPECT_TRUE(VerifySampleBankBuffer(wide.data(), wide.size(), nullptr));
    ExpectRefused(wide, "MultiSample 0: the categories up to here hold");

    std::string error;
    // A single entry of the same string is accepted: the refusal is about the total over the
    // entries, not the length of one text.
    const auto one = BuildBank(build(1), &error);
    ASSERT_NE(one, nullptr) << error;
    EXPECT_EQ(one->GetMultiSample(0)->mCategories.size(), 1u);
}

// Follows the checked flag from the reader to the bank. A buffer read with the check arrives
// marked as checked, one read without it does not, and Create must then validate it before
// building; otherwise a bad file could get in through the unchecked route.
TEST(SampleBankHostileInput, ReaderChecksBeforeHandingOutAndBankChecksWhatWasNotChecked)
{
    FileTestSupport::TemporaryFolder folder;
    BankRecipe recipe = FixtureBank();
    // The identifier stays intact, so only validation can notice this file.
    recipe.samples[0].pcmFileIndex = -1;
    FileTestSupport::WriteWholeFile(folder / "bad", BuildBankBuffer(recipe));

    std::string error;
    EXPECT_EQ(ReadSampleBankFile(folder / "bad", true, &error).data, nullptr);
    EXPECT_NE(error.find("negative pcm_file_index"), std::string::npos);

    // Read without the check (the identifier only): building checks it.
    SampleBankFileBuffer unchecked = ReadSampleBankFile(folder / "bad", false, &error);
    ASSERT_NE(unchecked.data, nullptr);
    EXPECT_FALSE(unchecked.checked);
    // Cleared so that the text found below must come from Create and not from the earlier refusal,
    // which has the same wording.
    error.clear();
    EXPECT_EQ(SampleBankFlat::Create(nullptr, std::move(unchecked), folder.GetPath(), false, &error),
              nullptr);
    EXPECT_NE(error.find("negative pcm_file_index"), std::string::npos);

    FileTestSupport::WriteWholeFile(folder / "good", BuildBankBuffer(FixtureBank()));
    SampleBankFileBuffer checked = ReadSampleBankFile(folder / "good", true, &error);
    ASSERT_NE(checked.data, nullptr);
    EXPECT_TRUE(checked.checked);
    EXPECT_NE(SampleBankFlat::Create(nullptr, std::move(checked), folder.GetPath(), false, &error), nullptr);
}

// Cuts the file at every length from 0 to one byte short of whole. Each cut must be refused with a
// message, whichever check meets it first.
TEST(SampleBankHostileInput, EveryPrefixOfTheFixtureIsRefused)
{
    const std::string bytes = BuildBankBuffer(FixtureBank());
    // If the whole file were refused too, the loop would pass without proving anything.
    ASSERT_NE(BuildBank(bytes), nullptr);
    for (std::size_t size = 0; size < bytes.size(); ++size)
    {
        std::string error;
        EXPECT_EQ(BuildBank(bytes.substr(0, size), &error), nullptr) << "prefix of " << size << " bytes";
        EXPECT_FALSE(error.empty()) << "prefix of " << size << " bytes";
    }
}

// Changes one byte at a time in 10000 copies of the fixture. A copy must either be refused with a
// message or give a bank whose views can all be read, where a sanitizer build would report a bad
// access.
TEST(SampleBankHostileInput, RandomByteFlipsAreRefusedOrReadableEverywhere)
{
    const std::string good = BuildBankBuffer(FixtureBank());
    // The seed differs in each run to cover new positions over time; the trace prints it on a
    // failure, so that the same sequence can be repeated.
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::uniform_int_distribution<std::size_t> position(0, good.size() - 1);
    // Zero is left out because an exclusive or with 0 would leave the byte as it was.
    std::uniform_int_distribution<int> flip(1, 255);
    int built = 0;
    for (int i = 0; i < 10000; ++i)
    {
        // Starts again from the good file, so a failure is down to the one byte whose position the
        // messages give.
        std::string bytes = good;
        const std::size_t at = position(random);
        bytes[at] = static_cast<char>(bytes[at] ^ flip(random));
        std::string error;
        auto bank = BuildBank(bytes, &error);
        if (bank == nullptr)
        {
            ASSERT_FALSE(error.empty()) << "byte " << at;
            continue;
        }
        // Counted so that the last expectation can tell when every flip was refused and the
        // reading below never ran.
        ++built;
        ReadEveryView(*bank);
        // What a built bank promises its PCM readers: positions and counts that are not
        // negative, and frames of at least one byte.
        for (int s = 0; s < bank->GetNumSamples(); ++s)
        {
            const SampleDataSourceBase* source = bank->GetSample(s)->GetMutableSampleDataSource();
            ASSERT_GE(source->GetPcmFileIndex(), 0) << "byte " << at << ", sample " << s;
            ASSERT_GE(source->GetFileOffsetBytes(), 0) << "byte " << at << ", sample " << s;
            ASSERT_GE(source->GetNumSampleFrames(), 0) << "byte " << at << ", sample " << s;
            ASSERT_GE(source->GetSampleRateHz(), 0) << "byte " << at << ", sample " << s;
            ASSERT_GT(source->GetNumChannels() * source->GetSampleSizeBytes(), 0) << "byte " << at << ", sample " << s;
        }
    }
    // Most flips land in values (offsets, keys, floats) and still make a readable bank.
    EXPECT_GT(built, 0);
}

// Floats pass validation whatever they hold, so the conversion to int must cope: NaN becomes 0 and
// values out of range become the nearest int limit. A plain cast of such values would be undefined
// behaviour in C++.
TEST(SampleBankHostileInput, NanAndHugeFloatsReadAsZeroOrSaturate)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    BankRecipe recipe = FixtureBank();
    auto& zones = recipe.multiSamples[0].zones;
    zones[0].tuneCents = nan;
    // In order these are pan, cutoff, resonance, attack, decay, drive and low boost, as the
    // expectations below read them. 2147483520 is the largest float below 2^31, so it must come
    // through unchanged, while 3e9 saturates.
    zones[0].relativeParameters =
        std::vector<float>{nan, infinity, -infinity, 3e9f, -3e9f, 2147483520.0f, 0.5f};
    zones[1].tuneCents = 1e20f;
    zones[2].tuneCents = -infinity;
    recipe.samples[0].basePitch = infinity;
    recipe.samples[0].loopTuneCents = nan;
    recipe.samples[1].basePitch = -1e10f;
    recipe.samples[1].loopTuneCents = -1e30f;
    recipe.samples[2].basePitch = nan;
    std::string error;
    auto bank = BuildBank(BuildBankBuffer(recipe), &error);
    // The odd values must not get the file refused, and the bank is dereferenced from here on.
    ASSERT_NE(bank, nullptr) << error;

    const int max = std::numeric_limits<int>::max(), min = std::numeric_limits<int>::min();
    MultiSampleBase* keys = bank->GetMultiSample(0);
    EXPECT_EQ(keys->GetZone(0)->GetTuneTenthsOfCents(), 0);
    EXPECT_EQ(keys->GetZone(1)->GetTuneTenthsOfCents(), max);
    EXPECT_EQ(keys->GetZone(2)->GetTuneTenthsOfCents(), min);
    EXPECT_EQ(keys->GetZone(0)->GetRelativePan(), 0);
    EXPECT_EQ(keys->GetZone(0)->GetRelativeFilterCutoff(), max);
    EXPECT_EQ(keys->GetZone(0)->GetRelativeResonance(), min);
    EXPECT_EQ(keys->GetZone(0)->GetRelativeAttack(), max);
    EXPECT_EQ(keys->GetZone(0)->GetRelativeDecay(), min);
    EXPECT_EQ(keys->GetZone(0)->GetRelativeDrive(), 2147483520);
    EXPECT_EQ(keys->GetZone(0)->GetRelativeLowBoost(), 0); // 0.5 to even
    EXPECT_EQ(bank->GetSample(0)->GetMutableSampleDataSource()->GetBasePitch(), max);
    EXPECT_EQ(bank->GetSample(0)->GetLoopTuneTenthsOfCents(), 0);
    EXPECT_EQ(bank->GetSample(1)->GetMutableSampleDataSource()->GetBasePitch(), min);
    EXPECT_EQ(bank->GetSample(1)->GetLoopTuneTenthsOfCents(), min);
    EXPECT_EQ(bank->GetSample(2)->GetMutableSampleDataSource()->GetBasePitch(), 0);
    // The sweep also covers the values that are not compared one by one above.
    ReadEveryView(*bank);
}
