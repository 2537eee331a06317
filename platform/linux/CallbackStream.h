// C library streams whose reads, writes, seeks and close are the caller's functions.
//
// Stands in for the BSD funopen hook, which macOS has and glibc lacks: glibc's fopencookie
// offers the same four callbacks with other signatures, so a small adapter gives callers the
// funopen shape (byte counts as int, seek returning the new position).
#pragma once

#include <cstdint>
#include <cstdio>

namespace Calliven::Platform
{
using CallbackStreamRead = int (*)(void* cookie, char* buffer, int size);
using CallbackStreamWrite = int (*)(void* cookie, const char* buffer, int size);
/** Returns the new position, or -1 (position unchanged) for a refused seek. */
using CallbackStreamSeek = int64_t (*)(void* cookie, int64_t offset, int origin);
using CallbackStreamClose = int (*)(void* cookie);

/** Opens a stream over `cookie`: reading when `read` is given, writing when `write` is given
    (a missing callback makes that direction fail), seeking through `seek` (may be null:
    not seekable). `close` runs once when the stream is closed (may be null). Returns null
    when the stream cannot be made; `close` is not called then. Any thread. */
FILE* OpenCallbackStream(void* cookie, CallbackStreamRead read, CallbackStreamWrite write,
                         CallbackStreamSeek seek, CallbackStreamClose close);
} // namespace Calliven::Platform
