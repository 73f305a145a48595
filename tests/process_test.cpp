// The built program as a process: started directly with chosen standard
// descriptors, limits, signal dispositions and failing system calls, and
// judged by the bytes it delivers, what it writes to standard error and how
// it ends. What decides each call's answer is proven row by row in the
// delivery test; these runs show it on real descriptors and signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const std::string kOutput = "j,i,h,g,f,e,d,c,b,a,";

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
// A pipe or socket on standard output that is full when the program starts,
// non-blocking as another process in the pipeline may leave it: after a
// while its reader drains it or goes away; or it is read only once the
// program has ended, after, on a socket, its reader has taken 16 KiB, which
// leaves room that poll does not report, or has shut down reading.
enum class Full : std::uint8_t {
    No,
    DrainedLater,
    ReaderLeaves,
    ReadOnceEnded,
    LittleRoomLater,
    ReaderShutsDown
};

// A system call family that is made to fail with one errno: on standard
// output, or for poll and sleeping on every descriptor, as a sandbox may
// refuse them.
enum class Call : std::uint8_t { Write, Close, Poll, Sleep };
struct Fault {
    Call call;
    int err;
};

// One run of a program: what it is given, how it is started, and the faults
// in force from execve on.
struct Launch {
    Out out = Out::Pipe;
    Full full = Full::No;
    bool silentInputLeftOpen = false;  // else standard input is /dev/null
    int ignoredSignal = 0;
    std::vector<Fault> faults;
    bool blocking = false;             // O_NONBLOCK cleared once a full output is full
    bool nonBlocking = false;          // O_NONBLOCK set on an output that is not full
    int sendTimeoutMs = 0;             // SO_SNDTIMEO of a socket on standard output
    std::vector<std::string> wrapper;  // strace, in front of the program
    rlim_t addressSpace = RLIM_INFINITY;
    rlim_t fileSize = RLIM_INFINITY;
    bool noFiles = false;       // RLIMIT_NOFILE 0, under which poll(2) refuses a descriptor
    int drainedAfterMs = 1000;  // when a full output is drained, or its reader leaves
    // A run that hangs dies of SIGALRM then, and fails its row; 0 for none.
    unsigned hangLimitS = 30;
    const char* program = REVERSE_PRINTER_PATH;
    std::vector<std::string> environment;  // added to the tests' own
};

const std::vector<std::string> kOtherEnvironment = {
    "LANG=de_DE.UTF-8",      "LC_ALL=de_DE.UTF-8", "LANGUAGE=de", "POSIXLY_CORRECT=1",
    "TZ=Pacific/Kiritimati", "COLUMNS=3",          "TERM=dumb"};

// strace injecting faults; LeakSanitizer cannot run under ptrace.
std::vector<std::string> straced(std::initializer_list<const char*> injects)
{
    std::vector<std::string> args = {REVERSE_PRINTER_STRACE,       "-qq", "-o", "/dev/null", "-E",
                                     "ASAN_OPTIONS=detect_leaks=0"};
    for (const char* inject : injects) {
        args.insert(args.end(), {"-e", inject});
    }
    return args;
}

struct Result {
    int status = 0;   // as from waitpid
    std::string out;  // what followed the filler, if the filler arrived whole
    std::string err;
    bool runningWhileFull = false;  // still running when the reader came back
    double waitCpuSeconds = 0;      // CPU time taken in the second half of that wait
    double waitSeconds = 0;         // how long that half lasted
};

// How a run ended: "exit N" or "signal N".
std::string ending(int status)
{
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                               : "wait status " + std::to_string(status);
}

// Output for a failure message: long runs of the filler as a count.
std::string summary(const std::string& out)
{
    std::string shown;
    for (std::size_t i = 0; i < out.size();) {
        const std::size_t end = std::min(out.find_first_not_of('x', i), out.size());
        if (end - i > 16) {
            shown.append("<").append(std::to_string(end - i)).append(" bytes of filler>");
            i = end;
        } else {
            shown.push_back(out[i++]);
        }
    }
    return shown;
}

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

std::pair<Fd, Fd> makePipe(int flags = 0)
{
    int p[2];
    check(pipe2(p, O_CLOEXEC | flags) == 0, "pipe");
    return {Fd(p[0]), Fd(p[1])};
}

std::pair<Fd, Fd> makeSocketPair()
{
    int s[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) == 0, "socketpair");
    return {Fd(s[0]), Fd(s[1])};
}

Fd openDevNull(int mode)
{
    Fd fd(open("/dev/null", mode | O_CLOEXEC));
    check(fd.get() >= 0, "open /dev/null");
    return fd;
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

std::string readAll(Fd& fd)
{
    std::string data;
    Fd none;
    std::string ignored;
    readBoth(fd, data, none, ignored);
    return data;
}

// Loads a seccomp filter, from libseccomp, that makes the faults' calls
// fail with their errnos. Every call that can write, poll or sleep is
// covered, so a change in how the library makes it cannot slip past a
// fault. It runs in the child after fork, which may allocate, as the tests
// run on one thread.
bool loadFaults(const std::vector<Fault>& faults)
{
    const std::map<Call, std::vector<const char*>> calls = {
        {Call::Write, {"write", "writev", "pwrite64", "pwritev", "pwritev2"}},
        {Call::Close, {"close"}},
        {Call::Poll, {"poll", "ppoll", "ppoll_time64", "select", "pselect6", "pselect6_time64"}},
        {Call::Sleep, {"nanosleep", "clock_nanosleep", "clock_nanosleep_time64"}}};
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    // The descriptor is an int: only the low 32 bits of the argument count.
    const scmp_arg_cmp standardOutput = {
        .arg = 0, .op = SCMP_CMP_MASKED_EQ, .datum_a = 0xffffffffU, .datum_b = 1};
    bool ok = ctx != nullptr;
    for (const Fault& f : faults) {
        // The first argument of poll and sleeping is no descriptor.
        const unsigned int filters = f.call == Call::Poll || f.call == Call::Sleep ? 0 : 1;
        for (const char* name : calls.at(f.call)) {
            const int nr =
                seccomp_syscall_resolve_name(name);  // __NR_SCMP_ERROR: not a call of this architecture
            ok = ok && (nr == __NR_SCMP_ERROR ||
                        seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(static_cast<std::uint16_t>(f.err)), nr,
                                               filters, &standardOutput) == 0);
        }
    }
    ok = ok && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

// Whether a forked child can do what it is given; nullptr if so, or why not.
// What cannot work where the tests run (seccomp and ptrace under user-mode
// emulation, say) makes the rows that need it report themselves skipped.
template <typename Attempt> const char* probe(Attempt attempt, const char* why)
{
    const pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        _exit(attempt() ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        check(errno == EINTR, "waitpid");
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? nullptr : why;
}

// A filter loads, and makes a write fail as it says.
const char* seccompMissing()
{
    static const char* const why = probe(
        [] { return loadFaults({{Call::Write, EIO}}) && write(STDOUT_FILENO, "", 0) == -1 && errno == EIO; },
        "seccomp filters cannot be loaded or do not act here (as under user-mode emulation)");
    return why;
}

// strace can trace a program.
const char* ptraceMissing()
{
    static const char* const why = probe(
        [] {
            const int devNull = open("/dev/null", O_WRONLY);
            if (devNull < 0 || dup2(devNull, 1) < 0 || dup2(devNull, 2) < 0) {
                return false;
            }
            execl(REVERSE_PRINTER_STRACE, REVERSE_PRINTER_STRACE, "-qq", "-o", "/dev/null", "/bin/true",
                  nullptr);
            return false;
        },
        "strace cannot trace here: ptrace is missing (as under user-mode emulation)");
    return why;
}

// An address-space limit stops a mapping far beyond it.
const char* addressSpaceLimitIgnored()
{
    static const char* const why = probe(
        [] {
            const rlimit limit = {64 << 20, 64 << 20};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                return false;
            }
            // An anonymous mapping takes no descriptor: -1 is what mmap(2) asks for.
            // cppcheck-suppress invalidFunctionArg
            void* mapped = mmap(nullptr, 256 << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            return mapped == MAP_FAILED;
        },
        "an address-space limit is not enforced here (as under user-mode emulation)");
    return why;
}

// A socket's send timeout reads back whole, as the program needs it to
// keep it.
const char* sendTimeoutUnreadable()
{
    static const char* const why = probe(
        [] {
            int s[2];
            const timeval set = {0, 200000};
            timeval got = {};
            socklen_t size = sizeof got;
            return socketpair(AF_UNIX, SOCK_STREAM, 0, s) == 0 &&
                   setsockopt(s[0], SOL_SOCKET, SO_SNDTIMEO, &set, sizeof set) == 0 &&
                   getsockopt(s[0], SOL_SOCKET, SO_SNDTIMEO, &got, &size) == 0 && size == sizeof got &&
                   got.tv_sec == 0 && got.tv_usec == 200000;
        },
        "a socket's send timeout does not read back whole here (qemu-user answers short for some guests)");
    return why;
}

// Sources are first lifted above the standard descriptors so that no dup2
// can overwrite one that is still needed. The fault goes on last, just
// before execve, so it touches nothing but the program. Each set-up failure
// has its own exit status, so that none can pass for the program's.
[[noreturn]] void becomeProgram(const Launch& l, const int (&source)[3], char** argv)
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
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    if (l.ignoredSignal != 0) {
        signal(l.ignoredSignal, SIG_IGN);
    }
    const rlimit noCore = {0, 0};  // a signal that dumps core leaves no file behind
    const rlimit addressSpace = {l.addressSpace, l.addressSpace};
    const rlimit fileSize = {l.fileSize, l.fileSize};
    const rlimit noFiles = {0, 0};
    if (setrlimit(RLIMIT_CORE, &noCore) != 0 || setrlimit(RLIMIT_AS, &addressSpace) != 0 ||
        setrlimit(RLIMIT_FSIZE, &fileSize) != 0 || (l.noFiles && setrlimit(RLIMIT_NOFILE, &noFiles) != 0)) {
        _exit(123);
    }
    if (!l.faults.empty() && !loadFaults(l.faults)) {
        _exit(125);
    }
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.push_back(*e);
    }
    std::vector<std::string> extra = l.environment;
    for (std::string& variable : extra) {
        env.push_back(variable.data());
    }
    env.push_back(nullptr);
    alarm(l.hangLimitS);
    execve(argv[0], argv, env.data());
    _exit(127);
}

// Starts the launch's program, behind its wrapper if any, on these sources
// for standard input, output and error (-1 leaves one closed).
pid_t spawn(const Launch& launch, const int (&source)[3])
{
    std::vector<std::string> args = launch.wrapper;
    args.emplace_back(launch.program);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        becomeProgram(launch, source, argv.data());
    }
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        check(errno == EINTR, "waitpid");
    }
    return status;
}

// A running process's CPU time so far, user and system, and the monotonic
// clock, both in seconds.
std::pair<double, double> cpuAndWall(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // After the name, in brackets, come fields 3 on; utime and stime are 14 and 15.
    const std::size_t end = stat.rfind(')');
    check(end != std::string::npos, "read /proc/PID/stat");
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stoll(field);
        }
    }
    return {static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)), wall};
}

// Sets fd's send timeout, where ms is not 0: a negative one too, which
// Linux keeps as "do not wait".
void setSendTimeout(const Fd& fd, int ms)
{
    if (ms != 0) {
        const timeval timeout = {ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
        check(setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0, "send timeout");
    }
}

Result run(const Launch& launch)
{
    Fd in;
    Fd inWriter;  // held open, silent, until the program has ended
    if (launch.silentInputLeftOpen) {
        auto p = makePipe();
        in = std::move(p.first);
        inWriter = std::move(p.second);
    } else {
        in = openDevNull(O_RDONLY);
    }

    Fd out;
    Fd outReader;
    Fd file;  // a regular file, read once the program has ended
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
    case Out::RegularFile:
        file.reset(memfd_create("standard output", MFD_CLOEXEC));
        check(file.get() >= 0, "memfd_create");
        out.reset(fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
        break;
    case Out::Terminal: {
        outReader.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        check(outReader.get() >= 0, "posix_openpt");
        check(grantpt(outReader.get()) == 0 && unlockpt(outReader.get()) == 0, "unlockpt");
        // Left in its own mode: output processing changes only newlines,
        // and the twenty bytes hold none.
        out.reset(open(ptsname(outReader.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        check(out.get() >= 0, "open terminal");
        break;
    }
    case Out::DevFull:
        out.reset(open("/dev/full", O_WRONLY | O_CLOEXEC));
        check(out.get() >= 0, "open /dev/full");
        break;
    case Out::ReadOnly:
        out = openDevNull(O_RDONLY);
        break;
    case Out::Closed:
        break;
    }
    std::size_t filler = 0;
    if (launch.full != Full::No) {
        filler = fillNonBlocking(out.get());
    }
    if (launch.nonBlocking) {
        check(fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) | O_NONBLOCK) == 0, "fcntl O_NONBLOCK");
    }
    if (launch.blocking) {
        check(fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) & ~O_NONBLOCK) == 0, "fcntl blocking");
    }
    setSendTimeout(out, launch.sendTimeoutMs);

    auto errPipe = makePipe();
    const pid_t pid = spawn(launch, {in.get(), out.get(), errPipe.second.get()});
    in.reset();
    out.reset();
    errPipe.second.reset();

    Result result;
    bool reaped = false;
    if (launch.full == Full::DrainedLater || launch.full == Full::ReaderLeaves) {
        // Start-up is over by half-way, even under a sanitizer on a busy
        // machine; what the second half costs is the wait alone.
        const auto half = std::chrono::milliseconds(launch.drainedAfterMs / 2);
        std::this_thread::sleep_for(half);
        const auto [cpu0, wall0] = cpuAndWall(pid);
        std::this_thread::sleep_for(half);
        const auto [cpu1, wall1] = cpuAndWall(pid);
        result.waitCpuSeconds = cpu1 - cpu0;
        result.waitSeconds = wall1 - wall0;
        const pid_t done = waitpid(pid, &result.status, WNOHANG);
        check(done >= 0, "waitpid");
        reaped = done == pid;
        result.runningWhileFull = !reaped;
        if (launch.full == Full::ReaderLeaves) {
            outReader.reset();
        }
    } else if (launch.full != Full::No) {
        if (launch.full != Full::ReadOnceEnded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (launch.full == Full::LittleRoomLater) {
            std::string taken(16384, '\0');
            check(recv(outReader.get(), taken.data(), taken.size(), MSG_WAITALL) == 16384, "recv 16 KiB");
            result.out = taken;
        } else if (launch.full == Full::ReaderShutsDown) {
            check(shutdown(outReader.get(), SHUT_RD) == 0, "shutdown");
        }
        result.status = waitFor(pid);
        reaped = true;
    }
    readBoth(outReader, result.out, errPipe.first, result.err);
    if (!reaped) {
        result.status = waitFor(pid);
    }
    inWriter.reset();
    if (file.get() >= 0) {
        check(lseek(file.get(), 0, SEEK_SET) == 0, "lseek");
        result.out = readAll(file);
    }
    if (filler > 0 && result.out.starts_with(std::string(filler, 'x'))) {
        result.out.erase(0, filler);
    }
    return result;
}

// Every table below is of rows with a name, which the tests are named by
// and which gtest prints for a failing row.
template <typename Row>
    requires requires(const Row& row) { row.name; }
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}
const auto byName = [](const auto& info) { return std::string(info.param.name); };

// Under RLIMIT_NOFILE 0 a dynamic loader cannot open the libraries, nor can
// an emulator start: a program that does nothing, linked as the program is,
// shows whether one can start here.
const char* cannotStartWithoutFiles()
{
    static const std::string why = [] {
        const Result r = run({.noFiles = true, .program = REVERSE_PRINTER_EMPTY_PROGRAM});
        return ending(r.status) == "exit 0"
                   ? std::string()
                   : "under RLIMIT_NOFILE 0 a program linked as this one does not start here (" +
                         ending(r.status) + ", \"" + r.err.substr(0, 120) +
                         "\"): its dynamic loader, or an emulator, needs descriptors";
    }();
    return why.empty() ? nullptr : why.c_str();
}

// Why the launch cannot apply where the tests run, or nullptr.
const char* unmet(const Launch& launch)
{
    if (REVERSE_PRINTER_SANITIZE && launch.addressSpace != RLIM_INFINITY) {
        return "AddressSanitizer reserves far more address space for its shadow";
    }
    if (!launch.faults.empty() && seccompMissing() != nullptr) {
        return seccompMissing();
    }
    if (!launch.wrapper.empty() && ptraceMissing() != nullptr) {
        return ptraceMissing();
    }
    if (launch.addressSpace != RLIM_INFINITY && addressSpaceLimitIgnored() != nullptr) {
        return addressSpaceLimitIgnored();
    }
    if (launch.sendTimeoutMs != 0 && sendTimeoutUnreadable() != nullptr) {
        return sendTimeoutUnreadable();
    }
    if (launch.noFiles && cannotStartWithoutFiles() != nullptr) {
        return cannotStartWithoutFiles();
    }
    return nullptr;
}

// The one line on standard error that reports a write error.
std::string writeError(int reason)
{
    return std::string("reverse-printer: write error: ") + std::strerror(reason) + "\n";
}

const std::string kSigpipe = "signal " + std::to_string(SIGPIPE);
const std::string kSigxfsz = "signal " + std::to_string(SIGXFSZ);

// A case: what reaches standard output (after any filler), the whole of
// standard error, and how it ends. A full non-blocking output is waited for
// without spinning: the program is still running when the reader comes back.
struct Case {
    const char* name;
    Launch launch;
    std::string delivered;
    std::string line;
    std::string ending;
};

const Case cases[] = {
    // name, launch, delivered, line, ending
    {"standard_output_a_pipe", {}, kOutput, "", "exit 0"},
    {"standard_input_a_silent_pipe_left_open", {.silentInputLeftOpen = true}, kOutput, "", "exit 0"},
    {"standard_output_a_regular_file", {.out = Out::RegularFile}, kOutput, "", "exit 0"},
    {"standard_output_a_terminal", {.out = Out::Terminal}, kOutput, "", "exit 0"},
    {"standard_output_a_stream_socket", {.out = Out::Socket}, kOutput, "", "exit 0"},
    // The program reads no variable, and sets no locale: the error line
    // stays untranslated.
    {"another_locale_and_environment", {.environment = kOtherEnvironment}, kOutput, "", "exit 0"},
    {"standard_output_full_in_another_locale",
     {.out = Out::DevFull, .environment = kOtherEnvironment},
     "",
     writeError(ENOSPC),
     "exit 1"},
    {"write_interrupted_once_is_retried",
     {.wrapper = straced({"inject=write:error=EINTR:when=1"})},
     kOutput,
     "",
     "exit 0"},
    // As when another process set O_NONBLOCK for that write: only a socket
    // has a send timeout, whatever getsockopt says.
    {"blocking_pipe_that_would_block_once_is_retried_where_getsockopt_is_refused",
     {.wrapper = straced({"inject=write:error=EAGAIN:when=1", "inject=getsockopt:error=EPERM"})},
     kOutput,
     "",
     "exit 0"},
    // A send timeout bounds a wait that finds no room, not one that has it.
    {"socket_with_a_send_timeout_that_would_block_once_is_retried",
     {.out = Out::Socket,
      .nonBlocking = true,
      .sendTimeoutMs = 10000,
      .wrapper = straced({"inject=write:error=EAGAIN:when=1"})},
     kOutput,
     "",
     "exit 0"},
    {"standard_output_full", {.out = Out::DevFull}, "", writeError(ENOSPC), "exit 1"},
    {"standard_output_closed", {.out = Out::Closed}, "", writeError(EBADF), "exit 1"},
    {"standard_output_read_only", {.out = Out::ReadOnly}, "", writeError(EBADF), "exit 1"},
    {"pipe_without_reader", {.out = Out::PipeWithoutReader}, "", "", kSigpipe},
    {"pipe_without_reader_sigpipe_ignored",
     {.out = Out::PipeWithoutReader, .ignoredSignal = SIGPIPE},
     "",
     writeError(EPIPE),
     "exit 1"},
    {"write_io_error", {.faults = {{Call::Write, EIO}}}, "", writeError(EIO), "exit 1"},
    // The one run that gives up in real time, after 2 s of pauses.
    {"write_interrupted_for_ever", {.faults = {{Call::Write, EINTR}}}, "", writeError(EINTR), "exit 1"},
    // The bytes were handed over but not kept.
    {"close_io_error", {.faults = {{Call::Close, EIO}}}, kOutput, writeError(EIO), "exit 1"},
    // A write that passes the file size limit takes what fits, then fails.
    {"file_size_limit", {.out = Out::RegularFile, .fileSize = 19}, kOutput.substr(0, 19), "", kSigxfsz},
    {"file_size_limit_sigxfsz_ignored",
     {.out = Out::RegularFile, .ignoredSignal = SIGXFSZ, .fileSize = 19},
     kOutput.substr(0, 19),
     writeError(EFBIG),
     "exit 1"},
    // As a blocking write stops once the send timeout has passed, blocking
    // or not; never read, so the program must stop on its own.
    {"blocking_socket_whose_send_times_out",
     {.out = Out::Socket, .full = Full::ReadOnceEnded, .blocking = true, .sendTimeoutMs = 200},
     "",
     writeError(EAGAIN),
     "exit 1"},
    {"non_blocking_socket_whose_send_times_out",
     {.out = Out::Socket, .full = Full::ReadOnceEnded, .sendTimeoutMs = 200},
     "",
     writeError(EAGAIN),
     "exit 1"},
    {"full_pipe_drained_later", {.full = Full::DrainedLater}, kOutput, "", "exit 0"},
    {"full_socket_drained_later", {.out = Out::Socket, .full = Full::DrainedLater}, kOutput, "", "exit 0"},
    {"full_pipe_whose_reader_leaves", {.full = Full::ReaderLeaves}, "", "", kSigpipe},
    {"full_socket_whose_reader_leaves", {.out = Out::Socket, .full = Full::ReaderLeaves}, "", "", kSigpipe},
    {"full_pipe_whose_reader_leaves_sigpipe_ignored",
     {.full = Full::ReaderLeaves, .ignoredSignal = SIGPIPE},
     "",
     writeError(EPIPE),
     "exit 1"},
    {"full_pipe_drained_later_where_poll_is_refused",
     {.full = Full::DrainedLater, .noFiles = true},
     kOutput,
     "",
     "exit 0"},
    // Poll refused by the kernel's own filter: the pauses are the wait,
    // though it lasts past the 2 s in which interrupted writes give up.
    // The delivery rows show every errno, and a poll that answers at once.
    {"full_pipe_drained_later_where_a_sandbox_refuses_poll",
     {.full = Full::DrainedLater, .faults = {{Call::Poll, EPERM}}, .drainedAfterMs = 3000},
     kOutput,
     "",
     "exit 0"},
    // The kernel waited the timeout in each write.
    {"blocking_socket_whose_send_times_out_where_a_sandbox_refuses_poll",
     {.out = Out::Socket,
      .full = Full::ReadOnceEnded,
      .faults = {{Call::Poll, EPERM}},
      .blocking = true,
      .sendTimeoutMs = 300},
     "",
     writeError(EAGAIN),
     "exit 1"},
    // Room below poll's threshold, which a blocking write takes when the
    // kernel looks again: the program writes again within its bound.
    {"full_socket_given_room_that_poll_does_not_report",
     {.out = Out::Socket, .full = Full::LittleRoomLater},
     kOutput,
     "",
     "exit 0"},
    {"full_socket_with_a_send_timeout_given_room_that_poll_does_not_report",
     {.out = Out::Socket, .full = Full::LittleRoomLater, .sendTimeoutMs = 1000},
     kOutput,
     "",
     "exit 0"},
    // A shutdown raises no poll event there: the next write meets it.
    {"full_socket_whose_reader_shuts_down_reading",
     {.out = Out::Socket, .full = Full::ReaderShutsDown},
     "",
     "",
     kSigpipe},
    // A blocking socket's write waits in the kernel, which raises no signal
    // for a write that was already waiting.
    {"full_blocking_socket_whose_reader_leaves",
     {.out = Out::Socket, .full = Full::ReaderLeaves, .blocking = true},
     "",
     writeError(ECONNRESET),
     "exit 1"},
    {"full_blocking_socket_whose_reader_shuts_down_reading",
     {.out = Out::Socket, .full = Full::ReaderShutsDown, .blocking = true},
     "",
     writeError(EPIPE),
     "exit 1"},
    // Nothing can wait there: the clock says that no pause lasted, and the
    // program gives up at once, with poll's reason where poll was refused,
    // rather than spin.
    {"full_pipe_where_a_sandbox_refuses_poll_and_cuts_every_sleep_short",
     {.full = Full::ReadOnceEnded, .faults = {{Call::Poll, EPERM}, {Call::Sleep, EINTR}}},
     "",
     writeError(EPERM),
     "exit 1"},
    {"full_pipe_where_poll_and_sleep_answer_at_once_without_waiting",
     {.full = Full::ReadOnceEnded, .faults = {{Call::Poll, 0}, {Call::Sleep, 0}}},
     "",
     writeError(EAGAIN),
     "exit 1"},
    // Linux keeps a negative send timeout as "do not wait", and reads it back
    // as none: the blocking write refuses at once, and the run ends there.
    {"blocking_socket_with_a_negative_send_timeout",
     {.out = Out::Socket, .full = Full::ReadOnceEnded, .blocking = true, .sendTimeoutMs = -1000},
     "",
     writeError(EAGAIN),
     "exit 1"},
    // Where the socket is non-blocking, nothing tells it from none.
    {"non_blocking_socket_with_a_negative_send_timeout_waits_as_for_none",
     {.out = Out::Socket, .full = Full::DrainedLater, .sendTimeoutMs = -1000},
     kOutput,
     "",
     "exit 0"},
};

class Runs : public testing::TestWithParam<Case> {};

void expectAWaitWithoutSpinning(const Result& r)
{
    EXPECT_TRUE(r.runningWhileFull) << "ended before the reader came back";
    // A spin takes the whole wait in CPU time; a wait, a few wake-ups.
    EXPECT_LT(r.waitCpuSeconds, r.waitSeconds / 2) << "spent CPU time while waiting";
}

TEST_P(Runs, DeliverReportAndEndAsTheyShould)
{
    const Case& row = GetParam();
    if (const char* why = unmet(row.launch)) {
        GTEST_SKIP() << why;
    }
    const Result r = run(row.launch);
    EXPECT_EQ(summary(r.out), summary(row.delivered));
    EXPECT_EQ(r.err, row.line);
    EXPECT_EQ(ending(r.status), row.ending);
    if (row.launch.full == Full::DrainedLater || row.launch.full == Full::ReaderLeaves) {
        expectAWaitWithoutSpinning(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Runs, testing::ValuesIn(cases), byName);

// Reads fd, one read of up to a packet every pause, to its end; or, where a
// process is named, until it has ended, its wait status then in *status.
std::string readSlowly(const Fd& fd, std::chrono::microseconds pause, pid_t until = -1, int* status = nullptr)
{
    std::string data;
    for (;;) {
        std::this_thread::sleep_for(pause);
        char packet[4096];
        const ssize_t n = read(fd.get(), packet, sizeof packet);
        if (n == 0) {
            return data;
        }
        if (n < 0) {
            check(errno == EINTR, "read");
        } else {
            data.append(packet, static_cast<std::size_t>(n));
        }
        const pid_t done = until > 0 ? waitpid(until, status, WNOHANG) : 0;
        check(done >= 0, "waitpid");
        if (done == until) {
            return data;
        }
    }
}

// Many copies share one full non-blocking pipe, as the writers of one log
// pipe may, and a slow reader takes a packet every 5 ms. Losing the race for
// the room to another copy is a wait, never a reason to give up. Copies
// slowed down by strace lose that race far more often.
struct Shared {
    const char* name;
    int pipeFlags;  // O_DIRECT: packet mode, one read takes one write
    std::vector<std::string> wrapper;
};

const Shared sharedPipes[] = {
    {.name = "plain_pipe", .pipeFlags = 0},
    {.name = "packet_pipe", .pipeFlags = O_DIRECT},
    {.name = "packet_pipe_copies_slowed_by_strace",
     .pipeFlags = O_DIRECT,
     .wrapper = straced({"trace=none"})},
};

class SharedFullPipe : public testing::TestWithParam<Shared> {};

TEST_P(SharedFullPipe, EveryCopyDelivers)
{
    constexpr int kCopies = 300;
    const Launch launch = {.wrapper = GetParam().wrapper, .hangLimitS = 0};
    if (const char* why = unmet(launch)) {
        GTEST_SKIP() << why;
    }
    auto [reader, writer] = makePipe(GetParam().pipeFlags);
    const std::size_t filler = fillNonBlocking(writer.get());
    auto [errReader, errWriter] = makePipe();
    const Fd in = openDevNull(O_RDONLY);
    std::vector<pid_t> pids;
    pids.reserve(kCopies);
    for (int i = 0; i < kCopies; ++i) {
        pids.push_back(spawn(launch, {in.get(), writer.get(), errWriter.get()}));
    }
    writer.reset();
    errWriter.reset();

    const std::string out = readSlowly(reader, std::chrono::milliseconds(5));
    std::map<std::string, int> endings;
    for (const pid_t pid : pids) {
        ++endings[ending(waitFor(pid))];
    }
    EXPECT_EQ(endings, (std::map<std::string, int>{{"exit 0", kCopies}}));
    EXPECT_EQ(readAll(errReader), "");
    std::string expected(filler, 'x');
    for (int i = 0; i < kCopies; ++i) {
        expected += kOutput;
    }
    EXPECT_EQ(summary(out), summary(expected));
}

INSTANTIATE_TEST_SUITE_P(Runs, SharedFullPipe, testing::ValuesIn(sharedPipes), byName);

// Blocking writers keep a pipe full while a reader takes 4 KiB every 200 us;
// the program's own open of it is non-blocking. The writers win most races
// for the room, and the program must wait for as long as that takes.
std::vector<pid_t> startBlockingWriters(const Fd& writer, int count)
{
    std::vector<pid_t> writers;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        check(pid >= 0, "fork");
        if (pid == 0) {
            const std::string chunk(65536, 'x');
            while (write(writer.get(), chunk.data(), chunk.size()) >= 0) {
            }
            _exit(1);
        }
        writers.push_back(pid);
    }
    return writers;
}

TEST(PipeKeptFullByBlockingWriters, ProgramStillDelivers)
{
    auto [reader, writer] = makePipe();
    Fd out(
        open(("/proc/self/fd/" + std::to_string(writer.get())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    check(out.get() >= 0, "open the pipe again");
    const std::vector<pid_t> writers = startBlockingWriters(writer, 32);
    writer.reset();
    fillNonBlocking(out.get());  // the writers may not have filled it yet

    auto [errReader, errWriter] = makePipe();
    const Fd in = openDevNull(O_RDONLY);
    const pid_t pid = spawn({.hangLimitS = 0}, {in.get(), out.get(), errWriter.get()});
    out.reset();
    errWriter.reset();
    int status = 0;
    std::string data = readSlowly(reader, std::chrono::microseconds(200), pid, &status);
    for (const pid_t w : writers) {
        kill(w, SIGKILL);
        waitFor(w);
    }
    data += readSlowly(reader, std::chrono::microseconds(0));
    EXPECT_EQ(ending(status), "exit 0");
    EXPECT_EQ(readAll(errReader), "");
    std::string others = data;
    std::erase(others, 'x');
    EXPECT_EQ(others, kOutput) << "what came beside the writers' filler";
    EXPECT_NE(data.find(kOutput), std::string::npos) << "the twenty bytes came apart";
}

// Under a tight address-space limit the program prints its bytes, or
// reports, or the loader fails before it starts; it never aborts.
struct Limit {
    const char* name;
    rlim_t kib;
};

const Limit limits[] = {
    {.name = "4_MiB", .kib = 4096},  // too little for a dynamic loader to map the libraries
    {.name = "8_MiB", .kib = 8192},  // enough for every build to start
};

class AddressSpaceLimit : public testing::TestWithParam<Limit> {};

TEST_P(AddressSpaceLimit, NeverAborts)
{
    const Launch launch = {.addressSpace = GetParam().kib * 1024};
    if (const char* why = unmet(launch)) {
        GTEST_SKIP() << why;
    }
    // A program that does nothing, linked as this one is, shows whether any
    // can start under the limit here: if it can, the program prints; if not,
    // the program's loader fails as its own does, before main.
    Launch empty = launch;
    empty.program = REVERSE_PRINTER_EMPTY_PROGRAM;
    const std::string starts = ending(run(empty).status);
    const Result r = run(launch);
    const bool loaderFailed = r.err.find("error while loading shared libraries") != std::string::npos;
    EXPECT_EQ(ending(r.status), starts);
    EXPECT_EQ(r.out, starts == "exit 0" ? kOutput : "");
    EXPECT_TRUE(starts == "exit 0" ? r.err.empty() : loaderFailed) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Runs, AddressSpaceLimit, testing::ValuesIn(limits), byName);

}  // namespace
