// Runs tarnex-call on seeded random mutants of the three built DLLs, each in
// a child process of its own, and reports every mutant that crashes it, runs
// over the time limit or grows over the memory limit, or ends with an exit
// status other than 0 or 1 (an answer, or a refusal or failed call). Exit
// status 2 means a bad command line, and every command line here is sound,
// so a mutant that ends with it is a fault too.
//
// Not part of the test suite; see the README, "Longer runs and
// measurements". The mutant with index N of seed S is the same bytes on every
// run, and every bad one is kept for rerunning by hand. Where the mutants
// come from: pe_layout.* (the places worth damaging), mutator.* (the
// damage), jobs.* (the child processes).
#include "jobs.h"
#include "mutator.h"
#include "pe_layout.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using namespace mutation;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// What is called in each DLL: the same calls build.sh shows.

struct Target {
    // file is looked up under TARNEX_DLL_DIR; init, returns, export_name and args become the
    // tarnex-call command line through command_for.
    const char *file;
    std::string init;
    const char *returns;
    std::string export_name;
    std::vector<std::string> args;
};

// The position of each entry here gives the original-N file names, and the index % 3 in run
// decides which DLL each mutant is made from.
const Target targets[] = {
    {"serrick.dll", "CorvaneInit", "int", "CorvaneRecalc", {"i:1", "d:10.0", "d:0.0", "d:5.0", "d:1.0"}},
    {"pexmoor.dll", "pexmoorInit", "double", "getQ", {"i:7", "i:3", "d:2.0", "d:0.5"}},
    {"vantrel.dll", "vantrelInit", "double", "getdNChan", {"d:0", "d:0", "d:7.0", "d:2.0"}},
};

// For example, the second target and x.dll give TARNEX_CALL --init pexmoorInit --returns double
// x.dll getQ i:7 i:3 d:2.0 d:0.5.
std::vector<std::string> command_for(const Target &target, const std::string &dll)
{
    std::vector<std::string> command{TARNEX_CALL, "--init", target.init, "--returns", target.returns, dll};
    command.push_back(target.export_name);
    command.insert(command.end(), target.args.begin(), target.args.end());
    return command;
}

// between goes only between words, so {"a","b"} with " " gives "a b", and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string> &words, const char *between)
{
    std::string text;
    for (const std::string &w : words)
        text += (text.empty() ? "" : between) + w;
    return text;
}

// ---------------------------------------------------------------------------

std::string file_text(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, with no error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What tarnex-call printed, without the file name it starts with.
std::string answer_in(const std::string &path)
{
    const std::string text = file_text(path);
    // Keeps everything from the first space on, the space included; for example, "x.dll 42\n"
    // gives " 42\n". With no space, find gives npos, min clamps it to the size, and the result is
    // empty.
    return text.substr(std::min(text.find(' '), text.size()));
}

std::string last_line(const std::string &text)
{
    // Trailing newlines are dropped first so that the last line with text is taken. Control and
    // non-ASCII bytes then become '?', and lines over 200 characters are cut, which keeps a
    // message on one printable line. Empty input gives an empty line.
    std::string line = text.substr(0, text.find_last_not_of('\n') + 1);
    line = line.substr(line.find_last_of('\n') + 1);
    for (char &c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            c = '?';
    return line.size() > 200 ? line.substr(0, 200) + "..." : line;
}

// Holds one undamaged DLL with its bytes and layout. Mutator keeps references to both, so
// originals must not change while mutants are made.
struct Original {
    const Target *target;
    Bytes bytes;
    Layout layout;
};

struct Options {
    uint64_t seed = 1;
    uint64_t count = 3000;
    int jobs = 2;
    std::string dir;
    Limits limits;
};

const char usage_text[] =
    "usage: mutation-run [--seed N] [--count N] [--jobs N] [--dir DIR] [--seconds S] [--megabytes M]\n"
    "  defaults: seed 1, 3000 mutants, 2 at a time, a new directory in $TMPDIR or /tmp, 10 s, 512 MB\n";

[[noreturn]] void usage(const std::string &problem)
{
    std::fprintf(stderr, "mutation-run: %s\n%s", problem.c_str(), usage_text);
    std::exit(2);
}

Options parse(int argc, char **argv)
{
    Options o;
    // Options come in pairs, so i steps by 2, and --help is only recognised in an option position.
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        }
        if (i + 1 == argc)
            usage("the option " + option + " needs a value");
        const std::string value = argv[i + 1];
        char *end = nullptr;
        const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        // Only plain decimal digits count. strtoull alone would also accept a sign or leading
        // spaces, as in "-1" or " 5", which the first-digit check rejects.
        const bool number = !value.empty() && *end == '\0' && std::isdigit(static_cast<unsigned char>(value[0]));
        // --dir takes any text. Every other option needs a number, and zero is refused except for
        // --seed; a --jobs value above 64 is lowered to 64.
        if (option == "--dir")
            o.dir = value;
        else if (!number || (n == 0 && option != "--seed"))
            usage("bad value '" + value + "' for " + option);
        else if (option == "--seed")
            o.seed = n;
        else if (option == "--count")
            o.count = n;
        else if (option == "--jobs")
            o.jobs = int(std::min(n, 64ull));
        else if (option == "--seconds")
            o.limits.seconds = double(n);
        else if (option == "--megabytes")
            o.limits.megabytes = long(n);
        else
            usage("unknown option '" + option + "'");
    }
    return o;
}

// A given directory may already exist and is then reused. Otherwise mkdtemp makes a new one under
// TMPDIR, or under /tmp when TMPDIR is unset or empty. Failures exit with status 2 through usage.
std::string make_directory(const std::string &asked)
{
    if (!asked.empty()) {
        if (mkdir(asked.c_str(), 0755) != 0 && errno != EEXIST)
            usage("cannot make " + asked + ": " + std::strerror(errno));
        return asked;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnex-mutants-XXXXXX";
    if (!mkdtemp(pattern.data()))
        usage("cannot make a directory like " + pattern);
    return pattern;
}

Bytes read_bytes(const std::string &path)
{
    // An empty file is treated as unreadable, because file_text gives the same empty string in
    // both cases.
    const std::string text = file_text(path);
    if (text.empty())
        throw std::runtime_error("cannot read " + path);
    return Bytes(text.begin(), text.end());
}

void write_bytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// The order matters: c <= Refused in run treats the first two classes as fine runs, and
// class_count sizes counts and class_names, whose entries must follow this order.
enum Class { Answered, Refused, CommandLine, Crash, Hang, OverMemory, OddExit, class_count };

const char *class_names[class_count] = {"exit 0 (answered)",          "exit 1 (refused or call failed)",
                                        "exit 2 (command line)",      "crash (killed by a signal)",
                                        "hang (over the time limit)", "over the memory limit",
                                        "other exit status"};

Class classify(const Outcome &o, const Limits &limits)
{
    // Time is checked before memory and signal. So a child killed for time is a Hang even though
    // it also died by a signal, and one that finished but took longer than the limit is a Hang
    // too.
    if (o.killed_for_time || o.seconds > limits.seconds)
        return Hang;
    // max_rss_kb is in kilobytes, so a limit of 512 megabytes compares against 524288 kB.
    if (o.killed_for_memory || o.max_rss_kb > limits.megabytes * 1024)
        return OverMemory;
    if (WIFSIGNALED(o.status))
        return Crash;
    switch (WEXITSTATUS(o.status)) {
    case 0:
        return Answered;
    case 1:
        return Refused;
    case 2:
        return CommandLine;
    default:
        return OddExit;
    }
}

std::string how_it_ended(const Outcome &o)
{
    if (o.killed_for_time || o.killed_for_memory)
        return "killed by this run";
    if (WIFSIGNALED(o.status))
        return std::string("signal ") + std::to_string(WTERMSIG(o.status)) + " (" + strsignal(WTERMSIG(o.status)) + ")";
    return "exit " + std::to_string(WEXITSTATUS(o.status));
}

// Tracks the longest time and the largest memory seen, with the mutant index of each. Comparisons
// are strict, so on a tie the first one reported stays; with no runs, both indexes stay 0.
struct Extreme {
    double seconds = 0;
    long kb = 0;
    uint64_t slowest = 0, largest = 0;

    void add(uint64_t index, const Outcome &o)
    {
        if (o.seconds > seconds)
            seconds = o.seconds, slowest = index;
        if (o.max_rss_kb > kb)
            kb = o.max_rss_kb, largest = index;
    }

    void print(const char *which) const
    {
        std::printf("%s, the slowest: %.2f s (mutant %" PRIu64 "), the largest: %ld MB (mutant %" PRIu64 ")\n", which,
                    seconds, slowest, kb / 1024, largest);
    }
};

int run(const Options &options)
{
    const std::string dir = make_directory(options.dir);
    std::vector<Original> originals;
    for (const Target &target : targets) {
        // Each original is read from TARNEX_DLL_DIR, and its layout marks the init and called
        // exports as code starts.
        Original original{&target, read_bytes(std::string(TARNEX_DLL_DIR) + "/" + target.file), {}};
        original.layout = read_layout(original.bytes, {target.init, target.export_name});
        originals.push_back(std::move(original));
    }

    // The undamaged DLLs first: their answers are what a mutant is compared
    // with, and a failure here means the run itself is broken.
    std::vector<std::string> original_answers(originals.size());
    bool originals_answer = true;
    run_jobs(
        originals.size(), 1, options.limits,
        [&](uint64_t i) {
            const std::string stem = dir + "/original-" + std::to_string(i);
            const std::string dll = std::string(TARNEX_DLL_DIR) + "/" + originals[i].target->file;
            return Job{dll, command_for(*originals[i].target, dll), stem + ".out", stem + ".err"};
        },
        [&](uint64_t i, const Job &job, const Outcome &o) {
            // The answer is stored even for a failing original, but in that case the run returns 2
            // before any mutant is made.
            original_answers[i] = answer_in(job.out_path);
            if (classify(o, options.limits) != Answered) {
                std::fprintf(stderr, "mutation-run: the undamaged %s does not answer: %s\n", originals[i].target->file,
                             last_line(file_text(job.err_path)).c_str());
                originals_answer = false;
            }
            std::remove(job.out_path.c_str());
            std::remove(job.err_path.c_str());
        });
    if (!originals_answer)
        return 2;

    std::printf("mutation run: seed %" PRIu64 ", %" PRIu64 " mutants of %zu DLLs, %d at a time, limits %.0f s and "
                "%ld MB\n",
                options.seed, options.count, originals.size(), options.jobs, options.limits.seconds,
                options.limits.megabytes);
    std::fflush(stdout);

    uint64_t counts[class_count] = {};
    uint64_t answered_differently = 0;
    Extreme all, fine;
    // There is one slot per mutant: the job maker fills changes[index], and the result handler
    // prints it and then clears it, which frees the text as runs finish.
    std::vector<std::string> changes(options.count);
    const auto started = Clock::now();
    run_jobs(
        options.count, options.jobs, options.limits,
        [&](uint64_t index) {
            const Original &original = originals[index % originals.size()];
            const Bytes mutant = Mutator(original.bytes, original.layout, options.seed, index).mutate(changes[index]);
            const std::string file = original.target->file;
            // Files are named after the DLL without its extension, the seed and the index, for
            // example serrick-1-42.dll with .out and .err beside it, so a kept mutant shows how to
            // remake it.
            const std::string stem = dir + "/" + file.substr(0, file.find('.')) + "-" + std::to_string(options.seed) +
                                     "-" + std::to_string(index);
            write_bytes(stem + ".dll", mutant);
            return Job{stem + ".dll", command_for(*original.target, stem + ".dll"), stem + ".out", stem + ".err"};
        },
        [&](uint64_t index, const Job &job, const Outcome &o) {
            const Class c = classify(o, options.limits);
            ++counts[c];
            all.add(index, o);
            // Answered and Refused are the fine classes, and their files are deleted so that only
            // bad mutants stay in the directory. An answer that differs from the original's is
            // counted but not reported.
            if (c <= Refused) {
                fine.add(index, o);
                if (c == Answered && answer_in(job.out_path) != original_answers[index % originals.size()])
                    ++answered_differently;
                std::remove(job.dll.c_str());
                std::remove(job.out_path.c_str());
                std::remove(job.err_path.c_str());
                changes[index].clear();
                return;
            }
            // Bad mutants keep their .dll, .out and .err files, and the printed rerun line repeats
            // the exact command on the kept DLL.
            std::printf("bad: seed %" PRIu64 " mutant %" PRIu64 ": %s, %s after %.2f s, %ld MB; %s\n", options.seed,
                        index, class_names[c], how_it_ended(o).c_str(), o.seconds, o.max_rss_kb / 1024,
                        changes[index].c_str());
            const std::string message = last_line(file_text(job.err_path));
            if (!message.empty())
                std::printf("     last message: %s\n", message.c_str());
            std::printf("     rerun: %s\n", joined(job.command, " ").c_str());
            std::fflush(stdout);
            changes[index].clear();
        });
    const double total = std::chrono::duration<double>(Clock::now() - started).count();

    std::printf("\n");
    for (int c = 0; c < class_count; ++c)
        std::printf("%-34s %8" PRIu64 "\n", class_names[c], counts[c]);
    std::printf("%-34s %8" PRIu64 "\n", "  of exit 0, another answer", answered_differently);
    all.print("of all runs");
    // The fine summary is printed only if some run was fine, since otherwise its values are just
    // the zeros it started with.
    if (counts[Answered] + counts[Refused] > 0)
        fine.print("of the fine runs");
    std::printf("%.0f s in all\n", total);
    const uint64_t bad = counts[CommandLine] + counts[Crash] + counts[Hang] + counts[OverMemory] + counts[OddExit];
    // rmdir removes the directory only when it is empty, which it is after the fine runs deleted
    // their files, unless a reused --dir held other files.
    if (bad == 0) {
        rmdir(dir.c_str());
        std::printf("no bad mutant\n");
        return 0;
    }
    std::printf("%" PRIu64 " bad mutants, kept in %s\n", bad, dir.c_str());
    // Status 1 means bad mutants were found, 0 means none were, and 2 means a bad command line, a
    // failing original or a thrown error.
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        // Any std::exception thrown while running, such as a DLL that cannot be read or a mutant
        // that cannot be written, ends the run with status 2, the same as a bad command line.
        return run(parse(argc, argv));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mutation-run: %s\n", e.what());
        return 2;
    }
}
