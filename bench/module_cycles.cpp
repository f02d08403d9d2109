// Loads and unloads serrick.dll again and again in one machine, calling its
// Init export each time, and prints the process's resident memory as it
// goes: what one cycle keeps shows as the growth per cycle.
//
//     build/bench/bench-module-cycles [CYCLES]   (10000 unless given)
#include "machine.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace
{

// VmRSS from /proc/self/status, in KiB.
long resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    const long cycles = argc > 1 ? std::atol(argv[1]) : 10000;
    const std::string dll = std::string(TARNEX_DLL_DIR) + "/serrick.dll";
    const long report_every = cycles >= 10 ? cycles / 10 : 1;
    host::Machine machine;
    long first = 0;
    std::printf("%8s  %12s  %12s  %10s\n", "cycles", "resident KiB", "growth KiB", "per cycle");
    for (long cycle = 1; cycle <= cycles; ++cycle) {
        const host::Module module = machine.load(dll);
        machine.call(module, "CorvaneInit", host::Convention::Stdcall, {}, host::Returns::Int);
        machine.unload(module);
        if (cycle == 1) {
            first = resident_kib();
            std::printf("%8ld  %12ld  %12s  %10s\n", cycle, first, "", "");
        } else if (cycle % report_every == 0) {
            const long now = resident_kib();
            std::printf("%8ld  %12ld  %12ld  %10.2f\n", cycle, now, now - first, double(now - first) / (cycle - 1));
        }
    }
}
