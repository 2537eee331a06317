// The shared descriptor-kind converter.
#include "Parameter/ParameterTypeStorageConverter.h"

namespace Calliven
{

const ParameterTypeStorageConverter sParameterTypeStorageConverter({0, 1, 2, 3, 4, 5, 8, 6, 7});

} // namespace Calliven
