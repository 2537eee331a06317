#include "Bank/PCM/SampleBankFlat.h"

#include "Database/SoundLibrary.h"
#include "ProductBase/ProductBase.h"
#include "Util/UuidUtil.h"

#include <Poco/File.h>

#include <algorithm>
#include <atomic>

namespace Calliven
{
namespace fb = VellFlatSampleBank;

namespace
{
std::atomic<SoundLibraryBase*> sSoundLibrary{nullptr};
}

void SampleBankFlat::SetSoundLibrary(SoundLibraryBase* library)
{
    sSoundLibrary.store(library);
}

SoundLibraryBase* SampleBankFlat::GetSoundLibrary()
{
    return sSoundLibrary.load();
}

std::unique_ptr<SampleBankFlat> SampleBankFlat::Create(Context* context, SampleBankFileBuffer buffer,
                                                       const std::string& folderPath, bool singleFileBank,
                                                       std::string* error)
{
    if (!buffer.checked)
    {
        if (!CheckSampleBankBuffer(buffer.data.get(), buffer.size, error))
            return nullptr;
        buffer.checked = true;
    }
    return std::unique_ptr<SampleBankFlat>(
        new SampleBankFlat(context, std::move(buffer), folderPath, singleFileBank));
}

SampleBankFlat::SampleBankFlat(Context* context, SampleBankFileBuffer buffer, const std::string& folderPath,
                               bool singleFileBank)
    : SampleBankBase(context), mBuffer(std::move(buffer)), mSingleFileBank(singleFileBank)
{
    mRoot = fb::GetBank(mBuffer.data.get());

    const std::uint8_t vendorId = mRoot->vendor() != nullptr
                                      ? VellUuid::GetVendorIdentifier(mRoot->vendor()->str())
                                      : VellUuid::kVendorUnknown;
    mBankUuid = VellUuid(vendorId, 1, static_cast<std::uint16_t>(mRoot->bank_number() & 0xFFFFu), -1);
    mFolderPath = folderPath;

    const auto* multiSamples = mRoot->multi_samples();
    const auto* samples = mRoot->samples();
    mNumMultiSamples = static_cast<int>(multiSamples->size());
    mNumSamples = static_cast<int>(samples->size());
    mMultiSamples.reset(new MultiSampleFlat[multiSamples->size()]);
    mSamples.reset(new SampleFlat[samples->size()]);

    mUsesVellUuidsForMultiSamples = true;
    for (int m = 0; m < mNumMultiSamples; ++m)
    {
        mMultiSamples[m].InitializeBuffer(multiSamples->Get(static_cast<flatbuffers::uoffset_t>(m)), this, m);
        if (!UuidUtil::IsVellUuid(mMultiSamples[m].GetUuid()))
            mUsesVellUuidsForMultiSamples = false;
    }

    mPreload = DecidePreload();

    int largestPcmFileIndex = 0;
    for (int s = 0; s < mNumSamples; ++s)
    {
        const auto* sample = samples->Get(static_cast<flatbuffers::uoffset_t>(s));
        SampleBase* referenced = nullptr;
        if (const auto* reference = sample->data_as_SampleReference())
            referenced = GetSample(reference->sample_index()); // earlier (validated) or none
        mSamples[s].InitializeBuffer(sample, referenced, this, mPreload);
        largestPcmFileIndex =
            std::max(largestPcmFileIndex, mSamples[s].GetMutableSampleDataSource()->GetPcmFileIndex());
    }
    mPcmFileHandles.assign(static_cast<std::size_t>(largestPcmFileIndex) + 1, -1);
}

SampleBankFlat::~SampleBankFlat()
{
    // The preload buffer is taken from the context's dynamic heap once bank preloading exists;
    // until then it stays null. Views go before the buffer they read.
    mSamples.reset();
    mMultiSamples.reset();
}

bool SampleBankFlat::DecidePreload() const
{
    ProductBase* product = ProductBase::sInstance;
    if (product == nullptr || !product->SupportsSampleCollectionPreload())
        return false;
    SoundLibraryBase* library = GetSoundLibrary();
    if (library == nullptr)
        library = SoundLibrary::GetInstance(); // null only while the library itself is being made
    if (library == nullptr || !library->GetSampleCollectionPreload(mBankUuid))
        return false;
    return Poco::File(GetPcmFilePath(kPreloadCacheFileIndex)).exists();
}

MultiSampleBase* SampleBankFlat::GetMultiSample(int index) const
{
    return index >= 0 && index < mNumMultiSamples ? &mMultiSamples[index] : nullptr;
}

SampleBase* SampleBankFlat::GetSample(int index) const
{
    return index >= 0 && index < mNumSamples ? &mSamples[index] : nullptr;
}

std::int64_t SampleBankFlat::GetSingleFileBankPcmOffsetBytes(int pcmFileIndex) const
{
    if (!mSingleFileBank || pcmFileIndex < 0 ||
        static_cast<std::size_t>(pcmFileIndex) >= mSingleFilePcmOffsetBytes.size())
        return 0;
    return mSingleFilePcmOffsetBytes[static_cast<std::size_t>(pcmFileIndex)];
}
} // namespace Calliven
