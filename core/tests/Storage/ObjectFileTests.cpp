// Object files: the golden bytes of a small object, header validation, metadata read and
// replacement, and writes that fail without harming the file they were meant to replace.

#include "Utf8Characters.h"
#include "Database/SoundList.pb.h"
#include "File/BinaryFileWrite.h"
#include "Storage/CodedStream.h"
#include "Storage/FileHeader.h"
#include "Storage/ObjectInfo.pb.h"
#include "Storage/StoredListLimits.h"
#include "Storage/TypedStorableObjectBase.h"
#include "SubRate/Components/MidiSync/MidiSync.pb.h"
#include "TemporaryFolder.h"
#include "Util/FileUtil.h"
#include "../Support/FileSizeLimit.h"
#include "../Support/WaitUntil.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Calliven;
using FileTestSupport::ListNames;
using FileTestSupport::ReadWholeFile;
using FileTestSupport::RunAsUnprivilegedUser;
using FileTestSupport::TemporaryFolder;
using FileTestSupport::WriteWholeFile;

namespace
{
/** The tempo-sync settings as a storable object. */
class MidiSyncSettings : public TypedStorableObjectBase<VellProtocolMessage::MidiSync>
{
public:
    /** A setting at its default is left out, so default settings store the empty message. */
    void Store(VellProtocolMessage::MidiSync& message) const override
    {
        // Asking for a mutable submessage marks it as present, and a present submessage is written
        // even when the value inside it is the default. The guards therefore stand around the
        // whole call, not just the value. With all three settings at their defaults nothing is
        // present and the message serializes to zero bytes, which the golden file relies on.
        if (mOn)
            message.mutable_midi_sync_on()->set_value(true);
        if (mDuration != 0)
            message.mutable_duration()->set_value(mDuration);
        if (mTimes != 0)
            message.mutable_times()->set_value(mTimes);
    }
    void Recall(const VellProtocolMessage::MidiSync& message) override
    {
        // Counts the recalls so that a test can tell a read that was refused before the object was
        // touched from one that was refused after it. A refused read has to leave this at 0.
        ++mRecalls;
        // A submessage that is not present reads as its default instance, so a setting the writer
        // left out comes back as false or 0. This is the counterpart of the guards in Store:
        // recalling an empty message resets the object instead of keeping its earlier values.
        mOn = message.midi_sync_on().value();
        mDuration = message.duration().value();
        mTimes = message.times().value();
    }

    bool mOn = false;
    int mDuration = 0;
    int mTimes = 0;
    int mRecalls = 0;
};

/** Same message with another storage version. */
class MidiSyncVersion2 : public MidiSyncSettings
{
public:
    // The version goes into the header's entry for the payload, and a reader compares it with its
    // own. An object of this class writes a file that MidiSyncSettings, whose version the static
    // readers here give as 0, has to refuse although the message inside is the same.
    int GetStorageVersion() const override { return 2; }
};

// Four bytes of magic, a four-byte little-endian length (16), the 16 header bytes, then the
// four-byte length of an empty item: 4 + 4 + 16 + 4 = 28. The size is passed explicitly because
// the text contains zero bytes, and a string built from the pointer alone would stop at the first
// one. Tests below change single bytes by position: 0 in the magic, 9 for the file version, 24 for
// the low byte of the item's length.
const std::string kGoldenMidiSync("\x56\x65\x6C\x6C"
                                  "\x10\x00\x00\x00"
                                  "\x08\x01"
                                  "\x12\x0C"
                                  "\x0A\x08MidiSync"
                                  "\x18\x01"
                                  "\x00\x00\x00\x00",
                                  28);

// Turns bytes into text so that a failed comparison shows readable pairs of digits instead of
// control characters. Both sides of a comparison go through it, so equal texts mean equal bytes.
std::string Hex(const std::string& bytes)
{
    std::string text;
    // Two digits, the space and the terminating zero fill exactly four characters. The loop takes
    // each byte as unsigned, since a negative char would be widened to a long run of F digits and
    // cut off by snprintf.
    char digits[4];
    for (unsigned char c : bytes)
    {
        std::snprintf(digits, sizeof(digits), "%02X ", c);
        text += digits;
    }
    return text;
}

// Runs a shell command and returns what it printed to its standard output. A command that cannot
// be started gives an empty text and the exit status is not looked at, so either kind of failure
// shows up in the caller as output that differs from what it expects.
std::string RunCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[256];
    size_t n;
    // A read may return fewer bytes than asked for before the end is reached, so the loop goes on
    // until a read gives none, appending only the n bytes that arrived.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

// Builds metadata with a fixed 16-byte uuid, the given texts and one tag. The single tag matters
// to callers that count: a test that adds one more expects two entries, and one that needs an
// exact count clears the list first. An empty note takes no bytes in the serialized message.
VellProtocolMessage::ObjectInfo MakeInfo(const std::string& name, const std::string& note)
{
    VellProtocolMessage::ObjectInfo info;
    info.set_uuid(std::string(16, '\x2A'));
    info.set_name(name);
    info.set_note(note);
    info.add_tag("warm");
    return info;
}

} // namespace

// Writes the same empty message by the two routes, through an object whose settings are all at
// their defaults and through the static writer given name and version, and holds both against one
// byte string. A change to the layout in either route, or a default that starts being written,
// shows up here.
TEST(ObjectFile, EmptyMidiSyncIsTheGolden28Bytes)
{
    TemporaryFolder folder;
    MidiSyncSettings settings;
    ASSERT_TRUE(settings.WriteToFile(folder / "sync.vell", nullptr));
    EXPECT_EQ(Hex(ReadWholeFile(folder / "sync.vell")), Hex(kGoldenMidiSync));

    VellProtocolMessage::MidiSync empty;
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(folder / "static.vell", empty, "MidiSync", 0, nullptr, false));
    EXPECT_EQ(Hex(ReadWholeFile(folder / "static.vell")), Hex(kGoldenMidiSync));
    EXPECT_EQ(ListNames(folder.GetPath()), "static.vell;sync.vell;") << "no temporary file may stay behind";

    FileHeader header;
    header.AddPayload("MidiSync", 0, 1);
    // The magic (4), the length (4) and the 16 bytes of file information make 24. The length in
    // front of the item is not part of the header, which is why the whole file is 28 bytes long.
    EXPECT_EQ(header.ByteSize(), 24u);
}

// Has the header bytes decoded by protoc from the schema source, so the golden bytes are checked
// by a decoder that shares no code with the header reader tested elsewhere. The storage version of
// 0 is a default value and therefore does not appear in the expected text.
TEST(ObjectFile, ProtocDecodesTheGoldenHeader)
{
    TemporaryFolder folder;
    // Skips the magic and the length, 8 bytes together, and takes the 16 bytes the length
    // announces. protoc expects the bare message; the framing around it would not parse as one.
    WriteWholeFile(folder / "header.bin", kGoldenMidiSync.substr(8, 16));
    // The source path macro stands between two string literals and is joined with them by the
    // compiler, so it has to expand to a literal itself. The file is handed to protoc on its
    // standard input by the shell's redirection.
    const std::string output = RunCommand(std::string(PELVANA_PROTOC) + " --proto_path=" PELVANA_CORE_SOURCE
                                          " --decode=VellProtocolMessage.FileInfo Storage/FileInfo.proto < " +
                                          (folder / "header.bin"));
    EXPECT_EQ(output, "vell_file_version: 1\npayload_info {\n  type: \"MidiSync\"\n  num_items: 1\n}\n");
}

TEST(ObjectFile, AnImageWrittenToMemoryHoldsTheFilesBytesAfterWhatTheStringHeld)
{
    // The image of a string output is laid out in one growth: each part must land where the
    // file has it, after what the string already held, whatever the string's capacity was.
    TemporaryFolder folder;
    VellProtocolMessage::MidiSync message;
    message.mutable_duration()->set_value(12);
    const VellProtocolMessage::ObjectInfo info = MakeInfo("Image", "a note");
    // A bare nullptr and a pointer to the metadata have different types, and the braced list of
    // the loop below needs one common type. Naming the null pointer with its full type gives it
    // that.
    const VellProtocolMessage::ObjectInfo* const noInfo = nullptr;
    for (const VellProtocolMessage::ObjectInfo* withInfo : {noInfo, &info})
        for (const std::string& before : {std::string(), std::string("held"), std::string(100, 'h')})
        {
            SCOPED_TRACE(std::string(withInfo != nullptr ? "with" : "without") + " metadata, " +
                         std::to_string(before.size()) + " bytes held before");
            // Writes the reference file anew for each combination. The memory image built next
            // must equal what the string held plus exactly these bytes, so the file writer serves
            // as the measure for the stream writer, with and without metadata.
            ASSERT_TRUE(
                StorableObjectBase::WriteToFileStatic(folder / "file.vell", message, "MidiSync", 0, withInfo, false));
            std::string image = before;
            CodedStreamOutput output;
            output.Open(&image);
            ASSERT_TRUE(StorableObjectBase::WriteToStreamStatic(output, message, "MidiSync", 0, withInfo));
            // The close is checked before the image is compared, so an error the stream has kept
            // fails here with a clear place instead of appearing as a difference in the bytes.
            ASSERT_TRUE(output.Close());
            EXPECT_EQ(Hex(image), Hex(before + ReadWholeFile(folder / "file.vell")));
        }
}

TEST(ObjectFile, AnImageReadFromPartOfALargerBufferEndsWhereThePartEnds)
{
    // A memory image is often a slice of a larger buffer: the bytes after the slice (here the
    // rest of the same file) must never complete an item the slice cuts, and every refusal must
    // say why while a later whole read leaves no earlier cause behind. The same bytes in a
    // block of exactly their size show any read past the end under AddressSanitizer.
    VellProtocolMessage::MidiSync message;
    message.mutable_duration()->set_value(12);
    const VellProtocolMessage::ObjectInfo info = MakeInfo("Slice", "a note");
    std::string image;
    CodedStreamOutput output;
    output.Open(&image);
    ASSERT_TRUE(StorableObjectBase::WriteToStreamStatic(output, message, "MidiSync", 0, &info));
    ASSERT_TRUE(output.Close());
    // The slice starts at offset 4, after a lead that is no part of it, and is followed by a
    // second complete image. A reader that ran past the end of a cut slice would thus find
    // plausible bytes there and could succeed, which is what this arrangement would reveal.
    const std::string larger = "lead" + image + image;
    const char* const start = larger.data() + 4;
    // The upper bound is included, so the last round is the uncut image and the only one that may
    // succeed. It follows directly after refused reads, which is how a cause left over from an
    // earlier read would be noticed.
    for (std::size_t length = 0; length <= image.size(); ++length)
    {
        SCOPED_TRACE(std::to_string(length) + " of " + std::to_string(image.size()) + " bytes");
        const bool whole = length == image.size();
        // A copy in a block of just this length, so that a memory checker sees the first byte read
        // beyond it. For length 0 the vector may give a null pointer; opening a buffer with it and
        // a length of 0 is still expected to succeed, and the read after it to fail.
        const std::vector<char> exact(start, start + length);
        for (const char* const bytes : {start, exact.data()})
            for (const bool askInfo : {false, true})
            {
                VellProtocolMessage::ObjectInfo readInfo;
                VellProtocolMessage::ObjectInfo* const wanted = askInfo ? &readInfo : nullptr;
                CodedStreamInput input;
                ASSERT_TRUE(input.OpenBuffer(bytes, length));
                VellProtocolMessage::MidiSync read;
                // The expected result does not depend on whether the metadata is asked for: a
                // slice that holds the whole message but cuts the metadata behind it must be
                // refused even by a caller who does not want the metadata.
                EXPECT_EQ(StorableObjectBase::ReadFromStreamStatic(input, read, "MidiSync", 0, wanted),
                          whole);
                EXPECT_EQ(StorableObjectBase::GetLastReadError().empty(), whole)
                    << StorableObjectBase::GetLastReadError();
                if (whole)
                {
                    EXPECT_EQ(read.duration().value(), 12);
                }
                if (whole && askInfo)
                {
                    EXPECT_EQ(readInfo.name(), info.name());
                }
            }
    }
}

// Runs each damaged image through the three object readers, which must all refuse it with a cause,
// and through the two readers that report only the type. The latter look no further than the
// header, so for some of the images they are expected to succeed where the others fail.
TEST(ObjectFile, DamagedFilesAreRejectedByEveryReader)
{
    std::string versionZero = kGoldenMidiSync;
    versionZero[9] = '\x00';
    std::string versionTwo = kGoldenMidiSync;
    versionTwo[9] = '\x02';
    std::string badMagic = kGoldenMidiSync;
    badMagic[0] = 'v';
    // Sets the item's length to 5 while no byte follows it. The header stays intact, so this image
    // also tests that the type can still be told when the item cannot be read.
    std::string hugeLength = kGoldenMidiSync;
    hugeLength[24] = '\x05';
    struct Case
    {
        const char* name;
        std::string image;
    };
    std::vector<Case> cases = {{"bad magic", badMagic},
                               {"version 0", versionZero},
                               {"version 2", versionTwo},
                               {"payload length past the end", hugeLength}};
    // Adds one case for each length from 0 to 27, which with the four damaged images makes 32.
    // Only the full 28 bytes are left out, and they are read successfully at the end of the test.
    for (size_t length = 0; length < kGoldenMidiSync.size(); ++length)
        cases.push_back({"truncated", kGoldenMidiSync.substr(0, length)});

    TemporaryFolder folder;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.image.size()) + " bytes)");
        WriteWholeFile(folder / "bad.vell", c.image);
        MidiSyncSettings settings;
        EXPECT_FALSE(settings.ReadFromFile(folder / "bad.vell", nullptr));
        EXPECT_NE(StorableObjectBase::GetLastReadError(), "") << "a refusal tells its cause";
        EXPECT_FALSE(settings.ReadFromFileBuffer(c.image, nullptr));
        EXPECT_NE(StorableObjectBase::GetLastReadError(), "");
        VellProtocolMessage::MidiSync message;
        EXPECT_FALSE(StorableObjectBase::ReadFromFileStatic(folder / "bad.vell", message, "MidiSync", 0, nullptr));
        EXPECT_NE(StorableObjectBase::GetLastReadError(), "");
        // Neither of the two reads through the object may have reached Recall. An object that is
        // handed a broken file thus keeps the settings it had.
        EXPECT_EQ(settings.mRecalls, 0);
        std::string type;
        // What the type readers need: all 24 header bytes, the magic and version 1. The size is
        // tested first, so byte 9 is looked at only when it exists. Images cut to 24 up to 27
        // bytes and the one with the wrong item length satisfy this although no object can be read
        // from them.
        const bool headerWhole = c.image.size() >= 24 && c.image.compare(0, 4, "Vell") == 0 &&
                                 c.image[9] == '\x01';
        EXPECT_EQ(StorableObjectBase::ReadFirstPayloadTypeFromFile(folder / "bad.vell", type), headerWhole);
        EXPECT_EQ(StorableObjectBase::ReadFirstPayloadTypeFromBuffer(c.image, type), headerWhole);
    }

    // The counterpart to the refusals: the undamaged bytes are accepted by the same reader and
    // recalled exactly once, so the cases above failed because of their damage and not for some
    // reason common to all of them.
    MidiSyncSettings settings;
    ASSERT_TRUE(settings.ReadFromFileBuffer(kGoldenMidiSync, nullptr));
    EXPECT_EQ(settings.mRecalls, 1);
}

// A file stored under version 2 is refused by an object of another version without being recalled,
// while the type reader still names what is in it. This lets a caller tell a file of a known type
// in another version from something it does not know at all.
TEST(ObjectFile, AnotherStorageVersionIsRejectedButItsTypeIsReported)
{
    TemporaryFolder folder;
    MidiSyncVersion2 newer;
    ASSERT_TRUE(newer.WriteToFile(folder / "v2.vell", nullptr));
    MidiSyncSettings current;
    EXPECT_FALSE(current.ReadFromFile(folder / "v2.vell", nullptr));
    EXPECT_EQ(current.mRecalls, 0);
    std::string type;
    EXPECT_TRUE(StorableObjectBase::ReadFirstPayloadTypeFromFile(folder / "v2.vell", type));
    EXPECT_EQ(type, "MidiSync");

    // A header that is well formed but lists no payload has no first type to report. The type
    // reader has to return false for it instead of reaching for an entry that is not there.
    FileHeader empty;
    std::string image;
    CodedStreamOutput output;
    output.Open(&image);
    empty.Write(output);
    ASSERT_TRUE(output.Close());
    EXPECT_FALSE(StorableObjectBase::ReadFirstPayloadTypeFromBuffer(image, type)) << "header without payloads";
}

// The four length bytes say 0x7FFFFFFF, the largest positive 32-bit value, while three bytes
// follow. Reading into a string, skipping and reading into a message must each compare the length
// with what is left before acting on it.
TEST(ObjectFile, LengthPrefixBeyondTheRestFailsReadAndSkip)
{
    const std::string image("\xFF\xFF\xFF\x7F"
                            "abc",
                            7);
    CodedStreamInput input;
    // The buffer is opened again before each of the operations, so each one starts at the length
    // bytes and does not depend on where the refused operation before it left the stream.
    input.OpenBuffer(image);
    std::string bytes;
    EXPECT_FALSE(input.ReadSizedMessage(bytes));
    input.OpenBuffer(image);
    EXPECT_FALSE(input.SkipSizedMessage());
    input.OpenBuffer(image);
    VellProtocolMessage::ObjectInfo info;
    EXPECT_FALSE(input.ReadSizedMessage(info));
    input.OpenBuffer(image);
    // All three skips run on the same open stream of 7 bytes. The negative one and the one past
    // the end must leave the position where it was, since the last skip can cover all 7 bytes only
    // from the start.
    EXPECT_FALSE(input.Skip(-1));
    EXPECT_FALSE(input.Skip(8));
    EXPECT_TRUE(input.Skip(7));
}

namespace
{
// Reads a four-byte length, lowest byte first in the image. The loop goes from the highest byte
// down, shifting by 8 before each one is added: the bytes 10 00 00 00 give 0x10, which is 16. The
// counter is signed so that it can drop below 0 and end the loop, and the access through at throws
// if the position lies outside the image.
std::uint32_t LittleEndian32(const std::string& image, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(image.at(at + static_cast<std::size_t>(i)));
    return value;
}

// Returns a copy with the four bytes at the given position replaced by value, lowest byte first.
// The parameter is taken by value, so the caller's image stays as it is and can serve for the next
// case. The bytes that follow are not moved or cut, which is what makes the new length untrue.
std::string WithLength(std::string image, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        image.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
    return image;
}

/** The image with its header declaring items items for payload payload; the items as they were. */
std::string WithItemCount(const std::string& image, int payload, int items)
{
    // Reads the header, changes one count and writes the header again in front of the untouched
    // items. The new header may differ in size, since a count of 0 is a default and takes no
    // bytes, and its length field is written to match, so the count is the one thing that is
    // wrong. An image whose header cannot be read is returned as it came.
    CodedStreamInput input;
    input.OpenBuffer(image);
    FileHeader header;
    if (!header.Read(input))
        return image;
    header.GetMutableFileInfo().mutable_payload_info(payload)->set_num_items(items);
    std::string changed;
    CodedStreamOutput output;
    output.Open(&changed);
    header.Write(output);
    output.Close();
    // After the header has been read, the stream's position is the start of the first item in the
    // old image, whatever size the header had. From there on the old bytes are taken over as they
    // are.
    return changed + image.substr(static_cast<std::size_t>(input.GetPosition()));
}
} // namespace

TEST(ObjectFile, LengthsThatDoNotMatchTheFilesBytesAreRefusedWithTheirCause)
{
    TemporaryFolder folder;
    MidiSyncSettings written;
    written.mOn = true;
    written.mDuration = 12;
    const VellProtocolMessage::ObjectInfo info = MakeInfo("Lengths", "note");
    ASSERT_TRUE(written.WriteToFile(folder / "plain.vell", nullptr));
    ASSERT_TRUE(written.WriteToFile(folder / "info.vell", &info));
    const std::string plain = ReadWholeFile(folder / "plain.vell");
    const std::string withInfo = ReadWholeFile(folder / "info.vell");
    // The magic, the header's length and bytes, then each item's length and bytes.
    const std::uint32_t headerLength = LittleEndian32(plain, 4);
    // The item starts after the magic and the length (8 bytes) and the header itself; in the
    // golden file this is 8 + 16 = 24. The position given is that of the item's length, not of its
    // content.
    const std::size_t plainItem = 8 + headerLength;
    const std::size_t infoItem = 8 + LittleEndian32(withInfo, 4);
    const std::uint32_t itemLength = LittleEndian32(plain, plainItem);
    // The cases below claim a length of 0 and a length one short. Both are untrue only if the item
    // has bytes, and for an empty item the subtraction would wrap around.
    ASSERT_GT(itemLength, 0u);

    // Gives one image to the three object readers, from a file, from memory and through the static
    // function, and returns each one's success together with its cause. The loops below demand the
    // same judgement of all three.
    const auto readers = [&](const std::string& image, bool askInfo) {
        WriteWholeFile(folder / "read.vell", image);
        VellProtocolMessage::ObjectInfo read;
        VellProtocolMessage::ObjectInfo* wanted = askInfo ? &read : nullptr;
        std::vector<std::pair<bool, std::string>> results;
        MidiSyncSettings settings;
        results.emplace_back(settings.ReadFromFile(folder / "read.vell", wanted), StorableObjectBase::GetLastReadError());
        results.emplace_back(settings.ReadFromFileBuffer(image, wanted), StorableObjectBase::GetLastReadError());
        VellProtocolMessage::MidiSync message;
        results.emplace_back(
            StorableObjectBase::ReadFromFileStatic(folder / "read.vell", message, "MidiSync", 0, wanted),
            StorableObjectBase::GetLastReadError());
        return results;
    };
    // Files as written read whole, their metadata asked for or not.
    for (const auto& good : {std::make_pair(plain, false), std::make_pair(withInfo, false), std::make_pair(withInfo, true)})
        for (const auto& result : readers(good.first, good.second))
            EXPECT_TRUE(result.first) << result.second;

    const struct
    {
        const char* name;
        std::string image;
        // Tells whether the image was made from the file with metadata. Such an image is also read
        // with the metadata asked for, and is given to the reader that takes only the metadata.
        bool hasInfo;
    } cases[] = {
        {"an item length of 0 before the item's bytes", WithLength(plain, plainItem, 0), false},
        {"an item length one short of the item's bytes", WithLength(plain, plainItem, itemLength - 1), false},
        {"an item length of 0 before the item's bytes and the metadata", WithLength(withInfo, infoItem, 0), true},
        {"a header length one short of the header's bytes", WithLength(plain, 4, headerLength - 1), false},
        {"a header length one beyond the header's bytes", WithLength(plain, 4, headerLength + 1), false},
        {"a header length of 0", WithLength(plain, 4, 0), false},
        {"a byte after the last item", plain + '\0', false},
        {"bytes after the metadata", withInfo + "tail", true},
        {"the message's payload declared with 0 items", WithItemCount(plain, 0, 0), false},
        {"the message's payload declared with 2 items", WithItemCount(plain, 0, 2), false},
        {"the message's payload declared with 0 items before the metadata", WithItemCount(withInfo, 0, 0), true},
        {"the message's payload declared with 2 items before the metadata", WithItemCount(withInfo, 0, 2), true},
        {"the metadata declared with 0 items", WithItemCount(withInfo, 1, 0), true},
        {"the metadata declared with 2 items", WithItemCount(withInfo, 1, 2), true},
    };
    for (const auto& lying : cases)
        for (const bool askInfo : {false, true})
        {
            // A file without metadata is refused anyway when the metadata is asked for. The
            // refusal would say nothing about the wrong length or count, so this combination is
            // left out.
            if (askInfo && !lying.hasInfo)
                continue;
            SCOPED_TRACE(std::string(lying.name) + (askInfo ? ", metadata asked for" : ""));
            for (const auto& result : readers(lying.image, askInfo))
            {
                EXPECT_FALSE(result.first);
                EXPECT_NE(result.second, "") << "a refusal tells its cause";
            }
            if (lying.hasInfo)
            {
                // The metadata-only reader checks the file as the object readers do.
                VellProtocolMessage::ObjectInfo only;
                // Even where only the message's length or item count is wrong, the metadata alone
                // must not be given out. Otherwise a file could be listed by its metadata and then
                // fail to open.
                EXPECT_FALSE(StorableObjectBase::ReadObjectInfoFromBuffer(lying.image, only));
                EXPECT_NE(StorableObjectBase::GetLastReadError(), "") << "a refusal tells its cause";
            }
        }
    // An empty header reads as one of version 0: the refusal names the length, not the version.
    MidiSyncSettings settings;
    EXPECT_FALSE(settings.ReadFromFileBuffer(WithLength(plain, 4, 0), nullptr));
    EXPECT_NE(StorableObjectBase::GetLastReadError().find("header's length is 0"), std::string::npos)
        << StorableObjectBase::GetLastReadError();
}

TEST(ObjectFile, PayloadsOfOtherWritersBetweenTheMessageAndTheMetadataAreSteppedOver)
{
    // A file of another writer: the message, a payload this reader does not know with two
    // items, then the metadata.
    TemporaryFolder folder;
    VellProtocolMessage::MidiSync message;
    message.mutable_duration()->set_value(12);
    const VellProtocolMessage::ObjectInfo info = MakeInfo("Extra", "note");
    // Real metadata under another name, stored as the first item of the unknown payload. A reader
    // that simply took the item after the message as the metadata would succeed and return this
    // name, so the check of the name below is what detects it.
    VellProtocolMessage::ObjectInfo decoy = MakeInfo("Not the metadata", "");
    std::string image;
    {
        CodedStreamOutput output;
        output.Open(&image);
        FileHeader header;
        header.AddPayload("MidiSync", 0, 1);
        // Declares two items, and exactly two are written for it below, the decoy and the two-byte
        // item. The reader has to use this count to find where the metadata starts, as nothing in
        // the items themselves tells which payload they belong to.
        header.AddPayload("LaterWritersPayload", 3, 2);
        header.AddPayload("ObjectInfo", VellProtocolMessage::ObjectInfo::CURRENT_VERSION, 1);
        header.Write(output);
        output.WriteSizedMessage(message);
        output.WriteSizedMessage(decoy);
        output.WriteSizedMessage(std::string("\x08\x05", 2));
        output.WriteSizedMessage(info);
        // The flush is checked inside the block, and the stream goes out of scope before the image
        // is used. What the readers get is then the complete image.
        ASSERT_TRUE(output.Flush());
    }
    WriteWholeFile(folder / "extra.vell", image);
    for (const bool askInfo : {false, true})
    {
        SCOPED_TRACE(askInfo ? "metadata asked for" : "metadata not asked for");
        VellProtocolMessage::ObjectInfo read;
        VellProtocolMessage::ObjectInfo* wanted = askInfo ? &read : nullptr;
        MidiSyncSettings settings;
        EXPECT_TRUE(settings.ReadFromFile(folder / "extra.vell", wanted)) << StorableObjectBase::GetLastReadError();
        EXPECT_EQ(settings.mDuration, 12);
        if (askInfo)
        {
            EXPECT_EQ(read.name(), "Extra") << "the metadata is not read from another payload's bytes";
        }
        // Emptied before each further reader, so the name found afterwards was put there by that
        // reader and not left by the one before it.
        read.Clear();
        EXPECT_TRUE(settings.ReadFromFileBuffer(image, wanted)) << StorableObjectBase::GetLastReadError();
        if (askInfo)
        {
            EXPECT_EQ(read.name(), "Extra");
        }
        read.Clear();
        VellProtocolMessage::MidiSync readMessage;
        EXPECT_TRUE(StorableObjectBase::ReadFromFileStatic(folder / "extra.vell", readMessage, "MidiSync", 0, wanted))
            << StorableObjectBase::GetLastReadError();
        EXPECT_EQ(readMessage.duration().value(), 12);
        if (askInfo)
        {
            EXPECT_EQ(read.name(), "Extra");
        }
    }
}

TEST(ObjectFile, TheMetadataReaderTakesOnlyFilesAndMetadataTheObjectReadersTake)
{
    // Files whose payloads a writer would never order so: what the metadata-only reader
    // accepts, the object readers asked for the metadata accept too, with the same metadata.
    VellProtocolMessage::MidiSync message;
    message.mutable_duration()->set_value(7);
    // Two names, so that in the image with two metadata payloads the comparison shows which of
    // them a reader took. It is not laid down here which one that should be, only that both
    // readers agree.
    const VellProtocolMessage::ObjectInfo first = MakeInfo("First", "");
    const VellProtocolMessage::ObjectInfo last = MakeInfo("Last", "");
    const std::string other("\x08\x05", 2);
    // Builds an image with one item for each entry, in the given order. The header comes first and
    // has to list the payloads in the order of their items, hence the two passes over the list. An
    // entry without a message stands for another writer's payload and gets the two fixed bytes.
    const auto image = [&](const std::vector<std::pair<std::string, const google::protobuf::MessageLite*>>& items) {
        std::string bytes;
        CodedStreamOutput output;
        output.Open(&bytes);
        FileHeader header;
        for (const auto& item : items)
            header.AddPayload(item.first, 0, 1);
        header.Write(output);
        for (const auto& item : items)
        {
            if (item.second != nullptr)
                output.WriteSizedMessage(*item.second);
            else
                output.WriteSizedMessage(other);
        }
        output.Close();
        return bytes;
    };
    const struct
    {
        const char* name;
        std::string image;
    } cases[] = {
        {"the metadata before a payload of another writer",
         image({{"MidiSync", &message}, {"ObjectInfo", &first}, {"LaterWritersPayload", nullptr}})},
        {"two metadata payloads", image({{"MidiSync", &message}, {"ObjectInfo", &first}, {"ObjectInfo", &last}})},
        {"the metadata last, after a payload of another writer",
         image({{"MidiSync", &message}, {"LaterWritersPayload", nullptr}, {"ObjectInfo", &last}})},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        VellProtocolMessage::ObjectInfo only;
        const bool metadataRead = StorableObjectBase::ReadObjectInfoFromBuffer(c.image, only);
        // Copied at once, because the read through the object that follows reports through the
        // same place and would replace it.
        const std::string metadataCause = StorableObjectBase::GetLastReadError();
        VellProtocolMessage::ObjectInfo withObject;
        MidiSyncSettings settings;
        const bool objectRead = settings.ReadFromFileBuffer(c.image, &withObject);
        // The demand goes one way: what the metadata reader accepts, the object reader must accept
        // with the same metadata. Where the metadata reader refuses, only its cause is checked,
        // and the object reader's result is left open.
        if (metadataRead)
        {
            EXPECT_TRUE(objectRead) << "the metadata reader took a file the object reader refuses: "
                                    << StorableObjectBase::GetLastReadError();
            if (objectRead)
            {
                EXPECT_EQ(only.name(), withObject.name());
            }
        }
        else
        {
            EXPECT_NE(metadataCause, "") << "a refusal tells its cause";
        }
    }
}

TEST(ObjectFile, AStreamCountsTheBytesOfAFileBeyondWhatAReaderTakes)
{
    // The file writers refuse a file longer than a reader reads by the count of the bytes
    // written: a count that wrapped at 2^31 would let a 2 GiB file through. The bytes go to
    // a descriptor that keeps none of them.
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string block(CodedStreamInput::kMaxMessageBytes, 'b');
    CodedStreamOutput output;
    output.OpenDescriptor(fd, true);
    // The division rounds down, so the 2 that is added lets the total pass the limit when the
    // limit lies one or two below a multiple of the block size. The assertion after the loop
    // confirms that the total did pass it, so a change of either constant cannot quietly empty
    // this test.
    const std::int64_t blocks = (CodedStreamInput::kMaxReadBytes + 2) / static_cast<std::int64_t>(block.size());
    for (std::int64_t i = 0; i < blocks; ++i)
        output.WriteRaw(block.data(), static_cast<int>(block.size()));
    // Calculated in 64 bits from the number of blocks, independently of the stream's own counter.
    // The single byte written afterwards shows that the counter goes on counting beyond the limit
    // instead of stopping there.
    const std::int64_t total = blocks * static_cast<std::int64_t>(block.size());
    ASSERT_GT(total, CodedStreamInput::kMaxReadBytes);
    EXPECT_EQ(output.GetBytesWritten(), total);
    output.WriteRaw("x", 1);
    EXPECT_EQ(output.GetBytesWritten(), total + 1);
    EXPECT_TRUE(output.Close());
}

TEST(ObjectFile, BytesAfterTheLastItemBeyondWhatAReaderReadsAreRefused)
{
    // A file whose items end exactly where a reader stops reading (kMaxReadBytes) and that
    // goes on after: the bytes after the last item are there all the same. The items' bytes
    // are holes of a sparse file; only the lengths are written.
    TemporaryFolder folder;
    VellProtocolMessage::MidiSync message;
    message.mutable_duration()->set_value(3);
    const std::int64_t most = CodedStreamInput::kMaxMessageBytes;
    // The message with its four-byte length. This and the header are taken off the limit to find
    // how many bytes the other writer's items have to fill.
    const std::int64_t itemBytes = 4 + static_cast<std::int64_t>(message.ByteSizeLong());
    // Builds the header for a given number of items. It is a function because the count is stored
    // in the header and can change its size, while the size in turn enters the calculation of the
    // count.
    const auto header = [&](int items) {
        FileHeader fileHeader;
        fileHeader.AddPayload("MidiSync", 0, 1);
        fileHeader.AddPayload("LaterWritersPayload", 0, items);
        std::string bytes;
        CodedStreamOutput output;
        output.Open(&bytes);
        fileHeader.Write(output);
        output.Close();
        return bytes;
    };
    // The room left for the filling items, worked out with a header that declares 32 of them as an
    // estimate. The assertion on the two header sizes then checks that the real count gives a
    // header just as long; if it did not, all positions calculated from here would be off.
    const std::int64_t room = CodedStreamInput::kMaxReadBytes - static_cast<std::int64_t>(header(32).size()) - itemBytes;
    // Division rounded up, each item taking its four length bytes and at most the largest content.
    // With room 10 and 4 bytes an item, (10 + 3) / 4 gives 3 items. Rounding down would leave a
    // rest that no item of permitted size could cover.
    const int items = static_cast<int>((room + 4 + most - 1) / (4 + most));
    ASSERT_EQ(header(items).size(), header(32).size());
    std::string start = header(items);
    {
        CodedStreamOutput output;
        // Opened on a string that already holds the header, the stream adds the message behind it.
        // The string's size afterwards is therefore the file position at which the first filling
        // item begins.
        output.Open(&start);
        output.WriteSizedMessage(message);
        ASSERT_TRUE(output.Close());
    }
    const std::string path = folder / "long.vell";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
    std::int64_t at = static_cast<std::int64_t>(start.size());
    for (int i = 0; i < items; ++i)
    {
        // All items but the last have the largest permitted content. The last one gets whatever is
        // left after its own four length bytes, so that it ends exactly at the limit. The two
        // assertions below check that this rest is neither negative nor larger than an item may
        // be.
        const std::int64_t length = i + 1 < items ? most : CodedStreamInput::kMaxReadBytes - at - 4;
        ASSERT_GE(length, 0);
        ASSERT_LE(length, most);
        const unsigned char bytes[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                        static_cast<unsigned char>(length >> 16),
                                        static_cast<unsigned char>(length >> 24)};
        ASSERT_EQ(::pwrite(fd, bytes, 4, static_cast<off_t>(at)), 4);
        // Moves on past the content without writing it. The gap reads as zeros and needs no space
        // on a file system that supports sparse files, so a file of this length costs little to
        // make.
        at += 4 + length;
    }
    ASSERT_EQ(at, CodedStreamInput::kMaxReadBytes);
    // Four bytes just beyond the limit. They also give the file its final length, including the
    // gap of the last item. A reader that stopped at the limit and took that for the end of the
    // file would accept it.
    ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(at)), 4);
    ASSERT_EQ(::close(fd), 0);

    MidiSyncSettings settings;
    EXPECT_FALSE(settings.ReadFromFile(path, nullptr)) << "bytes follow the last item";
    EXPECT_NE(StorableObjectBase::GetLastReadError(), "");
    VellProtocolMessage::MidiSync read;
    EXPECT_FALSE(StorableObjectBase::ReadFromFileStatic(path, read, "MidiSync", 0, nullptr));
    EXPECT_NE(StorableObjectBase::GetLastReadError(), "");
}

TEST(ObjectFile, MetadataWithMoreListEntriesThanAReaderTakesIsNeverWrittenOverAGoodFile)
{
    // A list of texts of the metadata one entry over the most a reader takes: every metadata
    // writer refuses it with the cause and the good file stays; one of exactly the most is
    // written and read back.
    TemporaryFolder folder;
    const VellProtocolMessage::ObjectInfo good = MakeInfo("Good", "");
    MidiSyncSettings writer;
    writer.mDuration = 4;
    ASSERT_TRUE(writer.WriteToFile(folder / "obj.vell", &good));
    const std::string before = ReadWholeFile(folder / "obj.vell");
    VellProtocolMessage::ObjectInfo many = good;
    many.clear_tag();
    // The comparison includes the limit, so the list gets one entry more than is permitted. The
    // tag that MakeInfo adds was cleared before, as it would otherwise count as well.
    for (int i = 0; i <= StoredListLimits::kEntriesPerList; ++i)
        many.add_tag("t");
    VellProtocolMessage::MidiSync message;
    // The three ways by which metadata gets into a file. They share one signature so that the same
    // refusal, with the same cause and the same untouched file, can be demanded of each in one
    // loop.
    const struct
    {
        const char* name;
        std::function<bool(const VellProtocolMessage::ObjectInfo&)> write;
    } writers[] = {
        {"the object writer", [&](const VellProtocolMessage::ObjectInfo& info) {
             return writer.WriteToFile(folder / "obj.vell", &info);
         }},
        {"the message writer", [&](const VellProtocolMessage::ObjectInfo& info) {
             return StorableObjectBase::WriteToFileStatic(folder / "obj.vell", message, "MidiSync", 0, &info, false);
         }},
        {"the metadata writer", [&](const VellProtocolMessage::ObjectInfo& info) {
             return StorableObjectBase::WriteObjectInfoToFile(folder / "obj.vell", info);
         }},
    };
    for (const auto& w : writers)
    {
        SCOPED_TRACE(w.name);
        StorableObjectBase::SetLastWriteError("");
        EXPECT_FALSE(w.write(many));
        // The limit appears here as a number within the expected text. A change of kEntriesPerList
        // therefore has to be followed in this line too.
        EXPECT_NE(StorableObjectBase::GetLastWriteError().find("more than 4096 entries"), std::string::npos)
            << StorableObjectBase::GetLastWriteError();
        EXPECT_EQ(ReadWholeFile(folder / "obj.vell"), before);
        EXPECT_EQ(ListNames(folder.GetPath()), "obj.vell;");
    }
    std::string image;
    // Replacing the metadata of an image in memory is held to the same limit, although no file is
    // at risk there: the result would be an image that no reader accepts.
    EXPECT_FALSE(StorableObjectBase::WriteObjectInfoToBuffer(image, before, many));

    // Removing one entry leaves exactly the permitted number. The write and the read that follow
    // show that the limit itself is included and that writer and reader draw the line at the same
    // place.
    many.mutable_tag()->RemoveLast();
    ASSERT_TRUE(writer.WriteToFile(folder / "obj.vell", &many)) << StorableObjectBase::GetLastWriteError();
    MidiSyncSettings read;
    VellProtocolMessage::ObjectInfo readInfo;
    EXPECT_TRUE(read.ReadFromFile(folder / "obj.vell", &readInfo)) << StorableObjectBase::GetLastReadError();
    EXPECT_EQ(readInfo.tag_size(), StoredListLimits::kEntriesPerList);
}

// Writes one object with metadata and one without and reads both in each way. Metadata that is
// present may be ignored by the caller, but metadata that is asked for and not present makes the
// read fail.
TEST(ObjectFile, MetadataRoundTripsAndIsRequiredOnlyWhenAsked)
{
    TemporaryFolder folder;
    MidiSyncSettings written;
    written.mOn = true;
    written.mDuration = 12;
    written.mTimes = 3;
    const VellProtocolMessage::ObjectInfo info = MakeInfo("Groove", "a note");
    ASSERT_TRUE(written.WriteToFile(folder / "with.vell", &info));
    ASSERT_TRUE(written.WriteToFile(folder / "without.vell", nullptr));

    MidiSyncSettings read;
    VellProtocolMessage::ObjectInfo readInfo;
    ASSERT_TRUE(read.ReadFromFile(folder / "with.vell", &readInfo));
    EXPECT_EQ(read.DebugString(), written.DebugString());
    EXPECT_EQ(readInfo.DebugString(), info.DebugString());

    MidiSyncSettings plain;
    EXPECT_TRUE(plain.ReadFromFile(folder / "with.vell", nullptr));
    EXPECT_FALSE(plain.ReadFromFile(folder / "without.vell", &readInfo));

    std::string type;
    VellProtocolMessage::ObjectInfo only;
    // The type of the object is an additional result here; the call for the file without metadata
    // leaves that argument out. The type comes from the payload in front of the metadata, so a
    // caller learns what the file holds without reading the object.
    ASSERT_TRUE(StorableObjectBase::ReadObjectInfoFromFile(folder / "with.vell", only, &type));
    EXPECT_EQ(type, "MidiSync");
    EXPECT_EQ(only.name(), "Groove");
    EXPECT_FALSE(StorableObjectBase::ReadObjectInfoFromFile(folder / "without.vell", only));

    VellProtocolMessage::MidiSync message;
    VellProtocolMessage::ObjectInfo staticInfo;
    ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(folder / "with.vell", message, "MidiSync", 0, &staticInfo));
    EXPECT_EQ(message.duration().value(), 12);
    EXPECT_EQ(staticInfo.note(), "a note");
}

// Fixes two sizes of the format. A uuid of 16 bytes takes one byte for its tag and one for its
// length, which makes 18.
TEST(ObjectFile, ObjectInfoSizesAndEmptyMetadataPayload)
{
    VellProtocolMessage::ObjectInfo uuidOnly;
    uuidOnly.set_uuid(std::string(16, '\x01'));
    EXPECT_EQ(uuidOnly.ByteSizeLong(), 18u);

    TemporaryFolder folder;
    MidiSyncSettings settings;
    // Metadata that is empty but given is not the same as none. A null pointer leaves the payload
    // out of the file, whereas this object is declared in the header and gets an item of its own
    // with length 0. With the equally empty message before it the file ends in two lengths of 0,
    // eight zero bytes.
    const VellProtocolMessage::ObjectInfo empty;
    ASSERT_TRUE(settings.WriteToFile(folder / "empty-info.vell", &empty));
    const std::string bytes = ReadWholeFile(folder / "empty-info.vell");
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string(8, '\0')) << "object and metadata payloads of length 0";
}

// Replaces metadata of more than 300 bytes by much shorter metadata. The file has to become
// shorter as well, since any byte of the old metadata left behind the new would count as data
// after the last item and make the file unreadable.
TEST(ObjectFile, ShorterMetadataRewriteLeavesNoStaleBytes)
{
    TemporaryFolder folder;
    MidiSyncSettings settings;
    settings.mDuration = 7;
    const VellProtocolMessage::ObjectInfo longInfo = MakeInfo("Long name", std::string(300, 'x'));
    ASSERT_TRUE(settings.WriteToFile(folder / "obj.vell", &longInfo));
    const std::string before = ReadWholeFile(folder / "obj.vell");
    // The metadata is the last item, so its start is found from the end: the file's size less the
    // metadata's bytes and the four bytes of its length. Everything before this position has to
    // survive the replacement unchanged.
    const size_t metadataOffset = before.size() - 4 - longInfo.ByteSizeLong();

    const VellProtocolMessage::ObjectInfo shortInfo = MakeInfo("S", "");
    ASSERT_TRUE(StorableObjectBase::WriteObjectInfoToFile(folder / "obj.vell", shortInfo));
    const std::string after = ReadWholeFile(folder / "obj.vell");
    EXPECT_EQ(after.size(), metadataOffset + 4 + shortInfo.ByteSizeLong());
    EXPECT_EQ(after.substr(0, metadataOffset), before.substr(0, metadataOffset));

    MidiSyncSettings read;
    VellProtocolMessage::ObjectInfo readInfo;
    ASSERT_TRUE(read.ReadFromFile(folder / "obj.vell", &readInfo));
    EXPECT_EQ(read.mDuration, 7);
    EXPECT_EQ(readInfo.DebugString(), shortInfo.DebugString());

    // The header of this file does not list any metadata, and the replacement changes only the
    // last item. It is refused rather than adding a payload, and the list of names shows that the
    // attempt left no additional file.
    ASSERT_TRUE(settings.WriteToFile(folder / "plain.vell", nullptr));
    EXPECT_FALSE(StorableObjectBase::WriteObjectInfoToFile(folder / "plain.vell", shortInfo))
        << "a file without metadata has no place for it";
    EXPECT_EQ(ListNames(folder.GetPath()), "obj.vell;plain.vell;");
}

TEST(ObjectFile, TheMetadataOffsetReaderRefusesExactlyWhatTheMetadataReaderRefuses)
{
    // Images of one message and its metadata, cut and given lying lengths and counts, and with
    // the metadata elsewhere than last: the offset reader takes what the metadata reader takes,
    // with the same metadata, and refuses the rest with the same cause.
    MidiSyncSettings settings;
    settings.mDuration = 9;
    const VellProtocolMessage::ObjectInfo info = MakeInfo("Offset", "note");
    // Assembled from the parts of the object writer: header, message, metadata. The items must
    // follow in the order in which the header lists them, and the metadata has to be passed to
    // WriteHeader so that it is listed at all.
    std::string good;
    {
        CodedStreamOutput output;
        output.Open(&good);
        settings.WriteHeader(output, &info);
        settings.WriteToCodedStream(output);
        output.WriteSizedMessage(info);
        ASSERT_TRUE(output.Close());
    }
    // Positions of the two lengths that the cases overwrite: the metadata's is counted from the
    // end of the image, the message's from the start, after the magic, the header's length and the
    // header.
    const std::size_t infoStart = good.size() - 4 - info.ByteSizeLong();
    const std::size_t messageStart = 8 + LittleEndian32(good, 4);
    const auto infoLength = static_cast<std::uint32_t>(info.ByteSizeLong());
    // Payloads in the order given, each of one item (another writer's as two bytes).
    const auto ordered = [&](const std::vector<std::string>& types) {
        std::string bytes;
        CodedStreamOutput output;
        output.Open(&bytes);
        FileHeader header;
        for (const std::string& type : types)
            header.AddPayload(type, 0, 1);
        header.Write(output);
        VellProtocolMessage::MidiSync message;
        for (const std::string& type : types)
        {
            if (type == "MidiSync")
                output.WriteSizedMessage(message);
            else if (type == "ObjectInfo")
                output.WriteSizedMessage(info);
            else
                output.WriteSizedMessage(std::string("\x08\x05", 2));
        }
        output.Close();
        return bytes;
    };
    // The table begins with the one image that is as it was written. Enlarging the message's
    // length by 2 makes it swallow half of the metadata's length, so the next length would be read
    // from a shifted position; the count and order cases leave all lengths true and change only
    // what the header says.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"the image as written", good},
        {"the metadata's length past the end", WithLength(good, infoStart, infoLength + 1)},
        {"the metadata's length short of its bytes", WithLength(good, infoStart, infoLength - 1)},
        {"the message's length past the end", WithLength(good, messageStart, 0x7FFFFFF0u)},
        {"the message's length reaching into the metadata",
         WithLength(good, messageStart, LittleEndian32(good, messageStart) + 2)},
        {"a byte after the metadata", good + '\0'},
        {"the metadata declared with 2 items", WithItemCount(good, 1, 2)},
        {"the message declared with 0 items", WithItemCount(good, 0, 0)},
        {"the metadata before another writer's payload", ordered({"MidiSync", "ObjectInfo", "LaterWritersPayload"})},
        {"no metadata", ordered({"MidiSync", "LaterWritersPayload"})},
        {"only the metadata", ordered({"ObjectInfo"})},
        {"another writer's payload before the metadata", ordered({"MidiSync", "LaterWritersPayload", "ObjectInfo"})},
        {"an empty image", ""},
    };
    // Adds each proper prefix of the image. It starts at 1 because the empty image is in the table
    // already, and stops before the full size because that is the first case.
    for (std::size_t length = 1; length < good.size(); ++length)
        cases.emplace_back("the image cut after " + std::to_string(length) + " bytes", good.substr(0, length));
    int taken = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        VellProtocolMessage::ObjectInfo expected;
        // Both readers start from the same known cause, so the comparison of the causes afterwards
        // covers successful reads too: either both clear the earlier cause or both leave it.
        StorableObjectBase::SetLastReadError("earlier");
        const bool expectedRead = StorableObjectBase::ReadObjectInfoFromBuffer(c.second, expected);
        const std::string expectedCause = StorableObjectBase::GetLastReadError();
        VellProtocolMessage::ObjectInfo read;
        // A value no reader would return. If a successful read failed to set the offset, the check
        // that it is at least 0 would catch that.
        std::int64_t at = -1;
        StorableObjectBase::SetLastReadError("earlier");
        EXPECT_EQ(StorableObjectBase::ReadObjectInfoAndOffsetFromBuffer(c.second, read, at), expectedRead);
        EXPECT_EQ(StorableObjectBase::GetLastReadError(), expectedCause);
        if (!expectedRead)
        {
            EXPECT_NE(expectedCause, "") << "a refusal tells its cause";
            continue;
        }
        ++taken;
        EXPECT_EQ(read.DebugString(), expected.DebugString());
        // The metadata is the image's last item: its length, then its bytes, up to the end.
        ASSERT_GE(at, 0);
        ASSERT_LE(static_cast<std::size_t>(at) + 4, c.second.size());
        EXPECT_EQ(LittleEndian32(c.second, static_cast<std::size_t>(at)), expected.ByteSizeLong());
        // The offset is that of the metadata's length, so the rest of the image from there is four
        // bytes more than the metadata. A writer can cut the image at this position and put new
        // metadata in its place.
        EXPECT_EQ(c.second.size() - static_cast<std::size_t>(at), 4 + expected.ByteSizeLong());
    }
    // Two readers that refused everything with equal causes would agree in each round. The count
    // excludes that, and it also fixes that images with the metadata before another payload, or
    // with nothing but metadata, are among the refused.
    EXPECT_EQ(taken, 2) << "the image as written and the one with another writer's payload before the metadata";
}

TEST(ObjectFile, AnEditedMetadataKeepsEveryOtherByteAndWritesWhatTheMetadataWriterWrites)
{
    // A file of another writer (a payload this reader does not know, of two items, between the
    // message and the metadata): the edit is given the file's metadata
    // and leaves the file its bytes before the metadata and the edited metadata, the same
    // bytes the metadata writer leaves with that metadata.
    TemporaryFolder folder;
    VellProtocolMessage::MidiSync message;
    message.mutable_duration()->set_value(12);
    const VellProtocolMessage::ObjectInfo info = MakeInfo("Stored", std::string(300, 'n'));
    std::string image;
    {
        CodedStreamOutput output;
        output.Open(&image);
        FileHeader header;
        header.AddPayload("MidiSync", 0, 1);
        header.AddPayload("LaterWritersPayload", 3, 2);
        header.AddPayload("ObjectInfo", VellProtocolMessage::ObjectInfo::CURRENT_VERSION, 1);
        header.Write(output);
        output.WriteSizedMessage(message);
        output.WriteSizedMessage(MakeInfo("Not the metadata", ""));
        output.WriteSizedMessage(std::string("\x08\x05", 2));
        output.WriteSizedMessage(info);
        ASSERT_TRUE(output.Close());
    }
    // All bytes up to the length in front of the metadata: the header, the message and both items
    // of the unknown payload. Neither of the writers may change any of them.
    const std::string kept = image.substr(0, image.size() - 4 - info.ByteSizeLong());
    // Two equal files, one for each writer, so that the results can be compared with each other
    // byte for byte.
    WriteWholeFile(folder / "edited.vell", image);
    WriteWholeFile(folder / "written.vell", image);

    VellProtocolMessage::ObjectInfo given;
    // Takes a copy of the metadata before changing it. The copy shows afterwards that the function
    // was given what the file held and not an empty message, which the three assignments alone
    // would not reveal.
    const auto edit = [&](VellProtocolMessage::ObjectInfo& i) {
        given = i;
        i.set_name("Short");
        i.set_note("");
        i.set_rating(4);
    };
    ASSERT_TRUE(StorableObjectBase::EditObjectInfoInFile(folder / "edited.vell", edit))
        << StorableObjectBase::GetLastWriteError();
    EXPECT_EQ(given.DebugString(), info.DebugString()) << "the edit starts from the file's metadata";
    // The same three changes made on the metadata the test wrote. The uuid and the tag are not
    // touched by the edit and have to come through it.
    VellProtocolMessage::ObjectInfo edited = info;
    edited.set_name("Short");
    edited.set_note("");
    edited.set_rating(4);
    ASSERT_TRUE(StorableObjectBase::WriteObjectInfoToFile(folder / "written.vell", edited));

    const std::string after = ReadWholeFile(folder / "edited.vell");
    ASSERT_EQ(after.size(), kept.size() + 4 + edited.ByteSizeLong()) << "nothing of the longer metadata stays";
    EXPECT_TRUE(after.compare(0, kept.size(), kept) == 0) << "the bytes before the metadata are kept";
    EXPECT_EQ(LittleEndian32(after, kept.size()), edited.ByteSizeLong());
    EXPECT_EQ(after.substr(kept.size() + 4), edited.SerializeAsString());
    EXPECT_TRUE(after == ReadWholeFile(folder / "written.vell")) << "both writers leave the same bytes";
    VellProtocolMessage::ObjectInfo read;
    ASSERT_TRUE(StorableObjectBase::ReadObjectInfoFromFile(folder / "edited.vell", read));
    EXPECT_EQ(read.DebugString(), edited.DebugString());
    EXPECT_EQ(ListNames(folder.GetPath()), "edited.vell;written.vell;");
}

TEST(ObjectFile, AnEditOfAFileTheMetadataReaderRefusesChangesNothing)
{
    // Files the metadata reader refuses, a missing one, and a good file whose edited metadata
    // no reader would take: the edit fails with the file named in its cause, the file keeps
    // every byte and no file is left beside it.
    TemporaryFolder folder;
    MidiSyncSettings settings;
    settings.mDuration = 3;
    const VellProtocolMessage::ObjectInfo info = MakeInfo("Kept", "");
    ASSERT_TRUE(settings.WriteToFile(folder / "good.vell", &info));
    const std::string good = ReadWholeFile(folder / "good.vell");
    const std::size_t infoStart = good.size() - 4 - info.ByteSizeLong();
    const std::string path = folder / "obj.vell";
    const struct
    {
        const char* name;
        std::string image;
        // Whether the edit function is reached. It is called only after the file's metadata has
        // been read successfully, so a refused file must not lead to a call; in the last case the
        // function runs and its result is refused.
        bool editCalled;
        std::function<void(VellProtocolMessage::ObjectInfo&)> edit;
    } cases[] = {
        {"the file cut inside its metadata", good.substr(0, good.size() - 1), false, nullptr},
        {"the metadata's length past the end",
         WithLength(good, infoStart, static_cast<std::uint32_t>(info.ByteSizeLong() + 9)), false, nullptr},
        {"bytes after the metadata", good + "tail", false, nullptr},
        {"the metadata declared with 0 items", WithItemCount(good, 1, 0), false, nullptr},
        {"no file", "", false, nullptr},
        {"edited metadata with more list entries than a reader counts", good, true,
         [](VellProtocolMessage::ObjectInfo& i) {
             // Together with the tag the metadata already has, this goes over the number of
             // entries a reader takes. Here the file is good and the new content is not, so the
             // refusal has to come after the edit and before the file is replaced.
             for (int n = 0; n <= StoredListLimits::kEntriesPerList; ++n)
                 i.add_tag("t");
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The case is recognised by its name, so this text has to stay the same as the one in the
        // table. For it the file left by the previous case is removed.
        const bool exists = std::string(c.name) != "no file";
        if (exists)
            WriteWholeFile(path, c.image);
        else
            ::unlink(path.c_str());
        // Taken after the case's file has been put in place or removed. Comparing with it later
        // covers both a temporary file left behind and a file created where there was none.
        const std::string listing = ListNames(folder.GetPath());
        bool called = false;
        StorableObjectBase::SetLastReadError("earlier");
        EXPECT_FALSE(StorableObjectBase::EditObjectInfoInFile(path, [&](VellProtocolMessage::ObjectInfo& i) {
            called = true;
            // Cases without an edit hold an empty function, and calling that would throw. The flag
            // is set before this, so an unexpected call is still recorded.
            if (c.edit)
                c.edit(i);
        }));
        EXPECT_EQ(called, c.editCalled);
        const std::string cause = StorableObjectBase::GetLastWriteError();
        // A refused file is named; refused metadata is told by what a reader refuses in it.
        EXPECT_NE(cause.find(c.editCalled ? "entries" : path), std::string::npos) << cause;
        // The edit reads the file internally, and that read fails in most of these cases. Its
        // cause has to be reported as a write error, while the read error the caller may still
        // want to look at is put back or left alone.
        EXPECT_EQ(StorableObjectBase::GetLastReadError(), "earlier") << "the read error of the caller's is kept";
        if (exists)
        {
            EXPECT_TRUE(ReadWholeFile(path) == c.image);
        }
        EXPECT_EQ(ListNames(folder.GetPath()), listing);
    }
}

TEST(ObjectFile, AMetadataEditOfAFifoAtTheFilesPlaceFailsAtOnce)
{
    // A FIFO put at a stored file's place: opening it to read the metadata must not wait for a
    // writer that never comes (the caller holds the library's session meanwhile). Both
    // metadata writers refuse it at once with the place named, and leave it as it is.
    TemporaryFolder folder;
    const std::string fifo = folder / "obj.vell";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const VellProtocolMessage::ObjectInfo info = MakeInfo("Never", "");
    std::atomic<bool> done{false};
    // Both results start as true, the value that fails the test. They change only if the calls
    // return and report a refusal.
    bool edited = true;
    bool written = true;
    std::string editCause;
    std::string writeCause;
    // The calls run in a thread of their own because a blocked open could not be interrupted from
    // the test itself. Each cause is copied in the thread that made the call and before the next
    // one, and the flag is set last, when all results are in place.
    std::thread writer([&] {
        edited = StorableObjectBase::EditObjectInfoInFile(fifo, [](VellProtocolMessage::ObjectInfo& i) {
            i.set_rating(1);
        });
        editCause = StorableObjectBase::GetLastWriteError();
        written = StorableObjectBase::WriteObjectInfoToFile(fifo, info);
        writeCause = StorableObjectBase::GetLastWriteError();
        done = true;
    });
    // A FIFO opened for writing lets a waiting open through, so the thread ends before the
    // test does; each open lets one waiting read through.
    const bool ended = Calliven::Testing::WaitUntil([&] { return done.load(); });
    while (!done.load())
    {
        // Without blocking, opening a FIFO for writing fails at once if nobody is opening it for
        // reading, so a negative result is normal here and the loop tries again. When a reader is
        // waiting, the open succeeds and releases it.
        const int open = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (open >= 0)
            ::close(open);
        std::this_thread::yield();
    }
    // The thread is joined before any assertion can leave the test. Destroying a thread object
    // that is still joinable would end the whole process, and the thread refers to variables of
    // this function.
    writer.join();
    ASSERT_TRUE(ended) << "the metadata read waits on the FIFO";
    EXPECT_FALSE(edited);
    EXPECT_FALSE(written);
    for (const std::string& cause : {editCause, writeCause})
    {
        EXPECT_NE(cause.find(fifo), std::string::npos) << cause;
        EXPECT_NE(cause.find("no regular file"), std::string::npos) << cause;
    }
    struct stat status;
    // Looks at the entry itself. A writer that replaced the FIFO by a regular file through a
    // rename would have left the same name in the folder, so the list of names alone would not be
    // enough.
    ASSERT_EQ(::lstat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(ListNames(folder.GetPath()), "obj.vell;");
}

TEST(ObjectFile, MetadataEditsWithinADeferralReadTheWriteWaitingForItsRename)
{
    // A file written in the same deferral waits under another name: an edit of its metadata
    // starts from that file, and a second edit from the first one's, so no edit of the call
    // is lost when they go in place.
    TemporaryFolder folder;
    const std::string path = folder / "obj.vell";
    MidiSyncSettings settings;
    settings.mDuration = 5;
    const VellProtocolMessage::ObjectInfo old = MakeInfo("Old", "");
    const VellProtocolMessage::ObjectInfo written = MakeInfo("Written", "");
    ASSERT_TRUE(settings.WriteToFile(path, &old));
    const std::string before = ReadWholeFile(path);
    {
        // While this object exists, files written through the library are kept under other names
        // until the renames are committed. The edits that follow must look there for the file and
        // not at its final path.
        FileUtil::ScopedDeferredFlush deferred;
        settings.mDuration = 6;
        ASSERT_TRUE(settings.WriteToFile(path, &written));
        std::string given;
        ASSERT_TRUE(StorableObjectBase::EditObjectInfoInFile(path, [&](VellProtocolMessage::ObjectInfo& i) {
            given = i.name();
            i.set_rating(2);
        })) << StorableObjectBase::GetLastWriteError();
        EXPECT_EQ(given, "Written");
        ASSERT_TRUE(StorableObjectBase::EditObjectInfoInFile(path, [&](VellProtocolMessage::ObjectInfo& i) {
            given = i.name() + " " + std::to_string(i.rating());
            i.add_tag("second");
        })) << StorableObjectBase::GetLastWriteError();
        // The rating comes from the first edit, which itself has not been put in place yet. Had
        // the second edit started from the write before it, the text would end in 0 and the rating
        // would be lost.
        EXPECT_EQ(given, "Written 2");
        EXPECT_TRUE(ReadWholeFile(path) == before) << "nothing is in place before the commit";
        // The two steps belong together: the commit puts the waiting files in place, and finishing
        // with true keeps them. Both come before the end of the scope, which would discard what
        // was not committed.
        ASSERT_TRUE(FileUtil::CommitPendingRenames());
        FileUtil::FinishPendingRenames(true);
    }
    MidiSyncSettings read;
    VellProtocolMessage::ObjectInfo info;
    ASSERT_TRUE(read.ReadFromFile(path, &info)) << StorableObjectBase::GetLastReadError();
    EXPECT_EQ(read.mDuration, 6);
    EXPECT_EQ(info.name(), "Written");
    EXPECT_EQ(info.rating(), 2u);
    // The tag MakeInfo gave the written metadata and the one the second edit added. With the
    // rating of 2 this shows that the write and both edits ended up in one file.
    ASSERT_EQ(info.tag_size(), 2);
    EXPECT_EQ(info.tag(1), "second");
    EXPECT_EQ(ListNames(folder.GetPath()), "obj.vell;");
}

// Replaces the metadata of an image in memory, with the result going to another string. The
// message has to be readable from the copy with its value unchanged.
TEST(ObjectFile, MetadataOfAFileImageIsReplacedInACopy)
{
    MidiSyncSettings settings;
    settings.mTimes = 4;
    std::string image;
    {
        CodedStreamOutput output;
        output.Open(&image);
        const VellProtocolMessage::ObjectInfo info = MakeInfo("Old", "old note");
        settings.WriteHeader(output, &info);
        settings.WriteToCodedStream(output);
        output.WriteSizedMessage(info);
        ASSERT_TRUE(output.Close());
    }
    std::string copy;
    ASSERT_TRUE(StorableObjectBase::WriteObjectInfoToBuffer(copy, image, MakeInfo("New", "")));
    VellProtocolMessage::ObjectInfo info;
    ASSERT_TRUE(StorableObjectBase::ReadObjectInfoFromBuffer(copy, info));
    EXPECT_EQ(info.name(), "New");
    MidiSyncSettings read;
    ASSERT_TRUE(read.ReadFromFileBuffer(copy, nullptr));
    EXPECT_EQ(read.mTimes, 4);

    std::string unchanged;
    // An image without metadata is copied as it is and the call succeeds. This differs from the
    // writer for files, which refuses a file that has no metadata to replace. An image that is
    // only the four bytes of the magic has no readable header and is refused.
    ASSERT_TRUE(StorableObjectBase::WriteObjectInfoToBuffer(unchanged, kGoldenMidiSync, MakeInfo("X", "")));
    EXPECT_EQ(unchanged, kGoldenMidiSync);
    EXPECT_FALSE(StorableObjectBase::WriteObjectInfoToBuffer(unchanged, "Vell", MakeInfo("X", "")));
}

// Lets each of three writers run out of permitted file size in the middle of its work. The target
// must hold its old bytes afterwards, which it can only do if the new content is written elsewhere
// first and the unfinished file is removed again.
TEST(ObjectFile, FailedWritesLeaveTheOldFileByteIdentical)
{
    TemporaryFolder folder;
    MidiSyncSettings settings;
    settings.mDuration = 5;
    const VellProtocolMessage::ObjectInfo info = MakeInfo("Kept", "kept");
    ASSERT_TRUE(settings.WriteToFile(folder / "obj.vell", &info));
    const std::string before = ReadWholeFile(folder / "obj.vell");

    // Files may not grow beyond 64 bytes: every complete write below needs more.
    const VellProtocolMessage::ObjectInfo big = MakeInfo("Big", std::string(4096, 'b'));
    // The function passed in returns true when the write was refused, and the expected 0 stands
    // for that. The note of 4096 bytes is far above the limit of 64, so the failure does not
    // depend on how large the rest of the file is.
    EXPECT_EQ(Testing::RunUnderFileSizeLimit(64, [&] { return !settings.WriteToFile(folder / "obj.vell", &big); }), 0);
    EXPECT_EQ(Testing::RunUnderFileSizeLimit(64, [&] {
                  return !StorableObjectBase::WriteObjectInfoToFile(folder / "obj.vell", big);
              }),
              0);
    VellProtocolMessage::MidiSync message;
    message.mutable_duration()->set_value(9);
    EXPECT_EQ(Testing::RunUnderFileSizeLimit(64, [&] {
                  return !StorableObjectBase::WriteToFileStatic(folder / "obj.vell", message, "MidiSync", 0, &big, true);
              }),
              0);

    EXPECT_EQ(ReadWholeFile(folder / "obj.vell"), before);
    EXPECT_EQ(ListNames(folder.GetPath()), "obj.vell;") << "temporary files are removed";
}

TEST(ObjectFile, AnItemNoReaderAcceptsIsNeverWrittenOverAGoodFile)
{
    // An item beyond the most bytes a reader takes would turn a good file into one that can
    // never be read again: the write is refused and the old file and image stay as they were.
    TemporaryFolder folder;
    VellProtocolMessage::MidiSync message;
    message.mutable_duration()->set_value(9);
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(folder / "obj.vell", message, "MidiSync", 0, nullptr, true));
    const std::string before = ReadWholeFile(folder / "obj.vell");
    // The note alone has as many bytes as a reader takes for a whole item. The uuid, the name, the
    // tag and the note's own length bring the message over the limit, which the assertion after it
    // confirms.
    const VellProtocolMessage::ObjectInfo huge =
        MakeInfo("Huge", std::string(CodedStreamInput::kMaxMessageBytes, 'h'));
    ASSERT_GT(huge.ByteSizeLong(), CodedStreamInput::kMaxMessageBytes);

    EXPECT_FALSE(StorableObjectBase::WriteToFileStatic(folder / "obj.vell", message, "MidiSync", 0, &huge, true));
    // Compared without printing: a failure would show tens of megabytes.
    EXPECT_TRUE(ReadWholeFile(folder / "obj.vell") == before);
    EXPECT_EQ(ListNames(folder.GetPath()), "obj.vell;") << "temporary files are removed";
    std::string image = "held";
    CodedStreamOutput output;
    output.Open(&image);
    // Here the oversized message is the main item and the stream writes to a string that is not
    // empty. The refusal may not leave even a header behind what the string held.
    EXPECT_FALSE(StorableObjectBase::WriteToStreamStatic(output, huge, "ObjectInfo", 0, nullptr));
    output.Close();
    EXPECT_TRUE(image == "held") << image.size() << " bytes";
}

namespace
{
/** The tempo-sync settings with a field the schema does not know, held by the object and
    handed to the write apart (never copied into a message), and an extra payload of one item
    when extra is set. */
class PaddedMidiSync : public MidiSyncSettings
{
public:
    // Fills the message with the known settings and returns the address of the padding, which the
    // object keeps. The fields must therefore stay unchanged, and the object alive, until the
    // write has finished.
    const google::protobuf::UnknownFieldSet* StoreForWrite(VellProtocolMessage::MidiSync& message) const override
    {
        Store(message);
        return &mPadding;
    }
    // Lists the additional payload under the same condition under which its item is written below.
    // If the two conditions differed, the header would declare an item that does not follow, or an
    // item would follow undeclared, and readers refuse both.
    void AddExtraFilePayloadsToFileHeader(FileHeader& header) const override
    {
        if (mExtra != nullptr)
            header.AddPayload("Extra", 0, 1);
    }
    void WriteExtraPayloadsToCodedStream(CodedStreamOutput& output) const override
    {
        if (mExtra != nullptr)
            output.WriteSizedMessage(*mExtra);
    }

    google::protobuf::UnknownFieldSet mPadding;
    // Null means that there is no additional payload. The string belongs to the test and has to
    // exist for as long as the object may be written.
    const std::string* mExtra = nullptr;
};
} // namespace

TEST(ObjectFile, AnItemJustOverWhatAReaderTakesIsRefusedBeforeItIsWrittenAndTheGoodFileStays)
{
    // The object writer with its own message, an extra payload's item or the metadata one byte
    // (or a few) over the most a reader takes: the write fails with that cause and the good
    // file stays readable, byte for byte. One buffer of the cap's size serves every case: it is
    // moved into the item and back, never copied.
    TemporaryFolder folder;
    const VellProtocolMessage::ObjectInfo info = MakeInfo("Good", "good");
    PaddedMidiSync writer;
    writer.mDuration = 5;
    ASSERT_TRUE(writer.WriteToFile(folder / "obj.vell", &info));
    const std::string before = ReadWholeFile(folder / "obj.vell");
    writer.mDuration = 0; // the message holds only the padding

    const std::size_t cap = CodedStreamInput::kMaxMessageBytes;
    std::string big(cap + 1, 'x');
    VellProtocolMessage::ObjectInfo bigInfo = info;
    // Each case puts the large buffer into one place of the object and takes it back afterwards.
    // The buffer has to return with its full size, because the next case and the end of the test
    // use it again.
    const struct
    {
        const char* name;
        std::function<void()> set;
        std::function<void()> unset;
        const VellProtocolMessage::ObjectInfo* info;
    } cases[] = {
        {"the object's message",
         [&] {
             // Tag (2 bytes) and length (4) of field 1000, then the bytes: cap + 1 in all.
             big.resize(cap - 5);
             // With 2 bytes of tag and 4 of length the item comes to 2 + 4 + (cap - 5) = cap + 1,
             // one byte over the limit. Swapping hands over the buffer without copying its tens of
             // megabytes.
             writer.mPadding.AddLengthDelimited(1000)->swap(big);
         },
         [&] {
             // The buffer is taken back before the fields are cleared, since clearing them would
             // free it. The size is then restored, because this case had shortened it by 6.
             writer.mPadding.mutable_field(0)->mutable_length_delimited()->swap(big);
             writer.mPadding.Clear();
             big.resize(cap + 1, 'x');
         },
         &info},
        {"an extra payload's item", [&] { writer.mExtra = &big; }, [&] { writer.mExtra = nullptr; }, &info},
        {"the object information", [&] { bigInfo.mutable_note()->swap(big); },
         [&] { bigInfo.mutable_note()->swap(big); }, &bigInfo},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.set();
        // A recognisable earlier text. If the refused write did not report a cause of its own,
        // this text would still be there and the search for the expected one would fail.
        StorableObjectBase::SetLastWriteError("stale");
        EXPECT_FALSE(writer.WriteToFile(folder / "obj.vell", c.info));
        EXPECT_NE(StorableObjectBase::GetLastWriteError().find("more than the " + std::to_string(cap) +
                                                               " a reader takes"),
                  std::string::npos)
            << StorableObjectBase::GetLastWriteError();
        c.unset();
        // Compared without printing: a failure would show tens of megabytes.
        EXPECT_TRUE(ReadWholeFile(folder / "obj.vell") == before);
        EXPECT_EQ(ListNames(folder.GetPath()), "obj.vell;") << "the file beside it is removed";
        MidiSyncSettings read;
        VellProtocolMessage::ObjectInfo readInfo;
        EXPECT_TRUE(read.ReadFromFile(folder / "obj.vell", &readInfo)) << StorableObjectBase::GetLastReadError();
        // The duration of 5 comes from the first write; the writer itself has been at 0 since
        // then. Reading 5 thus shows that the file is the old one and not a new one without its
        // large part.
        EXPECT_EQ(read.mDuration, 5);
    }

    // The sized-message writer itself writes nothing of such an item, and nothing after it.
    std::string image = "held";
    CodedStreamOutput output;
    output.Open(&image);
    // The writer for a single item is given the buffer directly, now cap + 1 bytes again. After
    // the refusal the stream stays in its failed state: the small item that follows is not written
    // either, and the close reports the failure.
    output.WriteSizedMessage(big);
    output.WriteSizedMessage(std::string("after"));
    EXPECT_NE(output.GetError(), "");
    EXPECT_FALSE(output.Close());
    EXPECT_TRUE(image == "held") << image.size() << " bytes";
}

namespace
{
/** The metadata message as a storable object of its own: a message with a list (its tags),
    written and read by the object writers. */
class TaggedObject : public TypedStorableObjectBase<VellProtocolMessage::ObjectInfo>
{
public:
    // Both directions copy the whole message, so whatever a test puts into mMessage, including a
    // list that is too long or a text that is not valid, reaches the writer unaltered.
    void Store(VellProtocolMessage::ObjectInfo& message) const override { message = mMessage; }
    void Recall(const VellProtocolMessage::ObjectInfo& message) override { mMessage = message; }

    VellProtocolMessage::ObjectInfo mMessage;
};

/** A message whose list of tags holds count entries of one byte. */
VellProtocolMessage::ObjectInfo MakeTagged(int count)
{
    // Sets neither uuid nor note and adds exactly count tags, unlike MakeInfo, so the number of
    // entries is the number given.
    VellProtocolMessage::ObjectInfo message;
    message.set_name("Tagged");
    for (int i = 0; i < count; ++i)
        message.add_tag("t");
    return message;
}
} // namespace

TEST(ObjectFile, AMessageAReaderWouldRefuseIsRefusedBeforeItIsWrittenAndTheGoodFileStays)
{
    // Each writer given a message a reader refuses (a list one entry more than a reader
    // counts, a text that is not UTF-8): the write fails with its cause (for the list, the
    // reader's own) and the good file (or image) stays byte for byte. Exactly at the limit the same writer writes it and its reader reads it back.
    TemporaryFolder folder;
    const VellProtocolMessage::ObjectInfo info = MakeInfo("Good", "good");
    const std::string path = folder / "obj.vell";
    std::string image;
    const struct
    {
        const char* name;
        std::function<bool(const VellProtocolMessage::ObjectInfo& message)> write;
        std::function<bool(VellProtocolMessage::ObjectInfo& message)> read;
        // Tells where the result lies: in the string image or in the file at path. The comparison
        // with the earlier bytes and the expected list of files depend on it.
        bool inMemory;
        // What has to exist before the first write. Only the metadata writer needs it, because it
        // replaces metadata in a file that is already there; the others start from nothing and
        // leave it empty.
        std::function<bool()> prepare;
    } writers[] = {
        {"the object writer",
         [&](const VellProtocolMessage::ObjectInfo& message) {
             TaggedObject object;
             object.mMessage = message;
             return object.WriteToFile(path, &info);
         },
         [&](VellProtocolMessage::ObjectInfo& message) {
             TaggedObject object;
             VellProtocolMessage::ObjectInfo readInfo;
             const bool read = object.ReadFromFile(path, &readInfo);
             // Handed over whether or not the read succeeded. The success is returned separately,
             // and the caller looks at the message only after checking it.
             message = object.mMessage;
             return read;
         },
         false,
         nullptr},
        {"the one-message writer",
         [&](const VellProtocolMessage::ObjectInfo& message) {
             return StorableObjectBase::WriteToFileStatic(path, message, "ObjectInfo", 0, &info, true);
         },
         [&](VellProtocolMessage::ObjectInfo& message) {
             VellProtocolMessage::ObjectInfo readInfo;
             return StorableObjectBase::ReadFromFileStatic(path, message, "ObjectInfo", 0, &readInfo);
         },
         false,
         nullptr},
        {"the one-message writer into an image",
         [&](const VellProtocolMessage::ObjectInfo& message) {
             CodedStreamOutput output;
             output.Open(&image);
             const bool written = StorableObjectBase::WriteToStreamStatic(output, message, "ObjectInfo", 0, nullptr);
             // The close stands first so that it is carried out even when the write was refused.
             // In the other order the evaluation would stop at the failed write and leave the
             // stream open on the image.
             return output.Close() && written;
         },
         [&](VellProtocolMessage::ObjectInfo& message) {
             CodedStreamInput input;
             input.OpenBuffer(image);
             return StorableObjectBase::ReadFromStreamStatic(input, message, "ObjectInfo", 0, nullptr);
         },
         true,
         nullptr},
        {"the sized-message writer",
         [&](const VellProtocolMessage::ObjectInfo& message) {
             return StorableObjectBase::WriteFileReplacing(path, true, [&](CodedStreamOutput& output) {
                 FileHeader header;
                 StorableObjectBase::PrepareSimpleHeaderStatic(header, "ObjectInfo", 0, false);
                 header.Write(output);
                 output.WriteSizedMessage(message);
                 // Reports success although the item before it may have been refused. The stream
                 // keeps that error, and WriteFileReplacing is expected to notice it and leave the
                 // good file in place.
                 return true;
             });
         },
         [&](VellProtocolMessage::ObjectInfo& message) {
             return StorableObjectBase::ReadFromFileStatic(path, message, "ObjectInfo", 0, nullptr);
         },
         false,
         nullptr},
        {"the metadata writer",
         [&](const VellProtocolMessage::ObjectInfo& message) {
             return StorableObjectBase::WriteObjectInfoToFile(path, message);
         },
         [&](VellProtocolMessage::ObjectInfo& message) {
             return StorableObjectBase::ReadObjectInfoFromFile(path, message);
         },
         false,
         // A file whose metadata it replaces.
         [&] { return StorableObjectBase::WriteToFileStatic(path, info, "ObjectInfo", 0, &info, true); }},
    };
    const int limit = StoredListLimits::kEntriesPerList;
    const VellProtocolMessage::ObjectInfo over = MakeTagged(limit + 1);
    const VellProtocolMessage::ObjectInfo atLimit = MakeTagged(limit);
    // A text that is not UTF-8 serializes (protobuf only logs it) but no parse takes it back.
    VellProtocolMessage::ObjectInfo badName = MakeTagged(3);
    // The byte E9 announces a character of three bytes, but the text ends there. The string is
    // stored and serialized as it is, and only a parse rejects it.
    badName.set_name("Caf\xE9");
    VellProtocolMessage::ObjectInfo badTag = MakeTagged(limit);
    // Two bytes that spell a plain ASCII character in a longer form than necessary, which UTF-8
    // does not permit. They are in the last entry of a list that is exactly at the limit, so the
    // check has to go through the entire list to find them.
    badTag.set_tag(limit - 1, "\xC0\xAF");
    // The reader's cause for the message one entry over.
    TaggedObject reader;
    // Takes the cause from a reader instead of writing it out, so the writers are held to the same
    // wording. The two texts that are not UTF-8 are refused by the reader too; their causes are
    // given in the table because the writers name the field.
    ASSERT_FALSE(reader.ReadFromBuffer(over.SerializeAsString()));
    const std::string cause = StorableObjectBase::GetLastReadError();
    ASSERT_NE(cause.find(std::to_string(limit)), std::string::npos) << cause;
    ASSERT_FALSE(reader.ReadFromBuffer(badName.SerializeAsString()));
    ASSERT_FALSE(reader.ReadFromBuffer(badTag.SerializeAsString()));
    const struct
    {
        const char* name;
        // A reference, so the table does not copy the long lists. The messages are declared before
        // the table and outlive it.
        const VellProtocolMessage::ObjectInfo& message;
        std::string cause;
    } refused[] = {
        {"a list one entry over", over, cause},
        {"a name that is not UTF-8", badName, "the text VellProtocolMessage.ObjectInfo.name is not valid UTF-8"},
        {"a list entry that is not UTF-8", badTag, "the text VellProtocolMessage.ObjectInfo.tag is not valid UTF-8"},
    };

    for (const auto& writer : writers)
    {
        SCOPED_TRACE(writer.name);
        image.clear();
        ::unlink(path.c_str());
        if (writer.prepare)
        {
            ASSERT_TRUE(writer.prepare());
        }
        const auto current = [&] { return writer.inMemory ? image : ReadWholeFile(path); };
        // A small good message with three tags is written first. It is what has to remain after
        // each refused write, and the three tags read back further down identify it.
        ASSERT_TRUE(writer.write(MakeTagged(3))) << StorableObjectBase::GetLastWriteError();
        const std::string before = current();

        for (const auto& bad : refused)
        {
            SCOPED_TRACE(bad.name);
            StorableObjectBase::SetLastWriteError("stale");
            EXPECT_FALSE(writer.write(bad.message));
            EXPECT_NE(StorableObjectBase::GetLastWriteError().find(bad.cause), std::string::npos)
                << StorableObjectBase::GetLastWriteError();
            EXPECT_TRUE(current() == before) << "the good file stays byte for byte";
            // For the writer into memory the folder has to stay empty. For the others there may be
            // the target and nothing else, so a temporary file left by the refused write would
            // show.
            EXPECT_EQ(ListNames(folder.GetPath()), writer.inMemory ? "" : "obj.vell;")
                << "the file beside it is removed";
            VellProtocolMessage::ObjectInfo read;
            ASSERT_TRUE(writer.read(read)) << StorableObjectBase::GetLastReadError();
            EXPECT_EQ(read.tag_size(), 3);
        }

        VellProtocolMessage::ObjectInfo read;
        // Opening a stream on a string keeps what the string holds and writes behind it. Without
        // clearing it, the message at the limit would come after the earlier image, and the read
        // would find the old one first.
        image.clear();
        ASSERT_TRUE(writer.write(atLimit)) << StorableObjectBase::GetLastWriteError();
        ASSERT_TRUE(writer.read(read)) << StorableObjectBase::GetLastReadError();
        EXPECT_EQ(read.tag_size(), limit);
    }
}

TEST(ObjectFile, OnlyATextAParseWouldRefuseIsRefusedAtAnyDepth)
{
    // A text nested in a list entry is checked as one at the top is; a well-formed text of
    // several bytes a character passes, and so do bytes in an unknown field, which no parse
    // checks.
    struct Case
    {
        const char* name;
        std::string type;
        std::string unknownBytes;
        // The text expected in the write error. Being empty it selects the other branch of the
        // test, in which the message has to be written and read back equal.
        std::string cause; // empty: written and read back
    };
    const Case cases[] = {
        {"a nested text that is not UTF-8", "Obj\xFF", "", "VellProtocolMessage.PayloadInfo.type is not valid UTF-8"},
        {"a truncated character", "Caf\xC3", "", "VellProtocolMessage.PayloadInfo.type is not valid UTF-8"},
        {"well-formed characters of several bytes", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", "", ""},
        {"bytes in an unknown field", "Obj", "\xFF\xFE", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        VellProtocolMessage::FileInfo message;
        message.add_payload_info()->set_type("First");
        // The text under test is in the second entry of the list, after a good one, so a check
        // that looked only at the first entry would let it pass.
        message.add_payload_info()->set_type(c.type);
        if (!c.unknownBytes.empty())
            message.mutable_payload_info(1)->GetReflection()->MutableUnknownFields(message.mutable_payload_info(1))
                ->AddLengthDelimited(99, c.unknownBytes);
        std::string image;
        CodedStreamOutput output;
        output.Open(&image);
        const bool written = StorableObjectBase::WriteToStreamStatic(output, message, "FileInfo", 0, nullptr);
        // The stream is closed whatever the write returned, and its result is looked at
        // separately: after a refused text the close has to fail as well.
        const bool closed = output.Close();
        if (!c.cause.empty())
        {
            EXPECT_FALSE(written);
            EXPECT_FALSE(closed);
            EXPECT_NE(StorableObjectBase::GetLastWriteError().find(c.cause), std::string::npos)
                << StorableObjectBase::GetLastWriteError();
            EXPECT_EQ(image, "") << "none of the image is left";
            continue;
        }
        ASSERT_TRUE(written && closed) << StorableObjectBase::GetLastWriteError();
        CodedStreamInput input;
        ASSERT_TRUE(input.OpenBuffer(image));
        VellProtocolMessage::FileInfo read;
        ASSERT_TRUE(StorableObjectBase::ReadFromStreamStatic(input, read, "FileInfo", 0, nullptr))
            << StorableObjectBase::GetLastReadError();
        // Compares the serialized forms, which contain unknown fields too. The bytes FF FE in
        // field 99 must therefore have come through unchanged and not merely have been tolerated.
        EXPECT_EQ(read.SerializeAsString(), message.SerializeAsString());
    }
}

TEST(ObjectFile, ALongTextIsRefusedExactlyWhenAParseRefusesItWhereverItsBadByteLies)
{
    // Texts are looked at by blocks of ASCII first: a character (good or bad) at every place of
    // texts as long as a block and its edges, after a good character of two bytes or not, is
    // judged as the parse judges it, the parse of the same bytes being the reference. Bytes
    // after the text (an unknown field whose first byte is above 127) are not the text's.
    int mismatches = 0;
    // Lengths at and next to multiples of 8, 16, 32 and 64. A check that goes by blocks changes
    // its way of working at these places, for instance from whole blocks to the remaining bytes.
    for (const std::size_t length : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 71, 72, 95, 96,
                                     97, 127, 128, 129, 160, 191, 192, 193})
        for (const Utf8Characters::Kind& kind : Utf8Characters::kKinds)
            for (const bool goodFirst : {false, true})
                for (const bool bytesAfter : {false, true})
                    for (std::size_t at = goodFirst ? 2 : 0; at + kind.bytes.size() <= length; ++at)
                    {
                        std::string text(length, 'a');
                        // The good character takes the first two bytes and the tested one starts
                        // at 2 or later. The loop runs only while the tested character fits into
                        // the length, so the text has at least two bytes whenever this is reached.
                        if (goodFirst)
                            text.replace(0, 2, "\xC3\xA9");
                        text.replace(at, kind.bytes.size(), kind.bytes);
                        VellProtocolMessage::FileInfo message;
                        VellProtocolMessage::PayloadInfo* payload = message.add_payload_info();
                        payload->set_type(text);
                        // Field 16 as a length-delimited field has the tag 16 * 8 + 2 = 130, whose
                        // first byte is above 127. It follows the text directly in the serialized
                        // message, and the 80 bytes after it fill further blocks, so a check that
                        // reads on past the text's end would judge wrongly.
                        if (bytesAfter)
                            payload->GetReflection()->MutableUnknownFields(payload)->AddLengthDelimited(
                                16, std::string(80, '\xFF'));
                        VellProtocolMessage::FileInfo parsed;
                        // The parse decides what is right for this combination. The write has to
                        // succeed exactly when the parse does, the close has to agree, and a
                        // refused text must leave the image empty.
                        const bool parses = parsed.ParseFromString(message.SerializeAsString());
                        std::string image;
                        CodedStreamOutput output;
                        output.Open(&image);
                        const bool written =
                            StorableObjectBase::WriteToStreamStatic(output, message, "FileInfo", 0, nullptr);
                        const bool closed = output.Close();
                        // All disagreements are counted, but only the first ten are printed, as
                        // one mistake in the check could produce thousands. The counter is
                        // increased only when the condition before it holds.
                        if ((written != parses || closed != parses || (!parses && !image.empty())) &&
                            ++mismatches <= 10)
                            ADD_FAILURE() << kind.name << " at " << at << " of " << length
                                          << (goodFirst ? ", after a good character" : "")
                                          << (bytesAfter ? ", bytes above 127 after the text" : "") << ": "
                                          << (parses ? "parses" : "refused by a parse") << ", "
                                          << (written ? "written" : StorableObjectBase::GetLastWriteError());
                    }
    EXPECT_EQ(mismatches, 0);
}

TEST(ObjectFile, WritesFromSeveralThreadsAtOnceJudgeEachTypeByItsOwnTexts)
{
    // What a write checks of a message is found once per class and type, also by several
    // threads at once; the one class of dynamic messages serves types with texts in different
    // places, and each message is judged by its own type's texts.
    google::protobuf::DynamicMessageFactory factory;
    struct Case
    {
        std::string what;
        std::unique_ptr<google::protobuf::Message> message;
        std::string cause; // empty: written
    };
    // Declared after the factory and therefore destroyed before it, which dynamic messages need:
    // they use the type information the factory holds. The threads only read this list, and it is
    // complete before the first of them starts.
    std::vector<Case> cases;
    // Adds four messages for a type: generated or dynamic, each with a good and a bad text. The
    // path leads to the text; every name before the last is a repeated message field, to which one
    // entry is added. Three calls make 12 cases.
    const auto add = [&](const google::protobuf::Descriptor* type, std::vector<const char*> path) {
        for (const bool dynamic : {false, true})
            for (const bool good : {true, false})
            {
                const google::protobuf::Message* prototype =
                    dynamic ? factory.GetPrototype(type)
                            : google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
                std::unique_ptr<google::protobuf::Message> message(prototype->New());
                google::protobuf::Message* at = message.get();
                for (std::size_t i = 0; i + 1 < path.size(); ++i)
                    at = at->GetReflection()->AddMessage(at, at->GetDescriptor()->FindFieldByName(path[i]));
                const google::protobuf::FieldDescriptor* text = at->GetDescriptor()->FindFieldByName(path.back());
                at->GetReflection()->SetString(at, text, good ? "Caf\xC3\xA9" : "Caf\xC3");
                // A bad text is expected to be reported with the full name of its field. If a
                // check used the places of another type's texts, the message would be accepted or
                // the wrong field would be named.
                cases.push_back({type->name() + (dynamic ? ", dynamic" : "") + (good ? ", good" : ", bad"),
                                 std::move(message), good ? "" : text->full_name() + " is not valid UTF-8"});
            }
    };
    add(VellProtocolMessage::FileInfo::descriptor(), {"payload_info", "type"});
    add(VellProtocolMessage::ObjectInfo::descriptor(), {"name"});
    add(VellProtocolMessage::SoundList::descriptor(), {"name"});
    // One list for each thread, so the threads need no lock to record what went wrong. The lists
    // are read after all threads have been joined, and the failures are reported from the main
    // thread.
    std::vector<std::string> failures[6];
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::size(failures); ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < cases.size(); ++i)
            {
                // Each thread goes through all cases but starts elsewhere: with 12 cases the six
                // threads begin at 0, 5, 10, 3, 8 and 1. Different types are thus checked for the
                // first time at about the same moment.
                const Case& c = cases[(i + t * 5) % cases.size()];
                std::string image;
                CodedStreamOutput output;
                output.Open(&image);
                const bool written = StorableObjectBase::WriteToStreamStatic(output, *c.message,
                                                                            c.message->GetDescriptor()->name(), 0, nullptr);
                output.Close();
                const std::string& error = StorableObjectBase::GetLastWriteError();
                if (written != c.cause.empty() || (!written && error.find(c.cause) == std::string::npos))
                    failures[t].push_back(c.what + ": " + (written ? "written" : error));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::vector<std::string>& failed : failures)
        for (const std::string& failure : failed)
            ADD_FAILURE() << failure;
}

TEST(ObjectFile, TextsOfATypeWithFieldNumbersInTheThousandsAreJudgedAsAParseJudgesThem)
{
    // A type whose field numbers reach past the few thousand that are found by a direct table:
    // its texts (a plain one, one in a nested message and one in a list of them) are found by
    // a search. The pool is kept for the process: what a write found for a type stays with it.
    static const google::protobuf::DescriptorPool* const pool = [] {
        // Describes the two message types in code, since the generated ones have no such field
        // numbers. Inner comes first and has a single text; Outer holds texts directly, through
        // one Inner and through a list of them.
        google::protobuf::FileDescriptorProto file;
        file.set_name("large_numbers.proto");
        file.set_package("LargeNumbers");
        file.set_syntax("proto3");
        google::protobuf::DescriptorProto* inner = file.add_message_type();
        inner->set_name("Inner");
        google::protobuf::FieldDescriptorProto* field = inner->add_field();
        field->set_name("text");
        field->set_number(9000);
        field->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
        field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
        google::protobuf::DescriptorProto* outer = file.add_message_type();
        outer->set_name("Outer");
        const auto add = [&](const char* name, int number, google::protobuf::FieldDescriptorProto::Type type,
                             google::protobuf::FieldDescriptorProto::Label label) {
            google::protobuf::FieldDescriptorProto* f = outer->add_field();
            f->set_name(name);
            f->set_number(number);
            f->set_type(type);
            f->set_label(label);
            // A message field names its type, and the leading dot makes the name a complete one
            // that is not looked up relative to the surrounding package.
            if (type == google::protobuf::FieldDescriptorProto::TYPE_MESSAGE)
                f->set_type_name(".LargeNumbers.Inner");
        };
        add("low", 3, google::protobuf::FieldDescriptorProto::TYPE_STRING,
            google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
        add("high", 5000, google::protobuf::FieldDescriptorProto::TYPE_STRING,
            google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
        // A bytes field next to the texts. It may hold any bytes, so the text that is refused in
        // the other fields has to be accepted here; a check that went only by the wire format
        // could not tell the two apart.
        add("raw", 4096, google::protobuf::FieldDescriptorProto::TYPE_BYTES,
            google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
        add("inner", 70000, google::protobuf::FieldDescriptorProto::TYPE_MESSAGE,
            google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
        add("inners", 4097, google::protobuf::FieldDescriptorProto::TYPE_MESSAGE,
            google::protobuf::FieldDescriptorProto::LABEL_REPEATED);
        auto* built = new google::protobuf::DescriptorPool();
        // BuildFile returns null for a description it does not accept. The lambda passes that on
        // as a null pool, and the assertion after it ends the test before the pool is used.
        return built->BuildFile(file) != nullptr ? built : nullptr;
    }();
    ASSERT_NE(pool, nullptr);
    // Kept for the process like the pool, because the prototype and all messages made from it
    // depend on the factory.
    static auto* const factory = new google::protobuf::DynamicMessageFactory(pool);
    const google::protobuf::Descriptor* outer = pool->FindMessageTypeByName("LargeNumbers.Outer");
    ASSERT_NE(outer, nullptr);
    const google::protobuf::Message* prototype = factory->GetPrototype(outer);

    const std::string bad = "Caf\xC3";
    const std::string good = "Caf\xC3\xA9";
    for (const char* path : {"low", "high", "raw", "inner.text", "inners.text"})
        for (const std::string* text : {&good, &bad})
        {
            SCOPED_TRACE(std::string(path) + (text == &bad ? ", bad" : ", good"));
            std::unique_ptr<google::protobuf::Message> message(prototype->New());
            const google::protobuf::Reflection* reflection = message->GetReflection();
            const std::string name(path);
            const std::size_t dot = name.find('.');
            // A name without a dot is a text of the outer message. Otherwise the part before the
            // dot is the field that holds the inner message, and the text is set in there.
            if (dot == std::string::npos)
                reflection->SetString(message.get(), outer->FindFieldByName(name), *text);
            else
            {
                const google::protobuf::FieldDescriptor* holder = outer->FindFieldByName(name.substr(0, dot));
                google::protobuf::Message* inner = nullptr;
                if (holder->is_repeated())
                {
                    // An entry without a text is put in front, so the tested one is the second.
                    // The check has to go on past an entry that has nothing to object to.
                    reflection->AddMessage(message.get(), holder); // a good one first
                    inner = reflection->AddMessage(message.get(), holder);
                }
                else
                    inner = reflection->MutableMessage(message.get(), holder);
                inner->GetReflection()->SetString(inner, inner->GetDescriptor()->FindFieldByName("text"), *text);
            }
            std::unique_ptr<google::protobuf::Message> parsed(prototype->New());
            const bool parses = parsed->ParseFromString(message->SerializeAsString());
            // Checks the reference itself: the parse must refuse the bad text in each of the
            // fields except the bytes field. If the parse took everything, the comparison with the
            // writer would prove nothing.
            EXPECT_EQ(parses, !(text == &bad && name != "raw")) << "the reference";
            std::string image;
            CodedStreamOutput output;
            output.Open(&image);
            const bool written = StorableObjectBase::WriteToStreamStatic(output, *message, "Outer", 0, nullptr);
            output.Close();
            EXPECT_EQ(written, parses) << StorableObjectBase::GetLastWriteError();
            if (!parses)
            {
                EXPECT_NE(StorableObjectBase::GetLastWriteError().find("is not valid UTF-8"), std::string::npos)
                    << StorableObjectBase::GetLastWriteError();
            }
        }
}

namespace
{
// The three writers that replace a file whole through a file beside it.
struct WholeFileWriter
{
    const char* name;
    std::function<bool(const std::string& path)> write;
};

// Gives the three ways to replace a file a common form, so the tests below can make the same
// demands of each. The contents they write differ from the texts the tests put into the files
// beforehand, which is how a test sees that a file was replaced.
std::vector<WholeFileWriter> WholeFileWriters()
{
    return {
        {"object file",
         [](const std::string& path) {
             MidiSyncSettings settings;
             settings.mDuration = 77;
             return settings.WriteToFile(path, nullptr);
         }},
        {"binary file",
         [](const std::string& path) {
             BinaryFileWrite writer;
             return writer.Open(path, true) && writer.Write("binary", 6) && writer.Close();
         }},
        {"file utility",
         [](const std::string& path) {
             std::string temporaryPath;
             // The steps the other two writers take inside, done one by one: create the temporary
             // file, fill it, rename it over the target. The chain stops at the first failure, so
             // a file that was not completely written is never put in place.
             const int fd = FileUtil::CreateTemporaryFileBeside(path, temporaryPath);
             return fd >= 0 && FileUtil::WriteAll(fd, "util", 4) && FileUtil::ReplaceFile(fd, temporaryPath, path);
         }},
    };
}
} // namespace

namespace
{
/** A child process that leaves a hidden temporary file in folder and waits: one made for a
    write of folder/target.vell, or (with locked) one named with the id of a process that has
    ended, held under the lock a writer of another process-id space holds. The file's name
    is sent up a pipe before the child waits to be killed. */
struct TemporaryFileWriter
{
    // Stays -1 if the pipe or the fork fails, and is set back to -1 once the child has been
    // killed. Kill does nothing for such a value, so it can be called again, as the destructor
    // does.
    pid_t pid = -1;
    std::string name;

    TemporaryFileWriter(const std::string& folder, bool locked)
    {
        int channel[2];
        if (::pipe(channel) != 0)
            return;
        pid = ::fork();
        if (pid == 0)
        {
            ::close(channel[0]);
            std::string path;
            int fd = -1;
            if (!locked)
                fd = FileUtil::CreateTemporaryFileBeside(folder + "/target.vell", path);
            else
            {
                // Starts a process that ends immediately and waits for it, so its id no longer
                // belongs to a running process. The file named after it looks like a leftover, and
                // only the lock tells that it is in use.
                const pid_t ended = ::fork();
                if (ended == 0)
                    ::_exit(0);
                ::waitpid(ended, nullptr, 0);
                path = folder + "/.target.vell." + std::to_string(ended) + ".1.tmp";
                fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                // The lock lasts as long as the descriptor is open, which is until this child is
                // killed. Nothing has to release it explicitly.
                if (fd >= 0 && ::flock(fd, LOCK_EX) != 0)
                    ::_exit(1);
            }
            if (fd < 0 || ::write(fd, "partial", 7) != 7)
                ::_exit(1);
            // The name is sent only after the file exists, is locked if it has to be, and has its
            // content. Once the parent has read the line, it can rely on all of this without
            // waiting any further. The child leaves with _exit on errors so that it does not run
            // the test program's own cleanup.
            const std::string line = path.substr(path.rfind('/') + 1) + "\n";
            if (::write(channel[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(channel[1]);
        char c;
        // Reads up to the end of the line, one byte at a time. If the child ends early, the read
        // returns 0 because the parent has closed its own copy of the writing end; with that copy
        // open it would wait forever. The name then stays empty and the test's assertion reports
        // it.
        while (pid > 0 && ::read(channel[0], &c, 1) == 1 && c != '\n')
            name += c;
        ::close(channel[0]);
    }
    // Ends the child without giving it a chance to remove its file. Waiting for it afterwards is
    // necessary: a killed process that nobody has waited for still occupies its id and would look
    // alive to a check for that id.
    void Kill()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // Makes sure that a test left through a failed assertion does not leave the child waiting for
    // good.
    ~TemporaryFileWriter() { Kill(); }
};
} // namespace

// Each writer has to clear away what a killed process left in the folder, but not the files of
// writers still at work. A file counts as in use when the process in its name is alive or, for a
// process whose id means nothing here, when it is locked.
TEST(ObjectFile, TemporaryFilesOfEndedWritersAreRemovedByTheNextWriteIntoTheirFolder)
{
    for (const WholeFileWriter& writer : WholeFileWriters())
    {
        SCOPED_TRACE(writer.name);
        TemporaryFolder folder;
        // The name resembles that of a temporary file, with a leading dot and two numbers, but
        // ends differently. It must survive all the writes, so the cleaning cannot simply go by
        // hidden names.
        WriteWholeFile(folder / ".hidden.1.2.txt", "not a temporary file");
        TemporaryFileWriter killed(folder.GetPath(), false);
        TemporaryFileWriter live(folder.GetPath(), false);
        TemporaryFileWriter otherSpace(folder.GetPath(), true);
        for (const TemporaryFileWriter* child : {&killed, &live, &otherSpace})
        {
            ASSERT_GT(child->pid, 0);
            ASSERT_FALSE(child->name.empty());
            ASSERT_EQ(ReadWholeFile(folder / child->name), "partial");
        }
        killed.Kill();

        // Writes another file than the one the temporary files were made for. The leftovers are
        // thus removed for the whole folder and not only for the target being written.
        ASSERT_TRUE(writer.write(folder / "other.vell"));
        struct stat info;
        EXPECT_NE(::lstat((folder / killed.name).c_str(), &info), 0) << "the killed writer's file is removed";
        EXPECT_EQ(ReadWholeFile(folder / live.name), "partial") << "a live writer's file stays";
        EXPECT_EQ(ReadWholeFile(folder / otherSpace.name), "partial") << "a locked file stays";
        EXPECT_EQ(ReadWholeFile(folder / ".hidden.1.2.txt"), "not a temporary file");

        // Once its writer is gone too, the next write removes it.
        live.Kill();
        otherSpace.Kill();
        ASSERT_TRUE(writer.write(folder / "other.vell"));
        EXPECT_EQ(ListNames(folder.GetPath()), ".hidden.1.2.txt;other.vell;");
    }
}

// A rename needs permission only for the folder, not for the file it replaces. A writer that works
// through a temporary file therefore has to check the old file's mode itself, or a read-only file
// would be replaced without any error.
TEST(ObjectFile, WholeFileWritersRefuseFilesTheUserMayNotWrite)
{
    for (const WholeFileWriter& writer : WholeFileWriters())
    {
        SCOPED_TRACE(writer.name);
        TemporaryFolder folder;
        // Anyone may add files to the folder, so only the file's own mode stands in the way.
        ASSERT_EQ(::chmod(folder.GetPath().c_str(), 0777), 0);
        WriteWholeFile(folder / "locked.vell", "read-only content");
        ASSERT_EQ(::chmod((folder / "locked.vell").c_str(), 0444), 0);
        WriteWholeFile(folder / "open.vell", "writable content");
        ASSERT_EQ(::chmod((folder / "open.vell").c_str(), 0666), 0);

        // The result is 0 when the function returned true, 1 when it returned false, and 2 when
        // the change of user was not possible. The test is skipped in the last case, because root
        // may write the file in spite of its mode.
        const int locked = RunAsUnprivilegedUser([&] { return writer.write(folder / "locked.vell"); });
        if (locked == 2)
            GTEST_SKIP() << "changing to an unprivileged user needs root";
        EXPECT_EQ(locked, 1) << "a file with mode 0444 is not replaced";
        EXPECT_EQ(ReadWholeFile(folder / "locked.vell"), "read-only content");
        // The same user in the same folder succeeds with a file that anyone may write, so the
        // refusal before it was due to the file's mode and not to the folder or the change of
        // user.
        EXPECT_EQ(RunAsUnprivilegedUser([&] { return writer.write(folder / "open.vell"); }), 0);
        EXPECT_NE(ReadWholeFile(folder / "open.vell"), "writable content");
        EXPECT_EQ(ListNames(folder.GetPath()), "locked.vell;open.vell;") << "no temporary file is left";
    }
}

// A rename onto the path of a link would put a regular file in the link's place and leave its
// target as it was. The writers have to follow the link first and replace the file at its end,
// also when one link leads to another.
TEST(ObjectFile, WholeFileWritersWriteThroughSymbolicLinks)
{
    for (const WholeFileWriter& writer : WholeFileWriters())
    {
        SCOPED_TRACE(writer.name);
        TemporaryFolder folder;
        ASSERT_EQ(::mkdir((folder / "real").c_str(), 0755), 0);
        WriteWholeFile(folder / "real/target.vell", "old");
        ASSERT_EQ(::chmod((folder / "real/target.vell").c_str(), 0640), 0);
        // A relative link, and a link to that link.
        ASSERT_EQ(::symlink("real/target.vell", (folder / "link.vell").c_str()), 0);
        ASSERT_EQ(::symlink((folder / "link.vell").c_str(), (folder / "second.vell").c_str()), 0);

        for (const char* name : {"link.vell", "second.vell"})
        {
            SCOPED_TRACE(name);
            // Put back before each link is tried, so that a change of content proves this write
            // and not the one of the round before.
            WriteWholeFile(folder / "real/target.vell", "old");
            ASSERT_TRUE(writer.write(folder / name));
            struct stat info;
            // Examines the name itself without following it. The call to stat further down follows
            // a different aim: it looks at the target's mode, which the new file has to take over
            // from the old one.
            ASSERT_EQ(::lstat((folder / name).c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link stays a link";
            const std::string written = ReadWholeFile(folder / "real/target.vell");
            EXPECT_NE(written, "old");
            EXPECT_EQ(ReadWholeFile(folder / name), written);
            ASSERT_EQ(::stat((folder / "real/target.vell").c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0640u);
        }
        // The temporary file belongs beside the real target, so this is the folder in which one
        // could have been left. The folder with the links is checked as well.
        EXPECT_EQ(ListNames(folder / "real"), "target.vell;");
        EXPECT_EQ(ListNames(folder.GetPath()), "link.vell;real;second.vell;");

        // A link that loops is refused.
        ASSERT_EQ(::symlink("loop.vell", (folder / "loop.vell").c_str()), 0);
        // Following this link would never reach a file. The writer must give up with an error and
        // may not replace the link.
        EXPECT_FALSE(writer.write(folder / "loop.vell"));
    }
}

// The same call is made twice and differs only in its last argument. Without it the write into two
// folders that do not exist fails; with it both are created and the file has the golden bytes. The
// stream's own open function makes the same distinction.
TEST(ObjectFile, MissingFolderIsCreatedOnlyWhenAsked)
{
    TemporaryFolder folder;
    VellProtocolMessage::MidiSync message;
    EXPECT_FALSE(StorableObjectBase::WriteToFileStatic(folder / "a/b/x.vell", message, "MidiSync", 0, nullptr, false));
    EXPECT_TRUE(StorableObjectBase::WriteToFileStatic(folder / "a/b/x.vell", message, "MidiSync", 0, nullptr, true));
    EXPECT_EQ(ReadWholeFile(folder / "a/b/x.vell"), kGoldenMidiSync);

    CodedStreamOutput output;
    EXPECT_FALSE(output.DoOpen(folder / "c/y.vell", 0, true, false));
    EXPECT_TRUE(output.DoOpen(folder / "c/y.vell", 0, true, true));
}

// Takes each writer through the three ways a deferred write can end: dropped, put in place and
// taken back, put in place and kept. The folder must hold only the target after each of them.
TEST(ObjectFile, DeferredWritesReplaceOnlyWhenCommittedAndCanBeTakenBack)
{
    for (const WholeFileWriter& writer : WholeFileWriters())
    {
        SCOPED_TRACE(writer.name);
        TemporaryFolder folder;
        const std::string target = folder / "target.vell";
        WriteWholeFile(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

        // Not committed: the file stays, its replacement waits under another name, then goes.
        {
            FileUtil::ScopedDeferredFlush deferred;
            ASSERT_TRUE(writer.write(target));
            EXPECT_EQ(ReadWholeFile(target), "old");
            // While a write is waiting, this function leads from the final path to the file that
            // holds the new content. A reader within the same scope needs it to see what has been
            // written.
            ASSERT_NE(FileUtil::GetPendingPath(target), target);
            EXPECT_NE(ReadWholeFile(FileUtil::GetPendingPath(target)), "old");
        }
        EXPECT_EQ(ReadWholeFile(target), "old");
        EXPECT_EQ(ListNames(folder.GetPath()), "target.vell;");

        // Committed, then taken back: the previous file returns, nothing else remains.
        {
            FileUtil::ScopedDeferredFlush deferred;
            ASSERT_TRUE(writer.write(target));
            // From here on the new content is visible at the target's path, but the previous file
            // is still kept aside. That is what makes it possible for the next call to bring it
            // back.
            ASSERT_TRUE(FileUtil::CommitPendingRenames());
            EXPECT_NE(ReadWholeFile(target), "old");
            FileUtil::FinishPendingRenames(false);
        }
        EXPECT_EQ(ReadWholeFile(target), "old");
        EXPECT_EQ(ListNames(folder.GetPath()), "target.vell;");

        // Committed and kept: the new file with the old one's mode, the kept copy removed.
        {
            FileUtil::ScopedDeferredFlush deferred;
            ASSERT_TRUE(writer.write(target));
            ASSERT_TRUE(FileUtil::CommitPendingRenames());
            FileUtil::FinishPendingRenames(true);
        }
        EXPECT_NE(ReadWholeFile(target), "old");
        EXPECT_EQ(ListNames(folder.GetPath()), "target.vell;");
        struct stat info;
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        // The replacement is a newly created file, so the mode of 0640 set at the start is there
        // only if the writer carried it over. The test also passes through the earlier rollback
        // before this point, so the mode has to survive that too.
        EXPECT_EQ(info.st_mode & 07777, 0640u);
    }
}
