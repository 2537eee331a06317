// The shared empty results of STLHelper.
#include "Util/STLHelper.h"

namespace Calliven
{

const std::string STLHelper::sEmptyString;
const std::vector<std::string> STLHelper::sEmptyStringVector;

} // namespace Calliven
