// The shared pass-through storage converter.
#include "Parameter/ParameterStorageConverter.h"

namespace Calliven
{

const GenericParameterStorageConverter GenericParameterStorageConverter::m_instance;

} // namespace Calliven
