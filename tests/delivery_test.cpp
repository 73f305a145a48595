// How the program delivers its bytes, decided from what the system answers.
// write(2), poll(2), getsockopt(2), fcntl(2), clock_gettime(2), nanosleep(2)
// and close(2) are replaced at link time (-Wl,--wrap): each row scripts
// every answer, and the run through the real main must make exactly the
// row's calls, with the bytes and the pauses it names, and end with its
// status. Nothing sleeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

int reversePrinterMain();

namespace {

const std::string kOut = "j,i,h,g,f,e,d,c,b,a,";

struct Step {
    std::string call;         // the call as the fakes record it
    long result = 0;          // what it returns: a count, flags, poll's count, 0 or -1
    int err = 0;              // the errno it leaves
    short revents = 0;        // poll's answer
    long long timeoutUs = 0;  // getsockopt's send timeout
    int replyBytes = 0;       // getsockopt's reply, where it is not a whole timeval: bytes of 1
    long long leftNs = -1;    // what nanosleep says is left, where it says
    long long nowNs = 0;      // the monotonic clock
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

Step sendTimeout(int fd, long result, long long timeoutUs, int err = 0, int replyBytes = 0)
{
    return {.call = "getsockopt(" + std::to_string(fd) + ", SO_SNDTIMEO)",
            .result = result,
            .err = err,
            .timeoutUs = timeoutUs,
            .replyBytes = replyBytes};
}

Step clock(long long nowNs)
{
    return {.call = "clock_gettime(CLOCK_MONOTONIC)", .nowNs = nowNs};
}

Step polls(int fd, int timeout, long result, short revents = 0, int err = 0)
{
    return {.call = "poll(" + std::to_string(fd) + ", " + std::to_string(timeout) + ")",
            .result = result,
            .err = err,
            .revents = revents};
}

// A pause is named by its length in ms, where it is a whole number of them.
std::string pauseCall(long long ns)
{
    return ns % 1000000 == 0 ? "pause " + std::to_string(ns / 1000000) + " ms"
                             : "pause of " + std::to_string(ns) + " ns";
}

Step pauses(int ms, long result = 0, int err = 0)
{
    return {.call = pauseCall(ms * 1000000LL), .result = result, .err = err};
}

// The ways a pause can go, each the steps of a pause of ms.
std::vector<Step> pausesWhole(int ms)
{
    return {pauses(ms)};
}
// A signal cuts it short halfway, and the rest is slept.
std::vector<Step> pausesInterruptedHalfway(int ms)
{
    const long long ns = ms * 1000000LL;
    return {{.call = pauseCall(ns), .result = -1, .err = EINTR, .leftNs = ns / 2},
            {.call = pauseCall(ns / 2)}};
}
// A sandbox refuses it.
std::vector<Step> pausesRefused(int ms)
{
    return {pauses(ms, -1, EPERM)};
}
// A sandbox cuts it short before any of it passed.
std::vector<Step> pausesCutShortAtOnce(int ms)
{
    return {pauses(ms, -1, EINTR)};
}
// An attempt that makes no pause.
std::vector<Step> noPause(int /*ms*/)
{
    return {};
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

// The attempt's steps and then a pause that goes as said, for each pause named.
std::vector<Step> refusals(const std::vector<Step>& attempt, const std::vector<int>& pausesMs,
                           std::vector<Step> (*pause)(int) = pausesWhole)
{
    std::vector<Step> steps;
    for (const int ms : pausesMs) {
        steps.insert(steps.end(), attempt.begin(), attempt.end());
        const std::vector<Step> paused = pause(ms);
        steps.insert(steps.end(), paused.begin(), paused.end());
    }
    return steps;
}

// n pauses: from the first, 1 ms unless said, doubling up to 128 ms.
std::vector<int> schedule(int n, int first = 1)
{
    std::vector<int> ms;
    for (int next = first; static_cast<int>(ms.size()) < n; next = std::min(next * 2, 128)) {
        ms.push_back(next);
    }
    return ms;
}

// A row of counted pauses gives up at the first refusal after pauses that
// asked for 2 s: 22 of them ask for 2,047 ms, where 21 ask for 1,919.
const std::vector<int> kUntilGivingUp = schedule(22);
const std::vector<int> kJustShortOfGivingUp = schedule(21);

constexpr long kNonBlocking = O_WRONLY | O_NONBLOCK;
constexpr long long kSecondNs = 1000000000;

const std::vector<Step> kInterrupted = {writes(1, kOut, -1, EINTR)};
// No room: the first refusal since progress reads the send timeout, which a
// pipe has none of; every one asks whether the write waits itself.
const std::vector<Step> kFirstNoRoom = {writes(1, kOut, -1, EAGAIN), sendTimeout(1, -1, 0, ENOTSOCK),
                                        flags(1, kNonBlocking)};
const std::vector<Step> kNoRoom = {writes(1, kOut, -1, EAGAIN), flags(1, kNonBlocking)};
// On a non-blocking descriptor a quick look, and where it finds no room, a
// poll of up to 500 ms.
const std::vector<Step> kRoomCame = {polls(1, 0, 0), polls(1, 500, 1, POLLOUT)};
const std::vector<Step> kTimedOut = {polls(1, 0, 0), polls(1, 500, 0)};
const std::vector<Step> kReadyYetRefusing = {polls(1, 0, 1, POLLOUT)};
const std::vector<Step> kPollRefused = {polls(1, 0, -1, 0, EINVAL)};
const std::vector<Step> kPollRefusedInSandbox = {polls(1, 0, -1, 0, EPERM)};
const std::vector<Step> kDelivered = {writes(1, kOut, 20), closes(1, 0)};

// Refusals since progress, each the attempt and a pause that goes as said:
// past the 22 counted pauses that give up, and then delivery; or to the
// give-up, with its reason.
std::vector<Step> waitsForEver(const std::vector<Step>& attempt,
                               std::vector<Step> (*pause)(int) = pausesWhole)
{
    return join({refusals(join({kFirstNoRoom, attempt}), {1}, pause),
                 refusals(join({kNoRoom, attempt}), schedule(39, 2), pause), kDelivered});
}
std::vector<Step> givesUp(const std::vector<Step>& attempt, std::vector<Step> (*pause)(int), int reason)
{
    return join({refusals(join({kFirstNoRoom, attempt}), {1}, pause),
                 refusals(join({kNoRoom, attempt}), schedule(21, 2), pause),
                 kNoRoom,
                 attempt,
                 {reports(reason)}});
}

// A socket whose send timeout is 1 s, the first refusal at 0 s on the clock.
const std::vector<Step> kFirstNoRoomOnASocket = {writes(1, kOut, -1, EAGAIN), sendTimeout(1, 0, 1000000),
                                                 clock(0), clock(0), flags(1, kNonBlocking)};
// A later refusal on it at the time given.
std::vector<Step> noRoomOnASocketAt(long long nowNs, long flagsResult = kNonBlocking)
{
    return {writes(1, kOut, -1, EAGAIN), clock(nowNs), flags(1, flagsResult)};
}

struct Row {
    const char* name;
    std::vector<Step> steps;
    int status;
    int room = 0;  // for the build whose buffer has this room, not the program's
};

// The longest text that the C library has for an errno, and that errno.
int longestReason()
{
    int longest = EIO;
    for (int err = 1; err < 4096; ++err) {
        const char* reason = strerrordesc_np(err);
        if (reason != nullptr && std::strlen(reason) > std::strlen(strerrordesc_np(longest))) {
            longest = err;
        }
    }
    return longest;
}

const Row rows[] = {
    // name, steps, status, the room of the build it is for
    {"text_that_does_not_fit_is_not_delivered", {reports(ENOBUFS)}, 1, 19},
    {"text_that_exactly_fills_the_buffer_is_delivered", kDelivered, 0, 20},
    {"one_write_then_close", kDelivered, 0},
    {"partial_write_goes_on_with_the_rest", {writes(1, kOut, 12), writes(1, "d,c,b,a,", 8), closes(1, 0)}, 0},
    {"write_that_leaves_one_byte_goes_on_with_it", {writes(1, kOut, 19), writes(1, ",", 1), closes(1, 0)}, 0},

    // Without room, a poll waits for it, and a write follows every wait:
    // at once where poll saw room come, else after a pause, so that room
    // poll does not report, an event and a poll that does not wait all
    // come back to the write's own answer, without a spin.
    {"room_that_comes_is_written_at_once", join({kFirstNoRoom, kRoomCame, kDelivered}), 0},
    // However often other writers take the room first.
    {"room_lost_to_other_writers_is_waited_for_again",
     join({kFirstNoRoom, kRoomCame, refusals(join({kNoRoom, kRoomCame}), std::vector<int>(30), noPause),
           kDelivered}),
     0},
    {"wait_that_times_out_is_followed_by_a_pause_and_a_write",
     join({kFirstNoRoom, kTimedOut, {pauses(1)}, kDelivered}), 0},
    {"full_descriptor_without_a_send_timeout_waits_for_ever", waitsForEver(kTimedOut), 0},
    {"event_without_room_comes_back_to_the_writes_answer",
     join({kFirstNoRoom,
           {polls(1, 0, 0), polls(1, 500, 1, POLLERR | POLLHUP), pauses(1)},
           {writes(1, kOut, -1, EPIPE), reports(EPIPE)}}),
     1},
    {"ready_yet_refusing_waits_for_ever_by_pausing", waitsForEver(kReadyYetRefusing), 0},
    // A blocking descriptor's write waits itself, as long as a blocking
    // write does; it refuses only where another process set O_NONBLOCK for
    // that write, or a socket's send timeout has passed.
    {"blocking_descriptor_is_paused_for_not_polled",
     join({{writes(1, kOut, -1, EAGAIN), sendTimeout(1, -1, 0, ENOTSOCK), flags(1, O_WRONLY), pauses(1)},
           kDelivered}),
     0},
    {"descriptor_whose_flags_cannot_be_read_is_polled",
     join({{writes(1, kOut, -1, EAGAIN), sendTimeout(1, -1, 0, ENOTSOCK), flags(1, -1)},
           kRoomCame,
           kDelivered}),
     0},

    // Where poll is refused, with any errno, the pauses are the wait, and
    // never end the run: RLIMIT_NOFILE 0, or a sandbox.
    {"refused_poll_waits_by_pausing_for_ever", waitsForEver(kPollRefused), 0},
    {"poll_refused_with_its_own_timeouts_errno_is_no_timeout",
     join({kFirstNoRoom, {polls(1, 0, -1, 0, ETIMEDOUT), pauses(1)}, kDelivered}), 0},
    {"poll_refused_while_waiting_is_followed_by_a_pause_and_a_write",
     join({kFirstNoRoom, {polls(1, 0, 0), polls(1, 500, -1, 0, EINTR), pauses(1)}, kDelivered}), 0},
    {"refused_poll_waits_through_interrupted_pauses", waitsForEver(kPollRefused, pausesInterruptedHalfway),
     0},
    // A sandbox that refuses both poll and sleeping leaves no way to wait:
    // the counted pauses give up, with poll's reason.
    {"refused_poll_without_pauses_gives_up_with_its_reason",
     givesUp(kPollRefusedInSandbox, pausesRefused, EPERM), 1},
    // A pause cut short before any of it passed did not happen.
    {"refused_poll_with_pauses_cut_short_at_once_gives_up_with_its_reason",
     givesUp(kPollRefusedInSandbox, pausesCutShortAtOnce, EPERM), 1},
    {"refused_poll_waits_again_once_a_pause_works",
     join({kFirstNoRoom,
           kPollRefusedInSandbox,
           {pauses(1, -1, EPERM)},
           refusals(join({kNoRoom, kPollRefusedInSandbox}), schedule(39, 2)),
           kDelivered}),
     0},
    {"ready_yet_refusing_without_pauses_gives_up", givesUp(kReadyYetRefusing, pausesRefused, EAGAIN), 1},
    {"blocking_descriptor_without_pauses_gives_up",
     join({{writes(1, kOut, -1, EAGAIN), sendTimeout(1, -1, 0, ENOTSOCK), flags(1, O_WRONLY),
            pauses(1, -1, EPERM)},
           refusals({writes(1, kOut, -1, EAGAIN), flags(1, O_WRONLY)}, schedule(21, 2), pausesRefused),
           {writes(1, kOut, -1, EAGAIN), flags(1, O_WRONLY), reports(EAGAIN)}}),
     1},
    // A poll that waited its whole timeout is a wait, though no pause works.
    {"timed_out_poll_without_pauses_waits_for_ever", waitsForEver(kTimedOut, pausesRefused), 0},

    // A socket's send timeout, read back whole at the first refusal since
    // progress, is a deadline on the monotonic clock: the first refusal at
    // or after it stops the run, as the kernel reports it, and each poll
    // ends by it.
    {"send_timeout_is_a_deadline_from_the_first_refusal",
     join({kFirstNoRoomOnASocket,
           kTimedOut,
           {pauses(1)},
           noRoomOnASocketAt(500000000),
           kTimedOut,
           {pauses(2)},
           {writes(1, kOut, -1, EAGAIN), clock(kSecondNs), reports(EAGAIN)}}),
     1},
    {"refusal_just_before_the_deadline_waits_what_is_left",
     join({kFirstNoRoomOnASocket,
           kTimedOut,
           {pauses(1)},
           noRoomOnASocketAt(kSecondNs - 1),
           {polls(1, 0, 0), polls(1, 1, 1, POLLOUT)},
           kDelivered}),
     0},
    {"send_timeout_that_room_comes_within_delivers", join({kFirstNoRoomOnASocket, kRoomCame, kDelivered}), 0},
    {"send_timeout_of_seconds_and_microseconds",
     join({{writes(1, kOut, -1, EAGAIN), sendTimeout(1, 0, 2000001), clock(0), clock(0),
            flags(1, kNonBlocking)},
           kTimedOut,
           {pauses(1)},
           noRoomOnASocketAt(2000000999),
           {polls(1, 0, 0), polls(1, 1, 0), pauses(2)},
           {writes(1, kOut, -1, EAGAIN), clock(2000001000), reports(EAGAIN)}}),
     1},
    {"send_timeout_beyond_31_years_is_cut_to_it",
     join({{writes(1, kOut, -1, EAGAIN), sendTimeout(1, 0, 10000000000000000), clock(0), clock(0),
            flags(1, kNonBlocking)},
           kTimedOut,
           {pauses(1)},
           noRoomOnASocketAt((1000000000 - 1) * kSecondNs),
           kRoomCame,
           kDelivered}),
     0},
    // On a blocking socket the kernel has waited already: the write after
    // the deadline stops the run, within twice the timeout.
    {"blocking_socket_stops_at_the_first_refusal_after_the_deadline",
     join({{writes(1, kOut, -1, EAGAIN), sendTimeout(1, 0, 1000000), clock(0), clock(0), flags(1, O_RDWR),
            pauses(1)},
           {writes(1, kOut, -1, EAGAIN), clock(kSecondNs), reports(EAGAIN)}}),
     1},
    // Where its flag was set by another process, a blocking socket keeps its deadline.
    {"socket_whose_flag_flips_keeps_its_deadline",
     join({kFirstNoRoomOnASocket,
           kTimedOut,
           {pauses(1)},
           noRoomOnASocketAt(500000000, O_RDWR),
           {pauses(2)},
           {writes(1, kOut, -1, EAGAIN), clock(kSecondNs), reports(EAGAIN)}}),
     1},
    {"progress_reads_the_send_timeout_again",
     join({kFirstNoRoomOnASocket,
           kTimedOut,
           {pauses(1)},
           {writes(1, kOut, 12), writes(1, "d,c,b,a,", -1, EAGAIN), sendTimeout(1, 0, 1000000),
            clock(900000000), clock(900000000), flags(1, kNonBlocking)},
           kTimedOut,
           {pauses(1)},
           {writes(1, "d,c,b,a,", -1, EAGAIN), clock(1900000000), reports(EAGAIN)}}),
     1},
    // A timeout that cannot be read whole is none, as is one of zero.
    {"send_timeout_that_reads_back_short_is_none",
     join({{writes(1, kOut, -1, EAGAIN), sendTimeout(1, 0, 0, 0, 4), flags(1, kNonBlocking)},
           kRoomCame,
           kDelivered}),
     0},
    {"zero_send_timeout_is_none",
     join({{writes(1, kOut, -1, EAGAIN), sendTimeout(1, 0, 0), flags(1, kNonBlocking)},
           kTimedOut,
           {pauses(1)},
           kNoRoom,
           kRoomCame,
           kDelivered}),
     0},

    // An interrupted write is a refusal, and its pauses count.
    {"interrupted_write_is_a_refusal", join({kInterrupted, {pauses(1)}, kDelivered}), 0},
    {"interrupted_pause_goes_on_with_what_is_left",
     join({kInterrupted, pausesInterruptedHalfway(1), kDelivered}), 0},
    {"refusals_give_up_after_two_seconds_of_pauses",
     join({refusals(kInterrupted, kUntilGivingUp), kInterrupted, {reports(EINTR)}}), 1},
    {"pauses_that_fail_still_count",
     join({refusals(kInterrupted, kUntilGivingUp, pausesCutShortAtOnce), kInterrupted, {reports(EINTR)}}), 1},
    {"progress_starts_the_count_again",
     join({refusals(kInterrupted, kJustShortOfGivingUp),
           {writes(1, kOut, 12)},
           refusals({writes(1, "d,c,b,a,", -1, EINTR)}, kUntilGivingUp),
           {writes(1, "d,c,b,a,", -1, EINTR), reports(EINTR)}}),
     1},
    {"room_that_came_starts_the_count_again",
     join({refusals(kInterrupted, kJustShortOfGivingUp),
           kFirstNoRoom,
           kRoomCame,
           refusals(kInterrupted, kUntilGivingUp),
           kInterrupted,
           {reports(EINTR)}}),
     1},
    {"pause_that_happened_while_poll_is_refused_starts_the_count_again",
     join({refusals(kInterrupted, kJustShortOfGivingUp),
           kFirstNoRoom,
           kPollRefused,
           {pauses(128)},
           refusals(kInterrupted, std::vector<int>(16, 128)),
           kInterrupted,
           {reports(EINTR)}}),
     1},

    {"zero_count_is_no_space", {writes(1, kOut, 0), reports(ENOSPC)}, 1},
    {"count_above_what_was_asked_is_an_io_error", {writes(1, kOut, 21), reports(EIO)}, 1},
    {"minus_one_without_an_errno_is_an_io_error", {writes(1, kOut, -1, 0), reports(EIO)}, 1},
    {"count_below_minus_one_is_an_io_error", {writes(1, kOut, -2, EINTR), reports(EIO)}, 1},
    {"other_error_stops_at_once", {writes(1, kOut, -1, EPIPE), reports(EPIPE)}, 1},
    {"close_error_after_delivery", {writes(1, kOut, 20), closes(1, -1, EDQUOT), reports(EDQUOT)}, 1},
    // Linux has released the descriptor even then.
    {"interrupted_close_is_reported_not_retried",
     {writes(1, kOut, 20), closes(1, -1, EINTR), reports(EINTR)},
     1},
    {"unknown_errno_is_named_by_its_number", {writes(1, kOut, -1, 4000), reports("Unknown error 4000")}, 1},
    {"longest_reason_is_reported_whole", {writes(1, kOut, -1, longestReason()), reports(longestReason())}, 1},
    {"error_line_is_delivered_as_the_output_is",
     {writes(1, kOut, 0), writes(2, line("No space left on device"), -1, EINTR), pauses(1),
      writes(2, line("No space left on device"), 30), writes(2, "No space left on device\n", 24)},
     1},
    {"error_line_waits_for_room_on_standard_error",
     {writes(1, kOut, 0), writes(2, line("No space left on device"), -1, EAGAIN),
      sendTimeout(2, -1, 0, ENOTSOCK), flags(2, kNonBlocking), polls(2, 0, 0), polls(2, 500, 1, POLLOUT),
      reports(ENOSPC)},
     1},
    {"standard_error_failing_too_still_ends_with_one",
     {writes(1, kOut, -1, EIO), writes(2, line("Input/output error"), -1, EIO)},
     1},
};

#ifdef REVERSE_PRINTER_ROOM
constexpr int kRoom = REVERSE_PRINTER_ROOM;
#else
constexpr int kRoom = 0;
#endif

std::vector<Row> rowsOfThisBuild()
{
    std::vector<Row> these;
    std::copy_if(std::begin(rows), std::end(rows), std::back_inserter(these),
                 [](const Row& row) { return row.room == kRoom; });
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

// The entry lends std::cout a buffer of its own frame: once it returns,
// std::cout must be back on its own, or the flush at exit writes through a
// buffer that is gone.
TEST(Entry, LeavesStdCoutAsItFoundIt)
{
    std::streambuf* const before = std::cout.rdbuf();
    script = {.active = true, .steps = kDelivered};
    const int status = reversePrinterMain();
    script.active = false;
    EXPECT_EQ(status, kRoom == 19 ? 1 : 0);
    EXPECT_EQ(std::cout.rdbuf(), before);
    EXPECT_TRUE(std::cout.good());
}

}  // namespace

// The fakes. Outside a row, write, poll and close pass every call on, as
// the test framework makes some of them itself; it makes none of the rest.
// Where a 32-bit C library gives a 64-bit off_t or time_t, fcntl,
// getsockopt, clock_gettime and nanosleep have other names; the link wraps
// every name.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming,cert-dcl50-cpp)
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
    if (count == 1) {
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

int fakeFcntl(int fd, int cmd)
{
    const Step* step = script.active ? next("fcntl(" + std::to_string(fd) + ", " +
                                            (cmd == F_GETFL ? "F_GETFL" : std::to_string(cmd)) + ")")
                                     : nullptr;
    errno = step != nullptr ? step->err : ENOSYS;
    return step != nullptr ? static_cast<int>(step->result) : -1;
}
int __wrap_fcntl(int fd, int cmd, ...)
{
    return fakeFcntl(fd, cmd);
}
int __wrap_fcntl64(int fd, int cmd, ...)
{
    return fakeFcntl(fd, cmd);
}
int __wrap___fcntl_time64(int fd, int cmd, ...)
{
    return fakeFcntl(fd, cmd);
}

// The parameters are clock_gettime's own.
int fakeClockGettime(clockid_t id, timespec* now)
{
    const Step* step = script.active ? next(std::string("clock_gettime(") +
                                            (id == CLOCK_MONOTONIC ? "CLOCK_MONOTONIC" : "other") + ")")
                                     : nullptr;
    if (step == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *now = {static_cast<time_t>(step->nowNs / 1000000000), static_cast<long>(step->nowNs % 1000000000)};
    return 0;
}
int __wrap_clock_gettime(clockid_t id, timespec* now)
{
    return fakeClockGettime(id, now);
}
int __wrap___clock_gettime64(clockid_t id, timespec* now)
{
    return fakeClockGettime(id, now);
}

// Writes the step's send timeout where it is asked for. The parameters are
// getsockopt's own.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int fakeGetsockopt(int fd, int level, int name, void* value, socklen_t* size)
{
    const bool sendTimeout = level == SOL_SOCKET && name == SO_SNDTIMEO && *size == sizeof(timeval);
    const Step* step = script.active ? next("getsockopt(" + std::to_string(fd) + ", " +
                                            (sendTimeout ? "SO_SNDTIMEO" : std::to_string(name)) + ")")
                                     : nullptr;
    if (step == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (step->result == 0 && step->replyBytes != 0) {
        // Bytes that, read as a timeval, would be a timeout.
        std::memset(value, 1, static_cast<std::size_t>(step->replyBytes));
        *size = static_cast<socklen_t>(step->replyBytes);
    } else if (step->result == 0) {
        const timeval timeout = {static_cast<time_t>(step->timeoutUs / 1000000),
                                 static_cast<suseconds_t>(step->timeoutUs % 1000000)};
        std::memcpy(value, &timeout, sizeof timeout);
    }
    errno = step->err;
    return static_cast<int>(step->result);
}
int __wrap_getsockopt(int fd, int level, int name, void* value, socklen_t* size)
{
    return fakeGetsockopt(fd, level, name, value, size);
}
int __wrap___getsockopt64(int fd, int level, int name, void* value, socklen_t* size)
{
    return fakeGetsockopt(fd, level, name, value, size);
}

// Says what is left where the step says; else leaves it as the kernel
// does where it did not sleep.
int fakeNanosleep(const timespec* pause, timespec* left)
{
    const long long ns = (static_cast<long long>(pause->tv_sec) * 1000000000) + pause->tv_nsec;
    const Step* step = script.active ? next(pauseCall(ns)) : nullptr;
    if (step != nullptr && step->leftNs >= 0 && left != nullptr) {
        *left = {static_cast<time_t>(step->leftNs / 1000000000),
                 static_cast<long>(step->leftNs % 1000000000)};
    }
    errno = step != nullptr ? step->err : ENOSYS;
    return step != nullptr ? static_cast<int>(step->result) : -1;
}
int __wrap_nanosleep(const timespec* pause, timespec* left)
{
    return fakeNanosleep(pause, left);
}
int __wrap___nanosleep64(const timespec* pause, timespec* left)
{
    return fakeNanosleep(pause, left);
}
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming,cert-dcl50-cpp)
