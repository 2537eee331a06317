// Calliven::MultiSampleSelectorParameterDescriptor.

#include "Parameter/MultiSampleSelectorParameterDescriptor.h"

#include "Bank/PCM/MultiSampleBase.h"
#include "Bank/PCM/SampleBankManager.h"
#include "Database/SQLiteUtil.h"
#include "Database/SoundLibrary.h"
#include "Engine/Context.h"
#include "Object/ServerObject.h"
#include "Util/UuidUtil.h"

#include <atomic>

namespace Calliven
{
namespace
{
// Turns a multisample UUID into the name to show, with one fixed text for every case where no name
// is found. User UUIDs are looked up in the sound database, maker UUIDs through a finder function
// that all descriptors share and that receives the owner's context. The finder can be swapped at
// run time.
const char* const kMissingMultiSampleText = "(Missing multisample)";

// The multisample that the context's sample-bank manager holds for a maker UUID (good only
// while no bank of that context is replaced).
const MultiSampleBase* FindInContextSampleBanks(Context* context, const Poco::UUID& uuid)
{
    return context != nullptr ? context->GetSampleBankManager().GetMultiSample(uuid) : nullptr;
}

// Atomic because one thread may replace the finder while another converts a value. It is never
// null, so ConvertValueToText calls it unchecked.
std::atomic<MultiSampleSelectorParameterDescriptor::MakerMultiSampleFinder> sMakerMultiSampleFinder{
    &FindInContextSampleBanks};
} // namespace

const MultiSampleSelectorParameterDescriptor::DataType
    MultiSampleSelectorParameterDescriptor::MultiSampleSelectorAssociatedTypes[2] = {
        VellProtocolMessage::SoundDatabase::DATA_TYPE_MULTISAMPLE, VellProtocolMessage::SoundDatabase::DATA_TYPE_UNKNOWN};

MultiSampleSelectorParameterDescriptor::MultiSampleSelectorParameterDescriptor(ServerObject* owner)
    : DatabaseUuidSelectorParameterDescriptor("MultiSampleSelectorParameterDescriptor",
                                              MultiSampleSelectorAssociatedTypes, true),
      mOwner(owner)
{
}

std::string MultiSampleSelectorParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    const Poco::UUID uuid = value.GetUuid();
    if (uuid.isNull())
        return kMissingMultiSampleText;
    if (!UuidUtil::IsVellUuid(uuid))
    {
        SoundLibrary* library = SoundLibrary::GetInstanceIfExists();
        std::string name;
        // The order matters: the library and its database are checked before GetSoundDatabase is
        // used. Without a match, control falls through to the missing text.
        if (library != nullptr && library->HasDatabase() &&
            library->GetSoundDatabase().GetFirstMatchingFieldValue(
                VellProtocolMessage::SoundDatabase::COLUMN_UUID, SQLiteUtil::UUIDToFieldString(uuid),
                VellProtocolMessage::SoundDatabase::COLUMN_NAME, name, 0))
            return name;
    }
    else
    {
        Context* context = mOwner != nullptr ? mOwner->GetContext() : nullptr;
        // The name is taken at once and the pointer is not kept, since replacing a bank may
        // invalidate it.
        if (const MultiSampleBase* multiSample = sMakerMultiSampleFinder.load()(context, uuid))
            return multiSample->GetMultiSampleName();
    }
    return kMissingMultiSampleText;
}

MultiSampleSelectorParameterDescriptor::MakerMultiSampleFinder
MultiSampleSelectorParameterDescriptor::SetMakerMultiSampleFinder(MakerMultiSampleFinder finder)
{
    // The exchange swaps and returns the previous finder in one step, so a caller can restore it
    // later.
    return sMakerMultiSampleFinder.exchange(finder != nullptr ? finder : &FindInContextSampleBanks);
}
} // namespace Calliven
