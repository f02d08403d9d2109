// Child processes, several at a time, each watched for time and memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mutation
{

struct Limits {
    double seconds = 10;
    long megabytes = 512;
};

struct Job {
    std::string dll;
    std::vector<std::string> command;
    std::string out_path;
    std::string err_path;
};

struct Outcome {
    int status = 0; // as waitpid gives it
    bool killed_for_time = false;
    bool killed_for_memory = false;
    double seconds = 0;
    long max_rss_kb = 0;
};

// Runs jobs 0..count-1, up to `parallel` at once; `make` gives job i just
// before it starts, `done` hears how it ended. Where making or starting a
// job or `done` throws, the children still running are killed and reaped
// before the exception goes on, so none is left behind.
void run_jobs(uint64_t count, int parallel, const Limits &limits, const std::function<Job(uint64_t)> &make,
              const std::function<void(uint64_t, const Job &, const Outcome &)> &done);

} // namespace mutation
