// Validation of restore images built in the test: one row per failure message in the order
// the checks report them, and success rows that check everything handed to the page.
#include "PeakMemory.h"
#include "RestoreImageFixtures.h"

#include "Restore/InnerArchive.h"
#include "Restore/ZipArchiveLimits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace Calliven::Common;
using namespace Calliven::Common::Testing;
using Calliven::Testing::ReadPeakMemory;
using Calliven::Testing::ResetPeakMemory;

namespace
{
// What one validation run left behind. Requests and messages are copied from the page, which is
// gone once Validate() returns, while the target is written to directly during the run.
struct Outcome
{
    std::vector<InstallState> requests;
    juce::StringArray messages;
    RecordingTarget target;
    int64_t slept = 0;
};

// Runs the worker on the calling thread, so the records are complete when Run() returns. The
// sleeper, page and worker are new for each call, and nothing carries over between rows.
Outcome Validate(const juce::MemoryBlock& image, bool japanese = false)
{
    Outcome outcome;
    RecordingPage page(InstallState::Validating);
    page.SetImage(image);
    VirtualSleeper sleeper;
    TestWorker worker(page, outcome.target, sleeper, japanese);
    worker.Run();
    outcome.requests = page.GetRequests();
    outcome.messages = page.GetMessages();
    outcome.slept = sleeper.GetTotalSleptMilliseconds();
    return outcome;
}

// The image with a zip64 end record and locator inserted before the classic end record, as
// a writer emits them for archives beyond 4 GiB or 65535 entries.
juce::MemoryBlock WithZip64EndRecords(const juce::MemoryBlock& zip)
{
    // Without an archive comment the end record is exactly the last 22 bytes, and BuildZip writes
    // no comment.
    const size_t endRecord = zip.getSize() - 22;
    juce::MemoryOutputStream out;
    out.write(zip.getData(), endRecord);
    const auto zip64Record = static_cast<int64_t>(endRecord);
    out.writeInt(0x06064b50);
    // Counts the bytes of the zip64 record after this field: the record has 56 bytes, less 4 for
    // the signature and 8 for this size.
    out.writeInt64(44);
    out.writeShort(45);
    out.writeShort(45);
    out.writeInt(0);
    out.writeInt(0);
    // Entries on this disk and in total, matching the four entries of a default ImageRecipe. The
    // size and offset of the file list that follow are left at 0.
    out.writeInt64(4);
    out.writeInt64(4);
    out.writeInt64(0);
    out.writeInt64(0);
    out.writeInt(0x07064b50);
    out.writeInt(0);
    // The locator points back to the zip64 record, which now starts where the classic end record
    // used to be.
    out.writeInt64(zip64Record);
    out.writeInt(1);
    // The classic record is copied unchanged. The file list in front of it has not moved, so the
    // offset it holds still fits.
    out.write(static_cast<const char*>(zip.getData()) + endRecord, 22);
    return out.getMemoryBlock();
}

/** An image around the inner archive `inner`, its checksum in the description. */
juce::MemoryBlock ImageAroundInnerArchive(juce::MemoryBlock inner)
{
    ImageRecipe recipe;
    recipe.innerArchive = std::move(inner);
    // The checksum is taken after the archive is in place and covers its damaged or hostile bytes
    // too. Otherwise each such image would stop at the checksum comparison and never show how the
    // contents are judged.
    recipe.info = DefaultVersionInfo(Md5Hex(recipe.innerArchive.getData(), recipe.innerArchive.getSize()));
    return recipe.BuildImage();
}

// Each image is built when its row runs, so one row's image need not stay in memory while the next
// is checked.
struct FailureRow
{
    const char* name;
    std::function<juce::MemoryBlock()> build;
    juce::String reason;   // shown after "Failed validation: "
};
} // namespace

TEST(RestoreImageValidation, EachFailureShowsItsMessageInTheOrderOfTheChecks)
{
    // A row changes one thing in an otherwise valid image, so the message it gets belongs to the
    // check it names. When adding a check, put its row where the check runs.
    const std::vector<FailureRow> rows = {
        { "not a zip archive", [] { return PatternBytes(4000); }, "Unable to read installation file" },
        { "a zip archive with one entry",
          [] { return BuildZip({ { "bootRestore.zip", PatternBytes(100), 0 } }); },
          "Unable to read installation file" },
        { "zip64 end records (image of 4 GiB or more)", [] { return WithZip64EndRecords(ImageRecipe().BuildImage()); },
          GetZip64NotSupportedMessage() },
        { "no description entry",
          [] {
              // Without the description the image still has three entries, so it does not get the
              // answer given to an archive with a single entry.
              ImageRecipe recipe;
              recipe.withInfo = false;
              return recipe.BuildImage();
          },
          "Missing versioninfo.xml file" },
        // "Failed to open versioninfo.xml file" cannot happen with this zip reader: it opens a
        // stream for every entry it lists. A broken entry reads as no text instead:
        { "description entry with a broken local header",
          [] {
              auto image = ImageRecipe().BuildImage();
              // Breaks the signature of the local header at the start of the image. The file list
              // at the end is intact, so the entry is still found by name.
              static_cast<char*>(image.getData())[0] = 'X';   // the first entry is the description
              return image;
          },
          "This is not a valid USB Boot file" },
        { "description is not XML",
          [] {
              ImageRecipe recipe;
              recipe.infoText = "product=Pelvana version=1.0";
              return recipe.BuildImage();
          },
          "This is not a valid USB Boot file" },
        { "description has another root element",
          [] {
              ImageRecipe recipe;
              recipe.info.rootName = "ProductVersionInfo";
              return recipe.BuildImage();
          },
          "This is not a valid USB Boot file" },
        { "no product",
          [] {
              ImageRecipe recipe;
              recipe.info.attributes.erase("product");
              return recipe.BuildImage();
          },
          "Invalid VersionInfo" },
        { "no version",
          [] {
              ImageRecipe recipe;
              // The attribute is there but empty, which counts the same as missing.
              recipe.info.attributes["version"] = "";
              return recipe.BuildImage();
          },
          "Invalid VersionInfo" },
        { "no architecture (checked although never used)",
          [] {
              ImageRecipe recipe;
              recipe.info.attributes.erase("architecture");
              return recipe.BuildImage();
          },
          "Invalid VersionInfo" },
        { "no checksum",
          [] {
              ImageRecipe recipe;
              recipe.info.attributes.erase("checksum");
              return recipe.BuildImage();
          },
          "Invalid VersionInfo" },
        { "no start instructions and no buttons to hold",
          [] {
              ImageRecipe recipe;
              // The default description names no buttons to hold, so nothing is left to make start
              // instructions from. With buttonsToHoldAtStartup given, the default text would step
              // in, as a success row shows.
              recipe.info.attributes.erase("startInstructions-en");
              return recipe.BuildImage();
          },
          "Invalid VersionInfo" },
        { "no inner archive",
          [] {
              ImageRecipe recipe;
              recipe.withArchive = false;
              return recipe.BuildImage();
          },
          "Missing bootRestore.zip file" },
        { "inner archive of size 0",
          [] {
              ImageRecipe recipe;
              // The description keeps the checksum of the former 5000 bytes. The message about the
              // size shows that an empty archive is refused before checksums are compared.
              recipe.innerArchive.reset();
              return recipe.BuildImage();
          },
          "Calculated total file size is 0" },
        { "inner archive size saturated (zip64 entry)",
          [] {
              auto image = ImageRecipe().BuildImage();
              // Offset 24 of a list header is the uncompressed size. In the zip format, all bits
              // set there mean that the real size is in a zip64 extra field.
              PatchLittleEndian32(image, FindCentralHeader(image, "bootRestore.zip") + 24, 0xffffffffu);
              return image;
          },
          GetZip64NotSupportedMessage() },
        // "Failed to open: bootRestore.zip" cannot happen with this zip reader (see above).
        { "inner archive shorter than its size",
          [] {
              auto image = ImageRecipe().BuildImage();
              // The list now promises 6000 bytes while 5000 are stored, so reading comes up 1000
              // bytes short and no checksum results.
              PatchLittleEndian32(image, FindCentralHeader(image, "bootRestore.zip") + 24, 6000);
              return image;
          },
          "Checksum calculation failed on: bootRestore.zip" },
        { "wrong checksum",
          [] {
              ImageRecipe recipe;
              recipe.info.attributes["checksum"] = "00000000000000000000000000000000";
              return recipe.BuildImage();
          },
          "Failed checksum verification for: bootRestore.zip" },
        { "checksum in upper-case digits",
          [] {
              ImageRecipe recipe;
              // The digits mean the same number, but the comparison is by text and tells upper
              // from lower case.
              recipe.info.attributes["checksum"] = recipe.info.attributes["checksum"].toUpperCase();
              return recipe.BuildImage();
          },
          "Failed checksum verification for: bootRestore.zip" },
        { "inner archive of one byte",
          [] { return ImageAroundInnerArchive(PatternBytes(1)); },
          "bootRestore.zip is not a readable zip archive" },
        { "inner archive that is no zip archive",
          [] { return ImageAroundInnerArchive(PatternBytes(300000)); },
          "bootRestore.zip is not a readable zip archive" },
        { "inner archive with a file outside the volume",
          [] {
              // The second path leaves boot and then goes one level above the root. The harmless
              // first entry shows that the check goes on past it, and the message names the
              // offending path as written.
              return ImageAroundInnerArchive(
                  BuildZip({ { "boot/ok.txt", PatternBytes(10), 0 }, { "boot/../../x", PatternBytes(10), 0 } }));
          },
          "bootRestore.zip holds a file outside the instrument's volume: boot/../../x" },
        { "inner archive with a file and a folder of one name (FAT folds case)",
          [] {
              // The folder boot exists just as part of the first path. A FAT volume does not tell
              // it from the file Boot, so the two cannot both be written.
              return ImageAroundInnerArchive(
                  BuildZip({ { "boot/ok.txt", PatternBytes(10), 0 }, { "Boot", PatternBytes(10), 0 } }));
          },
          "bootRestore.zip holds a file and a folder of the same name: Boot" },
        { "inner archive with a zip64 entry (4 GiB or more)",
          [] {
              auto inner = PatternZip(5000);
              // The damage is done before the image is built around the archive, so the checksum
              // in the description fits and the size mark inside is what gets noticed.
              PatchLittleEndian32(inner, FindCentralHeader(inner, "data.bin") + 24, 0xffffffffu);
              return ImageAroundInnerArchive(inner);
          },
          GetZip64NotSupportedMessage() },
        { "inner archive whose file list would be read from its start",
          [] {
              // The end record points the list at offset 4: the zip reader would read nearly
              // the whole archive into memory as its list.
              auto inner = PatternZip(300000);
              // Offset 16 of the end record holds the start of the file list. With 4 there, the
              // list would span 300000 - 22 - 4 = 299974 bytes. The cast comes before the
              // subtraction to keep it signed.
              PatchLittleEndian32(inner, int64_t(inner.getSize()) - 22 + 16, 4);
              return ImageAroundInnerArchive(inner);
          },
          "bootRestore.zip has a damaged or oversized file list" },
        { "inner archive entry without its local header",
          [] {
              auto inner = PatternZip(5000);
              // As with the description above, the list still names data.bin, but no local header
              // is found where the list points.
              static_cast<char*>(inner.getData())[0] = 'X';
              return ImageAroundInnerArchive(inner);
          },
          "bootRestore.zip is not a readable zip archive" },
        { "inner archive entry whose data runs past the archive (local extra field length)",
          [] {
              auto inner = PatternZip(5000);
              // Byte 29 is the high byte of the local extra field length. 0x40 there makes the
              // length at least 16384, so the data would begin beyond the end of a 5000-byte
              // archive.
              static_cast<unsigned char*>(inner.getData())[29] = 0x40;
              return ImageAroundInnerArchive(inner);
          },
          "bootRestore.zip is not a readable zip archive" },
        { "inner archive whose two entries share one entry's data",
          [] {
              // Both files have the same size and bytes, so neither the size nor the CRC of b.bin
              // gives it away once it points at a.bin.
              auto inner = BuildZip({ { "a.bin", PatternBytes(3000), 0 }, { "b.bin", PatternBytes(3000), 0 } });
              // Offset 42 of a list header is the position of the local header, and 0 is where
              // a.bin starts.
              PatchLittleEndian32(inner, FindCentralHeader(inner, "b.bin") + 42, 0);
              return ImageAroundInnerArchive(inner);
          },
          "bootRestore.zip is not a readable zip archive" },
        { "no instructions picture",
          [] {
              ImageRecipe recipe;
              // A missing picture fails the validation, while one that cannot be decoded does not.
              // UndecodableOrDamagedPictureIsNoError covers the second case.
              recipe.withPicture = false;
              return recipe.BuildImage();
          },
          "Failed to open InstructionsImage.png file" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const auto outcome = Validate(row.build());
        // Compares whole lists, so a second message or request from the same run fails the row as
        // well.
        EXPECT_EQ(outcome.messages, juce::StringArray("Failed validation: " + row.reason));
        EXPECT_EQ(outcome.requests, std::vector<InstallState> { InstallState::InstallFailed });
        // Nothing of a failed image reaches the page, whichever check failed.
        EXPECT_TRUE(outcome.target.mDevice.isEmpty());
        EXPECT_TRUE(outcome.target.mVersion.isEmpty());
        EXPECT_TRUE(outcome.target.mIncompatible.isEmpty());
        EXPECT_FALSE(outcome.target.mPictureSet);
    }
}

namespace
{
// One valid image, given as a change to the default recipe, and the values the target must hold
// afterwards.
struct SuccessRow
{
    const char* name;
    std::function<void(ImageRecipe&)> change;
    bool japanese;
    juce::String device, version, start, completion;
    juce::StringArray incompatible;
};

// Starts from the product's own default text, so rows using it check that the placeholders are
// filled and not how the text is worded.
juce::String DefaultStart(const juce::String& product, const juce::String& buttons)
{
    return GetDefaultStartInstructions().replace("$buttonsToHoldAtStartup", buttons).replace("$product", product);
}
} // namespace

TEST(RestoreImageValidation, ValidImagesHandEveryFieldToThePage)
{
    // Written out in full, unlike the default start text, so a change of wording in the product
    // must be repeated here.
    const juce::String defaultCompletion = "IMPORTANT: Physically disconnect the Pelvana Synth power cable.\n"
                                           "You may see a system message about a disk not being ejected properly. "
                                           "You can safely ignore this message.\n"
                                           "Re-connect the Pelvana Synth power cable, and then turn on the Pelvana Synth.";
    const std::vector<SuccessRow> rows = {
        { "every attribute given", [](ImageRecipe&) {}, false, "Pelvana Synth", "2.4.1",
          "Hold SHIFT on the Pelvana Synth.\nThen\tpress Start.", "Unplug the Pelvana Synth.", {} },
        { "product marked (original), incompatible names with blanks, duplicates and a trailing comma",
          [](ImageRecipe& recipe) {
              // The addition stays in the device name but is dropped where the name is put into
              // the instructions, as the expected texts of this row show.
              recipe.info.attributes["product"] = "Pelvana Synth (original)";
              // Splits into "Pelvana Mini", " Pelvana Mini", "Pelvana Mini" and an empty name.
              // Blanks are not trimmed, so the first two differ and both stay. The third repeats
              // the first and is dropped, as is the empty one.
              recipe.info.attributes["incompatibleProducts"] = "Pelvana Mini, Pelvana Mini,Pelvana Mini,";
          },
          false, "Pelvana Synth (original)", "2.4.1", "Hold SHIFT on the Pelvana Synth.\nThen\tpress Start.",
          // An empty name (the trailing comma, or ",,") would show as an empty red box: skipped.
          "Unplug the Pelvana Synth.", juce::StringArray("Pelvana Mini", " Pelvana Mini") },
        { "default start instructions with the buttons to hold",
          [](ImageRecipe& recipe) {
              recipe.info.attributes.erase("startInstructions-en");
              // With the start instructions erased, this attribute is what keeps the description
              // valid.
              recipe.info.attributes["buttonsToHoldAtStartup"] = "SHIFT + EXIT";
          },
          false, "Pelvana Synth", "2.4.1", DefaultStart("Pelvana Synth", "SHIFT + EXIT"), "Unplug the Pelvana Synth.", {} },
        { "default completion instructions",
          [](ImageRecipe& recipe) { recipe.info.attributes.erase("completionInstructions-en"); }, false, "Pelvana Synth",
          "2.4.1", "Hold SHIFT on the Pelvana Synth.\nThen\tpress Start.", defaultCompletion, {} },
        { "Japanese interface reads the -ja attributes",
          [](ImageRecipe& recipe) {
              // The placeholder is followed directly by other letters, so it has to be replaced
              // without looking for a word boundary. The English texts are still in the
              // description and must not be used.
              recipe.info.attributes["startInstructions-ja"] = juce::String::fromUTF8("$productの電源を切る\\n次へ");
              recipe.info.attributes["completionInstructions-ja"] = juce::String::fromUTF8("完了\\t$product");
          },
          true, "Pelvana Synth", "2.4.1", juce::String::fromUTF8("Pelvana Synthの電源を切る\n次へ"),
          juce::String::fromUTF8("完了\tPelvana Synth"), {} },
        { "Japanese interface with English instructions only falls back to the default texts",
          [](ImageRecipe& recipe) { recipe.info.attributes["buttonsToHoldAtStartup"] = "SHIFT"; }, true, "Pelvana Synth",
          "2.4.1", DefaultStart("Pelvana Synth", "SHIFT"), defaultCompletion, {} },
        { "inner archive deflated inside a folder, a second one later in the archive ignored",
          [](ImageRecipe& recipe) {
              recipe.archiveName = "payload/bootRestore.zip";
              // The checksum in the description is that of the plain archive, so it has to be
              // calculated over the inflated bytes and not over what is stored in the image.
              recipe.archiveCompression = 9;
          },
          false, "Pelvana Synth", "2.4.1", "Hold SHIFT on the Pelvana Synth.\nThen\tpress Start.",
          "Unplug the Pelvana Synth.", {} },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        ImageRecipe recipe;
        // The recipe already carries its default checksum here, so a change that replaces the
        // inner archive would have to renew info as well.
        row.change(recipe);
        const auto outcome = Validate(recipe.BuildImage(), row.japanese);
        EXPECT_EQ(outcome.messages, juce::StringArray());
        EXPECT_EQ(outcome.requests, std::vector<InstallState> { InstallState::ReadyToInstall });
        EXPECT_EQ(outcome.target.mDevice, row.device);
        EXPECT_EQ(outcome.target.mVersion, row.version);
        EXPECT_EQ(outcome.target.mStart, row.start);
        EXPECT_EQ(outcome.target.mCompletion, row.completion);
        EXPECT_EQ(outcome.target.mIncompatible, row.incompatible);
        // Stops the test here when no picture was handed over, since the size checks below would
        // then say nothing useful.
        ASSERT_TRUE(outcome.target.mPictureSet);
        EXPECT_EQ(outcome.target.mPicture.getWidth(), 32);
        EXPECT_EQ(outcome.target.mPicture.getHeight(), 24);
    }
}

TEST(RestoreImageValidation, FirstMatchingInnerArchiveIsChecked)
{
    // The second archive has other bytes and is not even a zip, so checking it in place of the
    // first would fail on the checksum. Reaching ReadyToInstall shows that the one under a/ was
    // used.
    ImageRecipe recipe;
    auto image = BuildZip({ { "Pelvana.versioninfo.xml", juce::MemoryBlock(recipe.info.ToXml().toRawUTF8(), recipe.info.ToXml().getNumBytesAsUTF8()), 0 },
                            { "a/bootRestore.zip", recipe.innerArchive, 0 },
                            { "b/bootRestore.zip", PatternBytes(5000, 99), 0 },
                            { "InstructionsImage.png", PngBytes(4, 4), 0 } });
    EXPECT_EQ(Validate(image).requests, std::vector<InstallState> { InstallState::ReadyToInstall });
}

TEST(RestoreImageValidation, UndecodableOrDamagedPictureIsNoError)
{
    // The last 20 bytes of a PNG cover its 12-byte end chunk, the CRC before it and four bytes of
    // pixel data. Cutting them leaves the header and size readable, so the damage shows up during
    // decoding.
    const auto png = PngBytes(32, 24);
    const struct
    {
        const char* name;
        juce::MemoryBlock bytes;
    } pictures[] = {
        { "not a picture", juce::MemoryBlock("not a picture", 13) },
        // A PNG cut short in its pixel data: the framework's own loader crashes on it.
        { "truncated", juce::MemoryBlock(png.getData(), png.getSize() - 20) },
    };
    for (const auto& picture : pictures)
    {
        SCOPED_TRACE(picture.name);
        ImageRecipe recipe;
        auto image = BuildZip({ { "x.versioninfo.xml", juce::MemoryBlock(recipe.info.ToXml().toRawUTF8(), recipe.info.ToXml().getNumBytesAsUTF8()), 0 },
                                { "bootRestore.zip", recipe.innerArchive, 0 },
                                { "InstructionsImage.png", picture.bytes, 0 } });
        const auto outcome = Validate(image);
        EXPECT_EQ(outcome.requests, std::vector<InstallState> { InstallState::ReadyToInstall });
        // The target is still called, with an invalid picture, so the page learns that there is
        // nothing to show.
        EXPECT_TRUE(outcome.target.mPictureSet);
        EXPECT_FALSE(outcome.target.mPicture.isValid());
    }
}

// The picture is read for exactly the size its entry announces, within a cap: an entry that
// holds more than it announces (a small entry that inflates into much more) gives only the
// announced bytes, and a picture announced beyond the cap is not read at all.
TEST(RestoreImageValidation, PictureIsReadForItsAnnouncedSizeWithinTheCap)
{
    // The entry is stored and just the size in the file list is patched, so the actual bytes stay
    // a complete PNG in each row. What differs is how much of it the reader takes.
    const auto png = PngBytes(32, 24);
    const struct
    {
        const char* name;
        int64_t announced; // patched into the picture's file-list record
        bool shown;
    } rows[] = {
        { "announced as it is", int64_t(png.getSize()), true },
        { "announced shorter: only the announced part is read", int64_t(png.getSize()) - 20, false },
        { "announced longer than it is: damaged", int64_t(png.getSize()) + 20, false },
        { "announced beyond the cap: not read", int64_t(kMaxPictureBytes) + 1, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        ImageRecipe recipe;
        recipe.picture = png;
        auto image = recipe.BuildImage();
        const int64_t header = FindCentralHeader(image, "InstructionsImage.png");
        // A failed lookup gives -1, and adding 24 would patch byte 23 of the first entry instead,
        // so the test must not go on.
        ASSERT_GE(header, 0);
        PatchLittleEndian32(image, header + 24, static_cast<uint32_t>(row.announced));
        const auto outcome = Validate(image);
        EXPECT_EQ(outcome.requests, std::vector<InstallState> { InstallState::ReadyToInstall });
        EXPECT_TRUE(outcome.target.mPictureSet);
        // None of these sizes fails the image. The size decides just whether the picture is valid.
        EXPECT_EQ(outcome.target.mPicture.isValid(), row.shown);
    }
}

// The data check reads every entry of a sound inner archive without refusing any: stored and
// deflated entries, an empty file, a folder and a name part of exactly 255 bytes.
TEST(RestoreImageValidation, SoundInnerArchivePassesTheDataCheck)
{
    const juce::String longPart = juce::String::repeatedString("n", 251) + ".txt";
    // The limit is in UTF-8 bytes, not characters: 251 letters plus the four of ".txt" make 255.
    ASSERT_EQ(longPart.getNumBytesAsUTF8(), size_t(255));
    // The blocks range from one byte to several hundred thousand, and the zeros shrink to a small
    // fraction of their size, so the check has to inflate far more than it reads. The trailing
    // slash marks an entry as a folder.
    const auto inner = BuildZip({ { "stored.bin", PatternBytes(70000, 3), 0 },
                                  { "deflated.bin", PatternBytes(300000, 4), 6 },
                                  { "zeros.bin", juce::MemoryBlock(600000, true), 9 },
                                  { "empty.txt", juce::MemoryBlock(), 6 },
                                  { "folder/", juce::MemoryBlock(), 0 },
                                  { "folder/" + longPart, juce::MemoryBlock("x", 1), 6 } });
    const auto outcome = Validate(ImageAroundInnerArchive(inner));
    EXPECT_EQ(outcome.messages, juce::StringArray());
    EXPECT_EQ(outcome.requests, std::vector<InstallState> { InstallState::ReadyToInstall });
}

// Some writers list an empty file as deflated with no compressed bytes at all. The install
// writes such an entry as an empty file without reading anything, so the data check must let
// it pass; one that lists data but holds none is still refused.
TEST(RestoreImageValidation, DeflatedEntryWithoutCompressedBytesIsAnEmptyFile)
{
    const struct
    {
        const char* name;
        uint32_t listedSize;
        const char* problem; // empty: accepted
    } rows[] = {
        { "listed empty", 0, "" },
        { "listed with data", 5, "holds a file whose compressed data is damaged: empty.txt" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The builder writes the empty file as stored. The steps below turn it into a deflated
        // entry by changing its headers, leaving it without any compressed bytes.
        auto inner = BuildZip({ { "first.txt", PatternBytes(100, 1), 6 }, { "empty.txt", juce::MemoryBlock(), 0 } });
        const int64_t central = FindCentralHeader(inner, "empty.txt");
        ASSERT_GE(central, 0);
        auto* bytes = static_cast<uint8_t*>(inner.getData());
        // Puts together the position of the local header from offset 42 of the list header, lowest
        // byte first. The top byte is widened before the shift so that it cannot reach the sign
        // bit of an int.
        const int64_t local = bytes[central + 42] | (bytes[central + 43] << 8) | (bytes[central + 44] << 16)
                              | (int64_t(bytes[central + 45]) << 24);
        // Offset 20 holds the compressed size. It must be 0 already, or the entry would not be the
        // case under test.
        ASSERT_EQ(bytes[central + 20] | bytes[central + 21] | bytes[central + 22] | bytes[central + 23], 0);
        // The method is at offset 10 in the list header but at offset 8 in the local one. Both are
        // changed so that they agree and the row does not fail over a mismatch.
        bytes[central + 10] = 8; // deflated, in the file list and in the local header
        bytes[local + 8] = 8;
        // Sets the uncompressed size in the file list. With 0 the entry is complete as it stands,
        // and with 5 it promises bytes that no compressed data can supply.
        PatchLittleEndian32(inner, central + 24, row.listedSize);
        const auto outcome = Validate(ImageAroundInnerArchive(inner));
        if (*row.problem == '\0')
        {
            EXPECT_EQ(outcome.messages, juce::StringArray()) << outcome.messages.joinIntoString("\n");
            EXPECT_EQ(outcome.requests, std::vector<InstallState> { InstallState::ReadyToInstall });
        }
        else
        {
            // Checked before the message is indexed, as an accepted archive leaves the list empty.
            ASSERT_EQ(outcome.messages.size(), 1);
            EXPECT_TRUE(outcome.messages[0].contains(row.problem)) << outcome.messages[0];
        }
    }
}

// A cancel while the entries' data is read ends the check within a chunk or two, however
// large the archive: the stream sets the flag once the check has read some megabytes, and no
// more than about half a megabyte may follow.
TEST(RestoreImageValidation, CancelDuringTheDataCheckEndsItPromptly)
{
    // Sets the flag from inside a read, so the cancel comes at the same byte count on each run and
    // needs neither a second thread nor a timer.
    class CancelingStream : public juce::MemoryInputStream
    {
    public:
        // The block is not copied, so it must outlive the stream.
        CancelingStream(const juce::MemoryBlock& data, std::atomic<bool>& flag, int64_t cancelAt)
            : juce::MemoryInputStream(data, false), mFlag(flag), mCancelAt(cancelAt)
        {
        }
        int read(void* destination, int bytes) override
        {
            const int count = juce::MemoryInputStream::read(destination, bytes);
            mRead += count;
            if (mRead >= mCancelAt)
                mFlag.store(true);
            return count;
        }
        // Adds up the bytes of all reads, including any part read twice, so it measures the work
        // done and not the position in the stream.
        int64_t mRead = 0;

    private:
        std::atomic<bool>& mFlag;
        const int64_t mCancelAt;
    };

    for (const int level : {0, 6})
    {
        SCOPED_TRACE(level == 0 ? "stored" : "deflated");
        // Pattern bytes hardly shrink, so the deflated archive also stays well above the 2 MiB at
        // which the cancel comes. An archive of zeros would be read to its end before that.
        const auto inner = BuildZip({ { "big.bin", PatternBytes(size_t(8) << 20, 5), level } });
        std::atomic<bool> cancel{false};
        const int64_t cancelAt = int64_t(2) << 20;
        CancelingStream stream(inner, cancel, cancelAt);
        const InnerArchiveScan scan = ScanInnerArchive(stream, true, &cancel);
        // Shows that the cancel point was reached. Without this, an archive that had become too
        // small would meet the read limit below and prove nothing.
        EXPECT_TRUE(cancel.load());
        // A canceled scan reports a problem, so a check that was cut off cannot be taken for a
        // passed one.
        EXPECT_TRUE(scan.mProblem.isNotEmpty());
        // At most 3 MiB in total may be read of about 8 MiB. The margin of 1 MiB leaves room for
        // chunk and buffer sizes, while a scan that ignores the flag exceeds it clearly.
        EXPECT_LT(stream.mRead, cancelAt + (int64_t(1) << 20)) << "of " << inner.getSize();
    }
}

TEST(RestoreImageValidation, PacingSpreadsAboutThreeSecondsOverSmallInnerArchives)
{
    struct Row
    {
        int64_t size;
        int pause;
    };
    // The expected pause is 3000 ms divided by the number of whole 131072-byte chunks, up to 300
    // chunks: 2 give 1500 and 300 give 10. From 301 on there is none. A size below one chunk has
    // no whole chunk to divide by and gives 0.
    const Row rows[] = { { 0, 0 },          { 100, 0 },         { 131071, 0 },      { 131072, 3000 },
                         { 131072 * 2, 1500 }, { 131072 * 300, 10 }, { 131072 * 300 + 5, 10 }, { 131072 * 301, 0 },
                         { 131072LL * 3000, 0 }, { 131072LL * 3001, 0 }, { 5LL << 30, 0 } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.size);
        EXPECT_EQ(GetChecksumPauseMilliseconds(row.size), row.pause);
    }

    // Five whole chunks: a 600 ms pause after each, then one second with the full bar.
    ImageRecipe recipe;
    // PatternZip hits the size exactly, so there are five chunks and no remainder, and 3000 / 5
    // gives the 600 ms expected below.
    recipe.innerArchive = PatternZip(5 * 131072);
    recipe.info = DefaultVersionInfo(Md5Hex(recipe.innerArchive.getData(), recipe.innerArchive.getSize()));
    RecordingPage page(InstallState::Validating);
    // Kept in a variable because the page holds just a pointer to the bytes.
    const auto image = recipe.BuildImage();
    page.SetImage(image);
    VirtualSleeper sleeper;
    RecordingTarget target;
    TestWorker worker(page, target, sleeper);
    worker.Run();
    // The order matters too: the pause of 1000 ms comes last, after the final chunk.
    EXPECT_EQ(sleeper.GetSleeps(), (std::vector<int64_t> { 600, 600, 600, 600, 600, 1000 }));
    ASSERT_FALSE(page.GetProgress().empty());
    EXPECT_FLOAT_EQ(page.GetProgress().back(), 1.0f);
}

TEST(RestoreImageValidation, InstructionTextsExpandEscapesAndProductName)
{
    // The "?" stands in for a missing result, so a refused expansion shows up as a failed
    // comparison instead of an exception.
    EXPECT_EQ(ExpandInstructionText("a\\nb\\tc $product $product", "Synth (original)").value_or("?"), "a\nb\tc Synth Synth");
    // The text is two backslashes and an n. The first backslash is kept and the second forms a
    // line break with the n, so a doubled backslash does not protect an escape.
    EXPECT_EQ(ExpandInstructionText("\\\\n", "X").value_or("?"), "\\\n");
    // Each "(original)" goes together with the blank before it, also in the middle of a name, so
    // no double blank remains.
    EXPECT_EQ(GetProductNameForText("A (original) B (original)"), "A B");

    juce::StringArray names("Existing");
    AppendProductNames(names, "");
    EXPECT_EQ(names, juce::StringArray("Existing"));
    // The name already in the list is skipped, but a different letter case makes a new one. Quotes
    // have no special meaning, so the comma between them splits the name into two parts.
    AppendProductNames(names, "Existing,existing,\"Quoted, Name\"");
    EXPECT_EQ(names, juce::StringArray("Existing", "existing", "\"Quoted", " Name\""));
    AppendProductNames(names, ",,New,");
    EXPECT_EQ(names, juce::StringArray("Existing", "existing", "\"Quoted", " Name\"", "New"));
}

namespace
{
// Collects the bytes in a reserved std::string and converts them once, which keeps the setup quick
// for pieces repeated a hundred thousand times.
juce::String Repeat(const std::string& piece, int count)
{
    std::string out;
    out.reserve(piece.size() * size_t(count));
    for (int i = 0; i < count; ++i)
        out += piece;
    return juce::String::fromUTF8(out.data(), int(out.size()));
}

// "n0,n1,...": count different product names.
juce::String ManyNames(int count)
{
    juce::StringArray names;
    for (int i = 0; i < count; ++i)
        names.add("n" + juce::String(i));
    return names.joinIntoString(",");
}

// Joins plain text without escaping, so callers can pass entities, deep nesting or huge values
// just as they are. The checksum is that of the default inner archive, so it fits an ImageRecipe
// whose archive was not changed.
juce::String DescriptionWith(const juce::String& attributes, const juce::String& inside = {})
{
    ImageRecipe recipe;
    return "<UsbBootVersionInfo product=\"Pelvana\" version=\"1\" architecture=\"arm64\" checksum=\""
           + recipe.info.attributes["checksum"] + "\" " + attributes + ">" + inside + "</UsbBootVersionInfo>";
}
} // namespace

// Descriptions built to crash, hang or exhaust the validation: each ends in its failure text
// within 64 MiB (the framework's parser overflowed the stack, looped for ever, expanded
// entities and read any size; the expansion of the texts was quadratic). Their goal of time
// is RestoreImageValidationBenchmark's (ValidateHostileDescription, 100 ms each).
TEST(RestoreImageValidation, HostileDescriptionsFailFastInLittleMemory)
{
    // Each entity is ten times the one before: 10 characters for a, 100 for b, up to 1,000,000 for
    // f. The attribute uses f ten times, so this short description would grow to 10,000,000
    // characters.
    const juce::String laughs = "<?xml version=\"1.0\"?><!DOCTYPE UsbBootVersionInfo [<!ENTITY a \"aaaaaaaaaa\">"
                                "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                                "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                                "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">]>"
                                + DescriptionWith("startInstructions-en=\"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"");
    const juce::String notValid = "This is not a valid USB Boot file";
    // In one row "<?" and "?>" are separate literals, because two question marks before > form a
    // trigraph that older C++ standards turn into a closing brace. The row with 100,000
    // placeholders and a name of 100,000 letters would expand to 10,000,000,000 characters.
    const struct
    {
        const char* name;
        juce::String description;
        juce::String reason; // empty: valid
    } cases[] = {
        {"40,000 nested elements", Repeat("<a>", 40000), notValid},
        {"nesting inside a valid description", DescriptionWith("startInstructions-en=\"s\"", Repeat("<a>", 40000)),
         notValid},
        {"processing instructions without a target", "<?" "?><P><?" "?>y", notValid},
        {"internal entities", laughs, notValid},
        {"description beyond the size limit",
         DescriptionWith("startInstructions-en=\"" + Repeat("x", int(kMaxVersionInfoBytes)) + "\""), notValid},
        {"product names expanding beyond any text",
         DescriptionWith("startInstructions-en=\"" + Repeat("$product", 100000) + "\"").replace(
             "product=\"Pelvana\"", "product=\"" + Repeat("P", 100000) + "\""),
         "Invalid VersionInfo"},
        {"a long text of escapes expands in one pass",
         DescriptionWith("startInstructions-en=\"" + Repeat("\\n\\t", 120000) + "\""), {}},
        {"many product names expand in one pass",
         DescriptionWith("startInstructions-en=\"" + Repeat("$product", 30000) + "\""), {}},
        {"many incompatible products are each looked up once",
         DescriptionWith("startInstructions-en=\"" + Repeat("$product", 30000) + "\" incompatibleProducts=\""
                         + ManyNames(90000) + "\""),
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ImageRecipe recipe;
        // Replaces the XML made from info, while the inner archive and picture stay valid. A case
        // with an empty reason can therefore get through all the checks.
        recipe.infoText = c.description;
        const auto image = recipe.BuildImage();

        // What the expansion builds is bounded (a pass per name or escape would build it again
        // and again); the time is only guarded against a hang.
        ResetPeakMemory();
        // Taken after the image is built, so the memory for the description and the archive around
        // it is not charged to the validation.
        const int64_t before = ReadPeakMemory();
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = Validate(image);
        // Generous on purpose and scaled by the build's time factor, so a slow machine does not
        // fail the test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1) * PELVANA_TEST_TIME_FACTOR);
        EXPECT_LT(ReadPeakMemory() - before, int64_t(64) << 20);

        if (c.reason.isEmpty())
        {
            EXPECT_EQ(outcome.requests, std::vector<InstallState> { InstallState::ReadyToInstall });
            // The valid cases must really produce their long text: 120,000 pairs of escapes give
            // 240,000 characters, and 30,000 times the seven letters of Pelvana give 210,000.
            EXPECT_GT(outcome.target.mStart.length(), 200000);
        }
        else
        {
            EXPECT_EQ(outcome.requests, std::vector<InstallState> { InstallState::InstallFailed });
            EXPECT_TRUE(outcome.messages.contains("Failed validation: " + c.reason)) << outcome.messages.joinIntoString("|");
        }
    }
}

// A canceled validation stops at the description (the reader polls the worker's flag at every
// element) and hands nothing over.
TEST(RestoreImageValidation, CanceledValidationStopsAtTheDescription)
{
    ImageRecipe recipe;
    // The 90,000 small elements give the reader many points at which to notice the flag, and the
    // attributes needed for a valid description are present.
    recipe.infoText = DescriptionWith("startInstructions-en=\"s\"", Repeat("<e a=\"1\"/>", 90000));
    const auto image = recipe.BuildImage();
    RecordingPage page(InstallState::Validating);
    page.SetImage(image);
    VirtualSleeper sleeper;
    RecordingTarget target;
    TestWorker worker(page, target, sleeper);
    // Set before Run(), which does not return until the work has ended on this same thread, so a
    // later call would come too late.
    worker.SetAbortRequested(true);
    worker.Run();
    // The version and the start text are given in the description, so finding them empty shows
    // that nothing was handed over.
    EXPECT_TRUE(target.mVersion.isEmpty());
    EXPECT_TRUE(target.mStart.isEmpty());
}
