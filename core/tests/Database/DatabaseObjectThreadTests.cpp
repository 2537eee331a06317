// Engine objects written on an edit thread while a second thread changes their rows through
// the sound library (references following them) and a third reads their ObjectInfo: the
// context lock, the record mutexes, the session and the listener lists never wait on each
// other in a circle, and every write keeps its row and file.
#include "../Support/EngineThreadsForEdits.h"
#include "DatabaseObjectTestSupport.h"
#include "DatabaseTestSupport.h"
#include "Util/FileUtil.h"
#include "SoundLibraryTestSupport.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using namespace Calliven;
using namespace DatabaseObjectTestSupport;

class DatabaseObjectThreadTest : public SoundLibraryTestSupport::SoundLibraryTest
{
protected:
    void TearDown() override
    {
        for (auto& object : mObjects)
            root.RemoveChildObject(root.GetIndexOfChildObject(object.get()), 1, false);
        SoundLibraryTest::TearDown();
    }
    StoredSound& Add(StoredSound* object)
    {
        mObjects.emplace_back(object);
        root.AddChildObject(object);
        return *object;
    }

    Context context;
    StoredSoundRoot root{context};
    std::vector<std::unique_ptr<StoredSound>> mObjects;
};

TEST_F(DatabaseObjectThreadTest, WritesLibraryChangesAndReadersNeverDeadlock)
{
    constexpr int kCopies = 6;
    constexpr int kReferences = 3;
    constexpr int kRounds = 8;
    std::vector<StoredSound*> copies;
    std::vector<StoredSound*> references;
    std::vector<StoredSound*> mirrors;
    for (int i = 0; i < kCopies; ++i)
    {
        StoredSound& copy = Add(new StoredSound(("Copy " + std::to_string(i)).c_str()));
        copy.SetSoundName("Copy " + std::to_string(i));
        ASSERT_GT(copy.WriteToDatabase(0, nullptr), 0);
        copies.push_back(&copy);
        mirrors.push_back(&Add(new StoredSound(("Mirror " + std::to_string(i)).c_str())));
    }
    for (int i = 0; i < kReferences; ++i)
    {
        StoredSound& reference = Add(new StoredSoundReference(("Reference " + std::to_string(i)).c_str()));
        ASSERT_GT(reference.WriteToDatabase(0, nullptr), 0);
        references.push_back(&reference);
    }
    // The library thread rewrites the copies' rows and the references' rows.
    std::vector<Poco::UUID> changed;
    for (StoredSound* copy : copies)
        changed.push_back(copy->GetCopiedFromDatabaseUuid());
    for (StoredSound* reference : references)
        changed.push_back(reference->GetDatabaseUuid());

    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    auto run = std::async(std::launch::async, [&] {
        std::thread edit([&] {
            for (int round = 0; round < kRounds; ++round)
            {
                for (int i = 0; i < kCopies; ++i)
                {
                    copies[i]->mData = "round " + std::to_string(round);
                    if (copies[i]->WriteToDatabase(copies[i]->GetCopiedFromDatabaseRowId(), nullptr) == 0)
                        ++failures;
                    if (round == 0)
                    {
                        std::string field;
                        UuidUtil::CopyToBytes(copies[i]->GetCopiedFromDatabaseUuid(), field);
                        mirrors[i]->RecallCopiedFromUuid(field);
                    }
                }
                context.PumpEditThread(); // the references' reloads
            }
            writing = false;
        });
        std::thread library([&] {
            SoundLibraryBase::ImportOption option;
            option.context = &context; // the import takes the context's lock inside its transaction
            int round = 0;
            while (writing.load())
            {
                for (size_t i = 0; i < changed.size(); ++i)
                {
                    VellProtocolMessage::ObjectInfo info;
                    UuidUtil::CopyToBytes(changed[i], *info.mutable_uuid());
                    info.set_name("Library " + std::to_string(round));
                    SoundLibraryBase::ImportResult result;
                    if (!mLibrary->ImportFromBuffer(SoundLibraryTestSupport::MakeObjectImage("Effect", info), option,
                                                    result))
                        ++failures;
                }
                ++round;
            }
        });
        std::thread reader([&] {
            while (writing.load())
                for (auto& object : mObjects)
                {
                    const VellProtocolMessage::ObjectInfo info = object->GetObjectInfoCopy();
                    if (info.uuid().size() != 0 && info.uuid().size() != 16)
                        ++failures;
                }
        });
        edit.join();
        library.join();
        reader.join();
        context.PumpEditThread();
    });
    if (run.wait_for(std::chrono::seconds(60 * PELVANA_TEST_TIME_FACTOR)) != std::future_status::ready)
    {
        ADD_FAILURE() << "the threads did not end: a deadlock";
        std::abort();
    }
    EXPECT_EQ(failures.load(), 0);

    // Every row still has its file, and the references hold their row's last name.
    for (const Poco::UUID& uuid : changed)
        EXPECT_TRUE(Poco::File(mLibrary->GetFilePathForUuid(uuid)).exists()) << uuid.toString();
    for (StoredSound* reference : references)
    {
        SoundLibraryBase::Record record;
        ASSERT_TRUE(mLibrary->ReadRecord(reference->GetDatabaseRowId(), record));
        EXPECT_EQ(reference->GetObjectInfoCopy().name(), record.info().name());
        EXPECT_EQ(reference->GetSoundName(), record.info().name());
    }
    for (int i = 0; i < kCopies; ++i)
        EXPECT_EQ(mirrors[i]->GetCopiedFromDatabaseRowId(), copies[i]->GetCopiedFromDatabaseRowId());
}

// A reference's row renamed and announced on a library thread again and again while the edit side
// reads the reference's info, UUID and "Name" child the way edit code does (a reference into
// the info held across reads) and runs its queued edit tasks: the library thread never changes
// what the edit side reads; the reference ends with its row's last name.
TEST_F(DatabaseObjectThreadTest, AReferenceFollowsItsRowWhileTheEditSideReadsIt)
{
    StoredSound& reference = Add(new StoredSoundReference("Reference"));
    reference.SetSoundName("Original");
    const long long row = reference.WriteToDatabase(0, nullptr);
    ASSERT_GT(row, 0);
    const Poco::UUID uuid = reference.GetDatabaseUuid();
    // Names long enough to live on the heap.
    const std::string names[] = {std::string(64, 'a') + " first name of the row",
                                 std::string(64, 'b') + " second name of the row"};
    constexpr int kChanges = 20;
    constexpr int kNoticesPerChange = 100;

    std::atomic<bool> changing{true};
    std::atomic<int> failures{0};
    auto run = std::async(std::launch::async, [&] {
        std::thread library([&] {
            SparseSet<long long> rows;
            rows.AddRange({row, row + 1});
            for (int i = 0; i < kChanges; ++i)
            {
                SoundDatabase::Record example;
                example.mutable_info()->set_name(names[i % 2]);
                mLibrary->GetSoundDatabase().UpdateRecords(rows, {VellProtocolMessage::SoundDatabase::COLUMN_NAME},
                                                           example);
                for (int n = 0; n < kNoticesPerChange; ++n)
                    mLibrary->NotifySoundChanged(row);
            }
            changing = false;
        });
        // The edit side: this thread runs the context's edit tasks.
        bool more = true;
        while (more)
        {
            more = changing.load();
            const std::string& name = reference.GetObjectInfo()->name();
            for (int i = 0; i < 20; ++i)
                if (name != "Original" && name != names[0] && name != names[1])
                    ++failures;
            if (reference.GetDatabaseUuid() != uuid)
                ++failures;
            const std::string child = reference.GetSoundName();
            if (child != "Original" && child != names[0] && child != names[1])
                ++failures;
            context.PumpEditThread();
        }
        library.join();
        context.PumpEditThread();
    });
    if (run.wait_for(std::chrono::seconds(60 * PELVANA_TEST_TIME_FACTOR)) != std::future_status::ready)
    {
        ADD_FAILURE() << "the threads did not end: a deadlock";
        std::abort();
    }
    EXPECT_EQ(failures.load(), 0);
    const std::string& last = names[(kChanges - 1) % 2];
    EXPECT_EQ(reference.GetObjectInfo()->name(), last);
    EXPECT_EQ(reference.GetSoundName(), last);
    EXPECT_EQ(reference.GetDatabaseUuid(), uuid);
}

// The same with the engine's threads running, as in the product: the edit side's reads are
// tasks of the context's own edit thread, queued one after another beside the reference's
// reloads while the library thread renames and announces the row. A reload run on the library
// thread changes the info under such a read (ThreadSanitizer: a race; ASan: the name the read
// holds freed by the swap).
TEST_F(DatabaseObjectThreadTest, AReferenceFollowsItsRowWhileTheRunningEditThreadReadsIt)
{
    StoredSound& reference = Add(new StoredSoundReference("Reference"));
    reference.SetSoundName("Original");
    const long long row = reference.WriteToDatabase(0, nullptr);
    ASSERT_GT(row, 0);
    const Poco::UUID uuid = reference.GetDatabaseUuid();
    const std::string names[] = {std::string(64, 'c') + " first name of the row",
                                 std::string(64, 'd') + " second name of the row"};
    const std::string& last = names[1];
    constexpr int kChanges = 20;
    constexpr int kNoticesPerChange = 100;

    Calliven::Testing::StartThreadsForEdits(context);
    std::atomic<bool> changing{true};
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};
    // The edit thread reads between the changes however the threads are scheduled: each change
    // waits until it has read again since the previous one.
    std::atomic<bool> readerFellBehind{false};
    std::thread library([&] {
        SparseSet<long long> rows;
        rows.AddRange({row, row + 1});
        int readsSeen = 0;
        for (int i = 0; i < kChanges; ++i)
        {
            if (!Calliven::Testing::WaitUntil([&] { return reads.load() > readsSeen; }))
                readerFellBehind = true;
            readsSeen = reads.load();
            SoundDatabase::Record example;
            example.mutable_info()->set_name(names[i % 2]);
            mLibrary->GetSoundDatabase().UpdateRecords(rows, {VellProtocolMessage::SoundDatabase::COLUMN_NAME}, example);
            for (int n = 0; n < kNoticesPerChange; ++n)
                mLibrary->NotifySoundChanged(row);
        }
        changing = false;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 * PELVANA_TEST_TIME_FACTOR);
    auto waitFor = [&](const std::function<bool()>& condition) {
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ADD_FAILURE() << "the edit thread did not answer: a deadlock";
                std::abort(); // queued tasks still refer to this frame
            }
            std::this_thread::yield();
        }
    };
    bool more = true;
    while (more)
    {
        more = changing.load();
        const int before = reads.load();
        context.GetEditTransactionFifo()->AddWriteTransaction(nullptr, [&] {
            const std::string& name = reference.GetObjectInfo()->name();
            for (int i = 0; i < 20; ++i)
                if (name != "Original" && name != names[0] && name != names[1])
                    ++failures;
            if (reference.GetDatabaseUuid() != uuid)
                ++failures;
            const std::string child = reference.GetSoundName();
            if (child != "Original" && child != names[0] && child != names[1])
                ++failures;
            ++reads;
        });
        waitFor([&] { return reads.load() != before; });
    }
    library.join();
    // The reload of the last notice runs on the edit thread too.
    waitFor([&] { return reference.GetObjectInfoCopy().name() == last; });
    enum Check { Pending, Named, Unnamed };
    std::atomic<int> check{Pending};
    context.GetEditTransactionFifo()->AddWriteTransaction(nullptr, [&] {
        const bool named = reference.GetObjectInfo()->name() == last && reference.GetSoundName() == last &&
                           reference.GetDatabaseUuid() == uuid;
        check = named ? Named : Unnamed;
    });
    waitFor([&] { return check.load() != Pending; });
    context.StopThreads();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(readerFellBehind) << "the edit thread read nothing between two changes";
    EXPECT_GE(reads.load(), kChanges);
    EXPECT_EQ(check.load(), Named) << "the edit side sees the row's last name, its UUID unchanged";
}

/** Runs mPause once, when armed, from inside a write: the stamping question is asked with the
    write's locks held. */
class PausingProduct : public StampingProduct
{
public:
    bool ShouldTimeStampDatabaseRecords(Context* context) override
    {
        if (mArmed.exchange(false))
            mPause();
        return StampingProduct::ShouldTimeStampDatabaseRecords(context);
    }
    std::atomic<bool> mArmed{false};
    std::function<void()> mPause;
};

/** A reference that runs mPause once, when armed, as the library reports its row changed. */
class PausingReference : public StoredSoundReference
{
public:
    using StoredSoundReference::StoredSoundReference;
    void SoundLibrarySoundChanged(SoundLibraryBase* library, const SparseSet<long long>& rows) override
    {
        if (mArmed.exchange(false))
            mPause();
        StoredSoundReference::SoundLibrarySoundChanged(library, rows);
    }
    std::atomic<bool> mArmed{false};
    std::function<void()> mPause;
};

// The library holds its session through an import and takes the import context's lock inside
// it (progress items, refresh notices). A write of an object of that context, paused while it
// holds its locks or while a reference of its row hears about the change, lets an import with
// that context begin on another thread: both finish.
TEST_F(DatabaseObjectThreadTest, AWriteAndAnImportOfTheSameContextBothFinish)
{
    PausingProduct product;
    StoredSound& sound = Add(new StoredSound("Sound"));
    sound.SetSoundName("Sound");
    const long long row = sound.WriteToDatabase(0, nullptr);
    ASSERT_GT(row, 0);
    auto& reference = static_cast<PausingReference&>(Add(new PausingReference("Reference")));
    ASSERT_TRUE(reference.LoadFromDatabase(row, true));
    ASSERT_EQ(reference.GetDatabaseRowId(), row);

    for (const char* pausedIn : {"the write", "the reference's notice"})
    {
        SCOPED_TRACE(pausedIn);
        std::future<bool> import;
        auto startImport = [&] {
            import = std::async(std::launch::async, [&] {
                VellProtocolMessage::ObjectInfo info;
                UuidUtil::CopyToBytes(DatabaseObjectSupport::CreateUuid(), *info.mutable_uuid());
                info.set_name("Imported");
                SoundLibraryBase::ImportOption option;
                option.context = &context;
                SoundLibraryBase::ImportResult result;
                return mLibrary->ImportFromBuffer(SoundLibraryTestSupport::MakeObjectImage("Effect", info), option,
                                                  result);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        };
        if (std::string(pausedIn) == "the write")
        {
            product.mPause = startImport;
            product.mArmed = true;
        }
        else
        {
            reference.mPause = startImport;
            reference.mArmed = true;
        }
        sound.mData = pausedIn;
        auto write = std::async(std::launch::async, [&] { return sound.WriteToDatabase(row, nullptr); });
        const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
        if (write.wait_until(deadline) != std::future_status::ready || !import.valid() ||
            import.wait_until(deadline) != std::future_status::ready)
        {
            ADD_FAILURE() << "the write and the import wait on each other";
            std::abort();
        }
        EXPECT_EQ(write.get(), row);
        EXPECT_TRUE(import.get());
    }
    context.PumpEditThread(); // the reference's reload
    EXPECT_EQ(reference.GetSoundName(), "Sound");
}
// What a dry-run rebuild on another thread sees while an engine object's write whose commit was
// refused still has its file under a hidden name.
struct DryRunDuringRefusal
{
    SoundLibrary* library = nullptr;
    std::recursive_mutex* session = nullptr;
    std::string folder; // of the object's place
    std::thread thread;
    std::atomic<bool> stagedSeen{false};
    std::atomic<bool> foundSessionHeld{false};
    std::atomic<bool> looked{false};
    std::atomic<bool> waitRanOut{false};
    bool ran = false;
    SoundLibraryBase::ImportResult counted;
};
DryRunDuringRefusal* sDryRunDuringRefusal = nullptr;

void StartADryRunAtTheRefusal(SoundLibrary::CallStep step)
{
    DryRunDuringRefusal* const race = sDryRunDuringRefusal;
    if (race == nullptr)
        return;
    if (step == SoundLibrary::CallStep::LookedForInterruptedCalls)
    {
        race->looked = true;
        return;
    }
    if (step != SoundLibrary::CallStep::CommitRefused || race->thread.joinable())
        return;
    std::error_code error;
    long pid = 0;
    for (const auto& entry : std::filesystem::directory_iterator(race->folder, error))
        if (FileUtil::IsWorkFileName(entry.path().filename().string(), pid))
            race->stagedSeen = true;
    race->thread = std::thread([race] {
        if (!race->session->try_lock())
        {
            race->foundSessionHeld = true;
            race->session->lock();
        }
        race->session->unlock();
        SoundLibraryBase::ImportOption dryRun;
        dryRun.dry_run = true;
        race->ran = race->library->RebuildDatabase(dryRun, race->counted);
    });
    // The write goes on once the dry run has looked, or has found the session held.
    if (!Testing::WaitUntil([&] { return race->looked.load() || race->foundSessionHeld.load(); }))
        race->waitRanOut = true;
}

// An engine object's write whose commit is refused removes its staged file before it lets the
// session go, as every call of the library does: a dry-run rebuild on another thread meanwhile
// waits for it and does not take the running write for an interrupted one.
TEST_F(DatabaseObjectThreadTest, ADryRunDuringARefusedWriteDoesNotTakeItForAnInterruptedCall)
{
    StoredSound& sound = Add(new StoredSoundReference("Sound"));
    sound.mData = "kept";
    const long long row = sound.WriteToDatabase(0, nullptr);
    ASSERT_GT(row, 0);
    sound.SetSoundName("Rewritten");
    sound.mData = "rewritten";

    DryRunDuringRefusal race;
    race.library = mLibrary;
    race.session = mLibrary->GetSoundDatabase().GetSession().Lock().mutex();
    race.folder = std::filesystem::path(mLibrary->GetFilePathForUuid(sound.GetDatabaseUuid()).toString())
                      .parent_path()
                      .string();
    // However the test ends, the dry run's thread is joined and the hook put back first.
    struct HookSet
    {
        DryRunDuringRefusal& race;
        void (*const saved)(SoundLibrary::CallStep) = SoundLibrary::sCallStepHook;
        explicit HookSet(DryRunDuringRefusal& r) : race(r)
        {
            sDryRunDuringRefusal = &race;
            SoundLibrary::sCallStepHook = StartADryRunAtTheRefusal;
        }
        ~HookSet()
        {
            if (race.thread.joinable())
                race.thread.join();
            SoundLibrary::sCallStepHook = saved;
            sDryRunDuringRefusal = nullptr;
        }
    };
    bool reported = false;
    {
        const HookSet hook(race);
        DatabaseTestSupport::CommitRefusal refusal(mLibrary->GetSoundDatabase().GetSession());
        EXPECT_EQ(sound.WriteToDatabase(row, nullptr), 0);
        EXPECT_EQ(refusal.GetNumRefused(), 1);
        reported = race.thread.joinable();
    }
    ASSERT_TRUE(reported) << "the refusal was not reported";

    EXPECT_TRUE(race.stagedSeen);
    EXPECT_FALSE(race.waitRanOut);
    EXPECT_TRUE(race.ran) << race.counted.failure_text;
    EXPECT_FALSE(race.counted.interrupted_call_pending);
    EXPECT_EQ(sound.WriteToDatabase(row, nullptr), row);
}
} // namespace
