// Calliven::EffectAlgorithmManager: the process-wide registry of effect algorithms.
//
// Entry 0 is always the bypass "Off", registered by the constructor; an algorithm's index is
// its place in registration order and never changes. Lookups by a UUID that is not
// registered answer entry 0. The manager is created on first use (any thread; two threads
// asking at once get the same instance) and deleted by DeletedAtShutdown::DeleteAllInstances,
// which deletes the algorithms last registered first.
//
// Threads: registration happens before effects are created (in practice at start-up); the
// lookups read the list without a lock and may run on any thread once registration is over.
#pragma once

#include "DeletedAtShutdown.h"
#include "SubRate/Fx/EffectAlgorithmBase.h"

#include <Poco/UUID.h>

#include <map>
#include <memory>
#include <vector>

namespace Calliven
{
class EffectAlgorithmManager : public DeletedAtShutdown
{
public:
    struct EffectAlgorithmInfo
    {
        std::unique_ptr<EffectAlgorithmBase> mAlgorithm;
        bool mHidden = false;
    };

    /** The manager, created with the bypass on first use. Null only when asked from inside
        its own construction. */
    static EffectAlgorithmManager* GetInstance();

    ~EffectAlgorithmManager() override;

    /** Takes the algorithm, gives it the next index and appends it. The type index map keeps
        the index of the first algorithm of each type. A hidden algorithm is found by UUID
        but is not a valid "Effect Type" value. */
    void RegisterNewEffectAlgorithm(std::unique_ptr<EffectAlgorithmBase> algorithm, bool hidden);

    /** The first algorithm with this UUID, else entry 0 ("Off"). */
    const EffectAlgorithmBase* GetEffectAlgorithm(const Poco::UUID& uuid) const;
    /** The entry at an index, or null outside 0..GetNumEffectAlgorithms() - 1. */
    const EffectAlgorithmInfo* GetEffectAlgorithmInfo(int index) const;
    int GetNumEffectAlgorithms() const { return static_cast<int>(mAlgorithms.size()); }
    /** The index of the first algorithm of the type, or -1. */
    int GetEffectAlgorithmIndexForType(EffectAlgorithmType type) const;

private:
    EffectAlgorithmManager();

    std::vector<EffectAlgorithmInfo> mAlgorithms;
    std::map<EffectAlgorithmType, int> mTypeIndexMap;
};
} // namespace Calliven
