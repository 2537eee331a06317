// How the restore steps (USB boot, writing and verifying the restore files) report to whoever
// runs them: the install page's worker, the headless pelvana-restore command or a test.
// Every hook is called on the thread that runs the step; unset hooks do nothing (mLog and
// mSleep fall back to standard output and a real sleep).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace Calliven::Common
{
struct RestoreStepHooks
{
    /** A text for the page's message line, already translated. */
    std::function<void(const std::string& text)> mShowText;
    /** The progress bar: current of total (the page shows current / total, 0 when total is 0). */
    std::function<void(std::uint64_t current, std::uint64_t total)> mSetProgress;
    /** The USB boot has claimed the device (called with every boot step from 1 on): the
        install page moves to DeviceFound, where Cancel is no longer offered. */
    std::function<void()> mDeviceFound;
    /** A developer's diagnostic line, in English; isError for lines meant for standard error.
        Unset: written to standard output or standard error. */
    std::function<void(const std::string& line, bool isError)> mLog;
    /** Waits; unset: std::this_thread::sleep_for. Tests replace it to skip the real waits. */
    std::function<void(std::chrono::microseconds duration)> mSleep;

    void ShowText(const std::string& text) const;
    void SetProgress(std::uint64_t current, std::uint64_t total) const;
    void NotifyDeviceFound() const;
    void Log(const std::string& line, bool isError = false) const;
    void Sleep(std::chrono::microseconds duration) const;
};

enum class RestoreOutcome
{
    Completed, // the step did all of its work
    Aborted,   // the abort flag ended it; nothing to show (the page has been left)
    Failed     // mMessage holds the user-visible reason, translated
};

struct RestoreResult
{
    RestoreOutcome mOutcome = RestoreOutcome::Completed;
    std::string mMessage;

    static RestoreResult Completed() { return {}; }
    static RestoreResult Aborted() { return {RestoreOutcome::Aborted, {}}; }
    static RestoreResult Failed(std::string message) { return {RestoreOutcome::Failed, std::move(message)}; }
};
} // namespace Calliven::Common
