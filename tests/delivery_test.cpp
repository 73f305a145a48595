// How the program delivers its bytes, decided from what the system answers.
// write(2), poll(2), getsockopt(2), fcntl(2), prctl(2), clock_gettime(2),
// clock_nanosleep(2) and close(2) are replaced at link time (-Wl,--wrap):
// each row scripts every answer, and the run through the real main must make
// exactly the row's calls, with the bytes, the pauses and the clock readings
// it names, and end with its status. Nothing sleeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <numeric>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

int reversePrinterMain();

namespace {

const std::string kOut = "j,i,h,g,f,e,d,c,b,a,";
constexpr long long kMs = 1000000;
constexpr long long kSecondNs = 1000 * kMs;
// Where the fake clock starts: past 2^31 ns, and past 2^32, so that the
// clock's arithmetic is shown where time_t is 32 bits.
constexpr long long kClockStartNs = (1000000 * kSecondNs) + (900 * kMs);

struct Step {
    std::string call;         // the call as the fakes record it
    long result = 0;          // what it returns: a count, flags, poll's count, 0, -1 or an error number
    int err = 0;              // the errno it leaves
    short revents = 0;        // poll's answer
    long long timeoutUs = 0;  // getsockopt's send timeout
    int replyBytes = 0;       // getsockopt's reply, where it is not a whole timeval: bytes of 1
    long long advanceNs = 0;  // how far the clock has moved since it was last read
};

struct Script {
    bool active = false;
    std::vector<Step> steps;
    std::size_t next = 0;
    std::vector<std::string> calls;
    long long clockNs = kClockStartNs;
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

Step clock(long long advanceNs = 0)
{
    return {.call = "clock_gettime(CLOCK_MONOTONIC)", .advanceNs = advanceNs};
}

Step writes(int fd, const std::string& bytes, long result, int err = 0)
{
    return {.call = "write(" + std::to_string(fd) + ", \"" + bytes + "\")", .result = result, .err = err};
}

// A write, with the clock read before it; advanceNs is how long the last
// write took, read after it.
std::vector<Step> attempt(int fd, const std::string& bytes, long result, int err = 0)
{
    return {clock(), writes(fd, bytes, result, err)};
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

Step leastSlack()
{
    return {.call = "prctl(PR_SET_TIMERSLACK, 1)"};
}

// A poll for room on fd.
Step polls(int fd, int timeout, long result, short revents = 0, int err = 0)
{
    return {.call = "poll(" + std::to_string(fd) + ", POLLOUT, " + std::to_string(timeout) + ")",
            .result = result,
            .err = err,
            .revents = revents};
}

// A length of time, in ms where it is a whole number of them.
std::string span(long long ns)
{
    return ns % kMs == 0 ? std::to_string(ns / kMs) + " ms" : std::to_string(ns) + " ns";
}

// A sleep until aheadNs past the clock's last reading.
Step sleepsUntil(long long aheadNs, long result = 0)
{
    return {.call = "clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, +" + span(aheadNs) + ")",
            .result = result};
}

// The ways a pause can go, and what the clock reads after it.
enum class Sleep : std::uint8_t { Whole, Refused, AtOnce, CutShort, JustShort };

// A pause of ms after a look for room that lasted lookNs: the sleep, then
// the clock that tells how long the two lasted.
std::vector<Step> pause(int ms, Sleep how = Sleep::Whole, long long lookNs = 0)
{
    const long long ns = ms * kMs;
    long long slept = 0;
    long result = 0;
    switch (how) {
    case Sleep::Whole:
        slept = ns;
        break;
    case Sleep::Refused:
        result = EPERM;
        break;
    case Sleep::AtOnce:
        break;
    case Sleep::CutShort:  // by a signal, half-way
        slept = ns / 2;
        result = EINTR;
        break;
    case Sleep::JustShort:  // a nanosecond short, as the clock reads it
        slept = ns - 1;
        break;
    }
    return {sleepsUntil(ns, result), clock(std::max(slept, lookNs))};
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
std::vector<Step> reports(const std::string& reason)
{
    return attempt(2, line(reason), static_cast<long>(line(reason).size()));
}

std::vector<Step> reports(int reason)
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

constexpr long kNonBlocking = O_WRONLY | O_NONBLOCK;
const std::vector<Step> kDelivered = join({attempt(1, kOut, 20), {closes(1, 0)}});

// A refusal: the first since progress reads the send timeout, which a pipe
// has none of, after lowering the timer slack; the clock is read after each.
std::vector<Step> refused(int err, bool first, std::vector<Step> timeout = {sendTimeout(1, -1, 0, ENOTSOCK)})
{
    std::vector<Step> steps = attempt(1, kOut, -1, err);
    if (first) {
        steps.push_back(leastSlack());
        steps.insert(steps.end(), timeout.begin(), timeout.end());
    }
    steps.push_back(clock());
    return steps;
}
// A refusal for want of room on a non-blocking pipe.
std::vector<Step> noRoom(bool first = false, long flagsResult = kNonBlocking)
{
    return join({refused(EAGAIN, first), {flags(1, flagsResult)}});
}
const std::vector<Step> kFirstNoRoom = noRoom(true);
const std::vector<Step> kInterrupted = refused(EINTR, false);
const std::vector<Step> kFirstInterrupted = refused(EINTR, true);

// What a wait after a refusal is: a look for room, and then a pause of ms.
using Wait = std::function<std::vector<Step>(int ms)>;
// poll waits its whole 500 ms.
const Wait kTimedOut = [](int ms) { return join({{polls(1, 500, 0)}, pause(ms, Sleep::Whole, 500 * kMs)}); };
// poll refused, with any errno, or answering at once, or no poll at all
// (a blocking descriptor, an interrupted write); the pause goes as said.
Wait pollAnswers(long result, int err, Sleep how = Sleep::Whole)
{
    return [=](int ms) { return join({{polls(1, 500, result, 0, err)}, pause(ms, how)}); };
}
Wait pausesOnly(Sleep how = Sleep::Whole)
{
    return [=](int ms) { return pause(ms, how); };
}
const std::vector<Step> kRoomCame = {polls(1, 500, 1, POLLOUT)};

// Refusals, the first of them first since progress, each followed by its
// wait, with the pauses named.
std::vector<Step> rounds(const std::vector<Step>& first, const std::vector<Step>& later, const Wait& wait,
                         const std::vector<int>& pausesMs)
{
    std::vector<Step> steps;
    for (std::size_t i = 0; i < pausesMs.size(); ++i) {
        const std::vector<Step> refusal = i == 0 ? first : later;
        const std::vector<Step> waited = wait(pausesMs[i]);
        steps.insert(steps.end(), refusal.begin(), refusal.end());
        steps.insert(steps.end(), waited.begin(), waited.end());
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

// 22 refusals in a row without a wait give up at the next: 22 pauses ask
// for 2,047 ms.
const std::vector<int> kUntilGivingUp = schedule(22);

// Past the 22 refusals that would give up, the waits go on, and the
// output is delivered.
std::vector<Step> waitsForEver(const Wait& wait)
{
    return join({rounds(kFirstNoRoom, noRoom(), wait, schedule(40)), kDelivered});
}
// 22 refusals without a wait, and the 23rd gives up, after its look for
// room, with the reason given.
std::vector<Step> givesUp(const Wait& wait, const std::vector<Step>& look, int reason)
{
    return join({rounds(kFirstNoRoom, noRoom(), wait, kUntilGivingUp), noRoom(), look, reports(reason)});
}

// A socket whose send timeout is 1 s, refused at its first write.
std::vector<Step> socketRefused(long long tookNs, long flagsResult, long long timeoutUs = 1000000)
{
    return {clock(),       writes(1, kOut, -1, EAGAIN), leastSlack(), sendTimeout(1, 0, timeoutUs),
            clock(tookNs), flags(1, flagsResult)};
}
// A later refusal on it, at advanceNs past the last reading.
std::vector<Step> socketRefusedAfter(long long advanceNs, long flagsResult = kNonBlocking)
{
    return {clock(advanceNs), writes(1, kOut, -1, EAGAIN), clock(), flags(1, flagsResult)};
}
// A refusal at or past the deadline, which ends the run.
std::vector<Step> timesOutAfter(long long advanceNs, long long tookNs = 0)
{
    return join({{clock(advanceNs), writes(1, kOut, -1, EAGAIN), clock(tookNs)}, reports(EAGAIN)});
}

struct Row {
    std::string name;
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

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::vector<Row> allRows()
{
    std::vector<Row> rows = {
        // name, steps, status, the room of the build it is for
        {"text_that_does_not_fit_is_not_delivered", reports(ENOBUFS), 1, 19},
        {"text_that_exactly_fills_the_buffer_is_delivered", kDelivered, 0, 20},
        {"one_write_then_close", kDelivered, 0},
        {"partial_write_goes_on_with_the_rest",
         join({attempt(1, kOut, 12), attempt(1, "d,c,b,a,", 8), {closes(1, 0)}}), 0},
        {"write_that_leaves_one_byte_goes_on_with_it",
         join({attempt(1, kOut, 19), attempt(1, ",", 1), {closes(1, 0)}}), 0},

        // Without room, poll waits for it, and a write follows every wait:
        // at once where poll saw room come, else after a pause, so that room
        // that poll does not report, or an event, comes back to the write.
        {"room_that_comes_is_written_at_once", join({kFirstNoRoom, kRoomCame, kDelivered}), 0},
        {"room_after_progress_is_written_at_once",
         join({kFirstNoRoom,
               kRoomCame,
               attempt(1, kOut, 12),
               {clock(), writes(1, "d,c,b,a,", -1, EAGAIN), leastSlack(), sendTimeout(1, -1, 0, ENOTSOCK),
                clock(), flags(1, kNonBlocking)},
               kRoomCame,
               attempt(1, "d,c,b,a,", 8),
               {closes(1, 0)}}),
         0},
        {"wait_that_times_out_is_followed_by_a_write", join({kFirstNoRoom, kTimedOut(1), kDelivered}), 0},
        {"full_descriptor_without_a_send_timeout_waits_for_ever", waitsForEver(kTimedOut), 0},
        {"event_without_room_comes_back_to_the_writes_answer",
         join({kFirstNoRoom,
               {polls(1, 500, 1, POLLERR | POLLHUP)},
               pause(1),
               attempt(1, kOut, -1, EPIPE),
               reports(EPIPE)}),
         1},
        // Room that poll reports twice in a row without a write taking it is
        // paused for the second time: room lost to other writers, however
        // often, or a poll that answers room at once, is waited for again.
        {"room_lost_again_and_again_is_waited_for",
         join({kFirstNoRoom, kRoomCame,
               rounds(
                   noRoom(), noRoom(),
                   [](int ms) { return join({kRoomCame, pause(ms), noRoom(), kRoomCame}); },
                   std::vector<int>(30, 1)),
               kDelivered}),
         0},
        // A blocking descriptor's write waits itself: it refuses at once
        // only where another process set O_NONBLOCK for that write.
        {"blocking_pipe_is_paused_for_not_polled", join({noRoom(true, O_WRONLY), pause(1), kDelivered}), 0},
        // However long its write took: only a socket has a send timeout.
        {"blocking_pipe_refused_after_a_clock_tick_is_paused_for",
         join({{clock(), writes(1, kOut, -1, EAGAIN), leastSlack(), sendTimeout(1, -1, 0, ENOTSOCK),
                clock(10 * kMs), flags(1, O_WRONLY)},
               pause(1),
               kDelivered}),
         0},
        {"descriptor_whose_flags_cannot_be_read_is_polled", join({noRoom(true, -1), kRoomCame, kDelivered}),
         0},

        // A pause is what the clock says: a wait that did not last, as the
        // clock reads it after the pause, counts toward giving up, whatever
        // poll and the sleep answer; one that lasted starts the count again.
        {"timed_out_poll_without_pauses_waits_for_ever", waitsForEver([](int ms) {
             return join({{polls(1, 500, 0)}, pause(ms, Sleep::Refused, 500 * kMs)});
         }),
         0},
        {"refused_poll_waits_again_once_a_pause_lasts",
         join({rounds(kFirstNoRoom, noRoom(), pollAnswers(-1, EPERM, Sleep::Refused), schedule(21)),
               noRoom(),
               pollAnswers(-1, EPERM)(128),
               rounds(noRoom(), noRoom(), pollAnswers(-1, EPERM, Sleep::Refused), std::vector<int>(22, 128)),
               noRoom(),
               {polls(1, 500, -1, 0, EPERM)},
               reports(EPERM)}),
         1},
        // Where nothing can wait, the run gives up at once, with poll's
        // reason where poll was refused.
        {"refused_poll_and_refused_sleep_give_up_with_polls_reason",
         givesUp(pollAnswers(-1, EPERM, Sleep::Refused), {polls(1, 500, -1, 0, EPERM)}, EPERM), 1},
        {"refused_poll_and_a_sleep_that_does_not_sleep_give_up",
         givesUp(pollAnswers(-1, EPERM, Sleep::AtOnce), {polls(1, 500, -1, 0, EPERM)}, EPERM), 1},
        {"interrupted_poll_where_nothing_can_wait_gives_up_with_its_reason",
         givesUp(pollAnswers(-1, EINTR, Sleep::Refused), {polls(1, 500, -1, 0, EINTR)}, EINTR), 1},
        {"poll_and_sleep_that_answer_at_once_give_up",
         givesUp(pollAnswers(0, 0, Sleep::AtOnce), {polls(1, 500, 0)}, EAGAIN), 1},
        {"pauses_a_nanosecond_short_give_up",
         givesUp(pollAnswers(-1, EPERM, Sleep::JustShort), {polls(1, 500, -1, 0, EPERM)}, EPERM), 1},
        {"pauses_cut_short_give_up",
         givesUp(pollAnswers(-1, EPERM, Sleep::CutShort), {polls(1, 500, -1, 0, EPERM)}, EPERM), 1},
        {"poll_that_answers_room_at_once_and_a_sleep_that_does_not_sleep_give_up",
         join({kFirstNoRoom, kRoomCame,
               rounds(
                   noRoom(), noRoom(),
                   [](int ms) { return join({kRoomCame, pause(ms, Sleep::AtOnce), noRoom(), kRoomCame}); },
                   std::vector<int>(22, 1)),
               noRoom(), kRoomCame, reports(EAGAIN)}),
         1},
        {"blocking_pipe_where_nothing_can_wait_gives_up",
         join({rounds(noRoom(true, O_WRONLY), noRoom(false, O_WRONLY), pausesOnly(Sleep::Refused),
                      kUntilGivingUp),
               noRoom(false, O_WRONLY), reports(EAGAIN)}),
         1},

        // A socket's send timeout, read at the first refusal since progress,
        // is a deadline from the start of that write, on the monotonic
        // clock: a refusal at or after it stops the run, as the kernel
        // reports it, and each poll and pause ends by it.
        {"send_timeout_is_a_deadline_from_the_start_of_the_refused_write",
         join({socketRefused(200 * kMs, kNonBlocking),
               kTimedOut(1),
               socketRefusedAfter(0),
               {polls(1, 300, 0)},
               pause(2, Sleep::Whole, 300 * kMs),
               timesOutAfter(0)}),
         1},
        {"refusal_just_before_the_deadline_waits_what_is_left",
         join({socketRefused(0, kNonBlocking),
               kTimedOut(1),
               socketRefusedAfter((500 * kMs) - 1),
               {polls(1, 1, 0), sleepsUntil(1), clock(1)},
               timesOutAfter(0)}),
         1},
        {"send_timeout_that_room_comes_within_delivers",
         join({socketRefused(0, kNonBlocking), kRoomCame, kDelivered}), 0},
        {"send_timeout_of_seconds_and_microseconds",
         join({socketRefused(0, kNonBlocking, 2000001),
               rounds({}, socketRefusedAfter(0), kTimedOut, {1, 2, 4, 8}),
               socketRefusedAfter(0),
               {polls(1, 1, 0), sleepsUntil(1000), clock(1000)},
               timesOutAfter(0)}),
         1},
        {"send_timeout_beyond_31_years_is_cut_to_it",
         join({socketRefused(0, kNonBlocking, 10000000000000000),
               kTimedOut(1),
               socketRefusedAfter(((1000000000 - 1) * kSecondNs) + (499 * kMs)),
               {polls(1, 1, 0)},
               pause(1),
               timesOutAfter(0)}),
         1},
        {"progress_reads_the_send_timeout_again",
         join({socketRefused(0, kNonBlocking),
               kTimedOut(1),
               attempt(1, kOut, 12),
               {clock(), writes(1, "d,c,b,a,", -1, EAGAIN), leastSlack(), sendTimeout(1, 0, 1000000), clock(),
                flags(1, kNonBlocking)},
               kTimedOut(1),
               {clock(), writes(1, "d,c,b,a,", -1, EAGAIN), clock(), flags(1, kNonBlocking)},
               kTimedOut(2),
               {clock(), writes(1, "d,c,b,a,", -1, EAGAIN), clock()},
               reports(EAGAIN)}),
         1},
        // A timeout that cannot be read whole is none, as is one of zero.
        {"send_timeout_that_reads_back_short_is_none",
         join({refused(EAGAIN, true, {sendTimeout(1, 0, 0, 0, 4)}),
               {flags(1, kNonBlocking)},
               rounds({}, noRoom(), kTimedOut, {1, 2, 4}),
               kDelivered}),
         0},
        {"zero_send_timeout_is_none",
         join({refused(EAGAIN, true, {sendTimeout(1, 0, 0)}),
               {flags(1, kNonBlocking)},
               rounds({}, noRoom(), kTimedOut, {1, 2, 4}),
               kDelivered}),
         0},

        // On a blocking socket the kernel waits in the write: its refusal
        // after a wait is the send timeout that the write began with
        // running out, even where it has since been changed, and ends the
        // run, as it ends a blocking write. One refused at once, before the
        // deadline, met O_NONBLOCK set for that write by another process.
        {"blocking_socket_stops_when_its_write_times_out",
         join({{clock(), writes(1, kOut, -1, EAGAIN), leastSlack(), sendTimeout(1, 0, 1000000),
                clock(kSecondNs)},
               reports(EAGAIN)}),
         1},
        {"blocking_socket_whose_timeout_was_raised_in_the_write_stops",
         join({socketRefused(kSecondNs, O_RDWR, 5000000), reports(EAGAIN)}), 1},
        {"blocking_socket_refused_after_a_clock_tick_stops",
         join({socketRefused(10 * kMs, O_RDWR), reports(EAGAIN)}), 1},
        {"blocking_socket_refused_at_once_before_its_deadline_is_paused_for",
         join({socketRefused((10 * kMs) - 1, O_RDWR), pause(1), kDelivered}), 0},
        // A removed or a negative timeout reads back as none, and the kernel
        // refuses at once for a negative one, as a blocking write then does.
        {"blocking_socket_whose_timeout_reads_as_none_stops",
         join({socketRefused(0, O_RDWR, 0), reports(EAGAIN)}), 1},
        {"blocking_socket_whose_timeout_reads_back_short_stops",
         join({refused(EAGAIN, true, {sendTimeout(1, 0, 0, 0, 4)}), {flags(1, O_RDWR)}, reports(EAGAIN)}), 1},
        {"socket_whose_flag_flips_keeps_its_deadline",
         join({socketRefused(0, kNonBlocking), kTimedOut(1), socketRefusedAfter(0, O_RDWR), pause(2),
               timesOutAfter(498 * kMs)}),
         1},

        // An interrupted write is a refusal. Where a send timeout is set, the
        // writes go on to its deadline, however often they are interrupted,
        // as job control does; elsewhere their pauses count toward giving
        // up, some 2 s of them.
        {"interrupted_write_is_a_refusal", join({kFirstInterrupted, pause(1), kDelivered}), 0},
        {"interrupted_writes_give_up_after_two_seconds_of_pauses",
         join({rounds(kFirstInterrupted, kInterrupted, pausesOnly(), kUntilGivingUp), kInterrupted,
               reports(EINTR)}),
         1},
        {"progress_starts_the_count_again",
         join({rounds(kFirstInterrupted, kInterrupted, pausesOnly(), schedule(21)),
               attempt(1, kOut, 12),
               rounds({clock(), writes(1, "d,c,b,a,", -1, EINTR), leastSlack(),
                       sendTimeout(1, -1, 0, ENOTSOCK), clock()},
                      {clock(), writes(1, "d,c,b,a,", -1, EINTR), clock()}, pausesOnly(), kUntilGivingUp),
               {clock(), writes(1, "d,c,b,a,", -1, EINTR), clock()},
               reports(EINTR)}),
         1},
        {"interrupted_writes_on_a_socket_go_on_to_its_deadline",
         join(
             {{clock(), writes(1, kOut, -1, EINTR), leastSlack(), sendTimeout(1, 0, 10000000),
               clock(250 * kMs)},
              rounds({}, {clock(), writes(1, kOut, -1, EINTR), clock(250 * kMs)}, pausesOnly(), schedule(25)),
              // 25 writes of 250 ms and 25 pauses, 2,431 ms: 8.681 s
              {clock(), writes(1, kOut, -1, EINTR), clock(1319 * kMs)},
              reports(EAGAIN)}),
         1},
        {"interrupted_writes_on_a_socket_where_nothing_can_wait_give_up",
         join({{clock(), writes(1, kOut, -1, EINTR), leastSlack(), sendTimeout(1, 0, 1000000), clock()},
               rounds({}, {clock(), writes(1, kOut, -1, EINTR), clock()}, pausesOnly(Sleep::AtOnce),
                      kUntilGivingUp),
               {clock(), writes(1, kOut, -1, EINTR), clock()},
               reports(EINTR)}),
         1},

        {"zero_count_is_no_space", join({attempt(1, kOut, 0), reports(ENOSPC)}), 1},
        {"count_above_what_was_asked_is_an_io_error", join({attempt(1, kOut, 21), reports(EIO)}), 1},
        {"minus_one_without_an_errno_is_an_io_error", join({attempt(1, kOut, -1, 0), reports(EIO)}), 1},
        {"count_below_minus_one_is_an_io_error", join({attempt(1, kOut, -2, EINTR), reports(EIO)}), 1},
        {"other_error_stops_at_once", join({attempt(1, kOut, -1, EPIPE), reports(EPIPE)}), 1},
        {"close_error_after_delivery", join({attempt(1, kOut, 20), {closes(1, -1, EDQUOT)}, reports(EDQUOT)}),
         1},
        // Linux has released the descriptor even then.
        {"interrupted_close_is_reported_not_retried",
         join({attempt(1, kOut, 20), {closes(1, -1, EINTR)}, reports(EINTR)}), 1},
        {"unknown_errno_is_named_by_its_number",
         join({attempt(1, kOut, -1, 4000), reports("Unknown error 4000")}), 1},
        {"longest_reason_is_reported_whole",
         join({attempt(1, kOut, -1, longestReason()), reports(longestReason())}), 1},
        {"error_line_is_delivered_as_the_output_is",
         join({attempt(1, kOut, 0),
               {clock(), writes(2, line("No space left on device"), -1, EINTR), leastSlack(),
                sendTimeout(2, -1, 0, ENOTSOCK), clock()},
               pause(1),
               attempt(2, line("No space left on device"), 30),
               attempt(2, "No space left on device\n", 24)}),
         1},
        {"error_line_waits_for_room_on_standard_error",
         join({attempt(1, kOut, 0),
               {clock(), writes(2, line("No space left on device"), -1, EAGAIN), leastSlack(),
                sendTimeout(2, -1, 0, ENOTSOCK), clock(), flags(2, kNonBlocking), polls(2, 500, 1, POLLOUT)},
               reports(ENOSPC)}),
         1},
        {"standard_error_failing_too_still_ends_with_one",
         join({attempt(1, kOut, -1, EIO), attempt(2, line("Input/output error"), -1, EIO)}), 1},
    };
    // Where poll is refused, with any errno, or answers at once that there
    // is no room (RLIMIT_NOFILE 0, a sandbox), the pauses are the wait.
    for (const int err : {EINVAL, EPERM, EINTR, EAGAIN, ETIMEDOUT, ENOMEM}) {
        rows.push_back({"poll_refused_with_" + lowered(strerrorname_np(err)) + "_waits_by_pausing",
                        waitsForEver(pollAnswers(-1, err)), 0});
    }
    rows.push_back(
        {"poll_that_answers_no_room_at_once_waits_by_pausing", waitsForEver(pollAnswers(0, 0)), 0});
    rows.push_back({"blocking_pipe_waits_for_ever_by_pausing",
                    join({rounds(noRoom(true, O_WRONLY), noRoom(false, O_WRONLY), pausesOnly(), schedule(40)),
                          kDelivered}),
                    0});
    return rows;
}

#ifdef REVERSE_PRINTER_ROOM
constexpr int kRoom = REVERSE_PRINTER_ROOM;
#else
constexpr int kRoom = 0;
#endif

std::vector<Row> rowsOfThisBuild()
{
    std::vector<Row> these;
    for (Row& row : allRows()) {
        if (row.room == kRoom) {
            these.push_back(std::move(row));
        }
    }
    return these;
}

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

std::vector<std::string> callsOf(const std::vector<Step>& steps)
{
    std::vector<std::string> calls;
    calls.reserve(steps.size());
    for (const Step& step : steps) {
        calls.push_back(step.call);
    }
    return calls;
}

class Delivery : public testing::TestWithParam<Row> {};

TEST_P(Delivery, MakesExactlyTheseCalls)
{
    const Row& row = GetParam();
    script = {.active = true, .steps = row.steps};
    const int status = reversePrinterMain();
    script.active = false;
    EXPECT_EQ(script.calls, callsOf(row.steps));
    EXPECT_EQ(status, row.status);
}

INSTANTIATE_TEST_SUITE_P(Rows, Delivery, testing::ValuesIn(rowsOfThisBuild()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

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

#ifndef REVERSE_PRINTER_ROOM
// The man page's checks read all the rows, and run in the program's build
// alone.

// The numbers in text that come right after before and right before after.
std::vector<double> figures(const std::string& text, const std::string& before, const std::string& after)
{
    std::vector<double> found;
    for (std::size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
        const std::size_t start = at + before.size();
        std::size_t length = 0;
        if (start < text.size() && std::isdigit(static_cast<unsigned char>(text[start])) != 0) {
            const double number = std::stod(text.substr(start), &length);
            if (text.compare(start + length, after.size(), after) == 0) {
                found.push_back(number);
            }
        }
    }
    return found;
}

Row rowNamed(const std::string& name)
{
    static const std::vector<Row> rows = allRows();
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.name == name; });
    if (it == rows.end()) {
        throw std::runtime_error("no row " + name);
    }
    return *it;
}

// The figures in a row's calls between before and after.
std::vector<double> callFigures(const std::vector<Step>& steps, const std::string& before,
                                const std::string& after)
{
    std::vector<double> found;
    for (const Step& step : steps) {
        const std::vector<double> these = figures(step.call, before, after);
        found.insert(found.end(), these.begin(), these.end());
    }
    return found;
}

// The man page, or a part of it from one section heading to the next, on
// one line, without requests.
std::string manPage(const std::string& from = "", const std::string& to = "")
{
    std::ifstream file(REVERSE_PRINTER_MAN_PAGE);
    std::string page((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file || page.find(from) == std::string::npos || page.find(to) == std::string::npos) {
        throw std::runtime_error(std::string(REVERSE_PRINTER_MAN_PAGE) + " has no " + from + " and " + to);
    }
    const std::size_t start = page.find(from);
    std::istringstream lines(page.substr(start, to.empty() ? std::string::npos : page.find(to) - start));
    std::string flat;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t request = line.find(' ');
        const bool isRequest = line.starts_with(".") && request != std::string::npos &&
                               std::all_of(line.begin() + 1, line.begin() + static_cast<long>(request),
                                           [](unsigned char c) { return std::isupper(c) != 0; });
        flat += (isRequest ? line.substr(request + 1) : line) + " ";
    }
    return flat;
}

// The man page states the exit statuses and the bounds that the rows show
// the program to have: a page that names another status, or another figure
// for a wait, fails here.
TEST(ManPage, ListsTheExitStatusesThatTheRowsEndWith)
{
    std::set<double> statuses;
    for (const Row& row : allRows()) {
        statuses.insert(row.status);
    }
    const std::vector<double> listed = figures(manPage(".SH EXIT STATUS", ".SH ENVIRONMENT"), ".TP ", " ");
    EXPECT_EQ(std::set<double>(listed.begin(), listed.end()), statuses);
    for (const char* before : {"status ", "exit ", "exits ", "exit with "}) {
        for (const double status : figures(manPage(), before, "")) {
            EXPECT_TRUE(statuses.contains(status)) << "the page names status " << status;
        }
    }
}

// The longest that a wait goes without a write: the longest poll or pause
// that any row asks for.
TEST(ManPage, StatesTheLongestWaitWithoutAWrite)
{
    double longestMs = 0;
    for (const Row& row : allRows()) {
        for (const double ms : callFigures(row.steps, "POLLOUT, ", ")")) {
            longestMs = std::max(longestMs, ms);
        }
        for (const double ms : callFigures(row.steps, "TIMER_ABSTIME, +", " ms)")) {
            longestMs = std::max(longestMs, ms);
        }
    }
    EXPECT_EQ(figures(manPage(), "at least every ", " seconds"), std::vector<double>{longestMs / 1000});
}

TEST(ManPage, StatesWhenInterruptedWritesGiveUp)
{
    const std::vector<double> pausesMs = callFigures(
        rowNamed("interrupted_writes_give_up_after_two_seconds_of_pauses").steps, "TIMER_ABSTIME, +", " ms)");
    ASSERT_FALSE(pausesMs.empty());
    const double seconds = std::accumulate(pausesMs.begin(), pausesMs.end(), 0.0) / 1000;
    const std::string page = manPage();
    EXPECT_EQ(figures(page, "some ", " seconds of writes interrupted"),
              std::vector<double>{std::round(seconds)});
    EXPECT_EQ(figures(page, "in a row, ", " pauses of"),
              std::vector<double>{static_cast<double>(pausesMs.size())});
    EXPECT_EQ(figures(page, "pauses of ", " to "), std::vector<double>{pausesMs.front()});
    EXPECT_EQ(figures(page, " to ", " milliseconds"), std::vector<double>{pausesMs.back()});
}

TEST(ManPage, StatesWhenARunWhereNothingCanWaitGivesUp)
{
    for (const char* row : {"refused_poll_and_refused_sleep_give_up_with_polls_reason",
                            "poll_that_answers_room_at_once_and_a_sleep_that_does_not_sleep_give_up"}) {
        const std::vector<double> pauses = callFigures(rowNamed(row).steps, "TIMER_ABSTIME, +", " ms)");
        EXPECT_EQ(figures(manPage(), "gives up after ", " waits in a row that did not last"),
                  std::vector<double>{static_cast<double>(pauses.size())})
            << row;
    }
}

// The row stops at the refusal that ends as long after the start of the
// first refused write as the send timeout, and not before.
TEST(ManPage, StatesWhenTheSendTimeoutEndsTheRun)
{
    EXPECT_NE(manPage().find("since the start of the first write that found no room"), std::string::npos);
    const Row row = rowNamed("send_timeout_is_a_deadline_from_the_start_of_the_refused_write");
    long long elapsedNs = 0;  // since the clock read before the first write
    for (std::size_t i = 1; i < row.steps.size(); ++i) {
        elapsedNs += row.steps[i].advanceNs;
    }
    EXPECT_EQ(elapsedNs, kSecondNs);
    EXPECT_EQ(row.status, 1);
}
#endif

}  // namespace

// The fakes. Outside a row, write, poll and close pass every call on, as
// the test framework makes some of them itself; it makes none of the rest.
// Where a 32-bit C library gives a 64-bit off_t or time_t, fcntl,
// getsockopt, prctl, clock_gettime and clock_nanosleep have other names;
// the link wraps every name.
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
        call = "poll(" + std::to_string(fds[0].fd) + ", " +
               (fds[0].events == POLLOUT ? std::string("POLLOUT") : std::to_string(fds[0].events)) + ", " +
               std::to_string(timeout) + ")";
    }
    const Step* step = next(call);
    if (step == nullptr) {
        errno = EBADF;
        return -1;
    }
    fds[0].revents = step->revents;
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

int fakePrctl(int option, unsigned long value)
{
    const Step* step =
        script.active
            ? next("prctl(" +
                   (option == PR_SET_TIMERSLACK ? std::string("PR_SET_TIMERSLACK") : std::to_string(option)) +
                   ", " + std::to_string(value) + ")")
            : nullptr;
    errno = step != nullptr ? step->err : ENOSYS;
    return step != nullptr ? static_cast<int>(step->result) : -1;
}
int __wrap_prctl(int option, ...)
{
    va_list args;
    va_start(args, option);
    const unsigned long value = va_arg(args, unsigned long);
    va_end(args);
    return fakePrctl(option, value);
}
int __wrap___prctl_time64(int option, ...)
{
    va_list args;
    va_start(args, option);
    const unsigned long value = va_arg(args, unsigned long);
    va_end(args);
    return fakePrctl(option, value);
}

// The parameters are clock_gettime's own. The clock moves by the step's
// advance.
int fakeClockGettime(clockid_t id, timespec* now)
{
    const Step* step = script.active ? next(std::string("clock_gettime(") +
                                            (id == CLOCK_MONOTONIC ? "CLOCK_MONOTONIC" : "other") + ")")
                                     : nullptr;
    if (step == nullptr) {
        errno = EINVAL;
        return -1;
    }
    script.clockNs += step->advanceNs;
    *now = {static_cast<time_t>(script.clockNs / kSecondNs), static_cast<long>(script.clockNs % kSecondNs)};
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

// Named by how far past the clock's last reading it sleeps until.
int fakeClockNanosleep(clockid_t id, int flags, const timespec* until, timespec* /*left*/)
{
    const long long untilNs = (static_cast<long long>(until->tv_sec) * kSecondNs) + until->tv_nsec;
    std::string call = "clock_nanosleep(" + std::string(id == CLOCK_MONOTONIC ? "CLOCK_MONOTONIC" : "other") +
                       ", " + (flags == TIMER_ABSTIME ? "TIMER_ABSTIME" : std::to_string(flags)) + ", ";
    call += untilNs >= script.clockNs ? "+" + span(untilNs - script.clockNs)
                                      : "-" + span(script.clockNs - untilNs);
    const Step* step = script.active ? next(call + ")") : nullptr;
    return step != nullptr ? static_cast<int>(step->result) : ENOSYS;
}
int __wrap_clock_nanosleep(clockid_t id, int flags, const timespec* until, timespec* left)
{
    return fakeClockNanosleep(id, flags, until, left);
}
int __wrap___clock_nanosleep_time64(clockid_t id, int flags, const timespec* until, timespec* left)
{
    return fakeClockNanosleep(id, flags, until, left);
}
// Any other sleep is no call that a row names.
int __wrap_nanosleep(const timespec* /*pause*/, timespec* /*left*/)
{
    return script.active && next("nanosleep") != nullptr ? 0 : -1;
}
int __wrap___nanosleep64(const timespec* pause, timespec* left)
{
    return __wrap_nanosleep(pause, left);
}
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming,cert-dcl50-cpp)
