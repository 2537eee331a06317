// Calliven::RemoteParameterDescriptor: the class-wide state of the client-side proxies of the
// server's parameter descriptors.
//
// Both locks are shared by every proxy and built before main, in this order; the proxy itself
// (its digests, cached lists and calls) is not part of the platform library.
#pragma once

#include <boost/thread/mutex.hpp>

namespace Calliven
{
class RemoteParameterDescriptor
{
public:
    // The cached lists of valid values.
    static boost::mutex sValidValueListMutex;
    // The cached value groups.
    static boost::mutex sValueGroupListMutex;
};
} // namespace Calliven
