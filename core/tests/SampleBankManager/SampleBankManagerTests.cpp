// The sample bank manager over real bank files and a real sound library: reading and refusing
// bank files, registering, replacing and deleting banks with their notifications, finding
// multisamples by maker and foreign UUIDs, and the size of a bank's folder on disk.
#include "SampleBankManagerKit.h"

#include "Bank/PCM/MultiSampleBase.h"
#include "Bank/PCM/SampleReference.pb.h"
#include "Bank/PCM/SampleReferenceUtil.h"
#include "Database/SoundDatabase.h"
#include "Storage/CodedStream.h"
#include "Util/UuidUtil.h"

#include <vector>

namespace SampleBankManagerKit
{
namespace
{
// Keeps the notifications as text in the order they arrive, so a test can compare order and count
// at once. While handling the first one it looks a multisample up in the manager, and the line
// then shows whether the bank was still reachable when its listeners were told.
class RecordingListener : public SampleBankManager::Listener
{
public:
    RecordingListener(SampleBankManager& manager, Poco::UUID lookup) : mManager(manager), mLookup(lookup) {}
    void SampleBankAboutToBeDeleted(SampleBankManager*, const VellUuid& bank) override
    {
        // This calls back into the manager from inside its own notification, so the manager has to
        // allow lookups while it is telling its listeners.
        lines.push_back("about to delete " + static_cast<Poco::UUID>(bank).toString() +
                        (mManager.GetMultiSample(mLookup) == nullptr ? " (not found)" : " (still found)"));
    }
    void SampleBankDeleted(SampleBankManager*, const VellUuid& bank) override
    {
        lines.push_back("deleted " + static_cast<Poco::UUID>(bank).toString());
    }
    std::vector<std::string> lines;

private:
    SampleBankManager& mManager;
    Poco::UUID mLookup;
};
} // namespace

using SampleBankManagerTest = BankWorld;

// The same refusals are tried by three ways in: a path, an import that builds a bank, and a stream
// whose size the caller claims.
TEST_F(SampleBankManagerTest, ReadingABankFileRefusesWhatIsNotABankBeforeTrustingItsSize)
{
    const std::string good = WriteBank("bank", OneSampleBank({StereoSample({{0, 0, 1023}})}));
    std::string bytes = BuildBankBuffer(OneSampleBank({StereoSample({})}));
    const std::string folder = mRoot.GetPath() + "/";
    std::string wrongIdentifier = bytes;
    // One changed character of the identifier is enough: the table below expects a refusal even
    // when verification is off.
    wrongIdentifier[7] = 'l';
    std::string broken = bytes;
    // Read low byte first, these four bytes are 0x7fffffff, an offset of 2147483647 in a far
    // smaller buffer. The identifier behind them stays intact, so this file gets past the check
    // that stops the "wrong" one.
    broken.replace(0, 4, "\xff\xff\xff\x7f", 4); // root offset far outside
    // Seven bytes are one short of the eight that the root offset and the identifier take
    // together.
    WriteFileBytes(folder + "short", bytes.substr(0, 7));
    WriteFileBytes(folder + "wrong", wrongIdentifier);
    WriteFileBytes(folder + "broken", broken);
    WriteFileBytes(folder + "empty", "");

    SampleBankManager& manager = mContext->GetSampleBankManager();
    struct Case
    {
        std::string path;
        bool verify;
        bool read;
    };
    // The two "broken" rows show what verifying adds: without it the file is read, with it the
    // offset is caught.
    const Case cases[] = {
        {good, true, true},       {good, false, true},           {folder + "missing", false, false},
        {folder + "short", false, false}, {folder + "empty", false, false}, {folder + "wrong", false, false},
        {folder + "broken", false, true}, {folder + "broken", true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path + (c.verify ? " verified" : ""));
        std::string error;
        SampleBankFileBuffer buffer = manager.OpenAndReadBank(c.path, c.verify, &error);
        EXPECT_EQ(buffer.data != nullptr, c.read) << error;
        if (!c.read)
        {
            EXPECT_FALSE(error.empty());
        }
        else
        {
            // The buffer carries along whether its contents were verified, so an unverified read
            // of a good file still reports false here.
            EXPECT_EQ(buffer.checked, c.verify);
        }
        // The broken file is the telling case: a plain unverified read accepts it, yet the import
        // has to return null for it.
        EXPECT_EQ(manager.OpenBankForImport(c.path) != nullptr, c.read && c.path == good);
    }

    // A stream claiming more than it holds, or more than a bank may be: refused (the second
    // without allocating the claimed size).
    struct StreamCase
    {
        std::int64_t size;
        bool read;
    };
    // The claims are the true size, one byte more, 2147483648 (one above the largest signed 32-bit
    // value), a size of about 2 to the power 47, and 7. The last is refused although the stream
    // holds more, so the claimed size itself has to be checked for being too small.
    for (const StreamCase& c : {StreamCase{std::int64_t(bytes.size()), true}, StreamCase{std::int64_t(bytes.size()) + 1, false},
                                StreamCase{0x80000000LL, false}, StreamCase{0x7FFFFFFFFFFFLL, false}, StreamCase{7, false}})
    {
        SCOPED_TRACE(c.size);
        // A new stream for each claim, so that what one case has read cannot move the starting
        // position of the next.
        CodedStreamInput stream;
        ASSERT_TRUE(stream.OpenBuffer(bytes));
        EXPECT_EQ(manager.OpenAndReadBank(stream, c.size, true).data != nullptr, c.read);
    }

    // The imported bank lies in the file's folder and reads its PCM files from there.
    auto bank = manager.OpenBankForImport(good);
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(bank->GetFolderPath(), mRoot.GetPath() + "/bank");
    EXPECT_EQ(bank->GetContext(), mContext.get());
    EXPECT_TRUE(bank->GetSample(0)->UsePcmForStart(mContext.get(), 0, 0, false, nullptr));
    // An immediate request loads on the calling thread before it returns, which is why the data
    // can be checked next without waiting.
    mContext->GetBackgroundLoader().AddLoadRequest(
        bank->GetSample(0)->GetMutableSampleDataSource()->GetStartCaches()[0], BackgroundLoader::kImmediate);
    EXPECT_TRUE(bank->GetSample(0)->GetMutableSampleDataSource()->IsDataLoadedForStartOffset(0, false));
}

TEST_F(SampleBankManagerTest, ReplacingABankNotifiesBeforeAndAfterAndLookupsFindTheNewOne)
{
    BankRecipe first = OneSampleBank({StereoSample({})});
    BankRecipe second = first;
    second.multiSamples[0].name = "Choir";
    // The copy is taken after the renaming, so both multisamples are called "Choir". Vendor and
    // bank number stay those of the first recipe, which gives both banks the same UUID and key.
    second.multiSamples.push_back(second.multiSamples[0]);
    SampleBankManager& manager = mContext->GetSampleBankManager();
    auto oldBank = OpenBank(WriteBank("first", first));
    auto newBank = OpenBank(WriteBank("second", second));
    ASSERT_NE(oldBank, nullptr);
    ASSERT_NE(newBank, nullptr);
    const Poco::UUID multiSample0 = oldBank->GetMultiSample(0)->GetUuid();
    const std::uint32_t key = SampleBankManager::GetBankKey(oldBank->GetBankUuid());
    // The key puts the vendor above the low 16 bits and the bank number in them: vendor 2 and
    // number 5 give 0x020005.
    EXPECT_EQ(key, 0x020005u);

    RecordingListener listener(manager, multiSample0);
    manager.AddListener(&listener);
    manager.AddBank(key, std::move(oldBank));
    EXPECT_TRUE(listener.lines.empty()); // nothing for an addition
    ASSERT_NE(manager.GetMultiSample(multiSample0), nullptr);
    EXPECT_EQ(manager.GetMultiSample(multiSample0)->GetMultiSampleName(), "Strings");

    manager.AddBank(key, std::move(newBank));
    // The lookup finds nothing although the old and the new bank both hold that UUID: at the first
    // notification the old bank is already out of reach and the new one is not yet in. In the
    // text, 0200 is vendor 2 and 0500 bank 5, low byte first, and ffffffff is index -1, the bank
    // itself.
    EXPECT_EQ(listener.lines, (std::vector<std::string>{
                                  "about to delete 56656c6c-0200-0000-0001-0500ffffffff (not found)",
                                  "deleted 56656c6c-0200-0000-0001-0500ffffffff"}));
    ASSERT_NE(manager.GetMultiSample(multiSample0), nullptr);
    EXPECT_EQ(manager.GetMultiSample(multiSample0)->GetMultiSampleName(), "Choir");

    struct Case
    {
        VellUuid uuid;
        bool found;
    };
    // The replacement has two multisamples, so indices 0 and 1 are valid and 2 is the first one
    // past the end.
    const Case cases[] = {
        {VellUuid(2, 1, 5, 1), true},   // the last multisample
        {VellUuid(2, 1, 5, 2), false},  // past the last one
        {VellUuid(2, 1, 5, -1), false}, // the bank itself
        {VellUuid(2, 1, 6, 0), false},  // no such bank
        {VellUuid(3, 1, 5, 0), false},  // another vendor
    };
    for (const Case& c : cases)
        EXPECT_EQ(manager.GetMultiSample(c.uuid) != nullptr, c.found) << static_cast<Poco::UUID>(c.uuid).toString();

    listener.lines.clear();
    manager.DeleteBank(0x020006); // no bank: nothing
    EXPECT_TRUE(listener.lines.empty());
    manager.DeleteBank(key);
    EXPECT_EQ(listener.lines.size(), 2u);
    EXPECT_EQ(manager.GetNumBanks(), 0u);
    // The listener is a local while the manager lives on in the fixture's context, so it has to be
    // taken off before it goes out of scope.
    manager.RemoveListener(&listener);
}

TEST_F(SampleBankManagerTest, ForeignUuidsMapToTheirSingleReferenceThroughTheLibrary)
{
    const Poco::UUID maker = VellUuid(2, 1, 5, 0);
    const Poco::UUID single("11111111-1111-4111-8111-111111111111");
    const Poco::UUID two("22222222-2222-4222-8222-222222222222");
    const Poco::UUID unknown("44444444-4444-4444-8444-444444444444");
    std::string makerBytes;
    UuidUtil::CopyToBytes(maker, makerBytes);
    // Writes a library record under the given UUID. The references are raw UUID bytes, not text,
    // and are stored as passed, duplicates included.
    auto write = [this](const Poco::UUID& uuid, const std::vector<std::string>& references) {
        SoundLibraryBase::Record record;
        record.mutable_info()->set_name("Record");
        std::string bytes;
        UuidUtil::CopyToBytes(uuid, bytes);
        record.mutable_info()->set_uuid(bytes);
        for (const auto& reference : references)
            record.mutable_info()->add_reference_uuid(reference);
        mLibrary->GetSoundDatabase().WriteRecord(record);
    };
    write(single, {makerBytes});
    // Both references name the same multisample, but the number of entries decides: two make the
    // record ambiguous, and it maps to nothing.
    write(two, {makerBytes, makerBytes});

    struct Case
    {
        Poco::UUID uuid;
        Poco::UUID expected;
    };
    const Poco::UUID magicOnly = VellUuid();
    // A maker UUID comes back unchanged, one reference is followed, and two references or no
    // record at all both end in the magic-only UUID.
    const Case cases[] = {{maker, maker}, {single, maker}, {two, magicOnly}, {unknown, magicOnly}};
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<Poco::UUID>(SampleBankManager::GetVellUuidForUuid(c.uuid)), c.expected) << c.uuid.toString();
    EXPECT_EQ(magicOnly.toString(), "56656c6c-0000-0000-0000-000000000000");

    // Through the lookup: the foreign UUID finds the maker multisample of a loaded bank.
    SampleBankManager& manager = mContext->GetSampleBankManager();
    auto bank = OpenBank(WriteBank("bank", OneSampleBank({StereoSample({})})));
    ASSERT_NE(bank, nullptr);
    // Taken before the bank is moved away. The move hands over ownership and leaves the object
    // where it is, so the pointer can still be compared afterwards.
    MultiSampleBase* expected = bank->GetMultiSample(0);
    manager.AddBank(0x020005, std::move(bank));
    EXPECT_EQ(manager.GetMultiSample(single), expected);
    EXPECT_EQ(manager.GetMultiSample(two), nullptr);
}

TEST_F(SampleBankManagerTest, NoUuidFindsNoMultisampleEvenBesideTheMakersBankZero)
{
    // The maker's own bank 0 (vendor "Vell" 0, number 0) shares its key with the magic-only UUID
    // that unknown UUIDs map to. A reference without a UUID (empty, 16 zero bytes, or a field of
    // any other length read from a file) and an unknown foreign UUID must not play its first
    // multisample.
    BankRecipe recipe = OneSampleBank({StereoSample({})});
    recipe.vendor = std::string("Vell");
    recipe.bankNumber = 0;
    auto bank = OpenBank(WriteBank("bank", recipe));
    ASSERT_NE(bank, nullptr);
    const std::uint32_t key = SampleBankManager::GetBankKey(bank->GetBankUuid());
    // If the key were not 0, the null results below would prove nothing, since the clash with the
    // magic-only UUID would never arise.
    ASSERT_EQ(key, 0u);
    MultiSampleBase* first = bank->GetMultiSample(0);
    SampleBankManager& manager = mContext->GetSampleBankManager();
    manager.AddBank(key, std::move(bank));
    EXPECT_EQ(manager.GetMultiSample(VellUuid(0, 1, 0, 0)), first) << "its own UUID finds it";

    struct Case
    {
        const char* what;
        std::string bytes;
    };
    // Lengths 3 and 40 differ from the 16 bytes of a UUID, one too short and one long enough to be
    // cut down by mistake. The last row has the right length but no record in the library.
    const Case cases[] = {
        {"empty", std::string()},
        {"16 zero bytes", std::string(16, '\0')},
        {"3 bytes", std::string("\x56\x65\x6c", 3)},
        {"40 bytes", std::string(40, '\x5a')},
        {"unknown foreign UUID", std::string("\x44\x44\x44\x44\x44\x44\x44\x44\x84\x44\x44\x44\x44\x44\x44\x44", 16)},
    };
    for (const Case& c : cases)
    {
        VellProtocolMessage::SampleReference reference;
        reference.set_uuid(c.bytes);
        EXPECT_EQ(manager.GetMultiSample(SampleReferenceUtil::GetMultiSampleUuid(reference)), nullptr) << c.what;
    }
    EXPECT_EQ(manager.GetMultiSample(VellUuid()), nullptr) << "the magic-only UUID names no multisample";

    // A library record whose single reference is not a maker UUID (here 16 zero bytes) names
    // no bank either.
    const Poco::UUID foreign("33333333-3333-4333-8333-333333333333");
    SoundLibraryBase::Record record;
    record.mutable_info()->set_name("Record");
    std::string bytes;
    UuidUtil::CopyToBytes(foreign, bytes);
    record.mutable_info()->set_uuid(bytes);
    // With exactly one reference the record passes the rule on their number, so the refusal has to
    // come from what the reference contains.
    record.mutable_info()->add_reference_uuid(std::string(16, '\0'));
    mLibrary->GetSoundDatabase().WriteRecord(record);
    EXPECT_EQ(manager.GetMultiSample(foreign), nullptr);
}

TEST_F(SampleBankManagerTest, SizeOnDiskCountsTheBankFolderOwnFilesAndReadsThePreloadSize)
{
    const std::string collections = mRoot.GetPath() + "/Root/Internal/Collections";
    // The folder name is the vendor in two hex digits and the bank number in four: 2 and 0x2A give
    // 02-002A.
    const std::string folder = collections + "/Sample/02-002A";
    Poco::File(folder + "/sub").createDirectories();
    WriteFileBytes(folder + "/bank.vbnk", std::string(100, 'b'));
    WriteFileBytes(folder + "/" + PcmName(2, 0x2A, 0), PcmFileBytes(1000, 'a'));
    // Index -2 names the preload file. Its payload is 300 bytes, and with 64 bytes of header it
    // takes 364 on disk. The total counts the 364, while the preload size reported is the 300 of
    // payload.
    WriteFileBytes(folder + "/" + PcmName(2, 0x2A, -2), PcmFileBytes(300, 'p'));
    WriteFileBytes(folder + "/sub/ignored", std::string(5000, 'x'));
    // Another bank's preload file in the next folder is not this bank's.
    Poco::File(collections + "/Sample/02-002B").createDirectories();

    std::int64_t preload = -1;
    EXPECT_EQ(SampleBankManager::GetTotalSizeBytesForBankOnDisk(VellUuid(2, 1, 0x2A, -1), &preload),
              100 + 1064 + 364);
    EXPECT_EQ(preload, 300);

    struct Case
    {
        VellUuid bank;
    };
    // In turn: a folder that exists but is empty, a folder that does not exist, and the same bank
    // number under another vendor.
    for (const Case& c : {Case{VellUuid(2, 1, 0x2B, -1)}, Case{VellUuid(2, 1, 0x2C, -1)}, Case{VellUuid(1, 1, 0x2A, -1)}})
    {
        preload = -1;
        EXPECT_EQ(SampleBankManager::GetTotalSizeBytesForBankOnDisk(c.bank, &preload), 0);
        EXPECT_EQ(preload, -1); // untouched without a preload file
    }
    // With an empty root path the bank's folder can no longer be located, so the size drops to 0
    // although the files are still there.
    FileSystem::GetInstance()->SetRootPath(Poco::Path());
    EXPECT_EQ(SampleBankManager::GetTotalSizeBytesForBankOnDisk(VellUuid(2, 1, 0x2A, -1), &preload), 0);
}

TEST_F(SampleBankManagerTest, TheContextDeletesItsBanksAfterStoppingTheLoader)
{
    auto bank = OpenBank(WriteBank("bank", OneSampleBank({StereoSample({{0, 0, 1023}})})));
    ASSERT_NE(bank, nullptr);
    SampleDataSourceBase* source = bank->GetSample(0)->GetMutableSampleDataSource();
    // This use is never released: the context has to be torn down while the cache still counts a
    // user and holds its data.
    ASSERT_TRUE(source->UsePcmForStartOffset(mContext.get(), 0, false, BackgroundLoader::kImmediate, nullptr));
    ASSERT_TRUE(source->IsDataLoadedForStartOffset(0, false));
    source->SuggestPcmForStartOffset(0, false);
    // Declared in the test so that it outlives the context, whose destruction still notifies it.
    // Its lookup then runs on a manager that is being taken down, so lookups have to work until
    // the last bank is gone.
    RecordingListener listener(mContext->GetSampleBankManager(), VellUuid(2, 1, 5, 0));
    mContext->GetSampleBankManager().AddListener(&listener);
    mContext->GetSampleBankManager().AddBank(0x020005, std::move(bank));
    mContext.reset(); // a cache in use with its data: freed with the bank, no leak, no crash
    EXPECT_EQ(listener.lines.size(), 2u);
}
} // namespace SampleBankManagerKit
