#include "Bank/PCM/SampleBankBase.h"

#include <Poco/UUID.h>

#include <unistd.h>

namespace Calliven
{
SampleBankBase::~SampleBankBase()
{
    for (int handle : mPcmFileHandles)
        if (handle != -1)
            ::close(handle);
}

bool SampleBankBase::PreloadSampleCache(ProgressItem*, volatile bool*)
{
    return false;
}

std::string SampleBankBase::GetAuthor() const
{
    return VellUuid::GetVendorName(mBankUuid.GetVendorId());
}

std::int64_t SampleBankBase::GetSingleFileBankPcmOffsetBytes(int) const
{
    return 0;
}

std::string SampleBankBase::GetPcmFilePath(int index) const
{
    if (IsSingleFileBank())
        return mFolderPath;
    const VellUuid fileUuid(mBankUuid.GetVendorId(), 4, mBankUuid.GetBankNumber(), index);
    return mFolderPath + "/" + static_cast<Poco::UUID>(fileUuid).toString();
}
} // namespace Calliven
