// Calliven::ScopedFlushDenormalsToZero: while it lives, the calling thread's SSE arithmetic
// treats denormal operands as zero and flushes denormal results to zero; its destructor puts
// the previous mode back. The engine's sub-rate tick runs under one, so state that decays
// towards zero (a smoothed level after a long release) never reaches the denormal range,
// where each operation would cost the processor a slow microcode path.
//
// Only the SSE control word (MXCSR) changes: float and double arithmetic of this build goes
// through SSE on x86-64. The mode belongs to the thread; the guard is not shared.
#pragma once

#include <xmmintrin.h>

namespace Calliven
{
class ScopedFlushDenormalsToZero
{
public:
    /** Flush-to-zero (bit 15) and denormals-are-zero (bit 6) of MXCSR. */
    static constexpr unsigned int kFlushToZero = 0x8000u;
    static constexpr unsigned int kDenormalsAreZero = 0x0040u;

    ScopedFlushDenormalsToZero() : mPrevious(_mm_getcsr()) { _mm_setcsr(mPrevious | kFlushToZero | kDenormalsAreZero); }
    ~ScopedFlushDenormalsToZero() { _mm_setcsr(mPrevious); }

    ScopedFlushDenormalsToZero(const ScopedFlushDenormalsToZero&) = delete;
    ScopedFlushDenormalsToZero& operator=(const ScopedFlushDenormalsToZero&) = delete;

    /** Whether both modes are on for the calling thread. */
    static bool IsActive()
    {
        const unsigned int both = kFlushToZero | kDenormalsAreZero;
        return (_mm_getcsr() & both) == both;
    }

private:
    const unsigned int mPrevious;
};
} // namespace Calliven
