// How the program delivers its bytes, decided from what the system answers.
// write(2), fcntl(2), poll(2) and close(2) are replaced at link time
// (-Wl,--wrap): each row scripts every answer, and the run through the real
// main must make exactly the row's calls, with the bytes and the pauses it
// names, and end with its status. A pause is a poll on no descriptor, so
// nothing sleeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

int reversePrinterMain();

namespace {

const std::string kOut = "j,i,h,g,f,e,d,c,b,a,";

struct Step {
    std::string call;   // the call as the fakes record it
    long result = 0;    // what it returns: a count, flags, poll's count, 0 or -1
    int err = 0;        // the errno it leaves
    short revents = 0;  // poll's answer
};

struct Script {
    bool active = false;
    std::vector<Step> steps;
    std::size_t next = 0;
    std::vector<std::string> calls;
};

Script script;

// The step for the call just made, if it is the next one of the script.
// Otherwise nullptr: the fakes then fail the call, so the run soon ends.
const Step* next(std::string call)
{
    script.calls.push_back(std::move(call));
    if (script.next == script.steps.size() || script.steps[script.next].call != script.calls.back()) {
        script.next = script.steps.size();
        return nullptr;
    }
    return &script.steps[script.next++];
}

Step writes(int fd, const std::string& bytes, long result, int err = 0)
{
    return {.call = "write(" + std::to_string(fd) + ", \"" + bytes + "\")", .result = result, .err = err};
}

Step flags(int fd, long result)
{
    return {.call = "fcntl(" + std::to_string(fd) + ", F_GETFL)", .result = result};
}

Step polls(int timeout, long result, short revents = 0, int err = 0)
{
    return {
        .call = "poll(1, " + std::to_string(timeout) + ")", .result = result, .err = err, .revents = revents};
}

Step pauses(int ms, long result = 0, int err = 0)
{
    return {.call = "pause " + std::to_string(ms) + " ms", .result = result, .err = err};
}

Step closes(int fd, long result, int err = 0)
{
    return {.call = "close(" + std::to_string(fd) + ")", .result = result, .err = err};
}

std::string line(const std::string& reason)
{
    return "reverse-printer: write error: " + reason + "\n";
}

// The error line, written whole.
Step reports(const std::string& reason)
{
    return writes(2, line(reason), static_cast<long>(line(reason).size()));
}

Step reports(int reason)
{
    return reports(strerrordesc_np(reason));
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> steps;
    for (const std::vector<Step>& part : parts) {
        steps.insert(steps.end(), part.begin(), part.end());
    }
    return steps;
}

// The attempt's steps and then a pause, for each pause named.
std::vector<Step> refusals(const std::vector<Step>& attempt, const std::vector<int>& pausesMs,
                           long pauseResult = 0, int pauseErr = 0)
{
    std::vector<Step> steps;
    for (const int ms : pausesMs) {
        steps.insert(steps.end(), attempt.begin(), attempt.end());
        steps.push_back(pauses(ms, pauseResult, pauseErr));
    }
    return steps;
}

std::vector<Step> times(int n, const std::vector<Step>& attempt)
{
    std::vector<Step> steps;
    for (int i = 0; i < n; ++i) {
        steps.insert(steps.end(), attempt.begin(), attempt.end());
    }
    return steps;
}

// n pauses: 1 ms, doubling up to 128 ms.
std::vector<int> schedule(int n)
{
    std::vector<int> ms;
    for (int next = 1; static_cast<int>(ms.size()) < n; next = std::min(next * 2, 128)) {
        ms.push_back(next);
    }
    return ms;
}

// A row of refusals gives up at the first refusal after pauses that asked
// for 2 s: 22 of them ask for 2,047 ms, where 21 ask for 1,919.
const std::vector<int> kUntilGivingUp = schedule(22);
const std::vector<int> kJustShortOfGivingUp = schedule(21);

const std::vector<Step> kInterrupted = {writes(1, kOut, -1, EINTR)};
const std::vector<Step> kWouldBlock = {writes(1, kOut, -1, EAGAIN), flags(1, O_WRONLY | O_NONBLOCK)};
const std::vector<Step> kRealWait = join({kWouldBlock, {polls(0, 0), polls(-1, 1, POLLOUT)}});
const std::vector<Step> kRefusedLook = join({kWouldBlock, {polls(0, -1, 0, EINVAL)}});
const std::vector<Step> kDelivered = {writes(1, kOut, 20), closes(1, 0)};

struct Row {
    const char* name;
    std::vector<Step> steps;
    int status;
    bool smallBuffer = false;  // for the build whose buffer cannot hold the twenty bytes
};

const Row rows[] = {
    // name, steps, status, for the small buffer build
    {"text_that_does_not_fit_is_not_delivered", {reports(ENOBUFS)}, 1, true},
    {"one_write_then_close", kDelivered, 0},
    {"partial_write_goes_on_with_the_rest", {writes(1, kOut, 12), writes(1, "d,c,b,a,", 8), closes(1, 0)}, 0},
    // However often other writers take the room first, and however short
    // each wait: a wait that poll ends with room is no refusal.
    {"room_lost_to_other_writers_is_waited_for_again", join({times(30, kRealWait), kDelivered}), 0},
    {"ready_yet_refusing_is_a_refusal", join({kWouldBlock, {polls(0, 1, POLLOUT), pauses(1)}, kDelivered}),
     0},
    {"wait_ended_without_room_is_a_refusal",
     join({kWouldBlock, {polls(0, 0), polls(-1, 1, POLLERR), pauses(1)}, kDelivered}), 0},
    {"blocking_output_that_would_block_has_timed_out",
     {writes(1, kOut, -1, EAGAIN), flags(1, O_WRONLY), reports(EAGAIN)},
     1},
    {"interrupted_write_is_a_refusal", join({kInterrupted, {pauses(1)}, kDelivered}), 0},
    {"refusals_give_up_after_two_seconds_of_pauses",
     join({refusals(kInterrupted, kUntilGivingUp), kInterrupted, {reports(EINTR)}}), 1},
    {"pauses_that_fail_still_count",
     join({refusals(kInterrupted, kUntilGivingUp, -1, EINTR), kInterrupted, {reports(EINTR)}}), 1},
    {"progress_starts_the_row_again",
     join({refusals(kInterrupted, kJustShortOfGivingUp),
           {writes(1, kOut, 12)},
           refusals({writes(1, "d,c,b,a,", -1, EINTR)}, kUntilGivingUp),
           {writes(1, "d,c,b,a,", -1, EINTR), reports(EINTR)}}),
     1},
    {"real_wait_starts_the_row_again",
     join({refusals(kInterrupted, kJustShortOfGivingUp),
           kRealWait,
           refusals(kInterrupted, kUntilGivingUp),
           kInterrupted,
           {reports(EINTR)}}),
     1},
    {"interrupted_wait_is_a_refusal",
     join({refusals(kInterrupted, kJustShortOfGivingUp),
           kWouldBlock,
           {polls(0, 0), polls(-1, -1, 0, EINTR), pauses(128)},
           kInterrupted,
           {reports(EINTR)}}),
     1},
    // Under RLIMIT_NOFILE 0, poll refuses one descriptor: a full descriptor
    // and a refusing one look the same, so it waits as a blocking write would.
    {"refused_poll_waits_by_pausing_and_never_gives_up",
     join({refusals(kRefusedLook, schedule(40)), kDelivered}), 0},
    {"refused_poll_starts_the_row_again",
     join({refusals(kInterrupted, kJustShortOfGivingUp),
           refusals(kRefusedLook, {128}),
           refusals(kInterrupted, std::vector<int>(15, 128)),
           kInterrupted,
           {reports(EINTR)}}),
     1},
    {"zero_count_is_no_space", {writes(1, kOut, 0), reports(ENOSPC)}, 1},
    {"count_above_what_was_asked_is_an_io_error", {writes(1, kOut, 21), reports(EIO)}, 1},
    {"minus_one_without_an_errno_is_an_io_error", {writes(1, kOut, -1, 0), reports(EIO)}, 1},
    {"count_below_minus_one_is_an_io_error", {writes(1, kOut, -2, EINTR), reports(EIO)}, 1},
    {"other_error_stops_at_once", {writes(1, kOut, -1, EPIPE), reports(EPIPE)}, 1},
    {"close_error_after_delivery", {writes(1, kOut, 20), closes(1, -1, EIO), reports(EIO)}, 1},
    {"unknown_errno_is_named_by_its_number", {writes(1, kOut, -1, 4000), reports("Unknown error 4000")}, 1},
    {"error_line_is_delivered_as_the_output_is",
     {writes(1, kOut, 0), writes(2, line("No space left on device"), -1, EINTR), pauses(1),
      writes(2, line("No space left on device"), 30), writes(2, "No space left on device\n", 24)},
     1},
    {"standard_error_failing_too_still_ends_with_one",
     {writes(1, kOut, -1, EIO), writes(2, line("Input/output error"), -1, EIO)},
     1},
};

#ifdef REVERSE_PRINTER_ROOM
constexpr bool kSmallBuffer = true;
#else
constexpr bool kSmallBuffer = false;
#endif

std::vector<Row> rowsOfThisBuild()
{
    std::vector<Row> these;
    std::copy_if(std::begin(rows), std::end(rows), std::back_inserter(these),
                 [](const Row& row) { return row.smallBuffer == kSmallBuffer; });
    return these;
}

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class Delivery : public testing::TestWithParam<Row> {};

TEST_P(Delivery, MakesExactlyTheseCalls)
{
    const Row& row = GetParam();
    script = {.active = true, .steps = row.steps};
    const int status = reversePrinterMain();
    script.active = false;
    std::vector<std::string> expected;
    expected.reserve(row.steps.size());
    for (const Step& step : row.steps) {
        expected.push_back(step.call);
    }
    EXPECT_EQ(script.calls, expected);
    EXPECT_EQ(status, row.status);
}

INSTANTIATE_TEST_SUITE_P(Rows, Delivery, testing::ValuesIn(rowsOfThisBuild()),
                         [](const testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

// fcntl has other names where a 32-bit C library gives a 64-bit off_t or
// time_t (glibc 2.39 renamed the macro that says so); the link wraps all.
#if defined(__USE_TIME64_REDIRECTS) || (defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
#define REVERSE_PRINTER_WRAP_FCNTL __wrap___fcntl_time64
#elif defined(__USE_FILE_OFFSET64)
#define REVERSE_PRINTER_WRAP_FCNTL __wrap_fcntl64
#else
#define REVERSE_PRINTER_WRAP_FCNTL __wrap_fcntl
#endif

// The fakes. Outside a row, write, poll and close pass every call on, as
// the test framework makes some of them itself; it makes no fcntl call.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" {
ssize_t __real_write(int fd, const void* data, std::size_t size);
int __real_close(int fd);
int __real_poll(pollfd* fds, nfds_t count, int timeout);

ssize_t __wrap_write(int fd, const void* data, std::size_t size)
{
    if (!script.active) {
        return __real_write(fd, data, size);
    }
    const Step* step = next(writes(fd, std::string(static_cast<const char*>(data), size), 0).call);
    errno = step != nullptr ? step->err : EBADF;
    return step != nullptr ? step->result : -1;
}

int __wrap_close(int fd)
{
    if (!script.active) {
        return __real_close(fd);
    }
    const Step* step = next(closes(fd, 0).call);
    errno = step != nullptr ? step->err : EBADF;
    return step != nullptr ? static_cast<int>(step->result) : -1;
}

int __wrap_poll(pollfd* fds, nfds_t count, int timeout)
{
    if (!script.active) {
        return __real_poll(fds, count, timeout);
    }
    std::string call = "poll of " + std::to_string(count) + " descriptors";
    if (count == 0) {
        call = pauses(timeout).call;
    } else if (count == 1) {
        call = "poll(" + std::to_string(fds[0].fd) + ", " + std::to_string(timeout) + ")";
    }
    const Step* step = next(call);
    if (step == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (count == 1) {
        fds[0].revents = step->revents;
    }
    errno = step->err;
    return static_cast<int>(step->result);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): fcntl's own signature
int REVERSE_PRINTER_WRAP_FCNTL(int fd, int cmd, ...)
{
    const Step* step = script.active ? next("fcntl(" + std::to_string(fd) + ", " +
                                            (cmd == F_GETFL ? "F_GETFL" : std::to_string(cmd)) + ")")
                                     : nullptr;
    errno = step != nullptr ? step->err : ENOSYS;
    return step != nullptr ? static_cast<int>(step->result) : -1;
}
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
