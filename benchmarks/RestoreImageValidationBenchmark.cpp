// Validation of a restore image whose inner archive ("bootRestore.zip") is 512 MiB, stored
// and deflated in the outer image, with the pacing pauses switched off (virtual sleeper).
// scripts/run-benchmarks.sh builds the two images and times `unzip -p image.zip
// bootRestore.zip | md5sum` on the same files; it passes them through the environment
// (PELVANA_BENCH_IMAGE_STORED, PELVANA_BENCH_IMAGE_DEFLATED). Without them the program
// builds 64 MiB images of its own in memory. ValidateHostileDescription validates a small
// image whose description is built to cost work (deep nesting, entities, texts of 100,000
// escapes or product names, 90,000 incompatible products): the script's goal is each within
// 100 ms, which an expansion that copies its text again for every escape or name misses.
#include "RepeatedText.h"
#include "Restore/RestoreImageValidation.h"
#include "Restore/RestoreWorker.h"
#include "md5.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Calliven::Common;

namespace
{
using Calliven::Benchmarks::RepeatedText;

// Plays the install page on both interfaces that the worker and the validation use. It keeps the
// last requested state and message for the benchmark to check and drops everything else; GetState
// goes on answering Validating, so the outcome has to be read from mResult.
class BenchmarkPage : public InstallPageAccess, public RestoreImageTarget
{
public:
    explicit BenchmarkPage(const juce::MemoryBlock& image) : mImage(image) {}
    const char* GetImageData() const override { return static_cast<const char*>(mImage.getData()); }
    int64_t GetImageSize() const override { return static_cast<int64_t>(mImage.getSize()); }
    InstallState GetState() const override { return InstallState::Validating; }
    void RequestState(InstallState state) override { mResult = state; }
    void SetMessageText(const juce::String& text) override { mMessage = text; }
    void SetProgress(float) override {}
    void SetVersionToInstall(const juce::String&) override {}
    void SetDeviceName(const juce::String&) override {}
    void SetInstructions(const juce::String&, const juce::String&) override {}
    void AddIncompatibleProducts(const juce::String&) override {}
    void SetInstructionsPicture(const juce::Image&) override {}

    // A reference, not a copy, so the image must outlive the page.
    const juce::MemoryBlock& mImage;
    InstallState mResult = InstallState::Validating;
    juce::String mMessage;
};

// Connects the worker's validation step to ValidateRestoreImage, passing the worker itself and the
// page; the install step does nothing, so no volume is written.
class BenchmarkWorker : public RestoreWorker
{
public:
    BenchmarkWorker(BenchmarkPage& page, RestoreSleeper& sleeper) : RestoreWorker(page, sleeper), mPage(page) {}
    juce::String DoValidateZipFile(juce::ZipFile& image) override { return ValidateRestoreImage(image, *this, mPage, false); }
    juce::String DoInstall(juce::ZipFile&) override { return {}; }

private:
    BenchmarkPage& mPage;
};

/** The description of an image from its inner archive's checksum. */
using Describe = std::function<juce::String(const juce::String& checksum)>;

juce::String PlainDescription(const juce::String& checksum)
{
    juce::XmlElement info("UsbBootVersionInfo");
    info.setAttribute("product", "Pelvana Synth");
    info.setAttribute("version", "1.0");
    info.setAttribute("architecture", "arm64");
    info.setAttribute("checksum", checksum);
    info.setAttribute("startInstructions-en", "Start");
    return info.toString();
}

// Works from the inside out: payload, inner archive, its checksum, the description that carries
// the checksum, outer archive. The description can only be made once the inner archive is final,
// which is why it comes in as a function of the checksum. compressionLevel affects only how the
// outer image holds the inner archive.
juce::MemoryBlock BuildImage(int compressionLevel, size_t payloadBytes = size_t(64) << 20,
                             const Describe& describe = PlainDescription)
{
    // Half random, half repetitive data: deflate shrinks it to a bit over half.
    juce::MemoryBlock payload(payloadBytes);
    juce::Random random(42);
    auto* bytes = static_cast<uint8_t*>(payload.getData());
    // Blocks of 64 KiB alternate, starting with random bytes and followed by the text "restore "
    // over and over. A payload of 4096 bytes thus lies wholly in the first block and is all
    // random.
    for (size_t block = 0; block < payload.getSize(); block += 65536)
        for (size_t i = 0; i < 65536 && block + i < payload.getSize(); ++i)
            bytes[block + i] = (block / 65536) % 2 == 0 ? static_cast<uint8_t>(random.nextInt(256)) : static_cast<uint8_t>("restore "[i % 8]);
    // The inner archive is a zip of restore files (validation reads its file list too).
    juce::ZipFile::Builder innerBuilder;
    // Level 0 stores the payload, so the inner archive stays compressible and deflating it in the
    // outer image has an effect. The builder takes over the streams it is given and deletes them.
    innerBuilder.addEntry(new juce::MemoryInputStream(payload, true), 0, "system.img", {});
    juce::MemoryOutputStream innerOut;
    innerBuilder.writeToStream(innerOut, nullptr);
    const juce::MemoryBlock inner = innerOut.getMemoryBlock();

    MD5_CTX context;
    MD5_Init(&context);
    // The checksum covers the inner archive's bytes before the outer image compresses them, so the
    // outer compression level does not affect it.
    MD5_Update(&context, inner.getData(), static_cast<unsigned long>(inner.getSize()));
    RestoreWorker::MD5Hash digest;
    MD5_Final(digest.mBytes, &context);

    const auto xml = describe(digest.ToString());

    juce::ZipFile::Builder builder;
    builder.addEntry(new juce::MemoryInputStream(xml.toRawUTF8(), xml.getNumBytesAsUTF8(), true), 6, "Pelvana.versioninfo.xml", {});
    builder.addEntry(new juce::MemoryInputStream(inner, true), compressionLevel, "bootRestore.zip", {});
    builder.addEntry(new juce::MemoryInputStream("png", 3, true), 0, "InstructionsImage.png", {});
    juce::MemoryOutputStream out;
    builder.writeToStream(out, nullptr);
    return out.getMemoryBlock();
}

const juce::MemoryBlock& GetImage(bool deflated)
{
    static juce::MemoryBlock images[2];
    auto& image = images[deflated ? 1 : 0];
    // An empty block means this kind of image has not been made yet; later calls return the one
    // already held, as the library may run a benchmark function several times.
    if (image.isEmpty())
    {
        if (const char* path = std::getenv(deflated ? "PELVANA_BENCH_IMAGE_DEFLATED" : "PELVANA_BENCH_IMAGE_STORED"))
            juce::File(path).loadFileAsData(image);
        else
            image = BuildImage(deflated ? 6 : 0);
    }
    return image;
}

void ValidateImage(benchmark::State& state)
{
    const auto& image = GetImage(state.range(0) != 0);
    for (auto _ : state)
    {
        // Page and worker are new in each iteration, since mResult must start as Validating for
        // the check below to tell this run's outcome.
        BenchmarkPage page(image);
        VirtualSleeper noPauses;
        BenchmarkWorker worker(page, noPauses);
        worker.Run();
        if (page.mResult != InstallState::ReadyToInstall)
        {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError(("validation failed: " + page.mMessage).toRawUTF8());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.getSize()));
    state.SetLabel(state.range(0) != 0 ? "inner archive deflated" : "inner archive stored");
}
std::string ManyNames(int count)
{
    std::string names = "n0";
    for (int i = 1; i < count; ++i)
        names += ",n" + std::to_string(i);
    return names;
}

// Pastes its arguments into the markup unescaped, unlike PlainDescription, whose XmlElement
// escapes attribute values. Entity references and unclosed elements therefore reach the parser as
// written, and callers must supply the quotes around their attribute values.
std::string DescriptionWith(const juce::String& checksum, const std::string& attributes, const std::string& inside = {})
{
    return "<UsbBootVersionInfo product=\"Pelvana\" version=\"1\" architecture=\"arm64\" checksum=\""
           + checksum.toStdString() + "\" " + attributes + ">" + inside + "</UsbBootVersionInfo>";
}

/** A description built to cost the validation work, and whether the image is valid. */
struct HostileDescription
{
    const char* name;
    std::function<std::string(const juce::String& checksum)> describe;
    // Selects the state the worker must end in: ReadyToInstall if true, InstallFailed if false.
    bool valid;
};

const std::vector<HostileDescription>& HostileDescriptions()
{
    // Built on first use, which is the registration at the end of the file that asks for the
    // number of cases; as a function's static it is ready by then, whatever the order of global
    // initialisation.
    static const std::vector<HostileDescription> cases = {
        {"40,000 nested elements", [](const juce::String&) { return RepeatedText("<a>", 40000); }, false},
        {"nesting inside a valid description",
         [](const juce::String& checksum) {
             return DescriptionWith(checksum, "startInstructions-en=\"s\"", RepeatedText("<a>", 40000));
         },
         false},
        {"internal entities",
         [](const juce::String& checksum) {
             // Entity a holds 10 characters and each later one repeats the one before ten times,
             // so f stands for 1,000,000; the ten references to f would expand to 10 million
             // characters.
             std::string entities = "<!ENTITY a \"aaaaaaaaaa\">";
             for (const char* name : {"b", "c", "d", "e", "f"})
             {
                 const std::string previous(1, char(name[0] - 1));
                 entities += "<!ENTITY " + std::string(name) + " \"" + RepeatedText("&" + previous + ";", 10) + "\">";
             }
             return "<?xml version=\"1.0\"?><!DOCTYPE UsbBootVersionInfo [" + entities + "]>"
                    + DescriptionWith(checksum, "startInstructions-en=\"" + RepeatedText("&f;", 10) + "\"");
         },
         false},
        {"description beyond the size limit",
         [](const juce::String& checksum) {
             return DescriptionWith(checksum, "startInstructions-en=\"" + RepeatedText("x", int(kMaxVersionInfoBytes)) + "\"");
         },
         false},
        {"product names expanding beyond any text",
         [](const juce::String& checksum) {
             // 100,000 names of 100,000 characters each would expand to 10,000,000,000 characters,
             // from a description of under 1 MB.
             return "<UsbBootVersionInfo product=\"" + RepeatedText("P", 100000) + "\" version=\"1\" architecture=\"arm64\" "
                    + "checksum=\"" + checksum.toStdString() + "\" startInstructions-en=\"" + RepeatedText("$product", 100000)
                    + "\"></UsbBootVersionInfo>";
         },
         false},
        {"a long text of escapes",
         [](const juce::String& checksum) {
             // Backslash and letter reach the description as two characters, so this is 480,000
             // bytes holding 240,000 escapes.
             return DescriptionWith(checksum, "startInstructions-en=\"" + RepeatedText("\\n\\t", 120000) + "\"");
         },
         true},
        {"many product names",
         [](const juce::String& checksum) {
             // Replacing the eight characters of $product with the seven of Pelvana shortens the
             // text from 240,000 to 210,000, so the cost lies in the number of replacements and
             // not in growth.
             return DescriptionWith(checksum, "startInstructions-en=\"" + RepeatedText("$product", 30000) + "\"");
         },
         true},
        {"many incompatible products",
         [](const juce::String& checksum) {
             return DescriptionWith(checksum, "startInstructions-en=\"" + RepeatedText("$product", 30000)
                                                  + "\" incompatibleProducts=\"" + ManyNames(90000) + "\"");
         },
         true},
    };
    return cases;
}

void ValidateHostileDescription(benchmark::State& state)
{
    const HostileDescription& description = HostileDescriptions()[static_cast<size_t>(state.range(0))];
    // The small payload keeps the archive's share of the work low beside the description's. The
    // image is built before the loop and so is not timed.
    const juce::MemoryBlock image = BuildImage(0, 4096, [&description](const juce::String& checksum) {
        return juce::String::fromUTF8(description.describe(checksum).c_str());
    });
    const InstallState expected = description.valid ? InstallState::ReadyToInstall : InstallState::InstallFailed;
    for (auto _ : state)
    {
        BenchmarkPage page(image);
        VirtualSleeper noPauses;
        BenchmarkWorker worker(page, noPauses);
        worker.Run();
        if (page.mResult != expected)
        {
            state.SkipWithError(("unexpected outcome: " + page.mMessage).toRawUTF8());
            break;
        }
    }
    state.SetLabel(description.name);
}
} // namespace

BENCHMARK(ValidateImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// DenseRange includes both ends, so the last argument is the size minus one: 0 to 7 for the eight
// cases, each used as an index into HostileDescriptions().
BENCHMARK(ValidateHostileDescription)
    ->DenseRange(0, static_cast<int>(HostileDescriptions().size()) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
