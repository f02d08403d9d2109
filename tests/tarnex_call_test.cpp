// tarnex-call as a user runs it: what it accepts, the exit status and the
// one-line message for each bad command line, the messages for files and
// exports that are not there, for a run that crashes the engine, hangs or
// grows, and the warnings about what Init or the call left behind.
#include "damaged_dll.h"
#include "temporary_directory.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// The test process's own environment, passed unchanged by posix_spawn to every tarnex-call it
// starts, so each run sees the same variables as the test.
extern char **environ;

using namespace tarnex_test;

namespace
{

// Everything one run of tarnex-call leaves for the checks: how it ended, and the whole of its
// standard output and standard error as text.
struct Outcome {
    // For example, a run killed by signal 6 reads 134. The value -1 remains only in an Outcome
    // that no run filled in.
    int exit_code = -1; // 128 + the signal when it was killed
    std::string out;
    std::string err;
};

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

// Reads a temporary file back from its start. The child wrote through a duplicate of the same
// descriptor, which shares the file offset and leaves it at the end. Without the rewind, fread
// would find nothing.
std::string contents(FILE *file)
{
    std::rewind(file);
    std::string text;
    char buffer[4096];
    // The loop ends when fread returns 0, at end of file or on a read error. An error gives a
    // shorter text, not an exception.
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, file))
        text.append(buffer, n);
    return text;
}

// Runs tarnex-call with args and blocks until it ends. Its standard output and error go to two
// temporary files, which are read back only after the child has exited, so all of its output is
// there. There is no time limit here: a run that needs one passes tarnex-call's own --seconds.
Outcome run_tarnex_call(const std::vector<std::string> &args)
{
    // argv[0] is the program's path, as a shell would give it. posix_spawn takes non-const
    // pointers but does not write through them. The strings stay alive because args outlives the
    // call.
    std::vector<char *> argv{const_cast<char *>(TARNEX_CALL)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // posix_spawn needs argv to end in a null pointer.
    argv.push_back(nullptr);

    // tmpfile files disappear once closed. The unique_ptrs close them on every path out, the
    // throws included.
    const File out(std::tmpfile(), std::fclose), err(std::tmpfile(), std::fclose);
    if (!out || !err)
        throw std::runtime_error("no temporary file");
    // The dup2 actions happen only in the child. They put the two files on its descriptors 1 and 2
    // and leave the test's own output untouched. Standard input is inherited.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(out.get()), 1);
    posix_spawn_file_actions_adddup2(&actions, fileno(err.get()), 2);
    pid_t pid = 0;
    // The path is used as given, with no PATH search, and no spawn attributes are set.
    const int spawned = posix_spawn(&pid, TARNEX_CALL, &actions, nullptr, argv.data(), environ);
    // The actions object is released whether or not the spawn succeeded.
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn reports failure as a nonzero error number, not -1.
    if (spawned != 0)
        throw std::runtime_error(std::string("cannot start ") + TARNEX_CALL);
    int status = 0;
    waitpid(pid, &status, 0);
    // No WUNTRACED is passed to waitpid, so a status that is not an exit is a death by signal,
    // folded into 128 plus the signal number.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), contents(out.get()), contents(err.get())};
}

// True for a non-empty text that ends in a newline and whose every other byte is printable ASCII,
// 0x20 to 0x7E. A second newline, a tab or any byte above 0x7E fails it. A lone "\n" passes.
bool is_one_printable_line(const std::string &text)
{
    return !text.empty() && text.back() == '\n' &&
           std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Returns everything up to and including the first newline. With no newline, find gives npos, npos
// + 1 wraps to 0, and the result is the empty string.
std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n') + 1);
}

// One row of a table: tarnex-call run with `args`, and what it should say
// (each table says where).
struct Case {
    // The name shown for the row when a test fails.
    const char *what;
    // The command line after the program's path.
    std::vector<std::string> args;
    std::string expected;
};

// Prints only the row's name, so a failing row is reported by name rather than as a dump of its
// arguments.
void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.what;
}

// Built once, during static initialisation, from the fixture descriptions, and used in the
// argument lists of the tables below.
const std::string serrick_dll = dll_path(serrick.file);
const std::string pexmoor_dll = dll_path(pexmoor.file);

// Where an export of serrick.dll lies when loaded at its preferred base, as
// its linker placed it.
std::string serrick_address_of(const char *export_name)
{
    // Reads the PE file from disk on each call. The export's address at the preferred base is the
    // image base plus the export's RVA, formatted by host::hex the way tarnex-call prints
    // addresses.
    const host::PeImage image = host::PeImage::read_file(serrick_dll);
    return host::hex(image.image_base() + image.exports().by_name(export_name)->rva);
}

// A command line refused before anything is loaded: exit status 2, the
// expected message naming the culprit, then the usage.
class RefusesCommandLine : public testing::TestWithParam<Case>
{
};

// Exit status 2 and nothing on stdout. The first stderr line must be exactly the prefixed message
// and printable, which checks that control bytes in the culprit come out escaped. The next 18
// characters, the length of "usage: tarnex-call", must begin the usage. line is a prefix of o.err,
// so compare never starts past the end.
TEST_P(RefusesCommandLine, WithExitStatus2AndTheCulpritNamed)
{
    const Outcome o = run_tarnex_call(GetParam().args);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.out, "");
    const std::string line = first_line(o.err);
    EXPECT_EQ(line, "tarnex-call: " + GetParam().expected + "\n");
    EXPECT_TRUE(is_one_printable_line(line)) << line;
    EXPECT_EQ(o.err.compare(line.size(), 18, "usage: tarnex-call"), 0) << o.err;
}

// `dll`'s CorvaneDirection called with `count` arguments i:1.
std::vector<std::string> with_integers(const std::string &dll, int count)
{
    // Each i: argument takes 4 bytes: 16384 of them make 65536 bytes, 16385 make 65540.
    std::vector<std::string> command{dll, "CorvaneDirection"};
    command.insert(command.end(), count, "i:1");
    return command;
}

// serrick.dll's CorvaneDirection called with `args`.
std::vector<std::string> direction(std::initializer_list<std::string> args)
{
    // Prepends serrick.dll's path and the export's name to args.
    std::vector<std::string> command{serrick_dll, "CorvaneDirection"};
    command.insert(command.end(), args);
    return command;
}

// Each expected text is the message after "tarnex-call: ". The last row names a file that does not
// exist: 16385 arguments of 4 bytes are 65540 bytes, above 65536. Because that is refused before
// any loading, the run gives status 2 rather than the status 1 of an unopenable file.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusesCommandLine,
    testing::Values(
        Case{"nothing", {}, "no DLL given"}, Case{"no export", {serrick_dll}, "no export given after the DLL"},
        Case{"unknown option", {"--frobnicate", "x", serrick_dll, "X"}, "unknown option '--frobnicate'"},
        Case{"single dash option", {"-v", serrick_dll, "X"}, "unknown option '-v'"},
        Case{"option with equals", {"--init=CorvaneInit", serrick_dll, "X"}, "unknown option '--init=CorvaneInit'"},
        Case{"option with escape", {"--\x1b[2J", serrick_dll, "X"}, "unknown option '--\\x1b[2J'"},
        Case{"returns value",
             {"--returns", "float", serrick_dll, "X"},
             "bad value 'float' for --returns: int or double"},
        Case{"convention value",
             {"--convention", "fastcall", serrick_dll, "X"},
             "bad value 'fastcall' for --convention: stdcall, cdecl or thiscall"},
        Case{"convention value with newline",
             {"--convention", "std\ncall", serrick_dll, "X"},
             "bad value 'std\\x0acall' for --convention: stdcall, cdecl or thiscall"},
        Case{"option without value", {"--returns"}, "the option --returns needs a value"},
        Case{"init without value", {"--init"}, "the option --init needs a value"},
        Case{"empty init",
             {"--init", "", serrick_dll, "CorvaneRecalc"},
             "the option --init needs an export name, not an empty one"},
        Case{"empty export", {serrick_dll, ""}, "the export name is empty"},
        Case{"empty DLL path", {"", "CorvaneRecalc"}, "the DLL path is empty"},
        Case{"option after the DLL", direction({"i:0", "--returns"}),
             "the option '--returns' must come before the DLL"},
        Case{"no type", direction({"i:0", "12"}), "bad argument '12': give its type first: i:, d: or x:"},
        Case{"unknown type", direction({"i:0", "q:12"}), "bad argument 'q:12': give its type first: i:, d: or x:"},
        Case{"octal-looking", direction({"i:0", "i:061"}),
             "bad argument 'i:061': a leading zero is not allowed: i: takes decimal without one, or hex after 0x"},
        Case{"zeros", direction({"i:0", "i:00"}),
             "bad argument 'i:00': a leading zero is not allowed: i: takes decimal without one, or hex after 0x"},
        Case{"negative zero-padded", direction({"i:0", "i:-07"}),
             "bad argument 'i:-07': a leading zero is not allowed: i: takes decimal without one, or hex after 0x"},
        Case{"negative hex", direction({"i:0", "i:-0x1"}),
             "bad argument 'i:-0x1': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Case{"plus sign", direction({"i:0", "i:+5"}),
             "bad argument 'i:+5': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Case{"fraction", direction({"i:0", "i:1.5"}),
             "bad argument 'i:1.5': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Case{"empty integer", direction({"i:0", "i:"}),
             "bad argument 'i:': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Case{"bare 0x", direction({"i:0", "i:0x"}),
             "bad argument 'i:0x': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Case{"integer with escape", direction({"i:0", "i:1\x1b[31m"}),
             "bad argument 'i:1\\x1b[31m': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Case{"integer with high byte", direction({"i:0", "i:\xff"}),
             "bad argument 'i:\\xff': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Case{"above uint32", direction({"i:0", "i:4294967296"}),
             "bad argument 'i:4294967296': out of range: i: takes -2147483648 to 4294967295 (0xffffffff)"},
        Case{"below int32", direction({"i:0", "i:-2147483649"}),
             "bad argument 'i:-2147483649': out of range: i: takes -2147483648 to 4294967295 (0xffffffff)"},
        Case{"hex above uint32", direction({"i:0", "i:0x100000000"}),
             "bad argument 'i:0x100000000': out of range: i: takes -2147483648 to 4294967295 (0xffffffff)"},
        Case{"beyond 64 bits", direction({"i:0", "i:99999999999999999999"}),
             "bad argument 'i:99999999999999999999': out of range: i: takes -2147483648 to 4294967295 (0xffffffff)"},
        Case{"real overflow", direction({"i:0", "d:1e999"}),
             "bad argument 'd:1e999': too large for binary64 (d:inf and d:-inf give infinity)"},
        Case{"negative real overflow", direction({"i:0", "d:-1e999"}),
             "bad argument 'd:-1e999': too large for binary64 (d:inf and d:-inf give infinity)"},
        Case{"hex real overflow", direction({"i:0", "d:0x1p1024"}),
             "bad argument 'd:0x1p1024': too large for binary64 (d:inf and d:-inf give infinity)"},
        Case{"real underflow", direction({"i:0", "d:1e-999"}),
             "bad argument 'd:1e-999': too small for binary64, it would be 0"},
        Case{"not a real", direction({"i:0", "d:ten"}),
             "bad argument 'd:ten': d: takes a real number (2.5, -1e-3), inf, -inf or nan"},
        Case{"real with tail", direction({"i:0", "d:1.5x"}),
             "bad argument 'd:1.5x': d: takes a real number (2.5, -1e-3), inf, -inf or nan"},
        Case{"real after a space", direction({"i:0", "d: 1"}),
             "bad argument 'd: 1': d: takes a real number (2.5, -1e-3), inf, -inf or nan"},
        Case{"real with newline", direction({"i:0", "d:1\n2"}),
             "bad argument 'd:1\\x0a2': d: takes a real number (2.5, -1e-3), inf, -inf or nan"},
        Case{"empty real", direction({"i:0", "d:"}),
             "bad argument 'd:': d: takes a real number (2.5, -1e-3), inf, -inf or nan"},
        Case{"20 hex digits", direction({"i:0", "x:ffffffffffffffffffff"}),
             "bad argument 'x:ffffffffffffffffffff': x: takes 1 to 16 hex digits"},
        Case{"17 hex digits", direction({"i:0", "x:10000000000000000"}),
             "bad argument 'x:10000000000000000': x: takes 1 to 16 hex digits"},
        Case{"no hex digits", direction({"i:0", "x:"}), "bad argument 'x:': x: takes 1 to 16 hex digits"},
        Case{"only 0x", direction({"i:0", "x:0x"}), "bad argument 'x:0x': x: takes 1 to 16 hex digits"},
        Case{"not hex", direction({"i:0", "x:12g"}), "bad argument 'x:12g': x: takes 1 to 16 hex digits"},
        Case{"zero seconds",
             {"--seconds", "0", serrick_dll, "X"},
             "bad value '0' for --seconds: a whole number of seconds from 1 to 86400"},
        Case{"fractional seconds",
             {"--seconds", "0.5", serrick_dll, "X"},
             "bad value '0.5' for --seconds: a whole number of seconds from 1 to 86400"},
        Case{"negative seconds",
             {"--seconds", "-1", serrick_dll, "X"},
             "bad value '-1' for --seconds: a whole number of seconds from 1 to 86400"},
        Case{"too many seconds",
             {"--seconds", "86401", serrick_dll, "X"},
             "bad value '86401' for --seconds: a whole number of seconds from 1 to 86400"},
        Case{"seconds beyond 32 bits",
             {"--seconds", "99999999999", serrick_dll, "X"},
             "bad value '99999999999' for --seconds: a whole number of seconds from 1 to 86400"},
        Case{"empty megabytes",
             {"--megabytes", "", serrick_dll, "X"},
             "bad value '' for --megabytes: a whole number of megabytes from 1 to 1048576"},
        Case{"megabytes with unit",
             {"--megabytes", "100M", serrick_dll, "X"},
             "bad value '100M' for --megabytes: a whole number of megabytes from 1 to 1048576"},
        Case{"megabytes with sign",
             {"--megabytes", "+100", serrick_dll, "X"},
             "bad value '+100' for --megabytes: a whole number of megabytes from 1 to 1048576"},
        Case{"too many megabytes",
             {"--megabytes", "1048577", serrick_dll, "X"},
             "bad value '1048577' for --megabytes: a whole number of megabytes from 1 to 1048576"},
        // The file does not exist: only a refusal before loading gives exit
        // status 2.
        Case{"more argument bytes than a call takes", with_integers("/nonexistent-dir/serrick.dll", 16385),
             "the arguments take 65540 bytes, more than the 65536 a call can pass"}),
    row_name);

// A call that returns: exit status 0, exactly the expected text on stdout,
// nothing on stderr. CorvaneDirection(0, fallback) answers its second argument, so it
// shows the 32-bit value an argument became (the high half of an 8-byte one).
class Answers : public testing::TestWithParam<Case>
{
};

// The whole of stdout must equal the expected text and stderr must be empty. The rows show
// warnings printed on stdout after the result line.
TEST_P(Answers, WithExitStatus0)
{
    const Outcome o = run_tarnex_call(GetParam().args);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, GetParam().expected);
    EXPECT_EQ(o.err, "");
}

// An 8-byte argument fills both 32-bit slots: its low half becomes the value and its high half the
// fallback. d:inf has bits 0x7FF0000000000000: the low half is 0, so the answer is the high half
// 0x7FF00000 = 2146435072. The smallest subnormal has low half 1, so the sign rule answers 1.
// i:4294967295 is 0xFFFFFFFF, read as -1. In the getQ row, k = 7 - 3 = 4, t = 4 * 0.5 / 2 = 1 and
// x = 2 / 4 / 0.5 / 1 = 1. CorvaneRecalc without Init answers 0 even with only 4 of its 36 bytes
// passed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Answers,
    testing::Values(
        Case{"decimal", direction({"i:0", "i:12"}),
             "serrick.dll CorvaneDirection(0, 12) = 12, 8 argument bytes removed\n"},
        Case{"negative", direction({"i:0", "i:-12"}),
             "serrick.dll CorvaneDirection(0, -12) = -12, 8 argument bytes removed\n"},
        Case{"zero", direction({"i:0", "i:0"}), "serrick.dll CorvaneDirection(0, 0) = 0, 8 argument bytes removed\n"},
        Case{"hex", direction({"i:0", "i:0x1F"}),
             "serrick.dll CorvaneDirection(0, 0x1F) = 31, 8 argument bytes removed\n"},
        Case{"hex with leading zeros", direction({"i:0", "i:0x0010"}),
             "serrick.dll CorvaneDirection(0, 0x0010) = 16, 8 argument bytes removed\n"},
        Case{"top of uint32", direction({"i:0", "i:4294967295"}),
             "serrick.dll CorvaneDirection(0, 4294967295) = -1, 8 argument bytes removed\n"},
        Case{"top in hex", direction({"i:0", "i:0xFFFFFFFF"}),
             "serrick.dll CorvaneDirection(0, 0xFFFFFFFF) = -1, 8 argument bytes removed\n"},
        Case{"bottom of int32", direction({"i:0", "i:-2147483648"}),
             "serrick.dll CorvaneDirection(0, -2147483648) = -2147483648, 8 argument bytes removed\n"},
        Case{"infinity", direction({"d:inf"}),
             "serrick.dll CorvaneDirection(inf) = 2146435072, 8 argument bytes removed\n"},
        Case{"minus infinity", direction({"d:-inf"}),
             "serrick.dll CorvaneDirection(-inf) = -1048576, 8 argument bytes removed\n"},
        Case{"nan", direction({"d:nan"}), "serrick.dll CorvaneDirection(nan) = 2146959360, 8 argument bytes removed\n"},
        Case{"minus zero", direction({"d:-0.0"}),
             "serrick.dll CorvaneDirection(-0.0) = -2147483648, 8 argument bytes removed\n"},
        // 2^-1074 reaches the low half: a subnormal is kept, not refused as 0.
        Case{"smallest subnormal", direction({"d:4.9e-324"}),
             "serrick.dll CorvaneDirection(4.9e-324) = 1, 8 argument bytes removed\n"},
        Case{"raw bits", direction({"x:3ff0000000000000"}),
             "serrick.dll CorvaneDirection(3ff0000000000000) = 1072693248, 8 argument bytes removed\n"},
        Case{"raw bits after 0x", direction({"x:0x7FF0000000000000"}),
             "serrick.dll CorvaneDirection(0x7FF0000000000000) = 2146435072, 8 argument bytes removed\n"},
        Case{"end of options",
             {"--", serrick_dll, "CorvaneDirection", "i:0", "i:7"},
             "serrick.dll CorvaneDirection(0, 7) = 7, 8 argument bytes removed\n"},
        Case{"thiscall",
             {"--convention", "thiscall", serrick_dll, "CorvaneDirection", "i:0", "i:7"},
             "serrick.dll CorvaneDirection(0, 7) = 7, 8 argument bytes removed\n"},
        Case{"after init",
             {"--init", "CorvaneInit", serrick_dll, "CorvaneRecalc", "i:1", "d:10.0", "d:0.0", "d:5.0", "d:1.0"},
             "serrick.dll after CorvaneInit CorvaneRecalc(1, 10.0, 0.0, 5.0, 1.0) = 4, 36 argument bytes removed\n"},
        Case{"double result",
             {"--init", "pexmoorInit", "--returns", "double", pexmoor_dll, "getQ", "i:7", "i:3", "d:2.0", "d:0.5"},
             "pexmoor.dll after pexmoorInit getQ(7, 3, 2.0, 0.5) = 1 (bits 0x3ff0000000000000), 24 argument bytes "
             "removed\n"},
        Case{"limits given",
             {"--seconds", "3", "--megabytes", "200", serrick_dll, "CorvaneDirection", "i:0", "i:7"},
             "serrick.dll CorvaneDirection(0, 7) = 7, 8 argument bytes removed\n"},
        // CorvaneDirection answers in EAX and leaves the x87 stack as it was.
        Case{"double result that is not there",
             {"--returns", "double", serrick_dll, "CorvaneDirection", "i:0", "i:7"},
             "serrick.dll CorvaneDirection(0, 7) = no value on the x87 stack, 8 argument bytes removed\n"},
        Case{"too few arguments",
             {serrick_dll, "CorvaneRecalc", "i:1"},
             "serrick.dll CorvaneRecalc(1) = 0, 36 argument bytes removed\n"
             "warning: CorvaneRecalc removed 36 argument bytes, but 4 were passed\n"},
        Case{"too many arguments", direction({"i:0", "i:7", "i:9"}),
             "serrick.dll CorvaneDirection(0, 7, 9) = 7, 8 argument bytes removed\n"
             "warning: CorvaneDirection removed 8 argument bytes, but 12 were passed\n"},
        Case{"stdcall export called as cdecl",
             {"--convention", "cdecl", serrick_dll, "CorvaneDirection", "i:0", "i:7"},
             "serrick.dll CorvaneDirection(0, 7) = 7, 8 argument bytes removed\n"
             "warning: CorvaneDirection removed 8 argument bytes, but a cdecl function removes none\n"}),
    row_name);

// Asked for, the usage goes to stdout with status 0. A refusal prints it on stderr with status 2.
TEST(TarnexCall, PrintsTheUsageOnRequest)
{
    const Outcome o = run_tarnex_call({"--help"});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out.rfind("usage: tarnex-call", 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");
}

// A file or export that is not there: exit status 1 and one printable line
// that names it (the expected text).
class ReportsFailure : public testing::TestWithParam<Case>
{
};

// rfind with position 0 is a starts-with test. The expected text need only appear somewhere in the
// line, so rows may give just a name.
TEST_P(ReportsFailure, WithExitStatus1AndOneLine)
{
    const Outcome o = run_tarnex_call(GetParam().args);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(is_one_printable_line(o.err)) << o.err;
    EXPECT_EQ(o.err.rfind("tarnex-call: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(GetParam().expected), std::string::npos) << o.err;
}

// Some expected texts repeat the "tarnex-call: " prefix, which still matches because the line
// begins with it. 16384 arguments are exactly 65536 bytes, so that row passes the command line and
// fails on opening the file, with status 1. The backslash row passes the four characters \x1b
// literally and expects the backslash doubled, so escaped text stays distinct from a real ESC
// byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportsFailure,
    testing::Values(
        Case{"missing file",
             {"/nonexistent-dir/serrick.dll", "CorvaneRecalc"},
             "/nonexistent-dir/serrick.dll: reading: cannot open the file"},
        Case{"directory", {"/", "CorvaneRecalc"}, "tarnex-call: /: reading: it is a directory"},
        Case{"device", {"/dev/zero", "CorvaneRecalc"}, "tarnex-call: /dev/zero: reading: not a regular file"},
        Case{"not a DLL", {TARNEX_CALL, "CorvaneRecalc"}, TARNEX_CALL ": parsing: not a PE file"},
        // The variable's address lies in data, which cannot run.
        Case{"call into data",
             {serrick_dll, "?nSerrick@@3HA"},
             "serrick.dll!?nSerrick@@3HA: stopped at " + serrick_address_of("?nSerrick@@3HA") +
                 ": jump to non-executable memory at " + serrick_address_of("?nSerrick@@3HA")},
        Case{"missing export", {serrick_dll, "NoSuchExport"}, "NoSuchExport"},
        Case{"missing init", {"--init", "NoSuchInit", serrick_dll, "CorvaneRecalc"}, "NoSuchInit"},
        Case{"export name with newline", {serrick_dll, "No\nSuch"}, "No\\x0aSuch"},
        Case{"export name with escape", {serrick_dll, "\x1b]0;title\x07"}, "\\x1b]0;title\\x07"},
        // Escaped once: the text \x1b stays apart from an ESC byte.
        Case{"export name with a backslash", {serrick_dll, "No\\x1bSuch"}, "has no export named No\\\\x1bSuch\n"},
        // As many argument bytes as a call takes pass the command line.
        Case{"most argument bytes", with_integers("/nonexistent-dir/serrick.dll", 16384),
             "/nonexistent-dir/serrick.dll: reading: cannot open the file"}),
    row_name);

// serrick.dll with changed bytes, written as serrick.dll (so that the module
// keeps its name) into a temporary directory of its own, which goes when it
// does.
class DamagedFile
{
  public:
    // directory is declared before path, so it is constructed first and path can be built from it.
    // The file is closed when this constructor ends, so every byte is flushed before tarnex-call
    // opens it. A short write throws.
    explicit DamagedFile(const DamagedDll &dll) : path(directory / "serrick.dll")
    {
        const File file(std::fopen(path.c_str(), "wb"), std::fclose);
        if (!file || std::fwrite(dll.bytes.data(), 1, dll.bytes.size(), file.get()) != dll.bytes.size())
            throw std::runtime_error("cannot write " + path);
    }

    // Members are built in declaration order, so this must stay above path. They are destroyed in
    // reverse, so the directory and its file go last.
    const TemporaryDirectory directory;
    const std::string path;
};

// x86 code for the fixtures.
// sub esp,0x400; again: lock cmpxchg8b [esp]; jmp again. A locked
// cmpxchg8b is among the slowest instructions to emulate: the instruction
// budget lasts far beyond a second here (over 20 s measured).
const std::vector<uint8_t> slow_loop = {0x81, 0xEC, 0x00, 0x04, 0x00, 0x00, 0xF0, 0x0F, 0xC7, 0x0C, 0x24, 0xEB, 0xF9};
// A jump to the next instruction, which starts a block with a LOCK prefix
// on cmpsd: translating that aborts the engine's process.
const std::vector<uint8_t> lock_at_block_start = {0xEB, 0x00, 0xF0, 0xA7};
// Used as CorvaneInit's whole body in the row expecting the warning that Init removed 4 argument
// bytes while 0 were passed.
const std::vector<uint8_t> return_4 = {0xC2, 0x04, 0x00};
// push 0x7f; fldcw [esp]; pop eax: 24-bit precision, all exceptions masked
const std::vector<uint8_t> set_24_bit_precision = {0x68, 0x7F, 0x00, 0x00, 0x00, 0xD9, 0x2C, 0x24, 0x58};
// push 0x9fc0; ldmxcsr [esp]; pop eax: flush-to-zero and denormals-are-zero
const std::vector<uint8_t> set_flush_to_zero = {0x68, 0xC0, 0x9F, 0x00, 0x00, 0x0F, 0xAE, 0x14, 0x24, 0x58};
// Leaves two values on the x87 stack, hence the depth change of +2 in its row. load_one gives the
// +1 of the combined row.
const std::vector<uint8_t> load_two_ones = {0xD9, 0xE8, 0xD9, 0xE8}; // fld1; fld1
const std::vector<uint8_t> load_one = {0xD9, 0xE8};                  // fld1
// Init takes no arguments, so the replaced Init bodies end with this return, which removes none,
// and draw no warning about argument bytes.
const std::vector<uint8_t> ret = {0xC3};
// 4 bytes of int plus four doubles of 8 make 36. Ending with this keeps the byte count right, so
// the combined row warns only about precision and the stack.
const std::vector<uint8_t> ret_36 = {0xC2, 0x24, 0x00}; // CorvaneRecalc's arguments

// a is taken by value, so the result is a fresh copy with b appended and neither operand changes.
// Used to join fixture code.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// again: mov byte [again+7], 0x90; nop; jmp again. Each pass writes over
// the nop, so the engine drops the code it translated and translates it
// anew, and its code cache grows by about 100 MB a second.
std::vector<uint8_t> rewrite_itself(uint32_t again)
{
    // The written byte sits 7 bytes past again, which is the second 0x90 in the list below. The
    // store therefore lands inside this same code. again must be the address where the code will
    // sit once loaded, and it is written little-endian into the instruction.
    const uint32_t nop = again + 7;
    return {0xC6, 0x05, uint8_t(nop), uint8_t(nop >> 8), uint8_t(nop >> 16), uint8_t(nop >> 24), 0x90,
            0x90, 0xEB, 0xF6};
}

// Overwrites the DLL's bytes where the named export starts with code. The rest of the export's old
// bytes stay as they were.
void replace_export(DamagedDll &dll, const char *name, const std::vector<uint8_t> &code)
{
    dll.put(dll.at_rva(dll.export_rva(name)), code);
}

// Adds the write flag to the .text section's characteristics, keeping the other bits.
// rewrite_itself's code stores into its own bytes and needs this.
void make_code_writable(DamagedDll &dll)
{
    const uint32_t characteristics = dll.section_header(".text") + host::pe::section_header::characteristics;
    dll.put32(characteristics, dll.get32(characteristics) | host::pe::section_write);
}

// A run of tarnex-call on a damaged copy of serrick.dll: `args`, with
// `damaged_dll` standing for its path.
struct DamagedCase {
    const char *what;
    // Applied to a fresh DamagedDll in each run, before the file is written.
    std::function<void(DamagedDll &)> damage;
    std::vector<std::string> args;
    // Compared with tarnex-call's actual exit status. It also selects how expected is checked.
    int exit_code;
    // Exit status 1: the refusal after "tarnex-call: PATH: ". Exit status 0:
    // all of standard output.
    std::string expected;
};

void PrintTo(const DamagedCase &c, std::ostream *out)
{
    *out << c.what;
}

const std::string damaged_dll = "<damaged serrick.dll>";

class RunsDamagedFile : public testing::TestWithParam<DamagedCase>
{
};

// Each run gets its own damaged copy in its own directory. The copy stays on disk until the end of
// the test, after the run has finished.
TEST_P(RunsDamagedFile, WithTheExpectedOutcome)
{
    DamagedDll dll;
    GetParam().damage(dll);
    const DamagedFile file(dll);
    std::vector<std::string> args = GetParam().args;
    // The damaged file's path is known only once its temporary directory exists. Every argument
    // equal to damaged_dll is swapped for it here.
    std::replace(args.begin(), args.end(), damaged_dll, file.path);

    const Outcome o = run_tarnex_call(args);
    EXPECT_EQ(o.exit_code, GetParam().exit_code) << o.err;
    if (GetParam().exit_code == 0) {
        EXPECT_EQ(o.out, GetParam().expected);
        EXPECT_EQ(o.err, "");
    } else {
        EXPECT_EQ(o.out, "");
        // The expected text follows "tarnex-call: PATH: ", so the whole line is checked exactly,
        // the temporary path included.
        EXPECT_EQ(o.err, "tarnex-call: " + file.path + ": " + GetParam().expected + "\n");
        EXPECT_TRUE(is_one_printable_line(o.err)) << o.err;
    }
}

// The call after an Init that leaves something behind: CorvaneDirection(0,
// 7) answers 7 whatever the floating-point state.
std::vector<std::string> direction_after_init()
{
    // The call runs after Init, so any change Init made is reported before the call's result.
    return {"--init", "CorvaneInit", damaged_dll, "CorvaneDirection", "i:0", "i:7"};
}
// Appended after the expected warning in each Init row, because the Init warning is printed before
// the call's line.
const char answer_after_init[] = "serrick.dll after CorvaneInit CorvaneDirection(0, 7) = 7, 8 argument bytes removed\n";

// In the combined row, pop eax leaves the pushed 0x7f in EAX, so the call answers 127. The growing
// row allows 60 s but only 150 MB. At about 100 MB a second the memory limit is passed in roughly
// 1.5 s, long before the time limit. The hang row allows 1 s against a loop that lasts far longer.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunsDamagedFile,
    testing::Values(
        // The engine's process dies where no hook can see it coming.
        DamagedCase{"engine abort in a call",
                    [](DamagedDll &d) { replace_export(d, "CorvaneRecalc", lock_at_block_start); },
                    {damaged_dll, "CorvaneRecalc"},
                    1,
                    "serrick.dll!CorvaneRecalc: the emulator failed (signal 6)"},
        DamagedCase{"engine abort in the DLL entry",
                    [](DamagedDll &d) { d.set_entry(lock_at_block_start); },
                    {damaged_dll, "CorvaneRecalc"},
                    1,
                    "DLL entry for process attach: the emulator failed (signal 6)"},
        DamagedCase{"hang",
                    [](DamagedDll &d) { replace_export(d, "CorvaneRecalc", slow_loop); },
                    {"--seconds", "1", damaged_dll, "CorvaneRecalc"},
                    1,
                    "serrick.dll!CorvaneRecalc: stopped after 1 s"},
        DamagedCase{"growing code cache",
                    [](DamagedDll &d) {
                        // Without this the section is not marked writable, and the rewrite loop's
                        // store has nowhere it may write.
                        make_code_writable(d);
                        const uint32_t recalc = d.export_rva("CorvaneRecalc");
                        // The code goes at the export's place in the file. The address given to it
                        // is the export's loaded address, so the store targets the very bytes
                        // being run.
                        d.put(d.at_rva(recalc), rewrite_itself(d.va(recalc)));
                    },
                    {"--seconds", "60", "--megabytes", "150", damaged_dll, "CorvaneRecalc"},
                    1,
                    "serrick.dll!CorvaneRecalc: over 150 MB of memory"},
        DamagedCase{"init removes argument bytes", [](DamagedDll &d) { replace_export(d, "CorvaneInit", return_4); },
                    direction_after_init(), 0,
                    std::string("warning: CorvaneInit removed 4 argument bytes, but 0 were passed\n") +
                        answer_after_init},
        DamagedCase{"init sets 24-bit precision",
                    [](DamagedDll &d) { replace_export(d, "CorvaneInit", set_24_bit_precision + ret); },
                    direction_after_init(), 0,
                    std::string("warning: CorvaneInit changed the x87 control word from 0x27f to 0x7f\n") +
                        answer_after_init},
        DamagedCase{"init sets flush to zero",
                    [](DamagedDll &d) { replace_export(d, "CorvaneInit", set_flush_to_zero + ret); },
                    direction_after_init(), 0,
                    std::string("warning: CorvaneInit changed the MXCSR control bits from 0x1f80 to 0x9fc0\n") +
                        answer_after_init},
        DamagedCase{"init leaves values on the x87 stack",
                    [](DamagedDll &d) { replace_export(d, "CorvaneInit", load_two_ones + ret); },
                    direction_after_init(), 0,
                    std::string("warning: CorvaneInit changed the x87 stack depth by +2\n") + answer_after_init},
        DamagedCase{"call changes two things",
                    [](DamagedDll &d) { replace_export(d, "CorvaneRecalc", set_24_bit_precision + load_one + ret_36); },
                    {damaged_dll, "CorvaneRecalc", "i:1", "d:10.0", "d:0.0", "d:5.0", "d:1.0"},
                    0,
                    "serrick.dll CorvaneRecalc(1, 10.0, 0.0, 5.0, 1.0) = 127, 36 argument bytes removed\n"
                    "warning: CorvaneRecalc changed the x87 control word from 0x27f to 0x7f and the x87 stack "
                    "depth by +1\n"}),
    row_name);

} // namespace
