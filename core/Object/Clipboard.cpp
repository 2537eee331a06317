// The clipboard object held by the application context.
#include "Object/Clipboard.h"

namespace Calliven
{
Clipboard::Clipboard(RVXClient* client) : mClient(client) {}

Clipboard::~Clipboard() = default;
} // namespace Calliven
