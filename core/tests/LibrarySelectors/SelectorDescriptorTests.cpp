// Database, UUID and multisample selectors over a real sound library (a temporary root and a
// real SQLite file) and a real sample bank: the names a multisample selector shows, the texts
// and stored forms of selector values, the notices a selector passes on when the library
// changes, and a selector leaving the library's list while it notifies or after it is gone.
#include "SampleBankTestSupport.h"
#include "SoundLibraryTestSupport.h"

#include "Bank/PCM/SampleBankManager.h"
#include "Engine/Context.h"
#include "Parameter/DatabaseSelectorParameterDescriptor.h"
#include "Parameter/MultiSampleSelectorParameterDescriptor.h"
#include "Parameter/ParameterDescriptorMap.h"
#include "Util/UuidUtil.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace Calliven;
using namespace VellProtocolMessage::SoundDatabase;
using SoundLibraryTestSupport::MakeObjectImage;
using SoundLibraryTestSupport::MakeSound;

Poco::UUID UserUuid(int i)
{
    const std::string n = std::to_string(i);
    return Poco::UUID("6ba7b810-9dad-41d1-80b4-" + std::string(12 - n.size(), '0') + n);
}

// The sample banks "loaded" per engine context, as the sample-bank manager of each context
// holds them: a maker UUID names the multisample of that UUID in one of the context's banks.
std::map<Context*, std::vector<const SampleBankBase*>> sLoadedBanks;

const MultiSampleBase* FindInLoadedBanks(Context* context, const Poco::UUID& uuid)
{
    for (const SampleBankBase* bank : sLoadedBanks[context])
        for (int i = 0; i < bank->GetNumMultiSamples(); ++i)
            if (bank->GetMultiSample(i)->GetUuid() == uuid)
                return bank->GetMultiSample(i);
    return nullptr;
}

class SelectorTest : public SoundLibraryTestSupport::SoundLibraryTest
{
protected:
    void SetUp() override
    {
        SoundLibraryTest::SetUp();
        mPreviousFinder = MultiSampleSelectorParameterDescriptor::SetMakerMultiSampleFinder(&FindInLoadedBanks);
    }
    void TearDown() override
    {
        MultiSampleSelectorParameterDescriptor::SetMakerMultiSampleFinder(mPreviousFinder);
        sLoadedBanks.clear();
        SoundLibraryTest::TearDown();
    }

    MultiSampleSelectorParameterDescriptor::MakerMultiSampleFinder mPreviousFinder = nullptr;
};

// Counts the change notices a descriptor sends, and may act on the first one.
class DescriptorWatch : public ParameterDescriptor::Listener
{
public:
    void ParameterDescriptorChanged(const ParameterDescriptor* descriptor) override
    {
        mLines.push_back(std::string("changed ") + descriptor->GetName());
    }
    std::vector<std::string> mLines;
};

TEST_F(SelectorTest, AMultiSampleSelectorShowsTheNameOfItsRowOrOfItsLoadedBankElseMissing)
{
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_MULTISAMPLE, "Strings", UserUuid(1), "Mine"));
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_MULTISAMPLE, "O'Brien \"Choir\"", UserUuid(2)));

    // A real bank of the fixture, "loaded" in one engine context only.
    std::string error;
    auto bank = BankTestSupport::BuildBank(BankTestSupport::BuildBankBuffer(BankTestSupport::FixtureBank()), &error);
    ASSERT_NE(bank, nullptr) << error;
    const Poco::UUID pad = bank->GetMultiSample(1)->GetUuid();
    ASSERT_TRUE(UuidUtil::IsVellUuid(pad));
    Context loaded;
    Context other;
    sLoadedBanks[&loaded].push_back(bank.get());
    Context::RootObject owner(loaded, "Voice");
    Context::RootObject stranger(other, "Voice");

    // A maker UUID past the bank's last multisample.
    std::string pastBytes;
    UuidUtil::CopyToBytes(pad, pastBytes);
    pastBytes[12] = 99;
    Poco::UUID pastEnd;
    UuidUtil::CopyFromBytes(pastBytes, pastEnd);

    MultiSampleSelectorParameterDescriptor selector(&owner);
    MultiSampleSelectorParameterDescriptor strangers(&stranger);
    MultiSampleSelectorParameterDescriptor ownerless(nullptr);
    struct Case
    {
        const char* what;
        const MultiSampleSelectorParameterDescriptor* descriptor;
        ParameterValue value;
        std::string expected;
    };
    const Case cases[] = {
        {"null UUID", &selector, ParameterValue(Poco::UUID::null()), "(Missing multisample)"},
        {"value that is no UUID", &selector, ParameterValue(5), "(Missing multisample)"},
        {"user UUID with a row", &selector, ParameterValue(UserUuid(1)), "Strings"},
        {"name with quotes", &selector, ParameterValue(UserUuid(2)), "O'Brien \"Choir\""},
        {"user UUID without a row", &selector, ParameterValue(UserUuid(3)), "(Missing multisample)"},
        {"maker UUID of the owner's bank", &selector, ParameterValue(pad), "Pad"},
        {"maker UUID past the bank's end", &selector, ParameterValue(pastEnd), "(Missing multisample)"},
        {"maker UUID, bank loaded in another context", &strangers, ParameterValue(pad), "(Missing multisample)"},
        {"maker UUID, no owner", &ownerless, ParameterValue(pad), "(Missing multisample)"},
        {"user UUID, no owner", &ownerless, ParameterValue(UserUuid(1)), "Strings"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.descriptor->ConvertValueToText(c.value), c.expected);
    }

    // Without a finder the context's sample-bank manager is asked, which knows no bank here.
    MultiSampleSelectorParameterDescriptor::SetMakerMultiSampleFinder(nullptr);
    EXPECT_EQ(selector.ConvertValueToText(ParameterValue(pad)), "(Missing multisample)");
    EXPECT_EQ(selector.ConvertValueToText(ParameterValue(UserUuid(1))), "Strings");

    // Once the owner's context has the bank registered (vendor 2, bank 5), its manager answers
    // for the maker UUID of a position in it; the other context's manager knows nothing.
    auto registered = BankTestSupport::BuildBank(BankTestSupport::BuildBankBuffer(BankTestSupport::FixtureBank()), &error);
    ASSERT_NE(registered, nullptr) << error;
    const Poco::UUID padPosition = VellUuid(2, 1, 5, 1);
    loaded.GetSampleBankManager().AddBank(SampleBankManager::GetBankKey(VellUuid(padPosition)), std::move(registered));
    EXPECT_EQ(selector.ConvertValueToText(ParameterValue(padPosition)), "Pad");
    EXPECT_EQ(strangers.ConvertValueToText(ParameterValue(padPosition)), "(Missing multisample)");
    loaded.GetSampleBankManager().DeleteAllBanks();
    EXPECT_EQ(selector.ConvertValueToText(ParameterValue(padPosition)), "(Missing multisample)");
}

TEST_F(SelectorTest, ARowNamedLikeTheUuidTextOfAnotherDoesNotAnswerForIt)
{
    // The UUID is looked up by its field text as a bound value: a row whose name is that
    // text, or text that would end a quoted literal, is not taken for the row.
    const std::string fieldText = SQLiteUtil::UUIDToFieldString(UserUuid(7));
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_MULTISAMPLE, fieldText, UserUuid(8)));
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_MULTISAMPLE, "' OR '1'='1", UserUuid(9)));
    MultiSampleSelectorParameterDescriptor selector(nullptr);
    EXPECT_EQ(selector.ConvertValueToText(ParameterValue(UserUuid(7))), "(Missing multisample)");
    EXPECT_EQ(selector.ConvertValueToText(ParameterValue(UserUuid(9))), "' OR '1'='1");
}

TEST_F(SelectorTest, SelectorsDescribeThemselvesAsTheirKindAndTypes)
{
    static const DataType programs[] = {DATA_TYPE_PROGRAM, DATA_TYPE_PERFORMANCE, DATA_TYPE_UNKNOWN};
    MultiSampleSelectorParameterDescriptor multiSample(nullptr);
    DatabaseUuidSelectorParameterDescriptor byUuid("Program By UUID", programs, false);
    DatabaseSelectorParameterDescriptor byRow("Program By Row", programs, true);

    EXPECT_STREQ(multiSample.GetName(), "MultiSampleSelectorParameterDescriptor");
    EXPECT_EQ(multiSample.GetParameterType(), ParameterDescriptor::TypeDatabaseUuidSelector);
    EXPECT_EQ(byUuid.GetParameterType(), ParameterDescriptor::TypeDatabaseUuidSelector);
    EXPECT_EQ(byRow.GetParameterType(), ParameterDescriptor::TypeDatabaseSelector);
    EXPECT_TRUE(multiSample.AllowUndo());
    EXPECT_FALSE(byUuid.AllowUndo());
    EXPECT_TRUE(byRow.AllowUndo());
    const DataType* types = multiSample.GetAssociatedDatabaseTypes();
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(types[0], DATA_TYPE_MULTISAMPLE);
    EXPECT_EQ(types[1], DATA_TYPE_UNKNOWN);
    EXPECT_EQ(byUuid.GetAssociatedDatabaseTypes(), programs);
    for (const DatabaseSelectorParameterDescriptorBase* d :
         std::vector<const DatabaseSelectorParameterDescriptorBase*>{&multiSample, &byUuid, &byRow})
    {
        SCOPED_TRACE(d->GetName());
        EXPECT_EQ(d->GetMaxTextLength(), 0);
        EXPECT_EQ(d->GetUnitText(), "");
        EXPECT_EQ(ParameterDescriptorMap::GetInstance()->Get(d->GetId()), d);
        EXPECT_TRUE(mLibrary->mListeners.Contains(d));
    }

    // Whatever is typed, a UUID selector's value is the null UUID.
    for (const std::string& text : std::vector<std::string>{"", "Pad", UserUuid(1).toString(), "\xff\xfe", std::string(300, 'x')})
    {
        SCOPED_TRACE(text);
        const ParameterValue value = byUuid.ConvertTextToValue(text);
        EXPECT_EQ(value.GetType(), ParameterValue::UuidType);
        EXPECT_TRUE(value.GetUuid().isNull());
        EXPECT_TRUE(multiSample.ConvertTextToValue(text).GetUuid().isNull());
    }
    // Storage passes a UUID through; any other kind becomes the null UUID.
    EXPECT_EQ(byUuid.ConvertValueToStorage(ParameterValue(UserUuid(4))).GetUuid(), UserUuid(4));
    EXPECT_EQ(byUuid.ConvertValueFromStorage(ParameterValue(UserUuid(4))).GetUuid(), UserUuid(4));
    for (const ParameterValue& other : {ParameterValue(3), ParameterValue(std::string("x")), ParameterValue()})
    {
        EXPECT_EQ(byUuid.ConvertValueToStorage(other).GetType(), ParameterValue::UuidType);
        EXPECT_TRUE(byUuid.ConvertValueToStorage(other).GetUuid().isNull());
        EXPECT_TRUE(byUuid.ConvertValueFromStorage(other).GetUuid().isNull());
    }
}

TEST_F(SelectorTest, ARowIdSelectorStoresTheRowsUuidAndFindsTheRowAgain)
{
    static const DataType samples[] = {DATA_TYPE_SAMPLE, DATA_TYPE_UNKNOWN};
    DatabaseSelectorParameterDescriptor selector("Sample By Row", samples, true);
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_SAMPLE, "Kick", UserUuid(1)));
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_SAMPLE, "Snare", UserUuid(2)));

    const ParameterValue stored = selector.ConvertValueToStorage(ParameterValue(1LL));
    EXPECT_EQ(stored.GetUuid(), UserUuid(1));
    EXPECT_EQ(selector.ConvertValueFromStorage(stored).GetInt64(), 1);
    EXPECT_EQ(selector.ConvertValueFromStorage(ParameterValue(UserUuid(2))).GetInt64(), 2);
    EXPECT_EQ(selector.ConvertValueToText(ParameterValue(2LL)), "2");
    EXPECT_EQ(selector.ConvertTextToValue("2").GetInt64(), 0);
    // No row: the null UUID; a UUID without a row, or no UUID at all: row 0.
    EXPECT_TRUE(selector.ConvertValueToStorage(ParameterValue(9LL)).GetUuid().isNull());
    EXPECT_TRUE(selector.ConvertValueToStorage(ParameterValue(0LL)).GetUuid().isNull());
    EXPECT_EQ(selector.ConvertValueFromStorage(ParameterValue(UserUuid(3))).GetInt64(), 0);
    EXPECT_EQ(selector.ConvertValueFromStorage(ParameterValue(Poco::UUID::null())).GetInt64(), 0);
    EXPECT_EQ(selector.ConvertValueFromStorage(ParameterValue(1)).GetInt64(), 0);

    // The row is found again after a rebuild that numbers it differently.
    mLibrary->GetSoundDatabase().DeleteRecords([] {
        SparseSet<long long> rows;
        rows.AddRange({1, 3});
        return rows;
    }());
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_SAMPLE, "Kick", UserUuid(1)));
    EXPECT_EQ(selector.ConvertValueFromStorage(stored).GetInt64(), 3);
}

TEST_F(SelectorTest, TheSingleTypeMapsStartEmpty)
{
    EXPECT_TRUE(SingleTypeDatabaseSelectorInstances.empty());
    EXPECT_TRUE(SingleTypeDatabaseUuidSelectorInstances.empty());
}

TEST_F(SelectorTest, AddingChangingAndRemovingSoundsTellsTheSelectorsListeners)
{
    MultiSampleSelectorParameterDescriptor selector(nullptr);
    DescriptorWatch watch;
    selector.AddListener(&watch);

    VellProtocolMessage::ObjectInfo info;
    info.set_name("Lead");
    UuidUtil::CopyToBytes(UserUuid(1), *info.mutable_uuid());
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFromBuffer(MakeObjectImage("Program", info), {}, result));
    EXPECT_EQ(watch.mLines, std::vector<std::string>{"changed MultiSampleSelectorParameterDescriptor"});

    // The same sound again under another name replaces the stored one: a change.
    info.set_name("Bass");
    ASSERT_TRUE(mLibrary->ImportFromBuffer(MakeObjectImage("Program", info), {}, result));
    EXPECT_EQ(watch.mLines.size(), 2u);
    EXPECT_EQ(selector.ConvertValueToText(ParameterValue(UserUuid(1))), "Bass");

    SoundLibraryBase::RowIds row;
    row.AddRange({1, 2});
    ASSERT_TRUE(mLibrary->DeleteSounds(row));
    EXPECT_EQ(watch.mLines.size(), 3u);
    EXPECT_EQ(selector.ConvertValueToText(ParameterValue(UserUuid(1))), "(Missing multisample)");

    // Preload changes and refresh requests are no change of a sound.
    mLibrary->SetSampleCollectionPreload(UserUuid(5), true);
    mLibrary->NotifyRefreshObjectInPool(1, true);
    EXPECT_EQ(watch.mLines.size(), 3u);
    selector.RemoveListener(&watch);
}

// Deletes a selector when it hears of an added sound.
class SelectorDeleter : public SoundLibraryBase::Listener
{
public:
    void SoundLibrarySoundAdded(SoundLibraryBase*, const SoundLibraryBase::RowIds&) override { mVictim.reset(); }
    std::unique_ptr<DatabaseUuidSelectorParameterDescriptor> mVictim;
};

TEST_F(SelectorTest, ASelectorDestroyedWhileTheLibraryNotifiesLeavesTheListConsistent)
{
    static const DataType multiSamples[] = {DATA_TYPE_MULTISAMPLE, DATA_TYPE_UNKNOWN};
    for (const bool selectorFirst : {false, true})
    {
        SCOPED_TRACE(selectorFirst ? "selector before the deleter" : "deleter before the selector");
        const size_t before = mLibrary->mListeners.GetNumListeners();
        SelectorDeleter deleter;
        DescriptorWatch watch;
        auto selector = std::make_unique<DatabaseUuidSelectorParameterDescriptor>("Doomed", multiSamples, true);
        selector->AddListener(&watch);
        mLibrary->mListeners.Remove(selector.get());
        if (selectorFirst)
            mLibrary->mListeners.Add(selector.get());
        mLibrary->mListeners.Add(&deleter);
        if (!selectorFirst)
            mLibrary->mListeners.Add(selector.get());
        deleter.mVictim = std::move(selector);

        SoundLibraryTestSupport::RecordingLibraryListener after;
        mLibrary->mListeners.Add(&after);
        mLibrary->NotifySoundAdded(4);

        // The selector spoke only when it stood before its deleter; the listener after both
        // still heard the notice; the list holds no trace of the selector.
        EXPECT_EQ(watch.mLines.size(), selectorFirst ? 1u : 0u);
        EXPECT_EQ(after.GetLines(), std::vector<std::string>{"added [4,5)"});
        EXPECT_EQ(mLibrary->mListeners.GetNumEntries(), before + 2);
        EXPECT_EQ(mLibrary->mListeners.GetNumListeners(), before + 2);
        mLibrary->NotifySoundAdded(5);
        EXPECT_EQ(after.GetNumLines(), 2u);
        mLibrary->mListeners.Remove(&deleter);
        mLibrary->mListeners.Remove(&after);
    }
}

TEST_F(SelectorTest, ASelectorOutlivingTheLibraryLeavesWithoutMakingANewOne)
{
    static const DataType multiSamples[] = {DATA_TYPE_MULTISAMPLE, DATA_TYPE_UNKNOWN};
    auto selector = std::make_unique<DatabaseUuidSelectorParameterDescriptor>("Late", multiSamples, true);
    auto multiSample = std::make_unique<MultiSampleSelectorParameterDescriptor>(nullptr);
    delete mLibrary;
    mLibrary = nullptr;
    ASSERT_EQ(SoundLibrary::GetInstanceIfExists(), nullptr);
    // Texts need no library either.
    EXPECT_EQ(multiSample->ConvertValueToText(ParameterValue(UserUuid(1))), "(Missing multisample)");
    selector.reset();
    multiSample.reset();
    EXPECT_EQ(SoundLibrary::GetInstanceIfExists(), nullptr);
}
} // namespace
