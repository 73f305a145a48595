// How the program delivers its bytes, decided from what the system answers.
// write(2), poll(2), close(2), the monotonic clock and the pauses are
// replaced at link time (-Wl,--wrap): each row scripts every answer, and
// the run through the real main must make exactly the calls of the row,
// with the bytes and the pauses it names, and end with its status. Time is
// the script's own and passes only in pauses and waits: nothing sleeps.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

int reversePrinterMain();

namespace {

const std::string kOut = "j,i,h,g,f,e,d,c,b,a,";

struct Step {
    std::string call;   // the call as the fakes record it
    long result = 0;    // what it returns: a count, poll's count, 0 or -1
    int err = 0;        // the errno it leaves; for a pause, the error it returns
    short revents = 0;  // poll's answer
    long waitMs = 0;    // how long a poll waits before it answers
};

struct Script {
    bool active = false;
    std::vector<Step> steps;
    std::size_t next = 0;
    bool derailed = false;
    std::vector<std::string> calls;
    long long nowNs = 0;
    double pauseTakes = 1;  // the share of each pause asked for that passes
    bool clockFails = false;
};

Script script;

// The step for the call just made, if it is the next one of the script.
// Otherwise nullptr: the fakes then fail the call, so the run soon ends.
const Step* next(std::string call)
{
    script.calls.push_back(std::move(call));
    if (script.derailed || script.next == script.steps.size() ||
        script.steps[script.next].call != script.calls.back()) {
        script.derailed = true;
        return nullptr;
    }
    return &script.steps[script.next++];
}

Step writes(int fd, const std::string& bytes, long result, int err = 0)
{
    return {.call = "write(" + std::to_string(fd) + ", \"" + bytes + "\")", .result = result, .err = err};
}

Step polls(int timeout, long result, short revents = 0, int err = 0, long waitMs = 0)
{
    return {.call = "poll(1, " + std::to_string(timeout) + ")",
            .result = result,
            .err = err,
            .revents = revents,
            .waitMs = waitMs};
}

Step clockRead()
{
    return {.call = "clock"};
}

Step pauses(long ms, int err = 0)
{
    return {.call = "pause " + std::to_string(ms) + " ms", .err = err};
}

Step closes(int fd, long result, int err = 0)
{
    return {.call = "close(" + std::to_string(fd) + ")", .result = result, .err = err};
}

std::string line(int reason)
{
    return std::string("reverse-printer: write error: ") + strerrordesc_np(reason) + "\n";
}

// The error line, written whole.
Step reports(int reason)
{
    return writes(2, line(reason), static_cast<long>(line(reason).size()));
}

// The steps of an attempt, then a look at the clock and a pause, for each
// pause; without the look where the attempt waits rather than refuses.
std::vector<Step> refusals(const std::vector<Step>& attempt, const std::vector<long>& pausesMs,
                           bool looksAtTheClock = true)
{
    std::vector<Step> steps;
    for (const long ms : pausesMs) {
        steps.insert(steps.end(), attempt.begin(), attempt.end());
        if (looksAtTheClock) {
            steps.push_back(clockRead());
        }
        steps.push_back(pauses(ms));
    }
    return steps;
}

// The same, and then one more attempt, whose look at the clock gives up.
std::vector<Step> refusalsUntilGivingUp(const std::vector<Step>& attempt, const std::vector<long>& pausesMs)
{
    std::vector<Step> steps = refusals(attempt, pausesMs);
    steps.insert(steps.end(), attempt.begin(), attempt.end());
    steps.push_back(clockRead());
    return steps;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> steps;
    for (const std::vector<Step>& part : parts) {
        steps.insert(steps.end(), part.begin(), part.end());
    }
    return steps;
}

// The pauses between refusals, and the give-up point: the first look at
// the clock 2 s or more after the first refusal of a row. 22 pauses pass
// 2,047 ms, where 21 would pass 1,919.
const std::vector<long> kUntilGivingUp = {1,   2,   4,   8,   16,  32,  64,  128, 128, 128, 128,
                                          128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};
const std::vector<long> kJustShortOfGivingUp(kUntilGivingUp.begin(), kUntilGivingUp.end() - 1);
// Pauses that pass half of what they ask: 38 pauses ask for 4,095 ms.
const std::vector<long> kUntilGivingUpAtHalfSpeed = {
    1,   2,   4,   8,   16,  32,  64,  128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};

const std::vector<Step> kInterrupted = {writes(1, kOut, -1, EINTR)};
const std::vector<Step> kReadyYetRefusing = {writes(1, kOut, -1, EAGAIN), polls(0, 1, POLLOUT)};
// A write that would block, a look that finds the descriptor full, and a
// wait that comes back at once with the answer given: no real wait.
std::vector<Step> waitBackAtOnce(long result, short revents)
{
    return {writes(1, kOut, -1, EAGAIN), polls(0, 0), clockRead(), polls(-1, result, revents), clockRead()};
}
const std::vector<Step> kDelivered = {writes(1, kOut, 20), closes(1, 0)};

struct Row {
    const char* name;
    std::vector<Step> steps;
    int status;
    bool clockFails = false;
    double pauseTakes = 1;
};

const Row rows[] = {
    {.name = "one_write_then_close", .steps = kDelivered, .status = 0},
    {.name = "partial_write_goes_on_with_the_rest",
     .steps = {writes(1, kOut, 12), writes(1, "d,c,b,a,", 8), closes(1, 0)},
     .status = 0},
    {.name = "interrupted_write_is_retried_after_a_first_pause",
     .steps = join({kInterrupted, {clockRead(), pauses(1)}, kDelivered}),
     .status = 0},
    {.name = "full_descriptor_is_waited_for_without_a_pause",
     .steps = join(
         {{writes(1, kOut, -1, EAGAIN), polls(0, 0), clockRead(), polls(-1, 1, POLLOUT, 0, 40), clockRead()},
          kDelivered}),
     .status = 0},
    {.name = "ready_yet_refusing_is_retried_after_a_pause",
     .steps = join({kReadyYetRefusing, {clockRead(), pauses(1)}, kDelivered}),
     .status = 0},
    {.name = "interrupted_look_is_retried_after_a_pause",
     .steps =
         join({{writes(1, kOut, -1, EAGAIN), polls(0, -1, 0, EINTR), clockRead(), pauses(1)}, kDelivered}),
     .status = 0},
    {.name = "interrupted_wait_is_retried_after_a_pause",
     .steps = join({{writes(1, kOut, -1, EAGAIN), polls(0, 0), clockRead(), polls(-1, -1, 0, EINTR),
                     clockRead(), clockRead(), pauses(1)},
                    kDelivered}),
     .status = 0},
    {.name = "wait_of_exactly_a_first_pause_is_a_real_wait",
     .steps = join(
         {{writes(1, kOut, -1, EAGAIN), polls(0, 0), clockRead(), polls(-1, 1, POLLOUT, 0, 1), clockRead()},
          kDelivered}),
     .status = 0},
    {.name = "real_wait_starts_the_pauses_again",
     .steps = join(
         {refusals(kInterrupted, {1, 2}),
          {writes(1, kOut, -1, EAGAIN), polls(0, 0), clockRead(), polls(-1, 1, POLLOUT, 0, 5), clockRead()},
          refusals(kInterrupted, {1}),
          kDelivered}),
     .status = 0},
    {.name = "progress_starts_the_pauses_again",
     .steps = join({refusals(kInterrupted, {1, 2}),
                    {writes(1, kOut, 12)},
                    refusals({writes(1, "d,c,b,a,", -1, EINTR)}, {1}),
                    {writes(1, "d,c,b,a,", 8), closes(1, 0)}}),
     .status = 0},
    {.name = "progress_starts_the_give_up_clock_again",
     .steps = join({refusals(kInterrupted, kJustShortOfGivingUp),
                    {writes(1, kOut, 12)},
                    refusalsUntilGivingUp({writes(1, "d,c,b,a,", -1, EINTR)}, kUntilGivingUp),
                    {reports(EINTR)}}),
     .status = 1},
    {.name = "interrupted_for_ever_gives_up_after_two_seconds",
     .steps = join({refusalsUntilGivingUp(kInterrupted, kUntilGivingUp), {reports(EINTR)}}),
     .status = 1},
    {.name = "ready_yet_refusing_for_ever_gives_up_after_two_seconds",
     .steps = join({refusalsUntilGivingUp(kReadyYetRefusing, kUntilGivingUp), {reports(EAGAIN)}}),
     .status = 1},
    {.name = "wait_back_at_once_with_room_for_ever_gives_up",
     .steps = join({refusalsUntilGivingUp(waitBackAtOnce(1, POLLOUT), kUntilGivingUp), {reports(EAGAIN)}}),
     .status = 1},
    {.name = "wait_back_at_once_with_an_error_for_ever_gives_up",
     .steps = join({refusalsUntilGivingUp(waitBackAtOnce(1, POLLERR), kUntilGivingUp), {reports(EAGAIN)}}),
     .status = 1},
    {.name = "wait_back_at_once_with_a_hang_up_for_ever_gives_up",
     .steps = join({refusalsUntilGivingUp(waitBackAtOnce(1, POLLHUP), kUntilGivingUp), {reports(EAGAIN)}}),
     .status = 1},
    {.name = "wait_back_at_once_with_an_invalid_descriptor_for_ever_gives_up",
     .steps = join({refusalsUntilGivingUp(waitBackAtOnce(1, POLLNVAL), kUntilGivingUp), {reports(EAGAIN)}}),
     .status = 1},
    {.name = "wait_back_at_once_with_no_event_for_ever_gives_up",
     .steps = join({refusalsUntilGivingUp(waitBackAtOnce(0, 0), kUntilGivingUp), {reports(EAGAIN)}}),
     .status = 1},
    {.name = "pauses_cut_short_give_up_by_the_clock",
     .steps = join({refusalsUntilGivingUp(kInterrupted, kUntilGivingUpAtHalfSpeed), {reports(EINTR)}}),
     .status = 1,
     .pauseTakes = 0.5},
    {.name = "failed_pause_ends_the_run",
     .steps = join({kInterrupted, {clockRead(), pauses(1, EINVAL), reports(EINTR)}}),
     .status = 1},
    {.name = "unreadable_clock_ends_the_run",
     .steps = join({kInterrupted, {clockRead(), reports(EINTR)}}),
     .status = 1,
     .clockFails = true},
    // Under RLIMIT_NOFILE 0, poll refuses one descriptor: a full descriptor
    // and a refusing one look the same, so it waits as a blocking write would.
    {.name = "refused_look_waits_by_pausing_past_the_give_up_point",
     .steps = join(
         {refusals({writes(1, kOut, -1, EAGAIN), polls(0, -1, 0, EINVAL)}, kUntilGivingUpAtHalfSpeed, false),
          kDelivered}),
     .status = 0},
    {.name = "zero_count_is_no_space", .steps = {writes(1, kOut, 0), reports(ENOSPC)}, .status = 1},
    {.name = "count_above_what_was_asked_is_an_io_error",
     .steps = {writes(1, kOut, 21), reports(EIO)},
     .status = 1},
    {.name = "minus_one_without_an_errno_is_an_io_error",
     .steps = {writes(1, kOut, -1, 0), reports(EIO)},
     .status = 1},
    {.name = "count_below_minus_one_is_an_io_error",
     .steps = {writes(1, kOut, -2, EINTR), reports(EIO)},
     .status = 1},
    {.name = "other_error_stops_at_once", .steps = {writes(1, kOut, -1, EPIPE), reports(EPIPE)}, .status = 1},
    {.name = "close_error_after_delivery",
     .steps = {writes(1, kOut, 20), closes(1, -1, EIO), reports(EIO)},
     .status = 1},
    {.name = "error_line_goes_on_after_an_interruption_and_a_partial_write",
     .steps = {writes(1, kOut, 0), writes(2, line(ENOSPC), -1, EINTR), clockRead(), pauses(1),
               writes(2, line(ENOSPC), 30), writes(2, line(ENOSPC).substr(30), 24)},
     .status = 1},
    {.name = "error_line_interrupted_for_ever_gives_up",
     .steps = join(
         {{writes(1, kOut, 0)}, refusalsUntilGivingUp({writes(2, line(ENOSPC), -1, EINTR)}, kUntilGivingUp)}),
     .status = 1},
    {.name = "standard_error_failing_too_still_ends_with_one",
     .steps = {writes(1, kOut, -1, EIO), writes(2, line(EIO), -1, EIO)},
     .status = 1},
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class Delivery : public testing::TestWithParam<Row> {};

TEST_P(Delivery, MakesExactlyTheseCalls)
{
    const Row& row = GetParam();
    script = {.active = true, .steps = row.steps, .pauseTakes = row.pauseTakes, .clockFails = row.clockFails};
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

INSTANTIATE_TEST_SUITE_P(Rows, Delivery, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

// The fakes. Outside a row they pass every call on, as the test framework
// makes some of these calls itself.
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
    const Step* step = count == 1
                           ? next("poll(" + std::to_string(fds[0].fd) + ", " + std::to_string(timeout) + ")")
                           : next("poll of " + std::to_string(count) + " descriptors");
    if (step == nullptr) {
        errno = EBADF;
        return -1;
    }
    script.nowNs += step->waitMs * 1000000LL;
    fds[0].revents = step->revents;
    errno = step->err;
    return static_cast<int>(step->result);
}
}

// The time functions have other names where a 32-bit C library gives a
// 64-bit time_t (glibc 2.39 renamed the macro that says so).
#if defined(__USE_TIME64_REDIRECTS) || (defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
#define REVERSE_PRINTER_WRAP(name) __wrap___##name##64
#define REVERSE_PRINTER_WRAP_SLEEP __wrap___clock_nanosleep_time64
#else
#define REVERSE_PRINTER_WRAP(name) __wrap_##name
#define REVERSE_PRINTER_WRAP_SLEEP __wrap_clock_nanosleep
#endif

extern "C" {
int REVERSE_PRINTER_WRAP(clock_gettime)(clockid_t clock, timespec* now)
{
    if (!script.active || clock != CLOCK_MONOTONIC || next("clock") == nullptr || script.clockFails) {
        errno = EINVAL;
        return -1;
    }
    now->tv_sec = static_cast<time_t>(script.nowNs / 1000000000);
    now->tv_nsec = static_cast<long>(script.nowNs % 1000000000);
    return 0;
}

int REVERSE_PRINTER_WRAP_SLEEP(clockid_t clock, int flags, const timespec* pause, timespec* /*remaining*/)
{
    const long long ns = (static_cast<long long>(pause->tv_sec) * 1000000000) + pause->tv_nsec;
    if (!script.active || clock != CLOCK_MONOTONIC || flags != 0) {
        return EINVAL;
    }
    const Step* step = next("pause " + std::to_string(ns / 1000000) + " ms" +
                            (ns % 1000000 != 0 ? " and " + std::to_string(ns % 1000000) + " ns" : ""));
    if (step == nullptr) {
        return EINVAL;
    }
    if (step->err == 0) {
        script.nowNs += static_cast<long long>(static_cast<double>(ns) * script.pauseTakes);
    }
    return step->err;
}
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
