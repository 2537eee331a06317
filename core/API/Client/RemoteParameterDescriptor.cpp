// The descriptor proxies' shared locks, built before main in declaration order.
#include "API/Client/RemoteParameterDescriptor.h"

namespace Calliven
{
boost::mutex RemoteParameterDescriptor::sValidValueListMutex;
boost::mutex RemoteParameterDescriptor::sValueGroupListMutex;
} // namespace Calliven
