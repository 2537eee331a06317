#pragma once
// Engine threads for tests that edit objects while the sub-rate thread processes them.

#include "Engine/Context.h"
#include "Engine/EditTransactionFifo.h"
#include "Engine/SubrateTransactionFifo.h"

#include <functional>
#include <future>

namespace Calliven::Testing
{
/** How long an edit waits for the sub-rate thread while these tests run it. */
constexpr int kPatientSubrateTimeoutMilliseconds = 120000;

/** Starts the context's threads. An edit that has waited half a second for the sub-rate
    thread gives up on it and runs on the calling thread from then on (a stalled engine must
    not hang the user interface). On a loaded two-core machine under a sanitizer the thread can
    go unscheduled that long, and the test would silently turn into one of unsynchronised
    concurrent edits; so while the threads run here, edits wait as long as any run needs. */
inline void StartThreadsForEdits(Context& context)
{
    context.GetSubrateTransactionFifo()->SetTimeoutMilliseconds(kPatientSubrateTimeoutMilliseconds);
    context.StartThreads();
}

/** Stops the threads and gives edits their usual time-out again (with no sub-rate thread,
    teardown edits run after it). */
inline void StopThreadsForEdits(Context& context)
{
    context.StopThreads();
    context.GetSubrateTransactionFifo()->SetTimeoutMilliseconds(SubrateTransactionFifo::kDefaultTimeoutMilliseconds);
}

/** Runs the edit on the context's edit thread, as the engine's edits run, under root's write
    transaction, and waits until it has run. */
inline void EditOnEditThread(Context& context, ServerObject* root, const std::function<void()>& edit)
{
    std::promise<void> done;
    context.GetEditTransactionFifo()->AddWriteTransaction(root, [&] {
        edit();
        done.set_value();
    });
    done.get_future().wait();
}
} // namespace Calliven::Testing
