// Adapts funopen-style callbacks to glibc's fopencookie: one small record per stream holds the
// caller's cookie and functions and is freed when the stream closes.
#include "CallbackStream.h"

#include <climits>
#include <new>

namespace Calliven::Platform
{
namespace
{
// Lets a C library stream run on functions of the funopen shape. OpenCallbackStream allocates an
// Adapter and hands it to fopencookie as the cookie; glibc passes it back to the adapter
// functions, which call the caller's functions with the caller's own cookie. After a successful
// open the Adapter belongs to the stream, until CloseAdapter deletes it.
struct Adapter
{
    void* mCookie;
    CallbackStreamRead mRead;
    CallbackStreamWrite mWrite;
    CallbackStreamSeek mSeek;
    CallbackStreamClose mClose;
};

int ClampSize(size_t size)
{
    // A plain cast of 3000000000 would turn negative; here it becomes 2147483647, a shorter
    // transfer.
    return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

ssize_t ReadAdapter(void* cookie, char* buffer, size_t size)
{
    const auto* adapter = static_cast<Adapter*>(cookie);
    return adapter->mRead(adapter->mCookie, buffer, ClampSize(size));
}

ssize_t WriteAdapter(void* cookie, const char* buffer, size_t size)
{
    const auto* adapter = static_cast<Adapter*>(cookie);
    // fopencookie treats 0 as an error for writes, which is what a refused write is.
    const int written = adapter->mWrite(adapter->mCookie, buffer, ClampSize(size));
    return written < 0 ? 0 : written;
}

int SeekAdapter(void* cookie, off64_t* offset, int origin)
{
    const auto* adapter = static_cast<Adapter*>(cookie);
    // The callback gives the new position as its result, while fopencookie wants it in *offset and
    // 0 returned. A refused seek leaves *offset as it was.
    const int64_t position = adapter->mSeek(adapter->mCookie, *offset, origin);
    if (position < 0)
        return -1;
    *offset = position;
    return 0;
}

int CloseAdapter(void* cookie)
{
    auto* adapter = static_cast<Adapter*>(cookie);
    const int result = adapter->mClose != nullptr ? adapter->mClose(adapter->mCookie) : 0;
    // Comes after the callback, which is reached through this record.
    delete adapter;
    return result;
}
} // namespace

FILE* OpenCallbackStream(void* cookie, CallbackStreamRead read, CallbackStreamWrite write,
                         CallbackStreamSeek seek, CallbackStreamClose close)
{
    auto* adapter = new (std::nothrow) Adapter{cookie, read, write, seek, close};
    if (adapter == nullptr)
        return nullptr;

    cookie_io_functions_t functions{};
    functions.read = read != nullptr ? ReadAdapter : nullptr;
    functions.write = write != nullptr ? WriteAdapter : nullptr;
    functions.seek = seek != nullptr ? SeekAdapter : nullptr;
    // Set even when the caller gave no close function, because it also frees the Adapter.
    functions.close = CloseAdapter;

    const char* mode = read != nullptr ? (write != nullptr ? "r+" : "r") : "w";
    FILE* stream = ::fopencookie(adapter, mode, functions);
    if (stream == nullptr)
        delete adapter;
    return stream;
}
} // namespace Calliven::Platform
