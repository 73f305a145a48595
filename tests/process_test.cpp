// The built program as a process: spawned directly with chosen arguments,
// environment, standard input and standard output, and with chosen system
// calls made to fail, and judged by the bytes it delivers, what it writes to
// standard error and how it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string kOutput = "j,i,h,g,f,e,d,c,b,a,";

enum class In : std::uint8_t { DevNull, Closed, PipeWithData, SilentPipeLeftOpen };
enum class Out : std::uint8_t { Pipe, RegularFile, Terminal, DevFull, Closed, ReadOnly, PipeWithoutReader };

// A system call family that is made to fail on one descriptor with one errno.
enum class Call : std::uint8_t { Write, Close };
struct Fault {
    Call call;
    int fd;
    int err;
};

struct Launch {
    std::vector<std::string> args;
    bool emptyEnvironment = false;
    In in = In::DevNull;
    Out out = Out::Pipe;
    bool ignoreSigpipe = false;
};

// How the child becomes the program: its argument vector, an optional
// stdbuf in front, and the faults in force from execve on.
struct Exec {
    std::vector<Fault> faults;
    bool unbuffered = false;  // run under stdbuf -o0
    bool emptyArgumentVector = false;
    std::string argv0 = "reverse-printer";
};

struct Result {
    int status = 0;  // as from waitpid
    std::string out;
    std::string err;
};

void check(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

std::string readAll(int fd)
{
    std::string data;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // end of file, or EIO once a terminal's last writer is gone
        }
    }
    return data;
}

// A seccomp filter that makes each fault's calls on its descriptor fail
// with its errno. Every call that can write is covered, so a change in how
// the library writes cannot slip past a fault.
std::vector<sock_filter> faultFilter(const std::vector<Fault>& faults)
{
    const std::vector<unsigned> writes = {__NR_write, __NR_writev, __NR_pwrite64, __NR_pwritev,
                                          __NR_pwritev2};
    const std::vector<unsigned> closes = {__NR_close};
    std::vector<sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    for (const Fault& f : faults) {
        for (const unsigned nr : f.call == Call::Write ? writes : closes) {
            // The low half of args[0], the descriptor, on little-endian x86-64.
            const std::vector<sock_filter> rule = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(f.fd), 0, 1),
                BPF_STMT(BPF_RET | BPF_K,
                         SECCOMP_RET_ERRNO | (static_cast<unsigned>(f.err) & SECCOMP_RET_DATA)),
            };
            prog.insert(prog.end(), rule.begin(), rule.end());
        }
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return prog;
}

// Child side, between fork and exec: only async-signal-safe calls. Sources
// are first lifted above the standard descriptors so that no dup2 can
// overwrite one that is still needed. The filter goes on last, just before
// execve, so it touches nothing but the program.
[[noreturn]] void becomeProgram(const int (&source)[3], const char* path, char** argv, char** envp,
                                bool ignoreSigpipe, const sock_fprog* filter)
{
    int lifted[3];
    for (int i = 0; i < 3; ++i) {
        lifted[i] = source[i] < 0 ? -1 : fcntl(source[i], F_DUPFD_CLOEXEC, 10);
    }
    for (int i = 0; i < 3; ++i) {
        if (lifted[i] < 0) {
            close(i);
        } else if (dup2(lifted[i], i) < 0) {
            _exit(126);
        }
    }
    signal(SIGPIPE, ignoreSigpipe ? SIG_IGN : SIG_DFL);
    if (filter != nullptr && (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                              prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, filter) != 0)) {
        _exit(125);
    }
    execve(path, argv, envp);
    _exit(127);
}

Result run(const Launch& launch, const Exec& exec = {})
{
    int inFd = -1;
    int inWriter = -1;
    switch (launch.in) {
    case In::DevNull:
        inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        check(inFd >= 0, "open /dev/null");
        break;
    case In::Closed:
        break;
    case In::PipeWithData: {
        int p[2];
        check(pipe2(p, O_CLOEXEC) == 0, "pipe");
        check(write(p[1], "input\n", 6) == 6, "write input");
        close(p[1]);
        inFd = p[0];
        break;
    }
    case In::SilentPipeLeftOpen: {
        int p[2];
        check(pipe2(p, O_CLOEXEC) == 0, "pipe");
        inFd = p[0];
        inWriter = p[1];  // held open, silent, until the program has ended
        break;
    }
    }

    int outFd = -1;
    int outReader = -1;
    std::string outPath;
    switch (launch.out) {
    case Out::Pipe:
    case Out::PipeWithoutReader: {
        int p[2];
        check(pipe2(p, O_CLOEXEC) == 0, "pipe");
        outReader = p[0];
        outFd = p[1];
        if (launch.out == Out::PipeWithoutReader) {
            close(outReader);
            outReader = -1;
        }
        break;
    }
    case Out::RegularFile: {
        const char* tmp = std::getenv("TMPDIR");
        outPath = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/reverse-printer-out.XXXXXX";
        outFd = mkostemp(outPath.data(), O_CLOEXEC);
        check(outFd >= 0, "mkostemp");
        break;
    }
    case Out::Terminal: {
        outReader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        check(outReader >= 0, "posix_openpt");
        check(grantpt(outReader) == 0 && unlockpt(outReader) == 0, "unlockpt");
        outFd = open(ptsname(outReader), O_RDWR | O_NOCTTY | O_CLOEXEC);
        check(outFd >= 0, "open terminal");
        termios mode{};
        check(tcgetattr(outFd, &mode) == 0, "tcgetattr");
        cfmakeraw(&mode);  // no output processing: the bytes arrive as written
        check(tcsetattr(outFd, TCSANOW, &mode) == 0, "tcsetattr");
        break;
    }
    case Out::DevFull:
        outFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        check(outFd >= 0, "open /dev/full");
        break;
    case Out::ReadOnly:
        outFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        check(outFd >= 0, "open /dev/null");
        break;
    case Out::Closed:
        break;
    }

    int errPipe[2];
    check(pipe2(errPipe, O_CLOEXEC) == 0, "pipe");

    std::vector<std::string> args;
    if (exec.unbuffered) {
        args = {"stdbuf", "-o0", REVERSE_PRINTER_PATH};
    } else if (!exec.emptyArgumentVector) {
        args = {exec.argv0};
    }
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    char* noEnvironment[] = {nullptr};
    char** envp = launch.emptyEnvironment ? noEnvironment : environ;
    const char* path = exec.unbuffered ? "/usr/bin/stdbuf" : REVERSE_PRINTER_PATH;

    std::vector<sock_filter> filter = faultFilter(exec.faults);
    const sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};

    const int source[3] = {inFd, outFd, errPipe[1]};
    const pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        becomeProgram(source, path, argv.data(), envp, launch.ignoreSigpipe,
                      exec.faults.empty() ? nullptr : &prog);
    }
    for (int fd : source) {
        if (fd >= 0) {
            close(fd);
        }
    }

    Result result;
    if (outReader >= 0) {
        result.out = readAll(outReader);
        close(outReader);
    }
    result.err = readAll(errPipe[0]);
    close(errPipe[0]);
    while (waitpid(pid, &result.status, 0) < 0) {
        check(errno == EINTR, "waitpid");
    }
    if (inWriter >= 0) {
        close(inWriter);
    }
    if (!outPath.empty()) {
        const int fd = open(outPath.c_str(), O_RDONLY | O_CLOEXEC);
        check(fd >= 0, "open output file");
        result.out = readAll(fd);
        close(fd);
        unlink(outPath.c_str());
    }
    return result;
}

// Every table below is of rows with a name, which the tests are named by.
const auto byName = [](const auto& info) { return std::string(info.param.name); };

// The one line on standard error that reports a write error.
std::string writeError(int reason)
{
    return std::string("reverse-printer: write error: ") + std::strerror(reason) + "\n";
}

// Runs that must deliver all twenty bytes, write nothing to standard error
// and exit 0.
struct Delivery {
    const char* name;
    Launch launch;
};

const Delivery deliveries[] = {
    {"no_arguments", {}},
    {"help_and_version_flags_are_ignored", {{"--help", "--version"}}},
    {"odd_arguments_are_ignored", {{"-n", "--", "", "x y", "-", "\xff", std::string(100000, 'a')}}},
    {"empty_environment", {{}, true}},
    {"standard_input_closed", {{}, false, In::Closed}},
    {"standard_input_has_data", {{}, false, In::PipeWithData}},
    {"standard_input_a_silent_pipe_left_open", {{}, false, In::SilentPipeLeftOpen}},
    {"standard_output_a_regular_file", {{}, false, In::DevNull, Out::RegularFile}},
    {"standard_output_a_terminal", {{}, false, In::DevNull, Out::Terminal}},
    {"sigpipe_ignored_with_a_reader", {{}, false, In::DevNull, Out::Pipe, true}},
};

void PrintTo(const Delivery& d, std::ostream* os)
{
    *os << d.name;
}

class Delivers : public testing::TestWithParam<Delivery> {};

TEST_P(Delivers, AllTwentyBytesAndExitZero)
{
    const Result r = run(GetParam().launch);
    EXPECT_EQ(r.out, kOutput);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(WIFEXITED(r.status)) << "wait status " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, Delivers, testing::ValuesIn(deliveries), byName);

// Runs whose standard output cannot take the bytes: one line naming the
// program and the reason on standard error, and exit 1.
struct Failure {
    const char* name;
    Launch launch;
    int reason;
};

const Failure failures[] = {
    {"standard_output_full", {{}, false, In::DevNull, Out::DevFull}, ENOSPC},
    {"standard_output_closed", {{}, false, In::DevNull, Out::Closed}, EBADF},
    {"standard_output_read_only", {{}, false, In::DevNull, Out::ReadOnly}, EBADF},
    {"pipe_without_reader_sigpipe_ignored", {{}, false, In::DevNull, Out::PipeWithoutReader, true}, EPIPE},
};

void PrintTo(const Failure& f, std::ostream* os)
{
    *os << f.name;
}

class ReportsWriteError : public testing::TestWithParam<Failure> {};

TEST_P(ReportsWriteError, OneLineOnStandardErrorAndExitOne)
{
    const Result r = run(GetParam().launch);
    EXPECT_EQ(r.err, writeError(GetParam().reason));
    ASSERT_TRUE(WIFEXITED(r.status)) << "wait status " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
}

INSTANTIATE_TEST_SUITE_P(Runs, ReportsWriteError, testing::ValuesIn(failures), byName);

// Real I/O faults, injected: the named calls fail with the named errno. A
// failed close means the bytes were handed over but not kept, so those runs
// deliver the bytes and must still exit 1.
struct Injected {
    const char* name;
    std::vector<Fault> faults;
    bool unbuffered;
    int reason;
    std::string delivered;
};

const Injected injected[] = {
    {"write_io_error", {{Call::Write, 1, EIO}}, false, EIO, ""},
    {"write_no_space", {{Call::Write, 1, ENOSPC}}, false, ENOSPC, ""},
    {"write_quota_exceeded", {{Call::Write, 1, EDQUOT}}, false, EDQUOT, ""},
    {"write_would_block_on_a_full_shared_nonblocking_pipe", {{Call::Write, 1, EAGAIN}}, false, EAGAIN, ""},
    {"write_io_error_with_stdbuf_unbuffered_output", {{Call::Write, 1, EIO}}, true, EIO, ""},
    {"close_io_error", {{Call::Close, 1, EIO}}, false, EIO, kOutput},
    {"close_quota_exceeded", {{Call::Close, 1, EDQUOT}}, false, EDQUOT, kOutput},
    {"close_io_error_with_stdbuf_unbuffered_output", {{Call::Close, 1, EIO}}, true, EIO, kOutput},
};

void PrintTo(const Injected& i, std::ostream* os)
{
    *os << i.name;
}

class ReportsInjectedFault : public testing::TestWithParam<Injected> {};

TEST_P(ReportsInjectedFault, OneLineWithTheReasonAndExitOne)
{
    Exec exec;
    exec.faults = GetParam().faults;
    exec.unbuffered = GetParam().unbuffered;
    const Result r = run({}, exec);
    EXPECT_EQ(r.out, GetParam().delivered);
    EXPECT_EQ(r.err, writeError(GetParam().reason));
    ASSERT_TRUE(WIFEXITED(r.status)) << "wait status " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
}

INSTANTIATE_TEST_SUITE_P(Runs, ReportsInjectedFault, testing::ValuesIn(injected), byName);

TEST(InjectedFault, StandardErrorFailingTooStillExitsOne)
{
    Exec exec;
    exec.faults = {{Call::Write, 1, EIO}, {Call::Write, 2, EIO}};
    const Result r = run({}, exec);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(WIFEXITED(r.status)) << "wait status " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
}

// The message names the program by its fixed name, whatever it was started as.
struct Name {
    const char* name;
    bool emptyArgumentVector;
    std::string argv0;
};

const Name names[] = {
    {"empty_argument_vector", true, ""},
    {"empty_argv0", false, ""},
    {"other_name", false, "rp"},
    {"path_with_spaces_and_a_high_byte", false, "/no such/dir\xff/printer"},
};

void PrintTo(const Name& n, std::ostream* os)
{
    *os << n.name;
}

class NamesItself : public testing::TestWithParam<Name> {};

TEST_P(NamesItself, InTheWriteErrorMessage)
{
    Launch launch;
    launch.out = Out::DevFull;
    Exec exec;
    exec.emptyArgumentVector = GetParam().emptyArgumentVector;
    exec.argv0 = GetParam().argv0;
    const Result r = run(launch, exec);
    EXPECT_EQ(r.err, writeError(ENOSPC));
    ASSERT_TRUE(WIFEXITED(r.status)) << "wait status " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
}

INSTANTIATE_TEST_SUITE_P(Runs, NamesItself, testing::ValuesIn(names), byName);

TEST(VanishedReader, DefaultSigpipeEndsTheProcessQuietly)
{
    Launch launch;
    launch.out = Out::PipeWithoutReader;
    const Result r = run(launch);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "wait status " << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGPIPE);
    EXPECT_EQ(r.err, "");
}

}  // namespace
