// Default behaviour of the restore step hooks.
#include "Restore/RestoreStepHooks.h"

#include <cstdio>
#include <thread>

namespace Calliven::Common
{
void RestoreStepHooks::ShowText(const std::string& text) const
{
    if (mShowText)
        mShowText(text);
}

void RestoreStepHooks::SetProgress(std::uint64_t current, std::uint64_t total) const
{
    if (mSetProgress)
        mSetProgress(current, total);
}

void RestoreStepHooks::NotifyDeviceFound() const
{
    if (mDeviceFound)
        mDeviceFound();
}

void RestoreStepHooks::Log(const std::string& line, bool isError) const
{
    if (mLog)
    {
        mLog(line, isError);
        return;
    }
    // Whole lines with an explicit flush, so lines of the worker and of the UI do not mix.
    FILE* stream = isError ? stderr : stdout;
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

void RestoreStepHooks::Sleep(std::chrono::microseconds duration) const
{
    if (mSleep)
        mSleep(duration);
    else
        std::this_thread::sleep_for(duration);
}
} // namespace Calliven::Common
