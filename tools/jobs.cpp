/*
 * Runs child processes from a job list, keeping at most `parallel` alive, and polls each one about
 * every millisecond with a non-blocking wait4. Between polls it reads each child's resident memory
 * from /proc and kills any child past the time or memory limit. A finished child leaves the
 * running list before its outcome goes to `done`. On any exception, every child still running is
 * killed and reaped before the exception is rethrown.
 */
#include "jobs.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace mutation
{

namespace
{

using Clock = std::chrono::steady_clock;

// statm counts pages and its second field is the resident set, so with 4096-byte pages 300
// resident pages give 1200 kB; if the file cannot be read both fields stay 0 and the result is 0.
long resident_kb(pid_t pid)
{
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

pid_t start(const Job &job)
{
    // The pointers point into job.command's strings, so `job` must stay alive until execv; argv[0]
    // is taken as a path, with no PATH search.
    std::vector<char *> argv;
    for (const std::string &word : job.command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    // In the child, stdin comes from /dev/null and stdout and stderr go to the job's files,
    // truncated; exit code 126 means a redirection failed and 127 means execv returned.
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(job.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(job.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

struct Running {
    uint64_t index;
    Job job;
    pid_t pid;
    Clock::time_point started;
    Outcome outcome;
};

void kill_and_reap(const std::vector<Running> &running)
{
    for (const Running &r : running) {
        kill(r.pid, SIGKILL);
        // Retrying only on EINTR makes sure each killed child is reaped rather than left as a
        // zombie.
        while (waitpid(r.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

void run_jobs(uint64_t count, int parallel, const Limits &limits, const std::function<Job(uint64_t)> &make,
              const std::function<void(uint64_t, const Job &, const Outcome &)> &done)
{
    std::vector<Running> running;
    try {
        uint64_t next = 0;
        while (next < count || !running.empty()) {
            while (running.size() < size_t(parallel) && next < count) {
                Job job = make(next);
                const pid_t pid = start(job);
                running.push_back({next++, std::move(job), pid, Clock::now(), {}});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (auto r = running.begin(); r != running.end();) {
                int status = 0;
                rusage usage{};
                const pid_t ended = wait4(r->pid, &status, WNOHANG, &usage);
                const double seconds = std::chrono::duration<double>(Clock::now() - r->started).count();
                if (ended == r->pid) {
                    // Out of `running` before `done` runs: its pid is no
                    // longer this run's to kill.
                    Running finished = std::move(*r);
                    r = running.erase(r);
                    finished.outcome.status = status;
                    finished.outcome.seconds = seconds;
                    // Keeps the larger of the sampled peak and the kernel's own peak from wait4.
                    finished.outcome.max_rss_kb = std::max(finished.outcome.max_rss_kb, long(usage.ru_maxrss));
                    done(finished.index, finished.job, finished.outcome);
                    continue;
                }
                // The limit is compared in kilobytes: the default 512 MB is 524288 kB.
                const long rss = resident_kb(r->pid);
                r->outcome.max_rss_kb = std::max(r->outcome.max_rss_kb, rss);
                const bool over_time = seconds > limits.seconds, over_memory = rss > limits.megabytes * 1024;
                // Only the first crossing kills, and time wins: a child over both limits gets only
                // killed_for_time. It stays in `running` until wait4 reaps it.
                if ((over_time || over_memory) && !r->outcome.killed_for_time && !r->outcome.killed_for_memory) {
                    r->outcome.killed_for_time = over_time;
                    r->outcome.killed_for_memory = over_memory && !over_time;
                    kill(r->pid, SIGKILL);
                }
                ++r;
            }
        }
    } catch (...) {
        kill_and_reap(running);
        throw;
    }
}

} // namespace mutation
