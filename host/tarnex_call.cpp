// Loads one DLL on the emulated CPU, optionally calls its Init export, calls
// one export and prints what it returned.
#include "machine.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

void usage()
{
    std::fprintf(stderr,
                 "usage: tarnex-call [--init EXPORT] [--returns int|double] [--convention stdcall|cdecl|thiscall]\n"
                 "                   DLL EXPORT [ARG...]\n"
                 "ARG: i:INTEGER (4 bytes), d:REAL (8 bytes), x:HEX (8 bytes, the raw bits)\n");
}

bool add_argument(host::Args &args, const std::string &text)
{
    if (text.size() < 3 || text[1] != ':')
        return false;
    const char *value = text.c_str() + 2;
    char *end = nullptr;
    switch (text[0]) {
    case 'i': {
        const long long n = std::strtoll(value, &end, 0);
        if (n < INT32_MIN || n > UINT32_MAX)
            return false;
        args.u32(uint32_t(n));
        break;
    }
    case 'd':
        args.f64(std::strtod(value, &end));
        break;
    case 'x':
        if (!std::isxdigit(static_cast<unsigned char>(*value)))
            return false;
        args.bits64(std::strtoull(value, &end, 16));
        break;
    default:
        return false;
    }
    return *end == '\0';
}

} // namespace

int main(int argc, char **argv)
{
    std::string init;
    host::Returns returns = host::Returns::Int;
    host::Convention convention = host::Convention::Stdcall;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--init")
            init = value;
        else if (option == "--returns" && (value == "int" || value == "double"))
            returns = value == "int" ? host::Returns::Int : host::Returns::Double;
        else if (option == "--convention" && value == "stdcall")
            convention = host::Convention::Stdcall;
        else if (option == "--convention" && value == "cdecl")
            convention = host::Convention::Cdecl;
        else if (option == "--convention" && value == "thiscall")
            convention = host::Convention::Thiscall;
        else
            return usage(), 2;
    }
    if (argc - i < 2)
        return usage(), 2;
    const std::string dll = argv[i], name = argv[i + 1];
    host::Args args;
    std::string shown;
    for (int a = i + 2; a < argc; ++a) {
        if (!add_argument(args, argv[a])) {
            std::fprintf(stderr, "tarnex-call: bad argument '%s'\n", argv[a]);
            return usage(), 2;
        }
        shown += (shown.empty() ? "" : ", ") + std::string(argv[a] + 2);
    }

    try {
        host::Machine machine;
        host::Module &module = machine.load(dll);
        if (!init.empty())
            machine.call(module.require(init), host::Convention::Stdcall, {}, host::Returns::Int);
        uint32_t this_pointer = 0;
        if (convention == host::Convention::Thiscall)
            this_pointer = machine.allocate(16);
        const host::CallResult r = machine.call(module.require(name), convention, args, returns, this_pointer);
        std::printf("%s%s %s(%s) = ", module.name.c_str(), init.empty() ? "" : (" after " + init).c_str(), name.c_str(),
                    shown.c_str());
        if (returns == host::Returns::Double)
            std::printf("%.17g (bits 0x%016" PRIx64 ")", r.real(), r.st0_bits);
        else
            std::printf("%" PRId32, r.value());
        std::printf(", %" PRIu32 " argument bytes removed\n", r.bytes_removed);
        if (!r.floating_point_state_kept())
            std::printf("warning: the call changed the floating-point control state or the x87 stack\n");
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tarnex-call: %s\n", e.what());
        return 1;
    }
}
