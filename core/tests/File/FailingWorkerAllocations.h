// Memory that runs out on the file workers only: while one of these lives, every allocation
// through operator new on a thread named "file worker" throws std::bad_alloc, as in a process
// short of memory, while the calling thread's still succeed. The program's operator new is
// replaced for this (FailingWorkerAllocations.cpp).
#pragma once

namespace FileTestSupport
{
class FailingWorkerAllocations
{
public:
    FailingWorkerAllocations();
    ~FailingWorkerAllocations();
    FailingWorkerAllocations(const FailingWorkerAllocations&) = delete;
    FailingWorkerAllocations& operator=(const FailingWorkerAllocations&) = delete;
};
} // namespace FileTestSupport
