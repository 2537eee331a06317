// Test writer of sample bank files (see SampleBankWriter.h).
#include "SampleBankWriter.h"

#include "Bank/PCM/SampleBank_generated.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>

namespace BankTestSupport
{
namespace fb = VellFlatSampleBank;

// Turns plain recipe structs into a FlatBuffers bank buffer and, on request, a folder of files a
// loader can open. The recipes are only read. BuildBankBuffer hands them to the per-sample and
// per-multisample builders, which share one FlatBufferBuilder and return offsets that are valid in
// that builder alone. FlatBuffers forbids starting a vector, string or table while another table
// is open, so each builder finishes its children first and opens the parent last. A null offset
// means "leave the field out". WriteBankFolder adds PCM files whose names and headers are derived
// from the same recipe.
BankRecipe FixtureBank()
{
    BankRecipe bank;

    MultiSampleRecipe keys;
    keys.name = "Keys";
    ZoneRecipe low;
    low.bottomKey = 0;
    low.topKey = 40;
    low.originalKey = 36;
    low.tuneCents = 1.25f;
    low.relativeLevelPercent = {50.0f};
    // BuildMultiSample reads exactly seven values here; a shorter list makes its at() calls throw.
    low.relativeParameters = std::vector<float>{2.5f, 3.5f, -2.5f, 1.4f, -1.6f, 0.0f, 7.0f};
    ZoneRecipe middle;
    middle.sampleIndex = 1;
    middle.channelSelect = 1;
    middle.bottomKey = 41;
    middle.topKey = 80;
    middle.relativeLevelPercent = {25.0f, 75.0f, 99.0f};
    ZoneRecipe high;
    high.sampleIndex = 3;
    high.channelSelect = 2;
    high.bottomKey = 81;
    high.topKey = 127;
    high.fixedPitch = true;
    keys.zones = {low, middle, high};
    keys.validStartOffsets = 3;

    MultiSampleRecipe pad;
    pad.name = "Pad";
    pad.author = "Someone";
    pad.uuid = FixturePadUuid();
    pad.categories = {"Synth Pad", "Strings"};
    ZoneRecipe all;
    all.sampleIndex = 2;
    all.bottomKey = 0;
    all.topKey = 127;
    pad.zones = {all};
    bank.multiSamples = {keys, pad};

    // No endOffset is set here, so the field is absent from the buffer, whereas the second sample
    // stores 400.
    SampleRecipe first;
    first.fileOffsetBytes = 0;
    first.numSampleFrames = 1000;
    first.sampleSizeBytes = 2;
    first.basePitch = -1.5f;
    first.loopTuneCents = -1.27f;
    first.startOffset = 10;
    first.loopStartOffset = 500;
    first.additionalStartOffsets = {100, 200};
    first.startOffset7 = 700;
    first.startOffset8 = 800;
    first.coefficients = {{std::vector<std::int32_t>{1, 2, 3}, 0.5f}};
    // Counted with both ends included, each range is 256 long (0-255, 200-455), so the preload
    // offsets follow on without gaps: 0, 256, then 512 for the second sample and 768 for the
    // mu-law one.
    first.startCaches = {{0, 0, 255}, {256, 200, 455}};

    SampleRecipe second;
    // The first sample takes 1000 frames of 2 bytes, so this one starts right behind it at byte
    // 2000 of the same PCM file and ends at byte 3000, inside the default payload of 4096.
    second.fileOffsetBytes = 2000;
    second.numSampleFrames = 500;
    second.sampleSizeBytes = 2;
    second.endOffset = 400;
    second.reverseOneShotStartOffset = 300;
    second.reverseOneShotEndOffset = 20;
    second.oneShot = true;
    second.startCaches = {{512, 2000, 2255}};

    SampleRecipe muLaw;
    muLaw.pcmFileIndex = 1;
    muLaw.numSampleFrames = 800;
    muLaw.numChannels = 2;
    muLaw.compressionType = 1;
    // The second channel has coefficients but no normalization factor, which covers an entry with
    // just one of its two optional fields.
    muLaw.coefficients = {{std::vector<std::int32_t>{0x00011234, -3}, 0.75f},
                          {std::vector<std::int32_t>{-100, 100}, {}}};
    muLaw.startOffset = 4;
    muLaw.endOffset = 800;
    muLaw.additionalStartOffsets = {50};
    // The position in this list is the start index, so the empty entries 2-6 must stay: without
    // them the states for 7 and 8 would slide down to 2 and 3. The cast keeps the bit pattern
    // 0xFFFE1234 as the negative value -126412.
    muLaw.muLawStates = {
        {{0x00050000, static_cast<std::int32_t>(0xFFFE1234u)}, {0x00070000, 0x00080000}}, // start 0
        {{0x00110000, 0x00120000}},                                                       // start 1
        {},
        {},
        {},
        {},
        {},
        {{0x00770000, 0}}, // start 7
        {{0x00880000, 0}}, // start 8
    };
    muLaw.startCaches = {{768, 0, 511}};

    SampleRecipe reference;
    reference.dataType = 2;
    reference.referenceIndex = 1;
    reference.startOffset = 30;

    // The order is part of the fixture: the zones' sampleIndex values (0, 1, 3 and 2) and the
    // reference's referenceIndex (1) are positions in this list.
    bank.samples = {first, second, muLaw, reference};
    return bank;
}

// Uses the byte layout of PcmFileName: vendor in byte 4, type in byte 9, bank in bytes 10-11 and
// index in bytes 12-15, low byte first. The bank here is 9, not the fixture's own bank number 5.
std::vector<std::uint8_t> FixturePadUuid()
{
    // Magic, vendor 0, type 2, bank 9, index 7.
    return {'V', 'e', 'l', 'l', 0, 0, 0, 0, 0, 2, 9, 0, 7, 0, 0, 0};
}

namespace
{
// An empty channel list still gives a real table holding a zero-length vector, not a null offset.
// BuildSample relies on this for its additional states.
flatbuffers::Offset<fb::StereoFilterState> BuildStereoState(flatbuffers::FlatBufferBuilder& builder,
                                                            const std::vector<FilterStateRecipe>& channels)
{
    std::vector<flatbuffers::Offset<fb::FilterState>> states;
    for (const auto& channel : channels)
        states.push_back(fb::CreateFilterState(builder, channel.value0, channel.value1));
    return fb::CreateStereoFilterState(builder, builder.CreateVector(states));
}

// Builds the union member, the decoder states and the offset vector first, and opens the sample
// table only after them. With hasData false the type tag is still passed on but the data is left
// out, which gives a sample that names a kind and has no content.
flatbuffers::Offset<fb::Sample> BuildSample(flatbuffers::FlatBufferBuilder& builder, const SampleRecipe& recipe)
{
    flatbuffers::Offset<void> data;
    if (recipe.hasData)
    {
        // Any type other than 2 takes the data source branch, so an unknown type gets a data
        // source body under its own tag.
        if (recipe.dataType == 2)
            data = fb::CreateSampleReference(builder, recipe.referenceIndex).Union();
        else
        {
            std::vector<flatbuffers::Offset<fb::CompressionCoefficients>> coefficients;
            for (const auto& channel : recipe.coefficients)
            {
                // Must come before the entry builder opens its table. An engaged but empty list is
                // written as a zero-length vector; an unset one leaves the field out.
                auto values = channel.coefficients ? builder.CreateVector(*channel.coefficients)
                                                   : flatbuffers::Offset<flatbuffers::Vector<std::int32_t>>();
                fb::CompressionCoefficientsBuilder entry(builder);
                if (!values.IsNull())
                    entry.add_coefficients(values);
                if (channel.normalizationFactor)
                    entry.add_normalization_factor(*channel.normalizationFactor);
                coefficients.push_back(entry.Finish());
            }
            std::vector<flatbuffers::Offset<fb::SampleStartCache>> caches;
            for (const auto& cache : recipe.startCaches)
                caches.push_back(
                    fb::CreateSampleStartCache(builder, cache.preloadOffset, cache.start, cache.end));
            // An empty recipe list means an absent field here, so a zero-length vector cannot be
            // described for coefficients or caches.
            auto coefficientVector = recipe.coefficients.empty() ? 0 : builder.CreateVector(coefficients);
            auto cacheVector = recipe.startCaches.empty() ? 0 : builder.CreateVector(caches);
            fb::SampleDataSourceBuilder source(builder);
            source.add_pcm_file_index(recipe.pcmFileIndex);
            source.add_file_offset_bytes(recipe.fileOffsetBytes);
            source.add_num_sample_frames(recipe.numSampleFrames);
            source.add_sample_rate_hz(recipe.sampleRateHz);
            // AddElement without a default argument stores the value even when it equals the
            // schema default, which the generated add_ calls would drop. That keeps "present with
            // the default value" distinct from "absent" for this field and for the channel count.
            if (recipe.sampleSizeBytes)
                builder.AddElement<std::uint8_t>(fb::SampleDataSource::VT_SAMPLE_SIZE_BYTES,
                                                 *recipe.sampleSizeBytes);
            if (recipe.numChannels)
                builder.AddElement<std::uint8_t>(fb::SampleDataSource::VT_NUM_CHANNELS, *recipe.numChannels);
            source.add_compression_type(recipe.compressionType);
            if (!coefficientVector.IsNull())
                source.add_compression_coefficients(coefficientVector);
            source.add_base_pitch(recipe.basePitch);
            if (!cacheVector.IsNull())
                source.add_start_caches(cacheVector);
            data = source.Finish().Union();
        }
    }

    flatbuffers::Offset<fb::MuLawDecompressorState> states;
    if (!recipe.muLawStates.empty())
    {
        // Gives null for an index past the end or with no channels, so the single fields for
        // starts 0, 7 and 8 are left out in those cases.
        auto state = [&](std::size_t index)
        {
            return index < recipe.muLawStates.size() && !recipe.muLawStates[index].empty()
                       ? BuildStereoState(builder, recipe.muLawStates[index])
                       : flatbuffers::Offset<fb::StereoFilterState>();
        };
        std::vector<flatbuffers::Offset<fb::StereoFilterState>> additional;
        // Start index i lands at position i - 1. Empty entries are built as tables because a
        // FlatBuffers vector cannot hold null offsets, and skipping them would shift the later
        // ones. Nine states give six entries here, two states give one.
        for (std::size_t i = 1; i <= 6 && i < recipe.muLawStates.size(); ++i)
            additional.push_back(BuildStereoState(builder, recipe.muLawStates[i]));
        auto first = state(0), seventh = state(7), eighth = state(8);
        auto additionalVector = builder.CreateVector(additional);
        states = fb::CreateMuLawDecompressorState(builder, first, eighth, seventh, additionalVector);
    }
    auto additional =
        recipe.additionalStartOffsets.empty() ? 0 : builder.CreateVector(recipe.additionalStartOffsets);

    // The sample table is open from here to Finish, so nothing below may create a vector, string
    // or table.
    fb::SampleBuilder sample(builder);
    sample.add_data_type(static_cast<fb::SampleData>(recipe.dataType));
    if (!data.IsNull())
        sample.add_data(data);
    sample.add_start_offset(recipe.startOffset);
    sample.add_loop_start_offset(recipe.loopStartOffset);
    if (recipe.endOffset)
        sample.add_end_offset(*recipe.endOffset);
    sample.add_start_offset_7(recipe.startOffset7);
    sample.add_start_offset_8(recipe.startOffset8);
    if (!additional.IsNull())
        sample.add_additional_start_offsets(additional);
    sample.add_reverse_one_shot_start_offset(recipe.reverseOneShotStartOffset);
    sample.add_reverse_one_shot_end_offset(recipe.reverseOneShotEndOffset);
    sample.add_loop_tune_cents(recipe.loopTuneCents);
    sample.add_one_shot(recipe.oneShot);
    if (recipe.alwaysReverse)
        sample.add_always_reverse(true);
    if (!states.IsNull())
        sample.add_mu_law_states(states);
    return sample.Finish();
}

// Zones are built even when hasKeyZones is false; their tables then sit in the buffer with nothing
// pointing to them.
flatbuffers::Offset<fb::MultiSample> BuildMultiSample(flatbuffers::FlatBufferBuilder& builder,
                                                      const MultiSampleRecipe& recipe)
{
    std::vector<flatbuffers::Offset<fb::KeyZone>> zones;
    for (const auto& zone : recipe.zones)
    {
        auto reference = zone.hasSample
                             ? fb::CreateSampleReference(builder, zone.sampleIndex, zone.channelSelect)
                             : flatbuffers::Offset<fb::SampleReference>();
        auto levels = zone.relativeLevelPercent.empty() ? 0 : builder.CreateVector(zone.relativeLevelPercent);
        flatbuffers::Offset<fb::RelativeParameters> relative;
        if (zone.relativeParameters)
        {
            // at() rather than [] makes a list of fewer than seven values throw std::out_of_range;
            // extra values are ignored.
            const auto& v = *zone.relativeParameters;
            relative = fb::CreateRelativeParameters(builder, v.at(0), v.at(1), v.at(2), v.at(3), v.at(4),
                                                    v.at(5), v.at(6));
        }
        zones.push_back(fb::CreateKeyZone(builder, reference, zone.bottomKey, zone.topKey, zone.originalKey,
                                          zone.fixedPitch, zone.tuneCents, levels, relative));
    }
    auto name = recipe.name ? builder.CreateString(*recipe.name) : 0;
    auto author = recipe.author ? builder.CreateString(*recipe.author) : 0;
    auto uuid = recipe.uuid ? builder.CreateVector(*recipe.uuid) : 0;
    // Categories have no separate flag, so an empty list means an absent field. For zones,
    // hasKeyZones decides, and an empty list can still be written as a zero-length vector.
    auto categories = recipe.categories.empty() ? 0 : builder.CreateVectorOfStrings(recipe.categories);
    auto zoneVector = recipe.hasKeyZones ? builder.CreateVector(zones) : 0;
    return fb::CreateMultiSample(builder, name, zoneVector, recipe.validStartOffsets, author, uuid, categories);
}

// Prints two lowercase hex digits per byte with dashes after bytes 3, 5, 7 and 9, the usual
// 8-4-4-4-12 form for 16 bytes. The fixture's pad UUID becomes
// 56656c6c-0000-0000-0002-090007000000.
std::string UuidText(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
        if (i == 3 || i == 5 || i == 7 || i == 9)
            text += '-';
    }
    return text;
}

// Packs the numbers low byte first and returns the UUID text as the whole name, without an
// extension. Vendor 2, bank 5, index 1 gives 56656c6c-0200-0000-0004-050001000000. Only the low 16
// bits of the bank number go in, so banks 5 and 65541 share names.
std::string PcmFileName(std::uint8_t vendorId, std::uint32_t bankNumber, std::int32_t index)
{
    // Unsigned, so a negative index splits into its two's complement bytes: -2 ends the name in
    // feffffff.
    const auto u = static_cast<std::uint32_t>(index);
    return UuidText({'V', 'e', 'l', 'l', vendorId, 0, 0, 0, 0, 4, static_cast<std::uint8_t>(bankNumber),
                     static_cast<std::uint8_t>(bankNumber >> 8), static_cast<std::uint8_t>(u),
                     static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
                     static_cast<std::uint8_t>(u >> 24)});
}

// Replaces an existing file but creates no directories. A failed open also leaves the stream in a
// failed state, so the one check after the write covers a missing folder too.
void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string PcmFile(std::uint32_t payloadBytes, char fill)
{
    std::string bytes(64, '\0');
    // Bytes 60-63 take the payload size, low byte first: 4096 is stored as 00 10 00 00. The rest
    // of the header stays zero.
    for (int i = 0; i < 4; ++i)
        bytes[60 + i] = static_cast<char>(payloadBytes >> (8 * i));
    return bytes + std::string(payloadBytes, fill);
}
} // namespace

std::string BuildBankBuffer(const BankRecipe& recipe)
{
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<fb::Sample>> samples;
    // Pushed in recipe order, which keeps each sample's position equal to the index that zones and
    // references use.
    for (const auto& sample : recipe.samples)
        samples.push_back(BuildSample(builder, sample));
    std::vector<flatbuffers::Offset<fb::MultiSample>> multiSamples;
    for (const auto& multiSample : recipe.multiSamples)
        multiSamples.push_back(BuildMultiSample(builder, multiSample));
    auto vendor = recipe.vendor ? builder.CreateString(*recipe.vendor) : 0;
    auto name = recipe.name ? builder.CreateString(*recipe.name) : 0;
    auto multiSampleVector = recipe.hasMultiSamples ? builder.CreateVector(multiSamples) : 0;
    auto sampleVector = recipe.hasSamples ? builder.CreateVector(samples) : 0;
    fb::FinishBankBuffer(
        builder, fb::CreateBank(builder, 0, recipe.bankNumber, vendor, name, multiSampleVector, sampleVector));
    // Copies the bytes because the builder frees its buffer on return; the explicit size keeps the
    // zero bytes inside.
    return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

std::string WriteBankFolder(const std::string& folder, const BankRecipe& bank, bool withPreloadFile,
                            std::uint32_t payloadBytes)
{
    // An unset vendor compares unequal to both names and so gets 255, like an unknown one.
    const std::uint8_t vendorId = bank.vendor == std::string("User")   ? 2
                                  : bank.vendor == std::string("Vell") ? 0
                                                                       : 255;
    // The set writes a shared PCM file once. In the fixture, samples 0 and 1 share file 0, the
    // mu-law sample adds file 1 and the reference adds none. Negative indexes are skipped, which
    // also keeps them off the preload file's index -2.
    std::set<int> files;
    for (const auto& sample : bank.samples)
        if (sample.dataType == 1 && sample.pcmFileIndex >= 0)
            files.insert(sample.pcmFileIndex);
    // Each file is filled with its own letter, 'a' for index 0 and 'b' for 1, so the bytes read
    // show which file they came from.
    for (int index : files)
        WriteFile(folder + "/" + PcmFileName(vendorId, bank.bankNumber, index),
                  PcmFile(payloadBytes, static_cast<char>('a' + index)));
    // The preload payload is 1024 bytes whatever payloadBytes says.
    if (withPreloadFile)
        WriteFile(folder + "/" + PcmFileName(vendorId, bank.bankNumber, -2), PcmFile(1024, 'p'));
    // The bank file is written last, so an error in an earlier write throws before it is touched;
    // files already written stay in the folder.
    const std::string path = folder + "/bank.vbnk";
    WriteFile(path, BuildBankBuffer(bank));
    return path;
}
} // namespace BankTestSupport
