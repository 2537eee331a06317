/*
 * Keeps a bank's PCM file descriptors in a fixed array of atomics and counts the holds on the
 * bank. A request for a handle reads its slot first; an empty slot leads to building the path,
 * opening the file and publishing the descriptor by compare-and-swap, so racing threads end up
 * sharing one. The descriptors stay open until the bank is destroyed. Giving back the last hold
 * only reports the manager, which does the freeing.
 */
#include "Bank/PCM/SampleBankBase.h"

#include "Util/FileUtil.h"

#include <Poco/UUID.h>

#include <unistd.h>

namespace Calliven
{
SampleBankBase::SampleBankBase(Context* context) : mContext(context)
{
    // 0 is a valid descriptor, so an empty slot has to be marked with -1.
    for (auto& handle : mPcmFileHandles)
        handle.store(-1, std::memory_order_relaxed);
}

SampleBankBase::~SampleBankBase()
{
    for (auto& handle : mPcmFileHandles)
    {
        const int fd = handle.exchange(-1);
        if (fd != -1)
            ::close(fd);
    }
}

SampleBankManager* SampleBankBase::GiveBackHold()
{
    // Read before the count goes down: once it reaches zero, another thread's sweep of the
    // taken-away banks may free this one at once.
    SampleBankManager* const manager = mRegisteringManager;
    // Acquire and release: whoever frees the bank after the last hold sees every use of it.
    return mHolds.fetch_sub(1, std::memory_order_acq_rel) == 1 ? manager : nullptr;
}

bool SampleBankBase::PreloadSampleCache(ProgressItem*, std::atomic<bool>*)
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

std::vector<int> SampleBankBase::GetPcmFileHandles() const
{
    std::vector<int> handles;
    const int count = mNumPcmFileHandles.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i)
        handles.push_back(mPcmFileHandles[i].load(std::memory_order_acquire));
    return handles;
}

void SampleBankBase::ReservePcmFileHandles(int count)
{
    if (count > kMaxPcmFiles)
        count = kMaxPcmFiles;
    // A failed exchange reloads current, so the loop also ends once another thread has raised the
    // count far enough; a larger count is never overwritten.
    int current = mNumPcmFileHandles.load(std::memory_order_acquire);
    while (current < count && !mNumPcmFileHandles.compare_exchange_weak(current, count))
    {
    }
}

int SampleBankBase::OpenPcmFile(int index)
{
    if (index < 0 || index >= kMaxPcmFiles)
        return -1;
    // Done before opening, so a file that fails to open still shows as -1 in GetPcmFileHandles.
    ReservePcmFileHandles(index + 1);
    const int fd = FileUtil::OpenBinaryRead(GetPcmFilePath(index));
    if (fd == -1)
        return -1;
    // When the exchange fails, expected receives the descriptor already stored, which is what the
    // last line returns.
    int expected = -1;
    if (mPcmFileHandles[index].compare_exchange_strong(expected, fd, std::memory_order_acq_rel))
        return fd;
    // Another thread stored its descriptor first: keep that one.
    ::close(fd);
    return expected;
}

int SampleBankBase::GetPcmFileHandle(int index)
{
    if (index < 0 || index >= kMaxPcmFiles)
        return -1;
    const int fd = mPcmFileHandles[index].load(std::memory_order_acquire);
    return fd != -1 ? fd : OpenPcmFile(index);
}
} // namespace Calliven
