// Operating-system hooks; see SystemUtil.h.
#include "Util/SystemUtil.h"

namespace Calliven
{
namespace SystemUtil
{

void SynchronizeFileSystem()
{
}

} // namespace SystemUtil
} // namespace Calliven
