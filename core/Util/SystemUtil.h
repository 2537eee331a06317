// Calliven::SystemUtil: operating-system hooks of the platform library.
#pragma once

namespace Calliven
{
namespace SystemUtil
{

// Flushes file-system write buffers where the platform needs it. On this platform files
// written through the file system are already durable enough for its callers (they close
// their files); nothing is done. Any thread.
void SynchronizeFileSystem();

} // namespace SystemUtil
} // namespace Calliven
