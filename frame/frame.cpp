// The library frame, compiled once into each library under its own names.
#include "frame.h"

#include <windows.h>

#if !defined(FRAME_CLASS) || !defined(FRAME_FUNCTION) || !defined(FRAME_VARIABLE) || !defined(FRAME_INIT)
#error "the build names the frame's class, function, variable and Init export"
#endif

std::atomic<int32_t> ready_flag{0};

TARNEX_EXPORT int32_t FRAME_INIT(void)
{
    ready_flag.store(1, std::memory_order_relaxed);
    return 1;
}

// The sample class: no data, so an object is one byte of storage.
class FRAME_CLASS
{
  public:
    FRAME_CLASS &operator=(const FRAME_CLASS &source);
};

// A member function, so thiscall: target in ECX, the source reference is
// removed by the callee, the target comes back in EAX.
FRAME_CLASS &FRAME_CLASS::operator=(const FRAME_CLASS &source)
{
    *reinterpret_cast<unsigned char *>(this) = *reinterpret_cast<const unsigned char *>(&source);
    return *this;
}

// The platform's constructors return `this` in EAX; GCC's return nothing, so
// the exported constructor is a thiscall function that writes nothing.
extern "C" __attribute__((thiscall)) FRAME_CLASS *frame_construct(FRAME_CLASS *self)
{
    return self;
}

extern "C" int FRAME_FUNCTION(void)
{
    return 42;
}

extern "C" {
int32_t FRAME_VARIABLE = 0;
}

// The run-time's start-up calls this for every notification; nothing in the
// library depends on it, and thread notifications stay on.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

namespace
{

// The calculations are binary64 SSE code, but the caller receives results in
// ST(0) and may compute with x87 itself: the loading thread is switched to
// 53-bit precision (rounding and masks kept) and starts with clear exception
// flags. The run-time's start-up runs static initializers before DllMain.
struct FloatingPointStartup {
    FloatingPointStartup()
    {
        uint16_t control;
        __asm__ volatile("fnstcw %0" : "=m"(control));
        control = static_cast<uint16_t>((control & ~0x0300u) | 0x0200u);
        __asm__ volatile("fldcw %0" : : "m"(control));
        __asm__ volatile("fnclex");

        uint32_t mxcsr;
        __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
        mxcsr &= ~0x3Fu;
        __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
    }
};

FloatingPointStartup floating_point_startup;

} // namespace
