// Loads one DLL on the emulated CPU, optionally calls its Init export, calls
// one export and prints what it returned.
//
// Exit status: 0 when the call returned, 1 when the DLL does not load or the
// call fails, 2 for a bad command line. Every error is one line starting with
// "tarnex-call: ", with text from the user or from the file escaped so that it
// stays one printable line.
#include "machine.h"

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

namespace
{

const char usage_text[] =
    "usage: tarnex-call [--init EXPORT] [--returns int|double] [--convention stdcall|cdecl|thiscall]\n"
    "                   DLL EXPORT [ARG...]\n"
    "ARG: i:INTEGER (4 bytes; decimal, or hex after 0x), d:REAL (8 bytes; or inf, -inf, nan),\n"
    "     x:HEX (8 bytes, the raw bits in 1 to 16 hex digits)\n";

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

struct CommandLine {
    std::string init;
    host::Returns returns = host::Returns::Int;
    host::Convention convention = host::Convention::Stdcall;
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
        if (option != "--init" && option != "--returns" && option != "--convention")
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
    return c;
}

// A stdcall or thiscall callee removes exactly the arguments it was given, a
// cdecl one none; anything else leaves the caller's stack off.
void warn_if_stack_is_off(const CommandLine &c, uint32_t bytes_removed)
{
    const auto passed = uint32_t(c.args.bytes().size());
    if (c.convention == host::Convention::Cdecl && bytes_removed != 0)
        std::printf("warning: %s removed %" PRIu32 " argument bytes, but a cdecl function removes none\n",
                    printable(c.name).c_str(), bytes_removed);
    else if (c.convention != host::Convention::Cdecl && bytes_removed != passed)
        std::printf("warning: %s removed %" PRIu32 " argument bytes, but %" PRIu32 " were passed\n",
                    printable(c.name).c_str(), bytes_removed, passed);
}

int run(const CommandLine &c)
{
    host::Machine machine;
    const host::Module module = machine.load(c.dll);
    if (!c.init.empty())
        machine.call(module, c.init, host::Convention::Stdcall, {}, host::Returns::Int);
    uint32_t this_pointer = 0;
    if (c.convention == host::Convention::Thiscall)
        this_pointer = machine.allocate(16);
    const host::CallResult r = machine.call(module, c.name, c.convention, c.args, c.returns, this_pointer);
    std::printf("%s%s %s(%s) = ", printable(module.name()).c_str(),
                c.init.empty() ? "" : (" after " + printable(c.init)).c_str(), printable(c.name).c_str(),
                c.shown.c_str());
    if (c.returns == host::Returns::Double)
        std::printf("%.17g (bits 0x%016" PRIx64 ")", r.real(), r.st0_bits);
    else
        std::printf("%" PRId32, r.value());
    std::printf(", %" PRIu32 " argument bytes removed\n", r.bytes_removed);
    warn_if_stack_is_off(c, r.bytes_removed);
    if (!r.floating_point_state_kept())
        std::printf("warning: the call changed the floating-point control state or the x87 stack\n");
    return 0;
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
        return run(command_line);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tarnex-call: %s\n", printable(e.what()).c_str());
        return 1;
    }
}
