// A number of file workers for one test, whatever the machine has: 0 has every call do its file
// work on the calling thread; more has the calls hand their new files and their flush to the
// workers. The machine's number again when it goes. Also posts that find no memory to queue
// their task, and a call run with a limit on its time for tests whose fault is a wait that
// never ends.
#pragma once

#include "Util/FileWorkers.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <utility>

namespace FileTestSupport
{
class FileWorkersForTests
{
public:
    explicit FileWorkersForTests(int count) { Calliven::FileWorkers::SetCountForTests(count); }
    ~FileWorkersForTests() { Calliven::FileWorkers::SetCountForTests(-1); }
    FileWorkersForTests(const FileWorkersForTests&) = delete;
    FileWorkersForTests& operator=(const FileWorkersForTests&) = delete;
};

// The next count posts to the file workers find no memory to queue their task; every post
// finds it again when this goes.
class FailingFilePostsForTests
{
public:
    explicit FailingFilePostsForTests(int count) { Calliven::FileWorkers::FailPostsForTests(count); }
    ~FailingFilePostsForTests() { Calliven::FileWorkers::FailPostsForTests(0); }
    FailingFilePostsForTests(const FailingFilePostsForTests&) = delete;
    FailingFilePostsForTests& operator=(const FailingFilePostsForTests&) = delete;
};

// Runs call on a thread of its own until it returns. A call still running after the time limit
// waits for work that will never end: the failure is added and the process ends, since the
// call, which uses this frame, cannot be left behind.
template <typename Call>
void ReturnsWithinTimeLimit(Call&& call)
{
    auto run = std::async(std::launch::async, std::forward<Call>(call));
    if (run.wait_for(Calliven::Testing::PatientWaitLimit()) != std::future_status::ready)
    {
        ADD_FAILURE() << "the call never returned: it waits for work that was never handed over";
        std::abort();
    }
    run.get();
}
} // namespace FileTestSupport
