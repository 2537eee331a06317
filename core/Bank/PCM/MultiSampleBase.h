// Calliven::MultiSampleBase: one multisample of a bank (its name, author, UUID, key zones and
// categories) and the search for the zone that plays a note. Read-only once its bank is built.
#pragma once

#include <Poco/UUID.h>

#include <string>
#include <vector>

namespace Calliven
{
class MultiSampleKeyZoneBase;
class SampleBankBase;

class MultiSampleBase
{
  public:
    virtual ~MultiSampleBase() = default;

    virtual std::string GetMultiSampleName() const = 0;
    virtual std::string GetMultiSampleAuthor() const = 0;
    virtual int GetNumKeyZones() const = 0;
    /** Zone `index`, or null outside 0 .. GetNumKeyZones() - 1. */
    virtual MultiSampleKeyZoneBase* GetZone(int index) const = 0;
    virtual MultiSampleKeyZoneBase* GetMutableZone(int index) const { return GetZone(index); }
    virtual MultiSampleKeyZoneBase* GetZoneUnchecked(int index) const { return GetZone(index); }
    virtual bool IsMetadataCompletelyLoaded() const = 0;
    /** The bank-derived UUID: magic, the bank's vendor id, type 2, the bank number and the
        multisample's index in the bank. */
    virtual Poco::UUID GetUuid() const;
    virtual int GetValidStartOffsets() const { return 0; }

    /** The zone whose bottom key <= note <= top key, searched from a guess proportional to the
        note (zones in ascending key order find it at once); null for a negative note, no zones
        or no zone holding the note. */
    MultiSampleKeyZoneBase* GetZoneForNote(int note) const;

    SampleBankBase* GetBank() const { return mBank; }
    int GetIndex() const { return mIndex; }

    /** The instrument main categories, in stored order. */
    std::vector<std::string> mCategories;

  protected:
    SampleBankBase* mBank = nullptr;
    int mIndex = 0;
};
} // namespace Calliven
