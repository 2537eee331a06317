// The pool of voice initial-state records.
#include "Voice/VoiceInitialState.h"

#include <algorithm>

namespace Calliven
{
VoiceInitialStatePool::VoiceInitialStatePool(int numRecords)
    : mNumRecords(std::max(0, numRecords)),
      mRecords(new VoiceInitialState[static_cast<std::size_t>(mNumRecords)]),
      mIsFree(new bool[static_cast<std::size_t>(mNumRecords)])
{
    mFreeList.reserve(static_cast<std::size_t>(mNumRecords));
    // Handed out from the back: the first record first.
    for (int i = mNumRecords - 1; i >= 0; --i)
    {
        mFreeList.push_back(&mRecords[static_cast<std::size_t>(i)]);
        mIsFree[static_cast<std::size_t>(i)] = true;
    }
}

bool VoiceInitialStatePool::IsOwnRecord(const VoiceInitialState* record) const
{
    const VoiceInitialState* first = mRecords.get();
    return record != nullptr && std::less_equal<const VoiceInitialState*>()(first, record) &&
           std::less<const VoiceInitialState*>()(record, first + mNumRecords);
}

VoiceInitialState* VoiceInitialStatePool::Take()
{
    if (mFreeList.empty())
        return nullptr;
    VoiceInitialState* record = mFreeList.back();
    mFreeList.pop_back();
    mIsFree[static_cast<std::size_t>(record - mRecords.get())] = false;
    // The messages are notes of at most 4 bytes: assigning them does not allocate.
    *record = VoiceInitialState();
    return record;
}

void VoiceInitialStatePool::Free(VoiceInitialState* record)
{
    if (!IsOwnRecord(record))
        return;
    const auto index = static_cast<std::size_t>(record - mRecords.get());
    if (mIsFree[index])
        return;
    mIsFree[index] = true;
    mFreeList.push_back(record);
}
} // namespace Calliven
