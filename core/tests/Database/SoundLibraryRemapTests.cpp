// Remapping multisample references on a real library: source multisamples matched by name in
// target banks (unique, duplicate, missing, quoted, mapped to itself), the stored files of
// every kind rewritten where a reference changed, the whole log compared byte for byte, and
// only the changed files given new content.
#include "Bank/PCM/MultiSampleSet.pb.h"
#include "Bank/Performance.pb.h"
#include "Bank/Program.pb.h"
#include "Database/SoundLibraryUtil.h"
#include "DatabaseTestSupport.h"
#include "SoundLibraryTestSupport.h"
#include "Storage/CodedStream.h"
#include "Storage/FileHeader.h"
#include "Storage/StorableObjectBase.h"
#include "SubRate/Components/PmqPianoType/PmqPianoType.pb.h"
#include "Util/UuidUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <utility>

namespace Calliven
{
namespace
{
using namespace VellProtocolMessage::SoundDatabase;
using SoundLibraryTestSupport::MakeSound;
using SoundLibraryTestSupport::StoreSound;
using Record = SoundLibraryBase::Record;

// The UUID constants below call this during their own initialisation, so it has to stay above
// them.
Poco::UUID Id(const char* text)
{
    return Poco::UUID(text);
}

// Sources (bank "Source", except S5, which lies in the target bank itself).
const Poco::UUID S1 = Id("10000000-0000-4000-8000-000000000001"); // Piano
// Two rows of the target bank carry this name, T2 and T2b; the tests expect the match to land on
// T2 and be logged as a duplicate.
const Poco::UUID S2 = Id("10000000-0000-4000-8000-000000000002"); // Strings (two targets)
const Poco::UUID S3 = Id("10000000-0000-4000-8000-000000000003"); // Choir (no target)
const Poco::UUID S4 = Id("10000000-0000-4000-8000-000000000004"); // It's
const Poco::UUID S5 = Id("10000000-0000-4000-8000-000000000005"); // Self
// Targets (bank "Target").
const Poco::UUID T1 = Id("20000000-0000-4000-8000-000000000001");
const Poco::UUID T2 = Id("20000000-0000-4000-8000-000000000002");
const Poco::UUID T2b = Id("20000000-0000-4000-8000-000000000003");
const Poco::UUID T3 = Id("20000000-0000-4000-8000-000000000004");
// Neither a stored row nor a key of mSources, so a reference holding it reaches the remap with no
// table entry.
const Poco::UUID Unknown = Id("90000000-0000-4000-8000-000000000001");
// Stored sounds.
const Poco::UUID PerformanceV1 = Id("30000000-0000-4000-8000-000000000001");
// Differs from PerformanceV1 in the version its file is stored with: 2 is read without a log line,
// while 1 is expected to give the "Unable to read file" error.
const Poco::UUID PerformanceV2 = Id("30000000-0000-4000-8000-000000000002");
const Poco::UUID OffProgram = Id("40000000-0000-4000-8000-000000000001");
const Poco::UUID SetA = Id("50000000-0000-4000-8000-000000000001");
const Poco::UUID SetSelf = Id("50000000-0000-4000-8000-000000000002");
const Poco::UUID SetMissing = Id("50000000-0000-4000-8000-000000000003");
const Poco::UUID SetB = Id("50000000-0000-4000-8000-000000000004");
const Poco::UUID PianoNoise = Id("60000000-0000-4000-8000-000000000001");
const Poco::UUID PianoGrand = Id("60000000-0000-4000-8000-000000000002");

// Adds one velocity zone with a multisample reference. A null pointer leaves the uuid field unset,
// which the remap reads as the null UUID. The channel select is set to a known value so that a
// test can see a rewrite change the UUID and nothing else in the reference.
void AddReference(VellProtocolMessage::MultiSampleSet& set, const Poco::UUID* uuid)
{
    auto* reference = set.add_velocity_zone()->mutable_multisample_reference();
    if (uuid != nullptr)
        UuidUtil::CopyToBytes(*uuid, *reference->mutable_uuid());
    reference->set_channel_select(VellProtocolMessage::SampleReference::CHANNEL_SELECT_LEFT);
}

// Decodes the raw bytes of the field into text, so that a failed comparison prints readable UUIDs.
// The local UUID starts out null.
std::string Uuid(const VellProtocolMessage::SampleReference& reference)
{
    Poco::UUID uuid;
    UuidUtil::CopyFromBytes(reference.uuid(), uuid);
    return uuid.toString();
}

// Fills the library with one fixed set of sounds that the tests share. The expected counts and
// logs are worked out by hand from SetUp, so adding or changing a sound there shifts the numbers
// in several tests.
class RemapTest : public SoundLibraryTestSupport::SoundLibraryTest
{
protected:
    void SetUp() override
    {
        // The base fixture is set up before anything touches the inherited mLibrary.
        SoundLibraryTest::SetUp();
        SoundDatabase& database = mLibrary->GetSoundDatabase();
        // These nine rows get a database record and no file: names are matched through the records
        // alone. The number matters, as ListingTheMultisamplesOfBanks expects exactly nine.
        for (const auto& [uuid, name, bank] :
             std::vector<std::tuple<Poco::UUID, std::string, std::string>>{
                 {S1, "Piano", "Source"},  {S2, "Strings", "Source"}, {S3, "Choir", "Source"},
                 {S4, "It's", "Source"},   {S5, "Self", "Target"},    {T1, "Piano", "Target"},
                 {T2, "Strings", "Target"}, {T2b, "Strings", "Target"}, {T3, "It's", "Target"}})
            database.WriteRecord(MakeSound(DATA_TYPE_MULTISAMPLE, name, uuid, bank));
        // A sample of the target bank is no multisample of its list.
        database.WriteRecord(MakeSound(DATA_TYPE_SAMPLE, "Pad", Id("20000000-0000-4000-8000-0000000000ff"), "Target"));

        // A performance without tracks has no references, so the readable version 2 copy adds
        // nothing to the log and its file must stay untouched.
        VellProtocolMessage::Performance performance;
        performance.set_name("Old");
        Store(DATA_TYPE_PERFORMANCE, "Old", PerformanceV1, performance, "Performance", 1);
        Store(DATA_TYPE_PERFORMANCE, "Show", PerformanceV2, performance, "Performance", 2);

        // The patches carry plain data and no multisample reference; the full log expects no line
        // at all for this program.
        VellProtocolMessage::Program program;
        program.add_patch()->set_data("off data");
        program.add_patch()->set_data("more");
        Store(DATA_TYPE_PROGRAM, "Silent", OffProgram, program, "Program", 2);

        // One zone for each outcome: S1 changes to T1 and counts 1, S5 maps to itself and counts 0
        // without a log line, Unknown and the unset UUID are each logged as an error, and the wave
        // sequencer zone has no reference. The set therefore ends with 1 remapping.
        VellProtocolMessage::MultiSampleSet setA;
        AddReference(setA, &S1);
        AddReference(setA, &S5);
        AddReference(setA, &Unknown);
        AddReference(setA, nullptr);
        setA.add_velocity_zone()->mutable_wave_sequencer()->set_name("waves");
        Store(DATA_TYPE_MULTISAMPLE_SET, "Set A", SetA, setA, "MultiSampleSet", 1);
        // Its single reference maps to itself, so the set counts 0 and its file must not be
        // rewritten.
        VellProtocolMessage::MultiSampleSet self;
        AddReference(self, &S5);
        Store(DATA_TYPE_MULTISAMPLE_SET, "Set Self", SetSelf, self, "MultiSampleSet", 1);
        // Written as a record with no file behind it, which leads to the "Unable to find file"
        // line. Stamps leaves this sound out because there is nothing to stat.
        database.WriteRecord(MakeSound(DATA_TYPE_MULTISAMPLE_SET, "Set Missing", SetMissing));
        // Both references change, S2 to T2 and S4 to T3, giving 2 remappings in a single file.
        VellProtocolMessage::MultiSampleSet setB;
        AddReference(setB, &S2);
        AddReference(setB, &S4);
        Store(DATA_TYPE_MULTISAMPLE_SET, "Set B", SetB, setB, "MultiSampleSet", 1);

        // The alternate set of the mechanical noise oscillator is a place the remap does not
        // visit. S1 would have a target, yet this file stays as it is and appears in no log line.
        VellProtocolMessage::PmqPianoType noise;
        AddReference(*noise.mutable_mechanical_noise_osc()->mutable_alternate_multi_sample_set(), &S1);
        Store(DATA_TYPE_PIANO_TYPE, "Noise", PianoNoise, noise, "PmqPianoType", 0);
        // Uses two places that are visited, the main oscillator and the damper noise off set. The
        // log lists S2 before S1, which fixes the order in which they are walked.
        VellProtocolMessage::PmqPianoType grand;
        AddReference(*grand.mutable_osc()->mutable_multi_sample_set(), &S2);
        AddReference(*grand.mutable_damper_noise_osc()->mutable_multi_sample_set_off(), &S1);
        Store(DATA_TYPE_PIANO_TYPE, "Grand", PianoGrand, grand, "PmqPianoType", 0);

        mSources = {{S1, "Piano"}, {S2, "Strings"}, {S3, "Choir"}, {S4, "It's"}, {S5, "Self"}};
    }

    // Stores the record and its file under the same UUID. The type name and version must be those
    // the remap expects when it reads that kind back: 2 for performances and programs, 1 for sets
    // and 0 for piano types.
    void Store(DataType type, const std::string& name, const Poco::UUID& uuid,
               const google::protobuf::MessageLite& message, const std::string& typeName, int version)
    {
        StoreSound(*mLibrary, MakeSound(type, name, uuid), message, typeName, version);
    }
    // Asks the library for the path instead of building it, so the paths in the expected logs
    // follow the library's own layout.
    std::string PathOf(const Poco::UUID& uuid) const { return mLibrary->GetFilePathForUuid(uuid).toString(); }

    // Device, inode and modification time of every stored file that exists.
    std::map<Poco::UUID, std::pair<ino_t, long long>> Stamps() const
    {
        // Each value pairs the inode with the modification time. A file replaced by a new one
        // shows up by its inode even if both times were equal.
        std::map<Poco::UUID, std::pair<ino_t, long long>> stamps;
        for (const Poco::UUID& uuid :
             {PerformanceV1, PerformanceV2, OffProgram, SetA, SetSelf, SetB, PianoNoise, PianoGrand})
        {
            struct stat info;
            EXPECT_EQ(::stat(PathOf(uuid).c_str(), &info), 0);
            // Joins seconds and nanoseconds into one number: 2 s and 5 ns become 2000000005. Whole
            // seconds would miss a rewrite that follows soon after SetUp.
            stamps[uuid] = {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
        }
        return stamps;
    }

    // Maps a source UUID to the name looked up in the target banks. Being a sorted map, it also
    // sets the order of the match lines in the log, S1 to S5.
    std::map<Poco::UUID, std::string> mSources;
};

// The total of 5 is Set A 1, Set B 2 and Grand 2; references that map to themselves or are unknown
// add nothing.
TEST_F(RemapTest, TheLogOfAFullRemapAndTheRewrittenFiles)
{
    const auto before = Stamps();
    std::string log;
    EXPECT_EQ(mLibrary->RemapAllMultiSampleReferences(mSources, {"Target"}, &log), 5);
    const std::string null = Poco::UUID::null().toString();
    // The match lines come first, one per source, then the files by kind: performances, sets,
    // piano types. Within a file, the lines for its references precede the line that tells how its
    // rewrite went.
    const std::string expected =
        "Matched '" + S1.toString() + "' ('Piano') at " + T1.toString() + " uniquely\n" +
        "Matched '" + S2.toString() + "' ('Strings') at " + T2.toString() + " WITH DUPLICATE\n" +
        "No match found for 'Choir'\n" +
        "Matched '" + S4.toString() + "' ('It's') at " + T3.toString() + " uniquely\n" +
        "Matched '" + S5.toString() + "' ('Self') at " + S5.toString() + " uniquely\n" +
        "ERROR: Unable to read file for Performance at " + PathOf(PerformanceV1) + "\n" +
        "Remapped '" + S1.toString() + "' to '" + T1.toString() + "'\n" +
        "ERROR: Unable to remap unknown sample reference '" + Unknown.toString() + "'\n" +
        "ERROR: Unable to remap unknown sample reference '" + null + "'\n" +
        "Success: Rewrote MultiSampleSet 'Set A' with 1 remappings at " + PathOf(SetA) + "\n" +
        "ERROR: Unable to find file for MultiSampleSet at " + PathOf(SetMissing) + "\n" +
        "Remapped '" + S2.toString() + "' to '" + T2.toString() + "'\n" +
        "Remapped '" + S4.toString() + "' to '" + T3.toString() + "'\n" +
        "Success: Rewrote MultiSampleSet 'Set B' with 2 remappings at " + PathOf(SetB) + "\n" +
        "Remapped '" + S2.toString() + "' to '" + T2.toString() + "'\n" +
        "Remapped '" + S1.toString() + "' to '" + T1.toString() + "'\n" +
        "Success: Rewrote PmqPianoType 'Grand' with 2 remappings at " + PathOf(PianoGrand) + "\n";
    EXPECT_EQ(log, expected);

    const auto after = Stamps();
    for (const auto& [uuid, stamp] : before)
    {
        // Works in both directions: these three must have a new stamp, and the other files must
        // keep theirs, including Set Self, whose reference was matched but did not change.
        const bool rewritten = uuid == SetA || uuid == SetB || uuid == PianoGrand;
        EXPECT_EQ(after.at(uuid) != stamp, rewritten) << uuid.toString();
    }

    VellProtocolMessage::MultiSampleSet set;
    VellProtocolMessage::ObjectInfo info;
    ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(PathOf(SetA), set, "MultiSampleSet", 1, &info));
    EXPECT_EQ(info.name(), "Set A");
    // The zone count covers the zones that were not remapped too: the self-mapped, unknown, unset
    // and wave sequencer zones must survive the rewrite in their places.
    ASSERT_EQ(set.velocity_zone_size(), 5);
    EXPECT_EQ(Uuid(set.velocity_zone(0).multisample_reference()), T1.toString());
    EXPECT_EQ(set.velocity_zone(0).multisample_reference().channel_select(),
              VellProtocolMessage::SampleReference::CHANNEL_SELECT_LEFT);
    EXPECT_EQ(Uuid(set.velocity_zone(1).multisample_reference()), S5.toString());
    EXPECT_EQ(set.velocity_zone(4).wave_sequencer().name(), "waves");

    // Absent oscillators of a rewritten piano type come back empty.
    VellProtocolMessage::PmqPianoType grand;
    ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(PathOf(PianoGrand), grand, "PmqPianoType", 0, &info));
    EXPECT_TRUE(grand.has_resonance_osc());
    EXPECT_TRUE(grand.has_note_release_osc());
    // Creating empty oscillators stops at this level: the alternate set inside the mechanical
    // noise oscillator is still absent, in line with the remap not visiting it.
    EXPECT_TRUE(grand.mechanical_noise_osc().has_alternate_multi_sample_set() == false);
    EXPECT_EQ(Uuid(grand.osc().multi_sample_set().velocity_zone(0).multisample_reference()), T2.toString());
    EXPECT_EQ(Uuid(grand.damper_noise_osc().multi_sample_set_off().velocity_zone(0).multisample_reference()),
              T1.toString());
}

// A rewritten file keeps the payloads other writers put between its message and its metadata
// (of a type read here and of one no reader knows), byte for byte and in their order.
TEST_F(RemapTest, ARewriteKeepsEveryOtherItemOfTheFile)
{
    const std::string path = PathOf(SetB);
    // Set B's stored message and metadata are read first, so the file built below differs from the
    // stored one just by the extra payloads.
    VellProtocolMessage::MultiSampleSet set;
    VellProtocolMessage::ObjectInfo info;
    ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(path, set, "MultiSampleSet", 1, &info));
    FileHeader header;
    // The last argument is the number of items written for that payload: 1 + 1 + 2 + 1 gives five
    // items, and they must be written below in the same order as they are declared here.
    header.AddPayload("MultiSampleSet", 1, 1);
    header.AddPayload("Program", VellProtocolMessage::Program::CURRENT_VERSION, 1);
    header.AddPayload("LaterWriterNotes", 3, 2);
    header.AddPayload(FileHeader::kObjectInfoTypeName, VellProtocolMessage::ObjectInfo::CURRENT_VERSION, 1);
    VellProtocolMessage::Program program;
    program.set_name("beside");
    std::string image;
    {
        CodedStreamOutput output;
        output.Open(&image);
        header.Write(output);
        output.WriteSizedMessage(set);
        output.WriteSizedMessage(program);
        // The length is given explicitly: five escaped bytes and the four characters of " one"
        // make 9. The next item is empty, so a payload of no bytes has to survive as well.
        output.WriteSizedMessage(std::string("\xff\xff\xff\xff\x0f one", 9));
        output.WriteSizedMessage(std::string());
        output.WriteSizedMessage(info);
        ASSERT_TRUE(output.Close());
    }
    FileTestSupport::WriteWholeFile(path, image);
    const std::vector<std::string> before = SoundLibraryTestSupport::SplitObjectFile(image);
    // The header and the five items make six parts.
    ASSERT_EQ(before.size(), 6u);

    std::string log;
    // The total is the same 5 as in a plain remap, since the payloads beside the set do not count.
    EXPECT_EQ(mLibrary->RemapAllMultiSampleReferences(mSources, {"Target"}, &log), 5);
    EXPECT_NE(log.find("Success: Rewrote MultiSampleSet 'Set B' with 2 remappings at " + path), std::string::npos)
        << log;
    const std::vector<std::string> after =
        SoundLibraryTestSupport::SplitObjectFile(FileTestSupport::ReadWholeFile(path));
    ASSERT_EQ(after.size(), before.size());
    // Part 1, the set itself, is skipped because its references changed. Part 0, the header, must
    // match too, so the rewrite may not alter the declared payloads or their versions.
    for (size_t i : {0, 2, 3, 4, 5})
        EXPECT_EQ(after[i], before[i]) << "item " << i;
    ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(path, set, "MultiSampleSet", 1, &info))
        << StorableObjectBase::GetLastReadError();
    EXPECT_EQ(Uuid(set.velocity_zone(0).multisample_reference()), T2.toString());
    EXPECT_EQ(Uuid(set.velocity_zone(1).multisample_reference()), T3.toString());
}

// A file that cannot be replaced (immutable, which even root may not write) keeps its old
// references, and they are not counted.
TEST_F(RemapTest, AFileThatCannotBeRewrittenCountsNothing)
{
    const std::string path = PathOf(SetB);
    // The command's output ends with its exit status, and error text is merged into it. Just a
    // silent success yields "0\n"; anything else, such as missing rights or a file system without
    // the attribute, skips the test.
    if (DatabaseTestSupport::RunCommand("chattr +i '" + path + "' 2>&1; echo $?") != "0\n")
        GTEST_SKIP() << "no immutable files here";
    const std::string before = FileTestSupport::ReadWholeFile(path);
    std::string log;
    // The count is kept in a variable so that the attribute is cleared straight after the call,
    // before any check runs and before the fixture has to remove the file.
    const int count = mLibrary->RemapAllMultiSampleReferences(mSources, {"Target"}, &log);
    DatabaseTestSupport::RunCommand("chattr -i '" + path + "'");
    EXPECT_EQ(count, 3); // Set A 1, Grand 2
    // The lines for the references are logged before the write is tried, so they appear even
    // though the file keeps its old content.
    const std::string lines = "Remapped '" + S2.toString() + "' to '" + T2.toString() + "'\n" + "Remapped '" +
                              S4.toString() + "' to '" + T3.toString() + "'\n" +
                              "ERROR: Error rewriting modified file for MultiSampleSet'Set B' at " + path + "\n";
    EXPECT_NE(log.find(lines), std::string::npos) << log;
    EXPECT_EQ(FileTestSupport::ReadWholeFile(path), before);
}

// The rewritten files are written, but Set B's folder lets no entry be replaced (append-only):
// the placing fails, every file keeps its bytes, and each rewrite is logged as failed, in the
// line a failed rewrite has (also for a name that spans lines).
TEST_F(RemapTest, RewritesThatCannotBePlacedAreLoggedAsFailed)
{
    // Sorts after Set B's UUID, and the expected log lists it after Set B as well.
    const Poco::UUID setC = Id("50000000-0000-4000-8000-000000000005");
    VellProtocolMessage::MultiSampleSet set;
    AddReference(set, &S1);
    // The second line of the name looks just like a success line. A search of the log for
    // "Success" would find it, so the test compares the exact text instead.
    const std::string twoLines = "Set C\nSuccess: Rewrote MultiSampleSet 'x' with 1 remappings at y";
    Store(DATA_TYPE_MULTISAMPLE_SET, twoLines, setC, set, "MultiSampleSet", 1);
    const std::string path = PathOf(SetB);
    const std::string folder = Poco::Path(path).parent().toString();
    if (DatabaseTestSupport::RunCommand("chattr +a '" + folder + "' 2>&1; echo $?") != "0\n")
        GTEST_SKIP() << "no append-only folders here";
    const auto before = Stamps();
    const std::string bytes = FileTestSupport::ReadWholeFile(path);
    std::string log;
    // Set A, Set B, Set C and Grand are all expected to fail here, which is why the count drops
    // from a possible 6 to 0.
    const int count = mLibrary->RemapAllMultiSampleReferences(mSources, {"Target"}, &log);
    DatabaseTestSupport::RunCommand("chattr -a '" + folder + "'");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Stamps(), before);
    EXPECT_EQ(FileTestSupport::ReadWholeFile(path), bytes);
    // Starts at the first file line, because the match lines before it are the same as in a
    // successful remap and are not compared here.
    const std::string fileLines =
        "ERROR: Unable to read file for Performance at " + PathOf(PerformanceV1) + "\n" +
        "Remapped '" + S1.toString() + "' to '" + T1.toString() + "'\n" +
        "ERROR: Unable to remap unknown sample reference '" + Unknown.toString() + "'\n" +
        "ERROR: Unable to remap unknown sample reference '" + Poco::UUID::null().toString() + "'\n" +
        "ERROR: Error rewriting modified file for MultiSampleSet'Set A' at " + PathOf(SetA) + "\n" +
        "ERROR: Unable to find file for MultiSampleSet at " + PathOf(SetMissing) + "\n" +
        "Remapped '" + S2.toString() + "' to '" + T2.toString() + "'\n" +
        "Remapped '" + S4.toString() + "' to '" + T3.toString() + "'\n" +
        "ERROR: Error rewriting modified file for MultiSampleSet'Set B' at " + PathOf(SetB) + "\n" +
        "Remapped '" + S1.toString() + "' to '" + T1.toString() + "'\n" +
        "ERROR: Error rewriting modified file for MultiSampleSet'" + twoLines + "' at " + PathOf(setC) + "\n" +
        "Remapped '" + S2.toString() + "' to '" + T2.toString() + "'\n" +
        "Remapped '" + S1.toString() + "' to '" + T1.toString() + "'\n" +
        "ERROR: Error rewriting modified file for PmqPianoType'Grand' at " + PathOf(PianoGrand) + "\n";
    // Guards the subtraction below: with a shorter log the unsigned difference would wrap to a
    // huge offset and substr would throw.
    ASSERT_GE(log.size(), fileLines.size());
    EXPECT_EQ(log.substr(log.size() - fileLines.size()), fileLines);
}

// The rewritten files are put in place only after the remap's journal has committed: with the
// commit refused, no file has changed at the commit or after, every rewrite is logged as failed
// and none counts, and no temporary file stays.
TEST_F(RemapTest, ARemapWhoseCommitFailsRewritesNoFile)
{
    const auto before = Stamps();
    // Gets one entry per refused commit, so it shows both how often a commit was tried and whether
    // the files had changed by then.
    std::vector<std::string> atCommit;
    std::string log;
    // Starts at -1 so that the 0 expected below has to come from the call.
    int count = -1;
    {
        // The callback compares the stamps at the moment of the commit. It captures before and
        // atCommit by reference, so both are declared outside the block that holds the refusal.
        DatabaseTestSupport::CommitRefusal refusal(mLibrary->GetSoundDatabase().GetSession(), [&] {
            atCommit.push_back(Stamps() == before ? "unchanged" : "changed");
        });
        count = mLibrary->RemapAllMultiSampleReferences(mSources, {"Target"}, &log);
        EXPECT_EQ(refusal.GetNumRefused(), 1);
    }
    EXPECT_EQ(count, 0);
    EXPECT_EQ(atCommit, std::vector<std::string>{"unchanged"});
    EXPECT_EQ(Stamps(), before);
    EXPECT_EQ(log.find("Success: Rewrote"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: Error rewriting modified file for MultiSampleSet'Set A' at " + PathOf(SetA)),
              std::string::npos)
        << log;
    // The new contents may have been prepared in temporary files before the commit failed; the
    // walk covers subfolders too, so a leftover beside any stored file is found.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Internal()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(RemapTest, WithoutTargetBanksNothingMatchesAndNothingIsRewritten)
{
    const auto before = Stamps();
    std::string log;
    EXPECT_EQ(mLibrary->RemapAllMultiSampleReferences(mSources, {}, &log), 0);
    EXPECT_EQ(log.find("Matched"), std::string::npos);
    EXPECT_EQ(log.find("Success"), std::string::npos);
    EXPECT_EQ(log.find("Remapped"), std::string::npos);
    size_t noMatch = 0, unknown = 0;
    // The search runs from the last hit, and stepping one character past it keeps the same line
    // from being found again.
    for (size_t at = 0; (at = log.find("No match found for '", at)) != std::string::npos; ++at)
        ++noMatch;
    for (size_t at = 0; (at = log.find("ERROR: Unable to remap unknown sample reference '", at)) != std::string::npos; ++at)
        ++unknown;
    // One line for each of the five sources.
    EXPECT_EQ(noMatch, 5u);
    // Set A 4, Set Self 1, Set B 2, Grand 2 (the noise piano's only reference is not visited).
    EXPECT_EQ(unknown, 9u);
    EXPECT_EQ(Stamps(), before);

    // The table is filled beforehand to show that an empty bank list still returns true and leaves
    // the caller's entries alone.
    std::map<Poco::UUID, Poco::UUID> table{{S3, T1}};
    log.clear();
    EXPECT_TRUE(mLibrary->GetMultiSampleRemapTable(mSources, {}, &table, &log));
    EXPECT_EQ(table, (std::map<Poco::UUID, Poco::UUID>{{S3, T1}})); // not cleared, nothing added
}

TEST_F(RemapTest, TheTableMatchesNamesLiterallyAndKeepsEarlierEntries)
{
    // Two kinds of earlier entry: the one for Unknown is no source and must stay, while the one
    // for S1 is a source with a match and must be overwritten with T1.
    std::map<Poco::UUID, Poco::UUID> table{{Unknown, T1}, {S1, Unknown}};
    std::string log;
    // "%" and "Str_ngs" hold SQL LIKE wildcards; as patterns they would match rows such as
    // "Strings", but compared as plain text they match nothing.
    const std::map<Poco::UUID, std::string> sources{{S1, "Piano"}, {S4, "It's"}, {S3, "%"}, {S2, "Str_ngs"}};
    // The second bank name closes a quote and goes on as SQL. It has to be taken as a plain name
    // that fits no bank, leaving the matches from "Target" unaffected.
    ASSERT_TRUE(mLibrary->GetMultiSampleRemapTable(sources, {"Target", "Nowhere'); DROP TABLE Sounds; --"}, &table,
                                                   &log));
    // The unmatched S2 and S3 get no entry at all, rather than a null one. The log follows the
    // UUID order of the map, not the order in which the sources are listed above.
    EXPECT_EQ(table, (std::map<Poco::UUID, Poco::UUID>{{Unknown, T1}, {S1, T1}, {S4, T3}}));
    EXPECT_EQ(log, "Matched '" + S1.toString() + "' ('Piano') at " + T1.toString() + " uniquely\n" +
                       "No match found for 'Str_ngs'\nNo match found for '%'\n" + "Matched '" + S4.toString() +
                       "' ('It's') at " + T3.toString() + " uniquely\n");

    // A row of another kind in a target bank matches like a multisample.
    std::map<Poco::UUID, Poco::UUID> pad;
    ASSERT_TRUE(mLibrary->GetMultiSampleRemapTable({{S3, "Pad"}}, {"Target"}, &pad, &log));
    EXPECT_EQ(pad.at(S3), Id("20000000-0000-4000-8000-0000000000ff"));
}

// Unlike the remap table, the list holds multisamples alone, so the sample "Pad" of the target
// bank is absent from it.
TEST_F(RemapTest, ListingTheMultisamplesOfBanks)
{
    using List = std::vector<std::pair<Poco::UUID, std::string>>;
    // The order of the returned rows is not part of what is tested; sorting by UUID, then name,
    // makes the comparison independent of it.
    const auto sorted = [](List list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    // The entry already present must still be there afterwards: results are added to the list, not
    // put in its place.
    List list{{Unknown, "kept"}};
    ASSERT_TRUE(mLibrary->GetCollectionMultiSampleList(list, {"Target", "It's"}));
    EXPECT_EQ(sorted(list), (List{{S5, "Self"}, {T1, "Piano"}, {T2, "Strings"}, {T2b, "Strings"}, {T3, "It's"},
                                  {Unknown, "kept"}}));
    list.clear();
    ASSERT_TRUE(mLibrary->GetCollectionMultiSampleList(list, {"Nothing"}));
    EXPECT_TRUE(list.empty());
    // No banks here means no restriction: the five sources and four targets make 9.
    // GetMultiSampleRemapTable treats an empty bank list the other way and matches nothing.
    ASSERT_TRUE(mLibrary->GetCollectionMultiSampleList(list, {}));
    EXPECT_EQ(list.size(), 9u);
}

TEST_F(RemapTest, OneReference)
{
    // Covers a changed reference, one mapped to itself, and the null UUID as an ordinary key.
    const std::map<Poco::UUID, Poco::UUID> table{{S1, T1}, {S5, S5}, {Poco::UUID::null(), T3}};
    struct Case
    {
        std::string bytes;
        int count;
        std::string uuid;
        std::string log;
    };
    std::string s1, s5, shortBytes("short");
    UuidUtil::CopyToBytes(S1, s1);
    UuidUtil::CopyToBytes(S5, s5);
    const Case cases[] = {
        {s1, 1, T1.toString(), "Remapped '" + S1.toString() + "' to '" + T1.toString() + "'\n"},
        {s5, 0, S5.toString(), ""},
        // An empty or cut field reads as the null UUID, here a key of the table.
        {"", 1, T3.toString(), "Remapped '" + Poco::UUID::null().toString() + "' to '" + T3.toString() + "'\n"},
        {shortBytes, 1, T3.toString(), "Remapped '" + Poco::UUID::null().toString() + "' to '" + T3.toString() + "'\n"},
    };
    for (const Case& c : cases)
    {
        VellProtocolMessage::SampleReference reference;
        reference.set_uuid(c.bytes);
        std::string log;
        EXPECT_EQ(SoundLibraryUtil::RemapSampleReference(&reference, table, &log), c.count);
        // For the empty and the cut field this also shows that the remap writes a complete UUID
        // back.
        EXPECT_EQ(Uuid(reference), c.uuid);
        EXPECT_EQ(log, c.log);
    }
}

// A performance's instrument tracks are walked in order, each track's program made empty when
// it has none; tracks of other kinds are left as they are.
TEST_F(RemapTest, APerformanceWalksOnlyItsInstrumentTracksAndGivesEachAProgram)
{
    // Four tracks, one for each case: an instrument with a program, an audio track, an instrument
    // without a program, and a track with no type set.
    VellProtocolMessage::Performance performance;
    performance.add_track()->mutable_instrument_track()->mutable_program()->set_name("Keys");
    performance.add_track()->mutable_audio_track();
    performance.add_track()->mutable_instrument_track(); // no program
    performance.add_track()->set_name("Off");
    std::string log;
    EXPECT_EQ(SoundLibraryUtil::RemapMultiSampleReferences(&performance, {{S1, T1}}, &log), 0);
    EXPECT_EQ(log, "");
    ASSERT_EQ(performance.track_size(), 4);
    EXPECT_EQ(performance.track(0).instrument_track().program().name(), "Keys");
    EXPECT_EQ(performance.track(1).track_type_case(), VellProtocolMessage::Track::kAudioTrack);
    // The program was created although the call returned 0, so a count of 0 does not mean that the
    // message in memory is unchanged.
    EXPECT_TRUE(performance.track(2).instrument_track().has_program());
    // The track type is a oneof: asking this track or the audio track for a mutable instrument
    // track would switch its type and, for the audio track, drop its content. The walk therefore
    // has to check the type first.
    EXPECT_EQ(performance.track(3).track_type_case(), VellProtocolMessage::Track::TRACK_TYPE_NOT_SET);
}
} // namespace
} // namespace Calliven
