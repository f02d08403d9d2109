// tarnex-call as a user runs it: what it accepts, the exit status and the
// one-line message for each bad command line, and the messages for files and
// exports that are not there.
#include "library.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

extern char **environ;

using namespace tarnex_test;

namespace
{

struct Outcome {
    int exit_code = -1; // 128 + the signal when it was killed
    std::string out;
    std::string err;
};

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

std::string contents(FILE *file)
{
    std::rewind(file);
    std::string text;
    char buffer[4096];
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, file))
        text.append(buffer, n);
    return text;
}

Outcome run_tarnex_call(const std::vector<std::string> &args)
{
    std::vector<char *> argv{const_cast<char *>(TARNEX_CALL)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    const File out(std::tmpfile(), std::fclose), err(std::tmpfile(), std::fclose);
    if (!out || !err)
        throw std::runtime_error("no temporary file");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(out.get()), 1);
    posix_spawn_file_actions_adddup2(&actions, fileno(err.get()), 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, TARNEX_CALL, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error(std::string("cannot start ") + TARNEX_CALL);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), contents(out.get()), contents(err.get())};
}

bool is_one_printable_line(const std::string &text)
{
    return !text.empty() && text.back() == '\n' &&
           std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= 0x20 && c < 0x7F; });
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n') + 1);
}

std::string test_name(const char *what)
{
    std::string name = what;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

const std::string serrick_dll = dll_path(serrick.file);
const std::string pexmoor_dll = dll_path(pexmoor.file);

// A command line refused before anything is loaded: exit status 2, the
// message naming the culprit, then the usage.
struct Refusal {
    const char *what;
    std::vector<std::string> args;
    const char *message;
};

void PrintTo(const Refusal &r, std::ostream *out)
{
    *out << r.what;
}

class RefusesCommandLine : public testing::TestWithParam<Refusal>
{
};

TEST_P(RefusesCommandLine, WithExitStatus2AndTheCulpritNamed)
{
    const Outcome o = run_tarnex_call(GetParam().args);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.out, "");
    const std::string line = first_line(o.err);
    EXPECT_EQ(line, "tarnex-call: " + std::string(GetParam().message) + "\n");
    EXPECT_TRUE(is_one_printable_line(line)) << line;
    EXPECT_EQ(o.err.compare(line.size(), 18, "usage: tarnex-call"), 0) << o.err;
}

// CorvaneDirection(0, argument).
std::vector<std::string> direction_with(const std::string &argument)
{
    return {serrick_dll, "CorvaneDirection", "i:0", argument};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusesCommandLine,
    testing::Values(
        Refusal{"nothing", {}, "no DLL given"}, Refusal{"no export", {serrick_dll}, "no export given after the DLL"},
        Refusal{"unknown option", {"--frobnicate", "x", serrick_dll, "X"}, "unknown option '--frobnicate'"},
        Refusal{"single dash option", {"-v", serrick_dll, "X"}, "unknown option '-v'"},
        Refusal{"option with equals", {"--init=CorvaneInit", serrick_dll, "X"}, "unknown option '--init=CorvaneInit'"},
        Refusal{"option with escape", {"--\x1b[2J", serrick_dll, "X"}, "unknown option '--\\x1b[2J'"},
        Refusal{"returns value",
                {"--returns", "float", serrick_dll, "X"},
                "bad value 'float' for --returns: int or double"},
        Refusal{"convention value",
                {"--convention", "fastcall", serrick_dll, "X"},
                "bad value 'fastcall' for --convention: stdcall, cdecl or thiscall"},
        Refusal{"convention value with newline",
                {"--convention", "std\ncall", serrick_dll, "X"},
                "bad value 'std\\x0acall' for --convention: stdcall, cdecl or thiscall"},
        Refusal{"option without value", {"--returns"}, "the option --returns needs a value"},
        Refusal{"init without value", {"--init"}, "the option --init needs a value"},
        Refusal{"empty init",
                {"--init", "", serrick_dll, "CorvaneRecalc"},
                "the option --init needs an export name, not an empty one"},
        Refusal{"empty export", {serrick_dll, ""}, "the export name is empty"},
        Refusal{"empty DLL path", {"", "CorvaneRecalc"}, "the DLL path is empty"},
        Refusal{"option after the DLL", direction_with("--returns"), "the option '--returns' must come before the DLL"},
        Refusal{"no type", direction_with("12"), "bad argument '12': give its type first: i:, d: or x:"},
        Refusal{"unknown type", direction_with("q:12"), "bad argument 'q:12': give its type first: i:, d: or x:"},
        Refusal{"octal-looking", direction_with("i:061"),
                "bad argument 'i:061': a leading zero is not allowed: i: takes decimal without one, or hex after 0x"},
        Refusal{"zeros", direction_with("i:00"),
                "bad argument 'i:00': a leading zero is not allowed: i: takes decimal without one, or hex after 0x"},
        Refusal{"negative zero-padded", direction_with("i:-07"),
                "bad argument 'i:-07': a leading zero is not allowed: i: takes decimal without one, or hex after 0x"},
        Refusal{"negative hex", direction_with("i:-0x1"),
                "bad argument 'i:-0x1': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Refusal{"plus sign", direction_with("i:+5"),
                "bad argument 'i:+5': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Refusal{"fraction", direction_with("i:1.5"),
                "bad argument 'i:1.5': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Refusal{"empty integer", direction_with("i:"),
                "bad argument 'i:': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Refusal{"bare 0x", direction_with("i:0x"),
                "bad argument 'i:0x': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Refusal{"integer with escape", direction_with("i:1\x1b[31m"),
                "bad argument 'i:1\\x1b[31m': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Refusal{"integer with high byte", direction_with("i:\xff"),
                "bad argument 'i:\\xff': i: takes a decimal integer (12, -12) or hex after 0x (0x1F)"},
        Refusal{"above uint32", direction_with("i:4294967296"),
                "bad argument 'i:4294967296': out of range: i: takes -2147483648 to 4294967295 (0xffffffff)"},
        Refusal{"below int32", direction_with("i:-2147483649"),
                "bad argument 'i:-2147483649': out of range: i: takes -2147483648 to 4294967295 (0xffffffff)"},
        Refusal{"hex above uint32", direction_with("i:0x100000000"),
                "bad argument 'i:0x100000000': out of range: i: takes -2147483648 to 4294967295 (0xffffffff)"},
        Refusal{"beyond 64 bits", direction_with("i:99999999999999999999"),
                "bad argument 'i:99999999999999999999': out of range: i: takes -2147483648 to 4294967295 (0xffffffff)"},
        Refusal{"real overflow", direction_with("d:1e999"),
                "bad argument 'd:1e999': too large for binary64 (d:inf and d:-inf give infinity)"},
        Refusal{"negative real overflow", direction_with("d:-1e999"),
                "bad argument 'd:-1e999': too large for binary64 (d:inf and d:-inf give infinity)"},
        Refusal{"hex real overflow", direction_with("d:0x1p1024"),
                "bad argument 'd:0x1p1024': too large for binary64 (d:inf and d:-inf give infinity)"},
        Refusal{"real underflow", direction_with("d:1e-999"),
                "bad argument 'd:1e-999': too small for binary64, it would be 0"},
        Refusal{"not a real", direction_with("d:ten"),
                "bad argument 'd:ten': d: takes a real number (2.5, -1e-3), inf, -inf or nan"},
        Refusal{"real with tail", direction_with("d:1.5x"),
                "bad argument 'd:1.5x': d: takes a real number (2.5, -1e-3), inf, -inf or nan"},
        Refusal{"real after a space", direction_with("d: 1"),
                "bad argument 'd: 1': d: takes a real number (2.5, -1e-3), inf, -inf or nan"},
        Refusal{"real with newline", direction_with("d:1\n2"),
                "bad argument 'd:1\\x0a2': d: takes a real number (2.5, -1e-3), inf, -inf or nan"},
        Refusal{"empty real", direction_with("d:"),
                "bad argument 'd:': d: takes a real number (2.5, -1e-3), inf, -inf or nan"},
        Refusal{"20 hex digits", direction_with("x:ffffffffffffffffffff"),
                "bad argument 'x:ffffffffffffffffffff': x: takes 1 to 16 hex digits"},
        Refusal{"17 hex digits", direction_with("x:10000000000000000"),
                "bad argument 'x:10000000000000000': x: takes 1 to 16 hex digits"},
        Refusal{"no hex digits", direction_with("x:"), "bad argument 'x:': x: takes 1 to 16 hex digits"},
        Refusal{"only 0x", direction_with("x:0x"), "bad argument 'x:0x': x: takes 1 to 16 hex digits"},
        Refusal{"not hex", direction_with("x:12g"), "bad argument 'x:12g': x: takes 1 to 16 hex digits"}),
    [](const auto &info) { return test_name(info.param.what); });

// A call that returns: exit status 0, exactly this on stdout, nothing on
// stderr. CorvaneDirection(0, fallback) answers its second argument, so it
// shows the 32-bit value an argument became (the high half of an 8-byte one).
struct Answer {
    const char *what;
    std::vector<std::string> args;
    const char *out;
};

void PrintTo(const Answer &a, std::ostream *out)
{
    *out << a.what;
}

class Answers : public testing::TestWithParam<Answer>
{
};

TEST_P(Answers, WithExitStatus0)
{
    const Outcome o = run_tarnex_call(GetParam().args);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, GetParam().out);
    EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Answers,
    testing::Values(
        Answer{"decimal", direction_with("i:12"),
               "serrick.dll CorvaneDirection(0, 12) = 12, 8 argument bytes removed\n"},
        Answer{"negative", direction_with("i:-12"),
               "serrick.dll CorvaneDirection(0, -12) = -12, 8 argument bytes removed\n"},
        Answer{"zero", direction_with("i:0"), "serrick.dll CorvaneDirection(0, 0) = 0, 8 argument bytes removed\n"},
        Answer{"hex", direction_with("i:0x1F"),
               "serrick.dll CorvaneDirection(0, 0x1F) = 31, 8 argument bytes removed\n"},
        Answer{"hex with leading zeros", direction_with("i:0x0010"),
               "serrick.dll CorvaneDirection(0, 0x0010) = 16, 8 argument bytes removed\n"},
        Answer{"top of uint32", direction_with("i:4294967295"),
               "serrick.dll CorvaneDirection(0, 4294967295) = -1, 8 argument bytes removed\n"},
        Answer{"top in hex", direction_with("i:0xFFFFFFFF"),
               "serrick.dll CorvaneDirection(0, 0xFFFFFFFF) = -1, 8 argument bytes removed\n"},
        Answer{"bottom of int32", direction_with("i:-2147483648"),
               "serrick.dll CorvaneDirection(0, -2147483648) = -2147483648, 8 argument bytes removed\n"},
        Answer{"infinity",
               {serrick_dll, "CorvaneDirection", "d:inf"},
               "serrick.dll CorvaneDirection(inf) = 2146435072, 8 argument bytes removed\n"},
        Answer{"minus infinity",
               {serrick_dll, "CorvaneDirection", "d:-inf"},
               "serrick.dll CorvaneDirection(-inf) = -1048576, 8 argument bytes removed\n"},
        Answer{"nan",
               {serrick_dll, "CorvaneDirection", "d:nan"},
               "serrick.dll CorvaneDirection(nan) = 2146959360, 8 argument bytes removed\n"},
        Answer{"minus zero",
               {serrick_dll, "CorvaneDirection", "d:-0.0"},
               "serrick.dll CorvaneDirection(-0.0) = -2147483648, 8 argument bytes removed\n"},
        // 2^-1074 reaches the low half: a subnormal is kept, not refused as 0.
        Answer{"smallest subnormal",
               {serrick_dll, "CorvaneDirection", "d:4.9e-324"},
               "serrick.dll CorvaneDirection(4.9e-324) = 1, 8 argument bytes removed\n"},
        Answer{"raw bits",
               {serrick_dll, "CorvaneDirection", "x:3ff0000000000000"},
               "serrick.dll CorvaneDirection(3ff0000000000000) = 1072693248, 8 argument bytes removed\n"},
        Answer{"raw bits after 0x",
               {serrick_dll, "CorvaneDirection", "x:0x7FF0000000000000"},
               "serrick.dll CorvaneDirection(0x7FF0000000000000) = 2146435072, 8 argument bytes removed\n"},
        Answer{"end of options",
               {"--", serrick_dll, "CorvaneDirection", "i:0", "i:7"},
               "serrick.dll CorvaneDirection(0, 7) = 7, 8 argument bytes removed\n"},
        Answer{"thiscall",
               {"--convention", "thiscall", serrick_dll, "CorvaneDirection", "i:0", "i:7"},
               "serrick.dll CorvaneDirection(0, 7) = 7, 8 argument bytes removed\n"},
        Answer{"after init",
               {"--init", "CorvaneInit", serrick_dll, "CorvaneRecalc", "i:1", "d:10.0", "d:0.0", "d:5.0", "d:1.0"},
               "serrick.dll after CorvaneInit CorvaneRecalc(1, 10.0, 0.0, 5.0, 1.0) = 4, 36 argument bytes removed\n"},
        Answer{"double result",
               {"--init", "pexmoorInit", "--returns", "double", pexmoor_dll, "getQ", "i:7", "i:3", "d:2.0", "d:0.5"},
               "pexmoor.dll after pexmoorInit getQ(7, 3, 2.0, 0.5) = 1 (bits 0x3ff0000000000000), 24 argument bytes "
               "removed\n"},
        Answer{"too few arguments",
               {serrick_dll, "CorvaneRecalc", "i:1"},
               "serrick.dll CorvaneRecalc(1) = 0, 36 argument bytes removed\n"
               "warning: CorvaneRecalc removed 36 argument bytes, but 4 were passed\n"},
        Answer{"too many arguments",
               {serrick_dll, "CorvaneDirection", "i:0", "i:7", "i:9"},
               "serrick.dll CorvaneDirection(0, 7, 9) = 7, 8 argument bytes removed\n"
               "warning: CorvaneDirection removed 8 argument bytes, but 12 were passed\n"},
        Answer{"stdcall export called as cdecl",
               {"--convention", "cdecl", serrick_dll, "CorvaneDirection", "i:0", "i:7"},
               "serrick.dll CorvaneDirection(0, 7) = 7, 8 argument bytes removed\n"
               "warning: CorvaneDirection removed 8 argument bytes, but a cdecl function removes none\n"}),
    [](const auto &info) { return test_name(info.param.what); });

TEST(TarnexCall, PrintsTheUsageOnRequest)
{
    const Outcome o = run_tarnex_call({"--help"});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out.rfind("usage: tarnex-call", 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");
}

// A file or export that is not there: exit status 1 and one printable line
// that names it.
struct Failure {
    const char *what;
    std::vector<std::string> args;
    const char *named;
};

void PrintTo(const Failure &f, std::ostream *out)
{
    *out << f.what;
}

class ReportsFailure : public testing::TestWithParam<Failure>
{
};

TEST_P(ReportsFailure, WithExitStatus1AndOneLine)
{
    const Outcome o = run_tarnex_call(GetParam().args);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(is_one_printable_line(o.err)) << o.err;
    EXPECT_EQ(o.err.rfind("tarnex-call: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(GetParam().named), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportsFailure,
    testing::Values(
        Failure{"missing file", {"/nonexistent-dir/serrick.dll", "CorvaneRecalc"}, "/nonexistent-dir/serrick.dll"},
        Failure{"not a DLL", {TARNEX_CALL, "CorvaneRecalc"}, TARNEX_CALL},
        Failure{"missing export", {serrick_dll, "NoSuchExport"}, "NoSuchExport"},
        Failure{"missing init", {"--init", "NoSuchInit", serrick_dll, "CorvaneRecalc"}, "NoSuchInit"},
        Failure{"export name with newline", {serrick_dll, "No\nSuch"}, "No\\x0aSuch"},
        Failure{"export name with escape", {serrick_dll, "\x1b]0;title\x07"}, "\\x1b]0;title\\x07"}),
    [](const auto &info) { return test_name(info.param.what); });

} // namespace
