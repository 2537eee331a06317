// Calliven::ScopedFlushDenormalsToZero: while it lives, the calling thread's floating-point
// arithmetic treats denormal operands as zero and flushes denormal results to zero; its
// destructor puts the previous mode back. The engine's sub-rate tick runs under one, so state
// that decays towards zero (a smoothed level after a long release) never reaches the denormal
// range, where each operation would cost the processor a slow microcode path.
//
// On x86-64 the SSE control word (MXCSR) changes: flush-to-zero and denormals-are-zero (float
// and double arithmetic of this build goes through SSE there). On AArch64 the FZ bit of FPCR,
// which flushes operands and results alike. Elsewhere the guard changes nothing and IsActive
// is false. The mode belongs to the thread; the guard is not shared.
#pragma once

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace Calliven
{
class ScopedFlushDenormalsToZero
{
public:
    ScopedFlushDenormalsToZero() : mPrevious(ReadMode()) { WriteMode(mPrevious | kFlushBits); }
    ~ScopedFlushDenormalsToZero() { WriteMode(mPrevious); }

    ScopedFlushDenormalsToZero(const ScopedFlushDenormalsToZero&) = delete;
    ScopedFlushDenormalsToZero& operator=(const ScopedFlushDenormalsToZero&) = delete;

    /** Whether the calling thread flushes denormals (always false where the guard cannot). */
    static bool IsActive() { return kFlushBits != 0 && (ReadMode() & kFlushBits) == kFlushBits; }

private:
#if defined(__x86_64__) || defined(_M_X64)
    using Mode = unsigned int;
    /** Flush-to-zero (bit 15) and denormals-are-zero (bit 6) of MXCSR. */
    static constexpr Mode kFlushBits = 0x8000u | 0x0040u;
    static Mode ReadMode() { return _mm_getcsr(); }
    static void WriteMode(Mode mode) { _mm_setcsr(mode); }
#elif defined(__aarch64__)
    using Mode = unsigned long long;
    /** FZ (bit 24) of FPCR. */
    static constexpr Mode kFlushBits = Mode(1) << 24;
    static Mode ReadMode()
    {
        Mode mode;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(mode));
        return mode;
    }
    static void WriteMode(Mode mode) { __asm__ __volatile__("msr fpcr, %0" : : "r"(mode)); }
#else
    using Mode = unsigned int;
    static constexpr Mode kFlushBits = 0;
    static Mode ReadMode() { return 0; }
    static void WriteMode(Mode) {}
#endif

    const Mode mPrevious;
};
} // namespace Calliven
