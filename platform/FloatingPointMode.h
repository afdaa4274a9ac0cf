#pragma once

// The processor's floating-point control word, for code that wants flush-to-zero and
// denormals-are-zero for the length of one call.

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
    #include <xmmintrin.h>
    #define VANTREL_HAS_MXCSR 1
#else
    #define VANTREL_HAS_MXCSR 0
#endif

namespace vantrel::platform
{
/** The control and status register as a plain number (0 where there is none). */
inline unsigned int floatingPointControl() noexcept
{
#if VANTREL_HAS_MXCSR
    return _mm_getcsr();
#else
    return 0;
#endif
}

inline void setFloatingPointControl ([[maybe_unused]] unsigned int value) noexcept
{
#if VANTREL_HAS_MXCSR
    _mm_setcsr (value);
#endif
}

/** Sets flush-to-zero and denormals-are-zero while it lives and puts the saved word back. */
class ScopedFlushToZero
{
public:
    static constexpr unsigned int flushBits = 0x8040u;

    ScopedFlushToZero() noexcept : saved (floatingPointControl()) { setFloatingPointControl (saved | flushBits); }
    ~ScopedFlushToZero() { setFloatingPointControl (saved); }

    ScopedFlushToZero (const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator= (const ScopedFlushToZero&) = delete;

private:
    unsigned int saved;
};
} // namespace vantrel::platform
