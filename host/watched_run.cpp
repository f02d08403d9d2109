#include "watched_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace host
{

namespace
{

// How often the parent looks at the child's memory and the clock. The
// engine's code cache can grow by about 100 MB a second, so a child passes
// the memory limit by about a megabyte before it is killed.
constexpr int poll_milliseconds = 10;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= size_t(n);
    }
}

[[noreturn]] void run_child(pid_t parent, int step_pipe, int error_file,
                            const std::function<int(const StepReport &)> &work)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the line above took effect.
    if (getppid() != parent)
        _exit(1);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    dup2(error_file, STDERR_FILENO);
    close(error_file);
    const int status = work([step_pipe](const std::string &step) {
        const std::string line = step + '\n';
        write_all(step_pipe, line.data(), line.size());
    });
    std::fflush(nullptr);
    // Not exit(): the exit handlers and static destructors are the parent's
    // to run.
    _exit(status);
}

uint64_t resident_bytes(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/statm";
    FILE *statm = std::fopen(path.c_str(), "r");
    if (statm == nullptr)
        return 0;
    unsigned long long size = 0, resident = 0;
    const int fields = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    return fields == 2 ? resident * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

// The child process, killed and reaped if the parent leaves before it ends.
class Child
{
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child()
    {
        if (!reaped_)
            kill_and_reap();
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the child to end; returns its wait status.
    int reap()
    {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }
    void kill_and_reap()
    {
        kill(pid_, SIGKILL);
        reap();
    }

  private:
    pid_t pid_;
    bool reaped_ = false;
};

// A file descriptor closed when it goes.
class Descriptor
{
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close_now(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    void close_now()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

void copy_to_stderr(int file)
{
    if (lseek(file, 0, SEEK_SET) != 0)
        return;
    char buffer[4096];
    ssize_t n;
    while ((n = read(file, buffer, sizeof buffer)) > 0)
        write_all(STDERR_FILENO, buffer, size_t(n));
}

} // namespace

WatchedEnd run_watched(const WatchLimits &limits, const std::function<int(const StepReport &)> &work)
{
    const Descriptor error_file(memfd_create("tarnex-call stderr", MFD_CLOEXEC));
    if (error_file.get() < 0)
        fail("cannot make a file for the child's standard error");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        fail("cannot make a pipe to the child");
    Descriptor step_reader(ends[0]), step_writer(ends[1]);

    // What stdio holds now would otherwise be written by both processes.
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        fail("cannot start a child process");
    if (pid == 0) {
        step_reader.close_now();
        run_child(parent, step_writer.get(), error_file.get(), work);
    }
    Child child(pid);
    // The child's copy is now the only writer, so the pipe ends when it does.
    step_writer.close_now();

    WatchedEnd end;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
    const uint64_t memory_limit = uint64_t(limits.megabytes) << 20;
    std::string received;
    for (;;) {
        pollfd wait_for{step_reader.get(), POLLIN, 0};
        if (poll(&wait_for, 1, poll_milliseconds) > 0) {
            char buffer[4096];
            const ssize_t n = read(step_reader.get(), buffer, sizeof buffer);
            if (n == 0)
                break;
            if (n > 0) {
                received.append(buffer, size_t(n));
                size_t newline;
                while ((newline = received.find('\n')) != std::string::npos) {
                    end.last_step = received.substr(0, newline);
                    received.erase(0, newline + 1);
                }
            }
        }
        if (resident_bytes(pid) > memory_limit) {
            child.kill_and_reap();
            end.how = WatchedEnd::How::OverMemory;
            return end;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            child.kill_and_reap();
            end.how = WatchedEnd::How::OverTime;
            return end;
        }
    }
    const int status = child.reap();
    if (WIFSIGNALED(status)) {
        end.how = WatchedEnd::How::Signalled;
        end.signal = WTERMSIG(status);
        return end;
    }
    copy_to_stderr(error_file.get());
    end.exit_status = WEXITSTATUS(status);
    return end;
}

} // namespace host
