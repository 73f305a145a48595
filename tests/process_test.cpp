// The built program as a process: spawned directly with chosen arguments,
// environment, standard input and standard output, and with chosen system
// calls made to fail, and judged by the bytes it delivers, what it writes to
// standard error and how it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const std::string kOutput = "j,i,h,g,f,e,d,c,b,a,";

enum class In : std::uint8_t { DevNull, Closed, PipeWithData, SilentPipeLeftOpen };
enum class Out : std::uint8_t {
    Pipe,
    Socket,
    RegularFile,
    Terminal,
    DevFull,
    Closed,
    ReadOnly,
    PipeWithoutReader
};
// A pipe or socket on standard output that is non-blocking and full when
// the program starts, as another process in the pipeline may leave it; after
// a while its reader either drains it or goes away.
enum class Full : std::uint8_t { No, DrainedLater, ReaderLeaves };

// A system call family that is made to fail on one descriptor with one
// errno; an errno of 0 makes the call return 0.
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
    Full full = Full::No;
};

const std::vector<std::string> kUnbuffered = {"/usr/bin/stdbuf", "-o0"};

// strace injecting one fault; LeakSanitizer cannot run under ptrace.
std::vector<std::string> straced(const char* inject)
{
    return {REVERSE_PRINTER_STRACE,        "-qq", "-o",  "/dev/null", "-E",
            "ASAN_OPTIONS=detect_leaks=0", "-e",  inject};
}

// How the child becomes the program: its argument vector, a command in
// front of it (stdbuf, strace), and the faults in force from execve on.
struct Exec {
    std::vector<Fault> faults;
    std::vector<std::string> wrapper;
    bool emptyArgumentVector = false;
    std::string argv0 = "reverse-printer";
};

struct Result {
    int status = 0;  // as from waitpid
    std::string out;
    std::string err;
    std::size_t filler = 0;         // bytes that filled standard output before the start
    bool runningWhileFull = false;  // still running when the reader came back
    double cpuSeconds = 0;
};

void check(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

// Owns a descriptor, so that a failing check leaks none into later cases.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Removes the output file however the case ends.
struct TempFile {
    std::string path;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        if (!path.empty()) {
            unlink(path.c_str());
        }
    }
};

std::pair<Fd, Fd> makePipe()
{
    int p[2];
    check(pipe2(p, O_CLOEXEC) == 0, "pipe");
    return {Fd(p[0]), Fd(p[1])};
}

std::pair<Fd, Fd> makeSocketPair()
{
    int s[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) == 0, "socketpair");
    return {Fd(s[0]), Fd(s[1])};
}

// Makes fd non-blocking and writes to it until it refuses; returns how much it took.
std::size_t fillNonBlocking(int fd)
{
    check(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0, "fcntl O_NONBLOCK");
    const std::string chunk(4096, 'x');
    std::size_t filled = 0;
    for (;;) {
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n < 0) {
            check(errno == EAGAIN || errno == EWOULDBLOCK, "fill");
            return filled;
        }
        filled += static_cast<std::size_t>(n);
    }
}

// Reads both descriptors to their ends together, so that a child which
// fills one while the other is being read cannot deadlock.
void readBoth(Fd& out, std::string& outData, Fd& err, std::string& errData)
{
    std::pair<Fd*, std::string*> sources[] = {{&out, &outData}, {&err, &errData}};
    while (out.get() >= 0 || err.get() >= 0) {
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};  // poll skips a negative fd
        if (poll(fds, 2, -1) < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sources[i].second->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                sources[i].first->reset();  // end of file, or EIO once a terminal's last writer is gone
            }
        }
    }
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
// execve, so it touches nothing but the program. Each set-up failure has
// its own exit status, so that none can pass for the program's.
[[noreturn]] void becomeProgram(const int (&source)[3], const char* path, char** argv, char** envp,
                                bool ignoreSigpipe, const sock_fprog* filter)
{
    int lifted[3];
    for (int i = 0; i < 3; ++i) {
        lifted[i] = source[i] < 0 ? -1 : fcntl(source[i], F_DUPFD_CLOEXEC, 10);
        if (source[i] >= 0 && lifted[i] < 0) {
            _exit(124);
        }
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
    Fd in;
    Fd inWriter;  // held open, silent, until the program has ended
    switch (launch.in) {
    case In::DevNull:
        in.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        check(in.get() >= 0, "open /dev/null");
        break;
    case In::Closed:
        break;
    case In::PipeWithData: {
        auto p = makePipe();
        check(write(p.second.get(), "input\n", 6) == 6, "write input");
        in = std::move(p.first);
        break;
    }
    case In::SilentPipeLeftOpen: {
        auto p = makePipe();
        in = std::move(p.first);
        inWriter = std::move(p.second);
        break;
    }
    }

    Fd out;
    Fd outReader;
    TempFile outFile;
    switch (launch.out) {
    case Out::Pipe:
    case Out::PipeWithoutReader:
    case Out::Socket: {
        auto p = launch.out == Out::Socket ? makeSocketPair() : makePipe();
        outReader = std::move(p.first);
        out = std::move(p.second);
        if (launch.out == Out::PipeWithoutReader) {
            outReader.reset();
        }
        break;
    }
    case Out::RegularFile: {
        const char* tmp = std::getenv("TMPDIR");
        outFile.path =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/reverse-printer-out.XXXXXX";
        out.reset(mkostemp(outFile.path.data(), O_CLOEXEC));
        check(out.get() >= 0, "mkostemp");
        break;
    }
    case Out::Terminal: {
        outReader.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        check(outReader.get() >= 0, "posix_openpt");
        check(grantpt(outReader.get()) == 0 && unlockpt(outReader.get()) == 0, "unlockpt");
        out.reset(open(ptsname(outReader.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        check(out.get() >= 0, "open terminal");
        termios mode{};
        check(tcgetattr(out.get(), &mode) == 0, "tcgetattr");
        cfmakeraw(&mode);  // no output processing: the bytes arrive as written
        check(tcsetattr(out.get(), TCSANOW, &mode) == 0, "tcsetattr");
        break;
    }
    case Out::DevFull:
        out.reset(open("/dev/full", O_WRONLY | O_CLOEXEC));
        check(out.get() >= 0, "open /dev/full");
        break;
    case Out::ReadOnly:
        out.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        check(out.get() >= 0, "open /dev/null");
        break;
    case Out::Closed:
        break;
    }
    Result result;
    if (launch.full != Full::No) {
        result.filler = fillNonBlocking(out.get());
    }

    auto errPipe = makePipe();

    std::vector<std::string> args = exec.wrapper;
    if (!exec.wrapper.empty()) {
        args.emplace_back(REVERSE_PRINTER_PATH);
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
    const char* path = exec.wrapper.empty() ? REVERSE_PRINTER_PATH : exec.wrapper[0].c_str();

    std::vector<sock_filter> filter = faultFilter(exec.faults);
    const sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};

    const int source[3] = {in.get(), out.get(), errPipe.second.get()};
    const pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        becomeProgram(source, path, argv.data(), envp, launch.ignoreSigpipe,
                      exec.faults.empty() ? nullptr : &prog);
    }
    in.reset();
    out.reset();
    errPipe.second.reset();

    rusage usage{};
    bool reaped = false;
    if (launch.full != Full::No) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const pid_t done = wait4(pid, &result.status, WNOHANG, &usage);
        check(done >= 0, "wait4");
        reaped = done == pid;
        result.runningWhileFull = !reaped;
        if (launch.full == Full::ReaderLeaves) {
            outReader.reset();
        }
    }
    readBoth(outReader, result.out, errPipe.first, result.err);
    while (!reaped && wait4(pid, &result.status, 0, &usage) < 0) {
        check(errno == EINTR, "wait4");
    }
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    inWriter.reset();
    if (!outFile.path.empty()) {
        Fd file(open(outFile.path.c_str(), O_RDONLY | O_CLOEXEC));
        check(file.get() >= 0, "open output file");
        Fd none;
        std::string ignored;
        readBoth(file, result.out, none, ignored);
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
    {"standard_output_a_stream_socket", {{}, false, In::DevNull, Out::Socket}},
    {"sigpipe_ignored_with_a_reader", {{}, false, In::DevNull, Out::Pipe, true}},
};

void PrintTo(const Delivery& d, std::ostream* os)
{
    *os << d.name;
}

class Delivers : public testing::TestWithParam<Delivery> {};

TEST_P(Delivers, TwentyBytesExitZero)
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

class WriteError : public testing::TestWithParam<Failure> {};

TEST_P(WriteError, OneLineExitOne)
{
    const Result r = run(GetParam().launch);
    EXPECT_EQ(r.err, writeError(GetParam().reason));
    ASSERT_TRUE(WIFEXITED(r.status)) << "wait status " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
}

INSTANTIATE_TEST_SUITE_P(Runs, WriteError, testing::ValuesIn(failures), byName);

// A full non-blocking standard output is waited for, as a blocking one
// would be, without spinning: the bytes follow the filler once the reader
// drains it, and a reader that goes away ends the program, never with 0.
struct Wait {
    const char* name;
    Out out;
    Full full;
    bool ignoreSigpipe;
};

const Wait waits[] = {
    {"pipe_drained_later", Out::Pipe, Full::DrainedLater, false},
    {"socket_drained_later", Out::Socket, Full::DrainedLater, false},
    {"pipe_reader_leaves", Out::Pipe, Full::ReaderLeaves, false},
    {"socket_reader_leaves", Out::Socket, Full::ReaderLeaves, false},
    {"pipe_reader_leaves_sigpipe_ignored", Out::Pipe, Full::ReaderLeaves, true},
};

void PrintTo(const Wait& w, std::ostream* os)
{
    *os << w.name;
}

class FullNonBlocking : public testing::TestWithParam<Wait> {};

// How a run ended: "exit N" or "signal N".
std::string ending(int status)
{
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                               : "wait status " + std::to_string(status);
}

TEST_P(FullNonBlocking, WaitsWithoutSpinning)
{
    const Wait& w = GetParam();
    Launch launch;
    launch.out = w.out;
    launch.full = w.full;
    launch.ignoreSigpipe = w.ignoreSigpipe;
    const Result r = run(launch);
    EXPECT_TRUE(r.runningWhileFull) << "ended before the reader came back: " << ending(r.status);
    EXPECT_LT(r.cpuSeconds, 0.1) << "spent CPU time while waiting";
    if (w.full == Full::DrainedLater) {
        EXPECT_EQ(r.out, std::string(r.filler, 'x') + kOutput);
    }
    const bool delivered = w.full == Full::DrainedLater;
    EXPECT_EQ(r.err, delivered || !w.ignoreSigpipe ? "" : writeError(EPIPE));
    EXPECT_EQ(ending(r.status), delivered         ? "exit 0"
                                : w.ignoreSigpipe ? "exit 1"
                                                  : "signal " + std::to_string(SIGPIPE));
}

INSTANTIATE_TEST_SUITE_P(Runs, FullNonBlocking, testing::ValuesIn(waits), byName);

// Real I/O faults, injected by seccomp or strace. A failed close means the
// bytes were handed over but not kept, so those runs deliver the bytes and
// must still exit 1. A reason of 0 means the run must succeed.
enum class Needs : std::uint8_t { Nothing, Preload, PlainWrite };
struct Injected {
    const char* name;
    std::vector<Fault> faults;
    std::vector<std::string> wrapper;
    std::string delivered;
    int reason;
    Needs needs = Needs::Nothing;
};

const Injected injected[] = {
    {"write_io_error", {{Call::Write, 1, EIO}}, {}, "", EIO},
    {"write_no_space", {{Call::Write, 1, ENOSPC}}, {}, "", ENOSPC},
    {"write_quota_exceeded", {{Call::Write, 1, EDQUOT}}, {}, "", EDQUOT},
    {"write_would_block_although_ready", {{Call::Write, 1, EAGAIN}}, {}, "", EAGAIN},
    {"write_returns_zero_for_ever", {{Call::Write, 1, 0}}, {}, "", ENOSPC},
    {"write_io_error_under_stdbuf_unbuffered", {{Call::Write, 1, EIO}}, kUnbuffered, "", EIO, Needs::Preload},
    {"write_interrupted_once_is_retried", {}, straced("inject=write:error=EINTR:when=1"), kOutput, 0},
    {"write_claims_more_than_it_was_given",
     {},
     straced("inject=write:retval=100:when=1"),
     "",
     EIO,
     Needs::PlainWrite},
    {"close_io_error", {{Call::Close, 1, EIO}}, {}, kOutput, EIO},
    {"close_quota_exceeded", {{Call::Close, 1, EDQUOT}}, {}, kOutput, EDQUOT},
    {"close_io_error_under_stdbuf_unbuffered",
     {{Call::Close, 1, EIO}},
     kUnbuffered,
     kOutput,
     EIO,
     Needs::Preload},
};

void PrintTo(const Injected& i, std::ostream* os)
{
    *os << i.name;
}

class InjectedFault : public testing::TestWithParam<Injected> {};

TEST_P(InjectedFault, DeliversOrReports)
{
    if (GetParam().needs == Needs::Preload && !REVERSE_PRINTER_DYNAMIC) {
        GTEST_SKIP() << "a static program ignores LD_PRELOAD, so stdbuf cannot change its buffering";
    }
    if (GetParam().needs == Needs::PlainWrite && REVERSE_PRINTER_SANITIZE) {
        GTEST_SKIP() << "AddressSanitizer's write(2) checks as many bytes as the call claims to have written";
    }
    Exec exec;
    exec.faults = GetParam().faults;
    exec.wrapper = GetParam().wrapper;
    const Result r = run({}, exec);
    EXPECT_EQ(r.out, GetParam().delivered);
    EXPECT_EQ(r.err, GetParam().reason == 0 ? "" : writeError(GetParam().reason));
    ASSERT_TRUE(WIFEXITED(r.status)) << "wait status " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), GetParam().reason == 0 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Runs, InjectedFault, testing::ValuesIn(injected), byName);

TEST(InjectedFaults, StandardErrorFailingTooExitsOne)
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

TEST_P(NamesItself, InTheMessage)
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

TEST(VanishedReader, DefaultSigpipeEndsItQuietly)
{
    Launch launch;
    launch.out = Out::PipeWithoutReader;
    const Result r = run(launch);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "wait status " << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGPIPE);
    EXPECT_EQ(r.err, "");
}

}  // namespace
