// The product singleton's statics.
#include "ProductBase/ProductBase.h"

namespace Calliven
{
ProductBase* ProductBase::sInstance = nullptr;
std::mutex ProductBase::sMutex;
} // namespace Calliven
