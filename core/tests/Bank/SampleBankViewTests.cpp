// The flat bank views over the fixture bank: the conversions the file format fixes, the zone
// search, the UUIDs derived from the bank, the preload decision and the PCM file names, and
// the fixture as flatc itself reads it.
#include "SampleBankTestSupport.h"

#include "Bank/PCM/MultiSampleKeyZoneBase.h"
#include "Bank/PCM/SampleDataSourceBase.h"
#include "Database/SoundLibrary.h"
#include "File/TemporaryFolder.h"
#include "ProductBase/ProductBase.h"
#include "Util/UuidUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace Calliven;
using namespace BankTestSupport;

namespace
{
// Uses EXPECT because a fatal ASSERT can only return from a void function. A failed build
// therefore returns null, and callers repeat the check with ASSERT_NE before they use the bank.
std::unique_ptr<SampleBankFlat> BuildOrFail(const BankRecipe& recipe)
{
    std::string error;
    auto bank = BuildBank(BuildBankBuffer(recipe), &error);
    EXPECT_NE(bank, nullptr) << error;
    return bank;
}

// Writes a space after each byte, the last one included, so expected strings must end in a space
// too. The four chars of pair hold two digits, the space and the terminator.
std::string Hex(const std::array<std::uint8_t, 16>& bytes)
{
    std::string text;
    char pair[4];
    for (auto byte : bytes)
    {
        std::snprintf(pair, sizeof pair, "%02x ", byte);
        text += pair;
    }
    return text;
}

// Goes through VellUuid so that a multisample's UUID is compared in the same byte order as the
// bank's own.
std::string UuidBytes(const Poco::UUID& uuid)
{
    return Hex(VellUuid(uuid).GetBytes());
}
} // namespace

TEST(SampleBankViews, ZoneReadsConvertTuningLevelsAndRelativeParameters)
{
    auto bank = BuildOrFail(FixtureBank());
    ASSERT_NE(bank, nullptr);
    MultiSampleBase* keys = bank->GetMultiSample(0);
    MultiSampleKeyZoneBase* low = keys->GetZone(0);
    // The stored value is 1.25 cents, which times ten gives 12.5 tenths. Rounding halves upward
    // would give 13.
    EXPECT_EQ(low->GetTuneTenthsOfCents(), 12); // 12.5 rounds to even
    EXPECT_FLOAT_EQ(low->GetRelativeLevel()[0], 0.5f);
    EXPECT_FLOAT_EQ(low->GetRelativeLevel()[1], 0.0f);
    EXPECT_FLOAT_EQ(low->GetRelativeLevel()[2], 0.0f);
    EXPECT_TRUE(low->HasRelativeSettings());
    // 2.5, 3.5, -2.5, 1.4, -1.6, 0, 7 rounded to even.
    EXPECT_EQ(low->GetRelativePan(), 2);
    EXPECT_EQ(low->GetRelativeFilterCutoff(), 4);
    EXPECT_EQ(low->GetRelativeResonance(), -2);
    EXPECT_EQ(low->GetRelativeAttack(), 1);
    EXPECT_EQ(low->GetRelativeDecay(), -2);
    EXPECT_EQ(low->GetRelativeDrive(), 0);
    EXPECT_EQ(low->GetRelativeLowBoost(), 7);
    EXPECT_EQ(low->GetOriginalKey(), 36);
    // Compares addresses: the zone must point at the very object the bank hands out, not at an
    // equal copy.
    EXPECT_EQ(low->mSample, bank->GetSample(0));

    MultiSampleKeyZoneBase* middle = keys->GetZone(1);
    EXPECT_FLOAT_EQ(middle->GetRelativeLevel()[0], 0.25f);
    EXPECT_FLOAT_EQ(middle->GetRelativeLevel()[1], 0.75f);
    EXPECT_FLOAT_EQ(middle->GetRelativeLevel()[2], 0.0f); // entry 2 is not read
    EXPECT_FALSE(middle->HasRelativeSettings());
    EXPECT_EQ(middle->GetRelativePan(), 0);
    EXPECT_EQ(middle->GetChannelSelect(), PcmOscChannelSelectType::kLeft);
    EXPECT_EQ(keys->GetZone(2)->GetChannelSelect(), PcmOscChannelSelectType::kRight);
    EXPECT_TRUE(keys->GetZone(2)->GetFixedPitch());
    // The multisample has zones 0 to 2, so 3 is the first index past the end.
    EXPECT_EQ(keys->GetZone(3), nullptr);
    EXPECT_EQ(keys->GetZone(-1), nullptr);
    EXPECT_EQ(keys->GetValidStartOffsets(), 3);
}

TEST(SampleBankViews, SampleReadsConvertOffsetsLoopTuneAndDefaults)
{
    auto bank = BuildOrFail(FixtureBank());
    ASSERT_NE(bank, nullptr);
    SampleBase* first = bank->GetSample(0);
    // Stored as -1.27 cents. Unlike zone tuning, this conversion cuts off the fraction, where
    // rounding would give -13.
    EXPECT_EQ(first->GetLoopTuneTenthsOfCents(), -12); // -12.7 truncated toward zero
    // 4294967295 is the largest 32-bit unsigned value, so a signed or narrower type on the way
    // would show up here.
    EXPECT_EQ(first->GetEndOffsetSampleFrames(), 4294967295u);
    EXPECT_EQ(first->GetReverseOneShotStartOffsetSampleFrames(), 4294967295u);
    EXPECT_EQ(first->GetReverseOneShotEndOffsetSampleFrames(), 10u); // the start offset
    // Entries 3 to 6 read as 0 while 7 and 8 still hold 700 and 800, so a zero in the middle must
    // not shift the later ones.
    const std::uint32_t expectedStarts[] = {10, 100, 200, 0, 0, 0, 0, 700, 800};
    for (int start = 0; start < 9; ++start)
        EXPECT_EQ(first->GetStartOffsetSampleFrames(start), expectedStarts[start]) << "start " << start;
    EXPECT_EQ(first->GetStartOffsetSampleFrames(9), 0u);
    EXPECT_EQ(first->GetStartOffsetSampleFrames(-1), 0u);
    EXPECT_EQ(first->GetLoopStartOffsetSampleFrames(), 500u);
    for (int start = 0; start < 9; ++start)
    {
        // Starts at 1 so that a call which leaves its outputs untouched fails the test. The zeros
        // must really be written.
        short a = 1, b = 1;
        first->GetStartOffsetMuLawDecompressorState(start, 0, &a, &b);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 0);
    }

    SampleDataSourceBase* source = first->GetMutableSampleDataSource();
    // The stored pitch is -1.5, and -1.5 * 65536 = -98304: a fixed-point value with 16 fraction
    // bits.
    EXPECT_EQ(source->GetBasePitch(), -98304);
    short a = 1, b = 1;
    source->GetMuLawCoefficients(0, &a, &b); // three coefficients
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_FLOAT_EQ(source->GetNormalizationFactor(0), 0.5f);
    EXPECT_FLOAT_EQ(source->GetNormalizationFactor(1), 1.0f); // no entry
    EXPECT_FLOAT_EQ(source->GetNormalizationFactor(-1), 1.0f);
    EXPECT_EQ(source->GetNumChannels(), 1);
    EXPECT_EQ(source->GetSampleSizeBytes(), 2);
    EXPECT_EQ(source->GetFileHeaderSizeBytes(), 64);
    EXPECT_EQ(source->GetSampleRateHz(), 48000);
    EXPECT_EQ(source->GetCompressionType(), 0);

    SampleBase* second = bank->GetSample(1);
    EXPECT_EQ(second->GetEndOffsetSampleFrames(), 399u);
    EXPECT_EQ(second->GetReverseOneShotStartOffsetSampleFrames(), 299u);
    EXPECT_EQ(second->GetReverseOneShotEndOffsetSampleFrames(), 20u);
    EXPECT_TRUE(second->GetOneShot());
}

TEST(SampleBankViews, MuLawSampleReadsCoefficientsAndUpperHalvesOfStates)
{
    auto bank = BuildOrFail(FixtureBank());
    ASSERT_NE(bank, nullptr);
    SampleBase* muLaw = bank->GetSample(2);
    SampleDataSourceBase* source = muLaw->GetMutableSampleDataSource();
    EXPECT_EQ(source->GetCompressionType(), 1);
    EXPECT_EQ(source->GetNumChannels(), 2);
    EXPECT_EQ(source->GetSampleSizeBytes(), 1); // schema default
    EXPECT_EQ(source->GetPcmFileIndex(), 1);
    short a = 0, b = 0;
    source->GetMuLawCoefficients(0, &a, &b);
    EXPECT_EQ(a, 0x1234); // the low 16 bits
    EXPECT_EQ(b, -3);
    source->GetMuLawCoefficients(1, &a, &b);
    EXPECT_EQ(a, -100);
    EXPECT_EQ(b, 100);
    // The source has channels 0 and 1, so channel 2 is one past the end. The output must change
    // from the -100 left by the previous call to 0.
    source->GetMuLawCoefficients(2, &a, &b);
    EXPECT_EQ(a, 0);
    // Differs from an absent entry: the first sample gives 1 where there is no entry, while an
    // entry that lacks its factor gives 0.
    EXPECT_FLOAT_EQ(source->GetNormalizationFactor(1), 0.0f); // entry without a factor

    struct Case
    {
        int start, channel;
        short a, b;
    };
    // Each row is start, channel and the two expected state values. Start 9 and channels 2 and -1
    // lie outside the ranges and must give zeros, as must start 2, which is in range.
    const Case cases[] = {{0, 0, 5, -2},   {0, 1, 7, 8},    {0, 2, 0, 0}, {1, 0, 0x11, 0x12}, {2, 0, 0, 0},
                          {7, 0, 0x77, 0}, {8, 0, 0x88, 0}, {9, 0, 0, 0}, {0, -1, 0, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " channel " << c.channel);
        // 99 appears in no expected row, so an output that was not written cannot pass as a zero.
        short stateA = 99, stateB = 99;
        muLaw->GetStartOffsetMuLawDecompressorState(c.start, c.channel, &stateA, &stateB);
        EXPECT_EQ(stateA, c.a);
        EXPECT_EQ(stateB, c.b);
    }
}

TEST(SampleBankViews, ReferenceSharesTheEarlierSampleDataAndPcmHandlesCoverTheLargestFile)
{
    auto bank = BuildOrFail(FixtureBank());
    ASSERT_NE(bank, nullptr);
    SampleBase* reference = bank->GetSample(3);
    EXPECT_TRUE(reference->ReferencesOtherSampleData());
    // The same pointer, so both samples share one data source. The start offset checked next is
    // the reference's own.
    EXPECT_EQ(reference->GetMutableSampleDataSource(), bank->GetSample(1)->GetMutableSampleDataSource());
    EXPECT_EQ(reference->GetStartOffsetSampleFrames(0), 30u);
    EXPECT_FALSE(bank->GetSample(0)->ReferencesOtherSampleData());
    // Sample 2 uses PCM file index 1, so the list needs 1 + 1 = 2 entries to be indexable by file
    // number.
    EXPECT_EQ(bank->GetPcmFileHandles(), (std::vector<int>{-1, -1}));
    EXPECT_EQ(bank->GetSample(4), nullptr);
    EXPECT_EQ(bank->GetSample(-1), nullptr);
    EXPECT_EQ(bank->GetMultiSample(2), nullptr);

    // A reference past the last sample has no referenced sample and no data.
    BankRecipe recipe = FixtureBank();
    // The samples are numbered 0 to 3, so 4 is the first index with nothing behind it. The bank
    // must still load.
    recipe.samples[3].referenceIndex = 4;
    auto dangling = BuildOrFail(recipe);
    ASSERT_NE(dangling, nullptr);
    // The cast relies on the samples of a SampleBankFlat being SampleFlat objects, as
    // GetReferencedSample is called through that type.
    EXPECT_EQ(static_cast<SampleFlat*>(dangling->GetSample(3))->GetReferencedSample(), nullptr);
    // A dangling reference still returns a data source, one with zero frames, so callers can use
    // the pointer without a null check.
    EXPECT_EQ(dangling->GetSample(3)->GetMutableSampleDataSource()->GetNumSampleFrames(), 0);
    EXPECT_EQ(dangling->GetMultiSample(0)->GetZone(2)->mSample, dangling->GetSample(3));

    BankRecipe empty;
    auto noSamples = BuildOrFail(empty);
    ASSERT_NE(noSamples, nullptr);
    // Even without samples there is one entry, as if the largest file index were 0.
    EXPECT_EQ(noSamples->GetPcmFileHandles(), (std::vector<int>{-1}));
}

TEST(SampleBankViews, ZoneForNoteSearchesFromItsGuess)
{
    auto bank = BuildOrFail(FixtureBank());
    ASSERT_NE(bank, nullptr);
    MultiSampleBase* keys = bank->GetMultiSample(0);
    // Zone 2 starts at key 81, so from a guess of zone 1 the search has to move up for note 100.
    // Note 10 below must end in zone 0.
    EXPECT_EQ(keys->GetZoneForNote(100), keys->GetZone(2)); // guesses zone 1
    EXPECT_EQ(keys->GetZoneForNote(10), keys->GetZone(0));
    // Zone 0 ends at key 40, so note 41 is the first that belongs to zone 1.
    EXPECT_EQ(keys->GetZoneForNote(41), keys->GetZone(1));
    EXPECT_EQ(keys->GetZoneForNote(127), keys->GetZone(2));
    EXPECT_EQ(keys->GetZoneForNote(-1), nullptr);
    EXPECT_EQ(keys->GetZoneForNote(128), nullptr);
    // The largest int: a guess that multiplied the note before checking its range would overflow
    // here.
    EXPECT_EQ(keys->GetZoneForNote(2147483647), nullptr);

    BankRecipe recipe;
    MultiSampleRecipe narrow;
    ZoneRecipe zone;
    // A single zone over keys 60 to 70 leaves gaps on both sides. Note 59 is a valid note just
    // below it and must find nothing, rather than the nearest zone.
    zone.bottomKey = 60;
    zone.topKey = 70;
    narrow.zones = {zone};
    MultiSampleRecipe none;
    recipe.multiSamples = {narrow, none};
    recipe.samples = {SampleRecipe()};
    auto narrowBank = BuildOrFail(recipe);
    ASSERT_NE(narrowBank, nullptr);
    EXPECT_EQ(narrowBank->GetMultiSample(0)->GetZoneForNote(59), nullptr);
    EXPECT_EQ(narrowBank->GetMultiSample(0)->GetZoneForNote(-1), nullptr);
    EXPECT_NE(narrowBank->GetMultiSample(0)->GetZoneForNote(65), nullptr);
    EXPECT_EQ(narrowBank->GetMultiSample(1)->GetZoneForNote(60), nullptr); // no zones at all
}

TEST(SampleBankViews, UuidsVendorAndAuthorComeFromTheBankWhenAbsent)
{
    auto bank = BuildOrFail(FixtureBank());
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(bank->GetBankName(), "Test Bank");
    // Byte 4 holds vendor 2 and bytes 10 and 11 hold bank 5, low byte first. The last four bytes
    // are ff because the bank itself uses index -1, as in the VellUuid call of the preload test.
    EXPECT_EQ(Hex(bank->GetBankUuid().GetBytes()), "56 65 6c 6c 02 00 00 00 00 01 05 00 ff ff ff ff ");
    EXPECT_TRUE(bank->GetAuthor().empty());

    // No uuid, vendor 2, bank 5: the multisample's own index in bytes 12-15.
    BankRecipe recipe = FixtureBank();
    // A copy, because the insert below must not be given a reference to an element of the vector
    // it is changing.
    const MultiSampleRecipe keys = recipe.multiSamples[0];
    // Three more copies at the front put the keys multisample at indices 0 to 3 and move the
    // fixture's second multisample from 1 to 4.
    recipe.multiSamples.insert(recipe.multiSamples.begin(), 3, keys);
    auto four = BuildOrFail(recipe);
    ASSERT_NE(four, nullptr);
    // Index 3 appears as 03 00 00 00. Byte 9 is 02 here but 01 in the bank's UUID, which keeps the
    // two kinds apart.
    EXPECT_EQ(UuidBytes(four->GetMultiSample(3)->GetUuid()),
              "56 65 6c 6c 02 00 00 00 00 02 05 00 03 00 00 00 ");
    // The bank's own author is empty, yet this multisample reports a name. Multisample 4 shows
    // that a stored author wins.
    EXPECT_EQ(four->GetMultiSample(3)->GetMultiSampleAuthor(), "Vell");
    EXPECT_EQ(four->GetMultiSample(4)->GetMultiSampleAuthor(), "Someone");
    // A stored UUID is kept as it is: it says bank 9 and index 7, although the multisample sits at
    // index 4 of bank 5.
    EXPECT_EQ(UuidBytes(four->GetMultiSample(4)->GetUuid()),
              "56 65 6c 6c 00 00 00 00 00 02 09 00 07 00 00 00 ");
    EXPECT_EQ(four->GetMultiSample(4)->mCategories, (std::vector<std::string>{"Synth Pad", "Strings"}));
    EXPECT_TRUE(four->UsesVellUuidsForMultiSamples());

    // All multisamples with UUIDs that are not the maker's.
    BankRecipe foreign = FixtureBank();
    foreign.vendor.reset();
    // Gives 18 bytes where a UUID has 16. The text expected below ends in 0b0c, so the trailing 13
    // and 14 must be ignored.
    for (auto& multiSample : foreign.multiSamples)
        multiSample.uuid =
            std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    auto foreignBank = BuildOrFail(foreign);
    ASSERT_NE(foreignBank, nullptr);
    EXPECT_FALSE(foreignBank->UsesVellUuidsForMultiSamples());
    // With no vendor in the bank the id is 255, while the fixture's vendor User gives 2 and Vell
    // gives 0.
    EXPECT_EQ(foreignBank->GetBankUuid().GetVendorId(), 255);
    EXPECT_EQ(foreignBank->GetMultiSample(0)->GetUuid().toString(), "12345678-0102-0304-0506-0708090a0b0c");

    BankRecipe vell = FixtureBank();
    vell.vendor = "Vell";
    vell.bankNumber = 0x12345; // only the low 16 bits count
    auto vellBank = BuildOrFail(vell);
    ASSERT_NE(vellBank, nullptr);
    EXPECT_EQ(vellBank->GetBankUuid().GetVendorId(), 0);
    // 0x12345 & 0xffff = 0x2345.
    EXPECT_EQ(vellBank->GetBankUuid().GetBankNumber(), 0x2345);
}

namespace
{
// Stands in for the running product. Only the preload answer can be changed, between cases, and
// the other overrides return constants.
class TestProduct : public ProductBase
{
  public:
    bool ShouldTimeStampDatabaseRecords(Context*) override { return false; }
    bool SupportsSampleCollectionPreload() override { return supportsPreload; }
    bool KeepSampleStartCacheAfterRelease(Context*, bool) override { return true; }
    bool IsParameterSmoothingEnabled() override { return true; }
    std::int64_t GetAvailableUserStorageBytes(int) override { return 0; }
    bool RecallsModulatorsBySlotNumber() override { return false; }

    bool supportsPreload = true;
};

// Starts from a default info and changes only preload, then hands the whole record to the library
// under the collection's UUID.
void SetPreload(SoundLibraryBase& library, const Poco::UUID& collection, bool preload)
{
    SoundLibraryBase::SampleCollectionInfo info;
    info.preload = preload;
    library.SetSampleCollectionInfo(collection, info);
}
} // namespace

TEST(SampleBankViews, PreloadNeedsTheProductTheLibrarySettingAndThePreloadFile)
{
    FileTestSupport::TemporaryFolder withFile, withoutFile;
    const BankRecipe recipe = FixtureBank();
    const std::string bankPath = WriteBankFolder(withFile.GetPath(), recipe, true);
    WriteBankFolder(withoutFile.GetPath(), recipe, false);
    const std::string bytes = BuildBankBuffer(recipe);

    TestProduct product;
    // The instance is global, so the old pointer is kept and put back before the local product
    // goes out of scope.
    ProductBase* previousProduct = ProductBase::sInstance;
    ProductBase::sInstance = &product;
    // No library installed: the bank asks the library singleton.
    SampleBankFlat::SetSoundLibrary(nullptr);
    SoundLibrary* library = SoundLibrary::GetInstance();
    ASSERT_NE(library, nullptr);
    // Must equal the UUID the bank derives for itself from vendor 2 and bank 5, otherwise the
    // setting would be stored under a key the bank never looks up.
    const Poco::UUID collection = VellUuid(2, 1, 5, -1);

    struct Case
    {
        bool product, setting, file, expected;
    };
    // The first row meets all three conditions, and each later row turns off just one, so a
    // failing row names the condition that was ignored.
    const Case cases[] = {{true, true, true, true},
                          {false, true, true, false},
                          {true, false, true, false},
                          {true, true, false, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "product " << c.product << " setting " << c.setting << " file " << c.file);
        product.supportsPreload = c.product;
        SetPreload(*library, collection, c.setting);
        // Built anew for each case, after the product and library are set up. The folder decides
        // whether a preload file can be found.
        auto bank = BuildBank(bytes, nullptr, c.file ? withFile.GetPath() : withoutFile.GetPath());
        ASSERT_NE(bank, nullptr);
        EXPECT_EQ(bank->ShouldPreloadSampleCache(), c.expected);
        // Deciding to preload must not start it: the cache is still not loaded after the question
        // has been asked.
        EXPECT_FALSE(bank->IsSampleCachePreloaded());
    }
    // A fresh library knows no collection: no preload.
    delete library;
    // The old library was deleted, so its stored setting is gone. Product and file still allow a
    // preload here, which leaves the missing setting as the only reason for false.
    auto unknown = BuildBank(bytes, nullptr, withFile.GetPath());
    EXPECT_FALSE(unknown->ShouldPreloadSampleCache());
    // Looks up the instance without creating one, and deleting null does nothing. This removes a
    // library made while the bank was being asked.
    delete SoundLibrary::GetInstanceIfExists();
    ProductBase::sInstance = previousProduct;

    // The PCM files the writer named independently are the ones the bank names.
    auto bank = BuildBank(bytes, nullptr, withFile.GetPath());
    // Opening the files shows that bank and writer agree on the names for both sample files and
    // for the preload cache.
    for (int index : {0, 1, SampleBankBase::kPreloadCacheFileIndex})
        EXPECT_TRUE(std::ifstream(bank->GetPcmFilePath(index)).good()) << bank->GetPcmFilePath(index);
    // The last eight digits, feffffff, are -2 with the low byte first, and the 0500 before them is
    // bank 5. The file name is the UUID text with no extension.
    EXPECT_EQ(bank->GetPcmFilePath(-2), withFile.GetPath() + "/56656c6c-0200-0000-0004-0500feffffff");
    EXPECT_NE(bankPath, "");
}

// Checks the fixture with a second reader, so that a mistake shared by the test writer and the
// bank views cannot hide.
TEST(SampleBankViews, FlatcReadsTheFixtureWithTheWrittenValues)
{
    FileTestSupport::TemporaryFolder folder;
    const std::string bankPath = WriteBankFolder(folder.GetPath(), FixtureBank(), false);
    // --raw-binary lets flatc read a file without checking its identifier, --strict-json puts
    // field names in quotes as the searches below expect, and the -- separates the schema from the
    // binary input.
    const std::string command = std::string(PELVANA_FLATC) + " --json --strict-json --raw-binary -o " +
                                folder.GetPath() + " " + PELVANA_BANK_SCHEMA + " -- " + bankPath;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // flatc names its output after the input file, with the extension json.
    std::ifstream json(folder / "bank.json");
    std::stringstream text;
    text << json.rdbuf();
    const std::string dump = text.str();
    // These are the stored values before the views convert them: -1.27 cents here is read as -12
    // tenths, and a pitch of -1.5 as -98304. Each text may occur anywhere in the dump, so the
    // search does not prove which object holds it.
    for (const char* expected :
         {"\"name\": \"Test Bank\"", "\"vendor\": \"User\"", "\"bank_number\": 5", "\"name\": \"Keys\"",
          "\"tune_cents\": 1.25", "\"loop_tune_cents\": -1.27", "\"base_pitch\": -1.5",
          "\"data_type\": \"SampleReference\"", "\"data_type\": \"SampleDataSource\"",
          "\"compression_type\": 1", "\"author\": \"Someone\"", "\"top_key\": 40", "\"bottom_key\": 81"})
        EXPECT_NE(dump.find(expected), std::string::npos) << expected << "\n" << dump.substr(0, 2000);
}
