// Timing helpers of the benchmarks that compare our code with a command-line peer (sqlite3,
// cp, sync): wall seconds since a start, the wall time of one shell command, and the peak
// resident memory; whether the script's quick check runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace BenchmarkTiming
{
/** Wall seconds since start. */
inline double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/** Microseconds per iteration of a summed duration. */
inline double MicrosecondsPer(std::chrono::steady_clock::duration total, long long iterations)
{
    return std::chrono::duration<double, std::micro>(total).count() / double(iterations);
}

/** Runs command through the shell; its wall seconds, or -1 when it failed. */
inline double TimeCommand(const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    return std::system(command.c_str()) == 0 ? Seconds(start) : -1.0;
}

/** A size line of /proc/self/status ("VmHWM:", "VmRSS:"), in KiB; -1 when it is missing. */
inline long StatusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + field.size());
    return -1;
}

/** The process's peak resident set size so far (VmHWM), in KiB; -1 when unknown. */
inline long PeakResidentKiB()
{
    return StatusKiB("VmHWM:");
}

/** Starts the process's peak resident set size afresh from its current size, so that a later
    PeakResidentKiB tells the peak of what ran in between. False where the kernel cannot. */
inline bool ResetPeakResident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return static_cast<bool>(clear);
}

/** The median of the figures (the mean of the middle two of an even count); -1 when one of
    them is negative (a failed run) or there are none. */
inline double Median(std::vector<double> figures)
{
    if (figures.empty() || *std::min_element(figures.begin(), figures.end()) < 0)
        return -1.0;
    std::sort(figures.begin(), figures.end());
    const std::size_t middle = figures.size() / 2;
    return figures.size() % 2 == 1 ? figures[middle] : (figures[middle - 1] + figures[middle]) / 2;
}

/** Whether the benchmark script runs its quick check (PELVANA_BENCH_QUICK=1): the programs
    that generate large files or many of them then make small ones, so the run shows that every
    figure is still produced, not how fast. */
inline bool QuickMode()
{
    const char* quick = std::getenv("PELVANA_BENCH_QUICK");
    return quick != nullptr && std::string(quick) == "1";
}
} // namespace BenchmarkTiming
