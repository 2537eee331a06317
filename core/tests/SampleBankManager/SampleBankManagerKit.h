// A small world for the start-cache and bank-manager tests: a file-system root and a sound
// library in a temporary folder, a product whose answers the tests choose, an engine context
// with a running loader and a sample heap of its own, and bank folders with PCM files whose
// bytes tell their position.
#pragma once

#include "Bank/PCM/SampleBankFlat.h"
#include "Bank/PCM/SampleBankManager.h"
#include "Bank/PCM/SampleDataSourceBase.h"
#include "Bank/PCM/SampleStartCache.h"
#include "Database/SoundLibrary.h"
#include "Engine/Context.h"
#include "File/FileSystem.h"
#include "File/TemporaryFolder.h"
#include "ProductBase/ProductBase.h"
#include "SampleBankWriter.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace SampleBankManagerKit
{
using namespace Calliven;
using namespace BankTestSupport;

class TestProduct : public ProductBase
{
public:
    bool ShouldTimeStampDatabaseRecords(Context*) override { return false; }
    bool SupportsSampleCollectionPreload() override { return true; }
    bool KeepSampleStartCacheAfterRelease(Context*, bool) override { return keepCaches; }
    bool IsParameterSmoothingEnabled() override { return true; }
    std::int64_t GetAvailableUserStorageBytes(int) override { return 0; }
    bool RecallsModulatorsBySlotNumber() override { return false; }

    bool keepCaches = true;
};

/** Byte p of every PCM payload and of every preload payload (file byte 64 + p). */
inline char PayloadByte(std::int64_t position, char salt)
{
    return static_cast<char>((position * 7 + position / 251 + salt) & 0xFF);
}

/** A PCM file: 64-byte header (bytes 60-63 the payload size, or sizeField), then the payload. */
inline std::string PcmFileBytes(std::uint32_t payloadBytes, char salt, std::int64_t sizeField = -1)
{
    std::string bytes(64, '\0');
    const auto field = static_cast<std::uint32_t>(sizeField >= 0 ? sizeField : payloadBytes);
    for (int i = 0; i < 4; ++i)
        bytes[60 + i] = static_cast<char>(field >> (8 * i));
    for (std::uint32_t p = 0; p < payloadBytes; ++p)
        bytes.push_back(PayloadByte(p, salt));
    return bytes;
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

/** The name of a bank's PCM file, spelled out here rather than by the code under test. */
inline std::string PcmName(int vendor, int bank, std::int32_t index)
{
    const auto i = static_cast<std::uint32_t>(index);
    char text[64];
    std::snprintf(text, sizeof text, "56656c6c-%02x00-0000-0004-%02x%02x%02x%02x%02x%02x", vendor, bank & 0xFF,
                  (bank >> 8) & 0xFF, i & 0xFF, (i >> 8) & 0xFF, (i >> 16) & 0xFF, (i >> 24) & 0xFF);
    return text;
}

/** A stereo 16-bit sample in PCM file 0 at byte 1000 with the given ranges. */
inline SampleRecipe StereoSample(std::vector<StartCacheRecipe> caches)
{
    SampleRecipe sample;
    sample.fileOffsetBytes = 1000;
    sample.numSampleFrames = 700;
    sample.numChannels = 2;
    sample.sampleSizeBytes = 2;
    sample.startCaches = std::move(caches);
    return sample;
}

/** A stereo sample whose start cache holds every frame it plays (frames 0..650), so a lane
    plays it from memory without a streaming buffer. */
inline SampleRecipe SampleInMemory()
{
    SampleRecipe sample = StereoSample({{0, 1000, 1000 + 4 * 700 - 1}});
    sample.loopStartOffset = 200;
    sample.endOffset = 651;
    return sample;
}

/** One multisample (one zone on sample 0), vendor "User" (2), bank 5 unless changed. */
inline BankRecipe OneSampleBank(std::vector<SampleRecipe> samples)
{
    BankRecipe bank;
    MultiSampleRecipe multiSample;
    multiSample.name = "Strings";
    ZoneRecipe zone;
    zone.topKey = 127;
    multiSample.zones = {zone};
    bank.multiSamples = {multiSample};
    bank.samples = std::move(samples);
    return bank;
}

class BankWorld : public ::testing::Test
{
protected:
    static constexpr size_t kHeapBytes = 8 * 1024 * 1024;

    void SetUp() override
    {
        FileSystem::GetInstance()->SetRootPath(Poco::Path(mRoot.GetPath() + "/Root/"));
        mLibrary = SoundLibrary::GetInstance();
        ASSERT_TRUE(mLibrary->SetUp());
        mPreviousProduct = ProductBase::sInstance;
        ProductBase::sInstance = &mProduct;
        mContext = std::make_unique<Context>();
        ASSERT_TRUE(mContext->GetDynamicHeap().CreatePool(kHeapBytes));
        mContext->GetBackgroundLoader().Start();
    }
    void TearDown() override
    {
        mContext.reset();
        ProductBase::sInstance = mPreviousProduct;
        delete SoundLibrary::GetInstanceIfExists();
        FileSystem::GetInstance()->SetRootPath(Poco::Path());
    }

    /** A bank folder below the temporary folder with PCM file 0 (payload bytes, salt 'a')
        and, when preloadBytes is not negative, the preload file (salt 'p'); returns the bank
        file's path. */
    std::string WriteBank(const std::string& name, const BankRecipe& bank, std::uint32_t payloadBytes = 4096,
                          std::int64_t preloadBytes = -1, std::int64_t preloadSizeField = -1)
    {
        const std::string folder = mRoot.GetPath() + "/" + name;
        Poco::File(folder).createDirectories();
        const int vendor = bank.vendor == std::string("User") ? 2 : bank.vendor == std::string("QAV") ? 1 : 0;
        WriteFileBytes(folder + "/" + PcmName(vendor, int(bank.bankNumber), 0), PcmFileBytes(payloadBytes, 'a'));
        if (preloadBytes >= 0)
            WriteFileBytes(folder + "/" + PcmName(vendor, int(bank.bankNumber), -2),
                           PcmFileBytes(std::uint32_t(preloadBytes), 'p', preloadSizeField));
        const std::string path = folder + "/bank.vbnk";
        WriteFileBytes(path, BuildBankBuffer(bank));
        return path;
    }

    /** The bank of a written bank file, for the world's context (null on failure). */
    std::unique_ptr<SampleBankFlat> OpenBank(const std::string& path)
    {
        std::string error;
        auto bank = mContext->GetSampleBankManager().OpenBankForImport(path, &error);
        EXPECT_NE(bank, nullptr) << error;
        return bank;
    }

    void SetCollectionPreload(const VellUuid& bankUuid, bool preload)
    {
        SoundLibraryBase::SampleCollectionInfo info;
        info.preload = preload;
        mLibrary->SetSampleCollectionInfo(bankUuid, info);
    }

    FileTestSupport::TemporaryFolder mRoot;
    SoundLibrary* mLibrary = nullptr;
    TestProduct mProduct;
    ProductBase* mPreviousProduct = nullptr;
    std::unique_ptr<Context> mContext;
};

/** Waits until condition holds; false when it still does not after the limit (times the
    sanitizer factor). The default is a hang guard that a starved machine never reaches and that
    still ends below the test runner's limit with the factor of four. */
inline bool WaitFor(const std::function<bool()>& condition, int milliseconds = 45000)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds * PELVANA_TEST_TIME_FACTOR);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
} // namespace SampleBankManagerKit
