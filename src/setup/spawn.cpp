#include "setup/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "util/process.h"


namespace velmora::setup {

namespace {

std::error_code system_error(int e) { return std::error_code(e, std::system_category()); }

// The slave side of `master`, opened close-on-exec and without becoming anyone's controlling terminal.
int open_slave(int master) {
#ifdef TIOCGPTPEER
    int fd = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != EINVAL) return fd;
#endif
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) return -1;
    return ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// Closes every descriptor from `first` up, except `keep`. Runs in the forked child.
void close_from(int first, int keep) {
    if (keep >= first) {
        if (keep > first && ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0) != 0) {
            for (int fd = first; fd < keep; ++fd) ::close(fd);
        }
        first = keep + 1;
    }
    if (::close_range(static_cast<unsigned>(first), ~0u, 0) != 0) {
        rlimit limit{};
        long top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? long(limit.rlim_cur) : 65536;
        for (long fd = first; fd < top; ++fd) ::close(static_cast<int>(fd));
    }
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void exec_child(int slave, int report, const char* program, char* const* argv, char* const* envp,
                             const char* cwd) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
        ::sigaction(sig, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    int err = 0;
    for (int target = 0; target < 3 && err == 0; ++target) {
        if (slave == target) {
            if (::fcntl(target, F_SETFD, 0) != 0) err = errno;  // keep it across exec
        } else if (::dup2(slave, target) < 0) {
            err = errno;
        }
    }
    // Descriptors that others left inheritable (libraries, whoever started us) stay ours: the child keeps
    // its three standard streams and, until exec closes it, the report pipe.
    if (err == 0) close_from(3, report);
    if (err == 0 && ::setsid() < 0) err = errno;
    if (err == 0 && ::ioctl(0, TIOCSCTTY, 0) != 0) err = errno;
    if (err == 0 && cwd && ::chdir(cwd) != 0) err = errno;
    if (err == 0) {
        ::execve(program, argv, envp);
        err = errno;
    }
    ssize_t ignored = ::write(report, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

std::expected<Terminal, std::error_code> spawn_terminal_sized(const TerminalCommand& command, uint16_t cols,
                                                              uint16_t rows) {
    if (command.argv.empty()) return std::unexpected(system_error(ENOENT));
    // Everything the child needs is prepared before the fork: the child of a threaded process may not allocate.
    std::string program = command.argv[0];
    if (program.find('/') == std::string::npos) {
        std::string path;
        if (command.search_path) {
            path = *command.search_path;
        } else if (const char* p = ::getenv("PATH")) {
            path = p;
        }
        auto found = util::find_program(program, path);
        if (!found) return std::unexpected(system_error(ENOENT));
        program = found->string();
    }
    std::vector<std::string> args = command.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = util::child_environment(command.env);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string cwd = command.cwd ? command.cwd->string() : std::string();

    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return std::unexpected(system_error(errno));
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::unexpected(system_error(errno));
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) return std::unexpected(system_error(errno));
    Fd slave(open_slave(master.get()));
    if (!slave) return std::unexpected(system_error(errno));

    // A failed exec (or set-up step) in the child reports its errno through this pipe; an exec that
    // succeeds closes the pipe's write end, and the parent reads nothing.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(system_error(errno));
    Fd report_read(report[0]), report_write(report[1]);

    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(system_error(errno));
    if (pid == 0)
        exec_child(slave.get(), report_write.get(), program.c_str(), argv.data(), envp.data(),
                   command.cwd ? cwd.c_str() : nullptr);

    slave.reset();
    report_write.reset();
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        util::wait_exit_code(pid);
        return std::unexpected(system_error(child_error ? child_error : EIO));
    }

    Terminal t;
    t.reader = Fd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
    if (!t.reader) {
        int e = errno;
        master.reset();  // hangs the child's terminal up
        ::kill(pid, SIGKILL);  // nobody would own the child: stop it and reap it here
        util::wait_exit_code(pid);
        return std::unexpected(system_error(e));
    }
    t.writer = Fd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
    if (!t.writer) {
        int e = errno;
        t.reader.reset();
        master.reset();
        ::kill(pid, SIGKILL);
        util::wait_exit_code(pid);
        return std::unexpected(system_error(e));
    }
    t.master = std::move(master);
    t.pid = pid;
    return t;
}

}  // namespace velmora::setup
