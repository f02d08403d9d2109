// Work run in a child process under a wall-clock and a resident-memory limit.
// The emulator engine can abort or crash the whole process, run for minutes
// within an instruction budget and grow its translated-code cache past a
// gigabyte; none of that can be stopped from inside the process it happens in.
#pragma once

#include <functional>
#include <string>

namespace host
{

struct WatchLimits {
    unsigned seconds = 5;
    unsigned megabytes = 384; // resident
};

// How the child ended.
struct WatchedEnd {
    enum class How { Exited, Signalled, OverTime, OverMemory };
    How how = How::Exited;
    int exit_status = 0;   // How::Exited
    int signal = 0;        // How::Signalled
    std::string last_step; // the last step the child reported; "" for none
};

// Tells the watching parent which step the child is in (one line of text).
using StepReport = std::function<void(const std::string &step)>;

// Runs `work` in a child process and returns how the child ended; a child
// that passes a limit is killed. The child's exit status is what `work`
// returns. Its standard output is the parent's. What it writes to standard
// error is kept back and reaches the parent's only when the child exits:
// after a crash or a kill it is dropped, since the engine's own last words
// would otherwise precede the caller's one-line account of what happened.
// The child dies with the parent, leaves no core dump, and is reaped before
// this returns or throws. Throws std::runtime_error when no child can be
// started.
WatchedEnd run_watched(const WatchLimits &limits, const std::function<int(const StepReport &)> &work);

} // namespace host
