// Calliven::MultiSampleSelectorParameterDescriptor: the UUID selector of one object's
// multisample, shown by the multisample's name: a user multisample's name from its row of the
// sound database, a maker multisample's (a maker UUID) from the sample bank loaded for the
// owner's engine context, else "(Missing multisample)".
#pragma once

#include "Parameter/DatabaseSelectorParameterDescriptor.h"

namespace Calliven
{
class Context;
class MultiSampleBase;
class ServerObject;

class MultiSampleSelectorParameterDescriptor : public DatabaseUuidSelectorParameterDescriptor
{
public:
    /** { DATA_TYPE_MULTISAMPLE, DATA_TYPE_UNKNOWN }. */
    static const DataType MultiSampleSelectorAssociatedTypes[2];

    /** The multisample of a loaded sample bank that a maker UUID names, asked of the
        sample-bank manager of the context (null: no context); null when no loaded bank holds
        it. Called on whichever thread shows a value; must not keep the multisample. */
    using MakerMultiSampleFinder = const MultiSampleBase* (*)(Context* context, const Poco::UUID& uuid);

    /** owner: the object whose multisample this describes (its context finds maker banks);
        may be null. */
    explicit MultiSampleSelectorParameterDescriptor(ServerObject* owner);

    /** The multisample's name, or "(Missing multisample)" (also for the null UUID). */
    std::string ConvertValueToText(const ParameterValue& value) const override;

    ServerObject* GetOwner() const { return mOwner; }

    /** Replaces how maker multisamples are found (null: the sample-bank manager of the
        owner's context); returns the finder in use before. Any thread. */
    static MakerMultiSampleFinder SetMakerMultiSampleFinder(MakerMultiSampleFinder finder);

private:
    ServerObject* mOwner;
};
} // namespace Calliven
