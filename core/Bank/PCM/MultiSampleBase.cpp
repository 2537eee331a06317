/*
 * Derives a multisample's UUID from its bank's identity and finds the key zone for a note,
 * guessing a position from the note and then scanning outward, so that unordered zones or gaps
 * cost time but not correctness.
 */
#include "Bank/PCM/MultiSampleBase.h"

#include "Bank/PCM/MultiSampleKeyZoneBase.h"
#include "Bank/PCM/SampleBankBase.h"
#include "Util/VellUuid.h"

#include <algorithm>
#include <cstdint>

namespace Calliven
{
Poco::UUID MultiSampleBase::GetUuid() const
{
    const VellUuid& bank = mBank->GetBankUuid();
    return VellUuid(bank.GetVendorId(), 2, bank.GetBankNumber(), mIndex);
}

MultiSampleKeyZoneBase* MultiSampleBase::GetZoneForNote(int note) const
{
    const int count = GetNumKeyZones();
    if (note < 0 || count == 0)
        return nullptr;
    auto holds = [note](const MultiSampleKeyZoneBase* zone)
    { return zone != nullptr && zone->GetBottomKey() <= note && note <= zone->GetTopKey(); };
    auto searchDown = [&](int from) -> MultiSampleKeyZoneBase*
    {
        for (int i = from; i >= 0; --i)
            if (holds(GetZone(i)))
                return GetZone(i);
        return nullptr;
    };
    auto searchUp = [&](int from) -> MultiSampleKeyZoneBase*
    {
        for (int i = from; i < count; ++i)
            if (holds(GetZone(i)))
                return GetZone(i);
        return nullptr;
    };

    // 64-bit so that large notes cannot overflow the product. A clamped guess is the last zone,
    // so the upward search from it finds nothing, as the search order asks.
    const int guess = static_cast<int>(
        std::min<std::int64_t>(static_cast<std::int64_t>(note) * (count - 1) / 128, count - 1));
    // Note 60 with 11 zones guesses 60 * 10 / 128 = 4. The guess stays within 0 to count - 1, so
    // the zone is taken as non-null.
    MultiSampleKeyZoneBase* zone = GetZone(guess);

    // Below the guessed zone, lower indexes are tried first and the higher ones after them, in
    // case the zones are not in key order.
    if (note < zone->GetBottomKey())
    {
        if (auto* found = searchDown(guess - 1))
            return found;
        return searchUp(guess + 1);
    }
    if (zone->GetTopKey() >= note)
        return zone;
    if (auto* found = searchUp(guess + 1))
        return found;
    return searchDown(guess - 1);
}
} // namespace Calliven
