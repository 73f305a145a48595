// The built program as a process: spawned directly with chosen arguments,
// environment, standard input and standard output, and judged by the bytes
// it delivers, what it writes to standard error and how it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string kOutput = "j,i,h,g,f,e,d,c,b,a,";

enum class In { DevNull, Closed, PipeWithData };
enum class Out { Pipe, RegularFile, Terminal, DevFull, Closed, ReadOnly, PipeWithoutReader };

struct Launch {
    std::vector<std::string> args;
    bool emptyEnvironment = false;
    In in = In::DevNull;
    Out out = Out::Pipe;
    bool ignoreSigpipe = false;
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

// Child side, between fork and exec: only async-signal-safe calls. Sources
// are first lifted above the standard descriptors so that no dup2 can
// overwrite one that is still needed.
[[noreturn]] void becomeProgram(const int (&source)[3], char** argv, char** envp, bool ignoreSigpipe)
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
    execve(REVERSE_PRINTER_PATH, argv, envp);
    _exit(127);
}

Result run(const Launch& launch)
{
    int inFd = -1;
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

    std::vector<std::string> args = launch.args;
    args.insert(args.begin(), "reverse-printer");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    char* noEnvironment[] = {nullptr};
    char** envp = launch.emptyEnvironment ? noEnvironment : environ;

    const int source[3] = {inFd, outFd, errPipe[1]};
    const pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        becomeProgram(source, argv.data(), envp, launch.ignoreSigpipe);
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
    if (!outPath.empty()) {
        const int fd = open(outPath.c_str(), O_RDONLY | O_CLOEXEC);
        check(fd >= 0, "open output file");
        result.out = readAll(fd);
        close(fd);
        unlink(outPath.c_str());
    }
    return result;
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

INSTANTIATE_TEST_SUITE_P(Runs, Delivers, testing::ValuesIn(deliveries),
                         [](const testing::TestParamInfo<Delivery>& info) { return info.param.name; });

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
    EXPECT_EQ(r.err, std::string("reverse-printer: write error: ") + std::strerror(GetParam().reason) + "\n");
    ASSERT_TRUE(WIFEXITED(r.status)) << "wait status " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
}

INSTANTIATE_TEST_SUITE_P(Runs, ReportsWriteError, testing::ValuesIn(failures),
                         [](const testing::TestParamInfo<Failure>& info) { return info.param.name; });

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
