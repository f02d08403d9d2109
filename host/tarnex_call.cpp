// Loads one DLL on the emulated CPU, optionally calls its Init export, calls
// one export and prints what it returned. The emulator runs in a child
// process that is killed when it passes the time or memory limit, so that
// an engine that crashes, hangs or grows without end costs one refusal.
//
// Exit status: 0 when the call returned, 1 when the DLL does not load, the
// call fails or the child crashes or passes a limit, 2 for a bad command
// line. Every error is one line starting with "tarnex-call: ", with text from
// the user or from the file escaped so that it stays one printable line.
#include "machine.h"
#include "watched_run.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace
{

const char usage_text[] =
    "usage: tarnex-call [--init EXPORT] [--returns int|double] [--convention stdcall|cdecl|thiscall]\n"
    "                   [--seconds S] [--megabytes M] DLL EXPORT [ARG...]\n"
    "ARG: i:INTEGER (4 bytes; decimal, or hex after 0x), d:REAL (8 bytes; or inf, -inf, nan),\n"
    "     x:HEX (8 bytes, the raw bits in 1 to 16 hex digits)\n"
    "The whole run stops after S seconds (5) or above M megabytes resident (384).\n";

constexpr unsigned max_seconds = 86400;
constexpr unsigned max_megabytes = 1 << 20;

class BadCommandLine : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

using host::printable;

std::string quoted(std::string_view text)
{
    return "'" + printable(text) + "'";
}

[[noreturn]] void refuse_argument(std::string_view argument, const std::string &why)
{
    throw BadCommandLine("bad argument " + quoted(argument) + ": " + why);
}

bool all_of(std::string_view text, int (*is_kind)(int))
{
    for (const char c : text)
        if (!is_kind(static_cast<unsigned char>(c)))
            return false;
    return !text.empty();
}

bool starts_with_0x(std::string_view text)
{
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Decimal (-12, 12) or hex after 0x (0x1F). A leading zero is refused rather
// than read as octal or as decimal, since either guess can be wrong.
uint32_t integer_argument(std::string_view argument, std::string_view value)
{
    const char *form = "i: takes a decimal integer (12, -12) or hex after 0x (0x1F)";
    const char *range = "out of range: i: takes -2147483648 to 4294967295 (0xffffffff)";
    if (starts_with_0x(value)) {
        const std::string_view digits = value.substr(2);
        if (!all_of(digits, std::isxdigit))
            refuse_argument(argument, form);
        uint64_t n = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), n, 16).ec != std::errc() || n > UINT32_MAX)
            refuse_argument(argument, range);
        return uint32_t(n);
    }
    const std::string_view digits = value.substr(!value.empty() && value[0] == '-' ? 1 : 0);
    if (!all_of(digits, std::isdigit))
        refuse_argument(argument, form);
    if (digits.size() > 1 && digits[0] == '0')
        refuse_argument(argument, "a leading zero is not allowed: i: takes decimal without one, or hex after 0x");
    int64_t n = 0;
    if (std::from_chars(value.data(), value.data() + value.size(), n).ec != std::errc() || n < INT32_MIN ||
        n > int64_t(UINT32_MAX))
        refuse_argument(argument, range);
    return uint32_t(n);
}

// What strtod reads (2.5, -1e-3, 0x1p-3, inf, nan), as long as a finite
// value stays finite and a non-zero one stays non-zero.
double real_argument(std::string_view argument, const char *value)
{
    if (*value == '\0' || std::isspace(static_cast<unsigned char>(*value)))
        refuse_argument(argument, "d: takes a real number (2.5, -1e-3), inf, -inf or nan");
    errno = 0;
    char *end = nullptr;
    const double d = std::strtod(value, &end);
    if (*end != '\0')
        refuse_argument(argument, "d: takes a real number (2.5, -1e-3), inf, -inf or nan");
    if (errno == ERANGE && std::isinf(d))
        refuse_argument(argument, "too large for binary64 (d:inf and d:-inf give infinity)");
    if (errno == ERANGE && d == 0)
        refuse_argument(argument, "too small for binary64, it would be 0");
    return d;
}

// 1 to 16 hex digits, optionally after 0x.
uint64_t bits_argument(std::string_view argument, std::string_view value)
{
    if (starts_with_0x(value))
        value.remove_prefix(2);
    if (!all_of(value, std::isxdigit) || value.size() > 16)
        refuse_argument(argument, "x: takes 1 to 16 hex digits");
    uint64_t bits = 0;
    std::from_chars(value.data(), value.data() + value.size(), bits, 16);
    return bits;
}

void add_argument(host::Args &args, const char *argument)
{
    const std::string_view text = argument;
    if (text.rfind("--", 0) == 0)
        throw BadCommandLine("the option " + quoted(text) + " must come before the DLL");
    if (text.size() < 2 || text[1] != ':' || std::strchr("idx", text[0]) == nullptr)
        refuse_argument(text, "give its type first: i:, d: or x:");
    switch (text[0]) {
    case 'i':
        args.u32(integer_argument(text, text.substr(2)));
        break;
    case 'd':
        args.f64(real_argument(text, argument + 2));
        break;
    default:
        args.bits64(bits_argument(text, text.substr(2)));
        break;
    }
}

// A whole number from 1 to `max` for `option`.
unsigned limit_value(const std::string &option, const std::string &value, unsigned max, const char *unit)
{
    unsigned n = 0;
    const char *end = value.data() + value.size();
    const auto read = std::from_chars(value.data(), end, n);
    if (read.ec != std::errc() || read.ptr != end || n == 0 || n > max)
        throw BadCommandLine("bad value " + quoted(value) + " for " + option + ": a whole number of " + unit +
                             " from 1 to " + std::to_string(max));
    return n;
}

struct CommandLine {
    std::string init;
    host::Returns returns = host::Returns::Int;
    host::Convention convention = host::Convention::Stdcall;
    host::WatchLimits limits;
    std::string dll;
    std::string name;
    host::Args args;
    std::string shown; // the arguments as given, without their types
    bool help = false;
};

CommandLine parse(int argc, char **argv)
{
    CommandLine c;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--help" || option == "-h") {
            c.help = true;
            return c;
        }
        if (option != "--init" && option != "--returns" && option != "--convention" && option != "--seconds" &&
            option != "--megabytes")
            throw BadCommandLine("unknown option " + quoted(option));
        if (i + 1 == argc)
            throw BadCommandLine("the option " + option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--init") {
            if (value.empty())
                throw BadCommandLine("the option --init needs an export name, not an empty one");
            c.init = value;
        } else if (option == "--returns") {
            if (value != "int" && value != "double")
                throw BadCommandLine("bad value " + quoted(value) + " for --returns: int or double");
            c.returns = value == "int" ? host::Returns::Int : host::Returns::Double;
        } else if (option == "--seconds") {
            c.limits.seconds = limit_value(option, value, max_seconds, "seconds");
        } else if (option == "--megabytes") {
            c.limits.megabytes = limit_value(option, value, max_megabytes, "megabytes");
        } else if (value == "stdcall") {
            c.convention = host::Convention::Stdcall;
        } else if (value == "cdecl") {
            c.convention = host::Convention::Cdecl;
        } else if (value == "thiscall") {
            c.convention = host::Convention::Thiscall;
        } else {
            throw BadCommandLine("bad value " + quoted(value) + " for --convention: stdcall, cdecl or thiscall");
        }
    }
    if (i == argc)
        throw BadCommandLine("no DLL given");
    if (i + 1 == argc)
        throw BadCommandLine("no export given after the DLL");
    c.dll = argv[i];
    c.name = argv[i + 1];
    if (c.dll.empty())
        throw BadCommandLine("the DLL path is empty");
    if (c.name.empty())
        throw BadCommandLine("the export name is empty");
    for (int a = i + 2; a < argc; ++a) {
        add_argument(c.args, argv[a]);
        c.shown += (c.shown.empty() ? "" : ", ") + std::string(argv[a] + 2);
    }
    const size_t argument_bytes = c.args.bytes().size();
    if (argument_bytes > host::Machine::max_argument_bytes)
        throw BadCommandLine("the arguments take " + std::to_string(argument_bytes) + " bytes, more than the " +
                             std::to_string(host::Machine::max_argument_bytes) + " a call can pass");
    return c;
}

// A stdcall or thiscall callee removes exactly the arguments it was given, a
// cdecl one none; anything else leaves the caller's stack off.
void warn_if_stack_is_off(const std::string &name, host::Convention convention, uint32_t bytes_passed,
                          uint32_t bytes_removed)
{
    if (convention == host::Convention::Cdecl && bytes_removed != 0)
        std::printf("warning: %s removed %" PRIu32 " argument bytes, but a cdecl function removes none\n",
                    printable(name).c_str(), bytes_removed);
    else if (convention != host::Convention::Cdecl && bytes_removed != bytes_passed)
        std::printf("warning: %s removed %" PRIu32 " argument bytes, but %" PRIu32 " were passed\n",
                    printable(name).c_str(), bytes_removed, bytes_passed);
}

// The floating-point state a call left different from how it found it, as
// "the x87 control word from 0x27f to 0x7f and the x87 stack depth by +2".
std::string floating_point_changes(const host::CallResult &r)
{
    std::vector<std::string> changes;
    if (r.control_word_before != r.control_word_after)
        changes.push_back("the x87 control word from " + host::hex(r.control_word_before) + " to " +
                          host::hex(r.control_word_after));
    if (r.mxcsr_control_before != r.mxcsr_control_after)
        changes.push_back("the MXCSR control bits from " + host::hex(r.mxcsr_control_before) + " to " +
                          host::hex(r.mxcsr_control_after));
    if (r.x87_depth_change != 0)
        changes.push_back("the x87 stack depth by " + std::string(r.x87_depth_change > 0 ? "+" : "") +
                          std::to_string(r.x87_depth_change));
    std::string text;
    for (size_t i = 0; i < changes.size(); ++i)
        text += (i == 0 ? "" : i + 1 == changes.size() ? " and " : ", ") + changes[i];
    return text;
}

// What a call changes here carries into every later call on the thread.
void warn_if_floating_point_changed(const std::string &name, const host::CallResult &r)
{
    if (!r.floating_point_state_kept())
        std::printf("warning: %s changed %s\n", printable(name).c_str(), floating_point_changes(r).c_str());
}

// Runs in the watched child: tells `report` each step as "FILE: STEP".
int run(const CommandLine &c, const host::StepReport &report)
{
    const std::string file = printable(c.dll);
    report(file + ": starting the emulator");
    host::Machine machine;
    machine.on_step(report);
    const host::Module module = machine.load(c.dll);
    // A call's step names the module and the export, not the file.
    machine.on_step([&](const std::string &where) { report(file + ": " + where); });
    if (!c.init.empty()) {
        const host::CallResult init = machine.call(module, c.init, host::Convention::Stdcall, {}, host::Returns::Int);
        warn_if_stack_is_off(c.init, host::Convention::Stdcall, 0, init.bytes_removed);
        warn_if_floating_point_changed(c.init, init);
        // Shown even when the call then crashes or passes a limit.
        std::fflush(stdout);
    }
    uint32_t this_pointer = 0;
    if (c.convention == host::Convention::Thiscall)
        this_pointer = machine.allocate(16);
    const host::CallResult r = machine.call(module, c.name, c.convention, c.args, c.returns, this_pointer);
    std::printf("%s%s %s(%s) = ", printable(module.name()).c_str(),
                c.init.empty() ? "" : (" after " + printable(c.init)).c_str(), printable(c.name).c_str(),
                c.shown.c_str());
    if (c.returns == host::Returns::Int)
        std::printf("%" PRId32, r.value());
    else if (r.real_returned)
        std::printf("%.17g (bits 0x%016" PRIx64 ")", r.real(), r.st0_bits);
    else
        std::printf("no value on the x87 stack");
    std::printf(", %" PRIu32 " argument bytes removed\n", r.bytes_removed);
    warn_if_stack_is_off(c.name, c.convention, uint32_t(c.args.bytes().size()), r.bytes_removed);
    warn_if_floating_point_changed(c.name, r);
    return 0;
}

int run_reporting_errors(const CommandLine &c, const host::StepReport &report)
{
    try {
        return run(c, report);
    } catch (const std::exception &e) {
        // The host escapes the text it puts in a message; escaping the
        // message again would double every backslash of that escaping.
        std::fprintf(stderr, "tarnex-call: %s\n", e.what());
        return 1;
    }
}

// Why the watched child did not end by itself.
std::string how_it_was_stopped(const host::WatchedEnd &end, const host::WatchLimits &limits)
{
    switch (end.how) {
    case host::WatchedEnd::How::OverTime:
        return "stopped after " + std::to_string(limits.seconds) + " s";
    case host::WatchedEnd::How::OverMemory:
        return "over " + std::to_string(limits.megabytes) + " MB of memory";
    default:
        return "the emulator failed (signal " + std::to_string(end.signal) + ")";
    }
}

} // namespace

int main(int argc, char **argv)
{
    CommandLine command_line;
    try {
        command_line = parse(argc, argv);
    } catch (const BadCommandLine &e) {
        std::fprintf(stderr, "tarnex-call: %s\n%s", e.what(), usage_text);
        return 2;
    }
    if (command_line.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    try {
        const host::WatchedEnd end = host::run_watched(command_line.limits, [&](const host::StepReport &report) {
            return run_reporting_errors(command_line, report);
        });
        if (end.how == host::WatchedEnd::How::Exited)
            return end.exit_status;
        // The child's steps come escaped, as the host's messages do.
        const std::string step = end.last_step.empty() ? printable(command_line.dll) : end.last_step;
        std::fprintf(stderr, "tarnex-call: %s: %s\n", step.c_str(),
                     how_it_was_stopped(end, command_line.limits).c_str());
        return 1;
    } catch (const std::exception &e) {
        // The host escapes the text it puts in a message; escaping the
        // message again would double every backslash of that escaping.
        std::fprintf(stderr, "tarnex-call: %s\n", e.what());
        return 1;
    }
}
