/*
 * Serves a multisample straight from its bank table: InitializeBuffer must run first, and the
 * table must outlive the object, because the getters read through mTable while zones and
 * categories are built once.
 */
#include "Bank/PCM/MultiSampleFlat.h"

#include "Bank/PCM/SampleBankBase.h"
#include "Util/UuidUtil.h"

#include <string>

namespace Calliven
{
namespace fb = VellFlatSampleBank;

void MultiSampleFlat::InitializeBuffer(const fb::MultiSample* table, SampleBankBase* bank, int index)
{
    mTable = table;
    mBank = bank;
    mIndex = index;
    const auto* zones = table->key_zones();
    mNumZones = static_cast<int>(zones->size());
    // Sized once and never grown, so the pointers GetZone hands out stay valid for the object's
    // life.
    mZones.reset(new MultiSampleKeyZoneFlat[zones->size()]);
    for (flatbuffers::uoffset_t z = 0; z < zones->size(); ++z)
    {
        const auto* zone = zones->Get(z);
        mZones[z].InitializeBuffer(zone, bank->GetSample(zone->sample()->sample_index()));
    }
    // Categories are optional and are appended, so binding the same object twice would list them
    // twice.
    if (const auto* categories = table->categories())
        for (const auto* category : *categories)
            mCategories.push_back(category->str());
}

std::string MultiSampleFlat::GetMultiSampleAuthor() const
{
    return mTable->author() != nullptr ? mTable->author()->str() : std::string("Vell");
}

MultiSampleKeyZoneBase* MultiSampleFlat::GetZone(int index) const
{
    return index >= 0 && index < mNumZones ? &mZones[index] : nullptr;
}

Poco::UUID MultiSampleFlat::GetUuid() const
{
    const auto* bytes = mTable->uuid();
    if (bytes == nullptr)
        return MultiSampleBase::GetUuid();
    // Validation guarantees at least 16 bytes.
    Poco::UUID uuid;
    UuidUtil::CopyFromBytes(std::string(reinterpret_cast<const char*>(bytes->data()), 16), uuid);
    return uuid;
}
} // namespace Calliven
