// Fails the program's allocations through the shared replaced operator new on the file
// workers while a test asks for it (FailingWorkerAllocations.h).
#include "FailingWorkerAllocations.h"

#include "../Support/ReplacedOperatorNew.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

namespace
{
std::atomic<bool> sFailing{false};

// Whether this allocation is one that runs out: asked for on a file worker while failing. The
// thread's name is read without allocating.
bool RunsOut()
{
    if (!sFailing.load(std::memory_order_relaxed))
        return false;
    char name[16] = {};
    return ::pthread_getname_np(::pthread_self(), name, sizeof(name)) == 0 && std::strcmp(name, "file worker") == 0;
}
} // namespace

FileTestSupport::FailingWorkerAllocations::FailingWorkerAllocations()
{
    sFailing.store(true, std::memory_order_relaxed);
}

FileTestSupport::FailingWorkerAllocations::~FailingWorkerAllocations()
{
    sFailing.store(false, std::memory_order_relaxed);
}

bool Calliven::Testing::BeforeAllocation()
{
    return !RunsOut();
}
