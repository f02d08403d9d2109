// The frame every library carries: the ready flag, its Init export, the DLL
// entry and the sample exports. frame.cpp is compiled into each library with
// that library's names (FRAME_CLASS, FRAME_FUNCTION, FRAME_VARIABLE,
// FRAME_INIT); the calculations only need the gate below.
#pragma once

#include <atomic>
#include <cstdint>

// 0 from load until the Init export stores 1; nothing else is ever stored.
// Loads and stores are whole 32-bit accesses and hand over no other data,
// so relaxed ordering is all they need.
extern std::atomic<int32_t> ready_flag;

// Every gated export asks this first and returns its not-ready result
// (0 or +0.0) unless the flag is exactly 1.
inline bool library_ready()
{
    return ready_flag.load(std::memory_order_relaxed) == 1;
}

// Calculation and Init exports: the callee removes its arguments.
#define TARNEX_EXPORT extern "C" __attribute__((stdcall))
