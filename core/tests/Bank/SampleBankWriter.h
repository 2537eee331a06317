// Test writer of sample bank files: a plain description of a bank (every optional field can be
// left out, every required one dropped) built into a "VBnk" buffer with flatc's generated
// builder, and written as a bank folder: the bank file, PCM files with 64-byte headers and the
// preload cache file, named as the bank names them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace BankTestSupport
{
struct ZoneRecipe
{
    bool hasSample = true;
    std::uint16_t sampleIndex = 0;
    std::int8_t channelSelect = 0;
    std::int8_t bottomKey = 0;
    std::int8_t topKey = 0;
    std::int8_t originalKey = 60;
    bool fixedPitch = false;
    float tuneCents = 0.0f;
    std::vector<float> relativeLevelPercent;
    std::optional<std::vector<float>> relativeParameters; // the seven values in field order
};

struct MultiSampleRecipe
{
    std::optional<std::string> name = std::string("Multisample");
    std::optional<std::string> author;
    std::optional<std::vector<std::uint8_t>> uuid;
    std::vector<std::string> categories;
    bool hasKeyZones = true;
    std::vector<ZoneRecipe> zones;
    std::int8_t validStartOffsets = 0;
};

struct CoefficientRecipe
{
    std::optional<std::vector<std::int32_t>> coefficients;
    std::optional<float> normalizationFactor;
};

struct StartCacheRecipe
{
    std::uint32_t preloadOffset = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

struct FilterStateRecipe
{
    std::int32_t value0 = 0;
    std::int32_t value1 = 0;
};

struct SampleRecipe
{
    std::uint8_t dataType = 1; // 1 own data, 2 reference; anything else is written as is
    bool hasData = true;
    std::uint16_t referenceIndex = 0; // for data type 2
    // SampleDataSource (data type 1)
    std::int8_t pcmFileIndex = 0;
    std::uint32_t fileOffsetBytes = 0;
    std::uint32_t numSampleFrames = 0;
    std::uint32_t sampleRateHz = 48000;
    std::optional<std::uint8_t> sampleSizeBytes;
    std::optional<std::uint8_t> numChannels;
    std::uint8_t compressionType = 0;
    std::vector<CoefficientRecipe> coefficients;
    float basePitch = 0.0f;
    std::vector<StartCacheRecipe> startCaches;
    // Sample
    std::uint32_t startOffset = 0;
    std::uint32_t loopStartOffset = 0;
    std::optional<std::uint32_t> endOffset;
    std::uint32_t startOffset7 = 0;
    std::uint32_t startOffset8 = 0;
    std::vector<std::uint32_t> additionalStartOffsets;
    std::uint32_t reverseOneShotStartOffset = 0;
    std::uint32_t reverseOneShotEndOffset = 0;
    float loopTuneCents = 0.0f;
    bool oneShot = false;
    bool alwaysReverse = false;
    // Decoder states by start index 0-8, each a list of channels; empty: no mu_law_states.
    std::vector<std::vector<FilterStateRecipe>> muLawStates;
};

struct BankRecipe
{
    std::optional<std::string> name = std::string("Test Bank");
    std::optional<std::string> vendor = std::string("User");
    std::uint32_t bankNumber = 5;
    bool hasMultiSamples = true;
    std::vector<MultiSampleRecipe> multiSamples;
    bool hasSamples = true;
    std::vector<SampleRecipe> samples;
};

/** The fixture: "Test Bank", vendor "User" (2), bank 5; multisample 0 "Keys" (zones 0-40,
    41-80, 81-127 on samples 0, 1, 3; no uuid, no author), multisample 1 "Pad" (a maker uuid,
    author "Someone", categories, zone 0-127 on sample 2); samples 0 and 1 16-bit mono with start
    caches in PCM file 0, sample 2 a stereo mu-law sample in PCM file 1 with decoder states,
    sample 3 a reference to sample 1. Sample 0 carries the values whose reading the format fixes
    (tune 1.25, loop tune -1.27, level [50], base pitch -1.5, three coefficients, ...). */
BankRecipe FixtureBank();

/** The 16 bytes of the UUID of multisample 1 of the fixture (a maker UUID). */
std::vector<std::uint8_t> FixturePadUuid();

/** The bank buffer of the description. */
std::string BuildBankBuffer(const BankRecipe& bank);

/** Writes "bank.vbnk" (the buffer), each PCM file the samples use (64-byte header, payload of
    `payloadBytes` bytes) and, when withPreloadFile, the preload cache file (header bytes 60-63:
    the payload size) into folder, named by the bank's vendor id 2 and bank number. Returns the
    bank file's path. */
std::string WriteBankFolder(const std::string& folder, const BankRecipe& bank, bool withPreloadFile,
                            std::uint32_t payloadBytes = 4096);
} // namespace BankTestSupport
