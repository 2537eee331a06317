// Calliven::FileWorkers: a few threads shared by the process that run file system work for a
// call on another thread (staged files written, renames run), so a call that places thousands
// of small files does not pay each file's create, write and rename one after another.
// Calliven::FileWorkGroup: the tasks one call posted, which it waits for before it goes on.
//
// Life cycle: the threads start with the first Post and are stopped and joined when the
// process exits. A fork waits until they have all started and none runs a task (so none holds
// the allocator's or another lock the child inherits), and a process forked from one that had
// them starts threads of its own when it first posts (a child has none of its parent's).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace Calliven
{
class FileWorkers
{
public:
    /** How many threads run posted work: CountForCores of the machine's cores, or what a test
        set (0: every call does its file work itself). Any thread. */
    static int GetCount();
    /** The threads for a machine of cores cores (0: not known): one fewer than the cores, at
        least 2 and at most 4. */
    static int CountForCores(int cores);
    /** Makes GetCount() give count (a negative count: the machine's again); none unless a test
        sets it (before any file work is posted), so a test can have a call do its file work
        itself. The threads already started stay as many as they are. */
    static void SetCountForTests(int count);
    /** The next count posts find no memory to queue their task (std::bad_alloc where the
        task would join the queue), as a process short of memory would; none unless a test sets
        it. Any thread. */
    static void FailPostsForTests(int count);

    /** Runs task on one of the threads, in the order tasks were posted as threads free up;
        when no thread can be started, or the queue finds no memory for the task, on the
        calling thread before Post returns: a task handed to Post always runs. Only when
        GetCount() > 0. The task must not throw. Any thread. */
    static void Post(std::function<void()> task);
};

/** Counts the tasks of a group that have not ended. The posting thread posts each through the
    group (Post) and waits in Wait (or the destructor) until the tasks called Done. */
class FileWorkGroup
{
public:
    FileWorkGroup() = default;
    FileWorkGroup(const FileWorkGroup&) = delete;
    FileWorkGroup& operator=(const FileWorkGroup&) = delete;
    /** Waits for the tasks not ended yet. */
    ~FileWorkGroup();

    /** Counts task with bytes and posts it (FileWorkers::Post); the task calls
        Done(bytes) last. The task is made before it is counted, so memory running out while
        it is made throws with the group as it was, and a posted task always runs: a Wait never
        waits for a task that was not handed over. Any thread. */
    void Post(std::function<void()> task, std::size_t bytes = 0);
    /** A task of the group ended; bytes as given to its Post. Called by the task. */
    void Done(std::size_t bytes = 0);
    /** Blocks until every task added has ended. */
    void Wait();
    /** Blocks until the tasks not ended hold at most bytes (the data they still write). */
    void WaitUntilAtMost(std::size_t bytes);

private:
    // One more task, counted by Post once the task is made.
    void Add(std::size_t bytes);

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::size_t mRunning = 0;
    std::size_t mBytes = 0;
};
} // namespace Calliven
