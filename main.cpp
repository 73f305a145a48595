// reverse-printer: write "abcdefghij" backwards, each letter followed by a comma.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <iostream>
#include <streambuf>

// Writes str[x], str[x-1], ..., str[0], each followed by a comma.
// The caller guarantees that indices 0..x lie inside str.
void printReverse(char* str, int x)
{
    if (x < 0) {
        return;
    }
    std::cout << str[x] << ',';
    printReverse(str, x - 1);
}

// Room for the twenty bytes, with some to spare; the tests build it smaller.
#ifndef REVERSE_PRINTER_ROOM
#define REVERSE_PRINTER_ROOM 32
#endif

// Collects a stream's output in an array of its own, so that nothing needs
// the heap. Once it is full, the stream fails.
class FixedBuffer : public std::streambuf {
public:
    FixedBuffer() { setp(bytes_, bytes_ + sizeof bytes_); }
    const char* data() const { return pbase(); }
    std::size_t size() const { return static_cast<std::size_t>(pptr() - pbase()); }

private:
    char bytes_[REVERSE_PRINTER_ROOM];
};

// The pause after an attempt that moved nothing and saw no room come: 1 ms,
// doubling up to 128 ms. An interrupted write counts its pause, as does a
// wait for room in which nothing could wait; the run gives up at the first
// refusal after the counted pauses have asked for 2 s.
constexpr int kFirstPauseMs = 1;
constexpr int kLongestPauseMs = 128;
constexpr int kGiveUpMs = 2000;
// The longest poll for room. A write follows every wait: room below poll's
// threshold, a shutdown and a wake-up that poll sleeps through raise no
// event, so with a pause no wait goes longer than 628 ms without a write.
constexpr int kLongestPollMs = 500;
// A send timeout beyond this many seconds is cut to it, so that the
// deadline's sum cannot overflow: 31 years, for ever to any run.
constexpr long long kLongestTimeoutS = 1000000000;
constexpr long long kNoDeadline = -1;
constexpr long long kUnread = -2;

// The monotonic clock, in ns. It cannot fail for this clock.
static long long nowNs()
{
    timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(now.tv_sec) * 1000000000) + now.tv_nsec;
}

// When fd's send timeout (SO_SNDTIMEO) ends, counted from now, on the
// monotonic clock; kNoDeadline where there is none: not a socket, none
// set, or one that cannot be read back whole (qemu-user answers short for
// some guests), as nothing then says how long the kernel would wait.
static long long sendDeadlineNs(int fd)
{
    timeval timeout = {};
    socklen_t size = sizeof timeout;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size) != 0 || size != sizeof timeout ||
        (timeout.tv_sec == 0 && timeout.tv_usec == 0)) {
        return kNoDeadline;
    }
    const long long seconds = std::min<long long>(timeout.tv_sec, kLongestTimeoutS);
    return nowNs() + (seconds * 1000000000) + (static_cast<long long>(timeout.tv_usec) * 1000);
}

// How a wait for room ended.
enum class Wait : unsigned char {
    Interrupted,   // the write was interrupted: no wait was made
    PastDeadline,  // the send timeout had passed: no wait
    RoomCame,      // poll saw room come after a look that found none
    TimedOut,      // poll waited its whole timeout without room
    NotWaited,     // nothing waited: room that the write then refused, an
                   // event without room, a refused poll, or a blocking
                   // descriptor, whose write waits itself
};

// After EAGAIN on fd, waits for room, up to the longest poll and to the
// deadline. Where poll is refused outright (RLIMIT_NOFILE 0, a sandbox),
// its errno goes to pollError.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor and a time
static Wait waitForRoom(int fd, long long deadlineNs, int& pollError)
{
    int timeoutMs = kLongestPollMs;
    if (deadlineNs != kNoDeadline) {
        const long long leftNs = deadlineNs - nowNs();
        if (leftNs <= 0) {
            return Wait::PastDeadline;
        }
        timeoutMs = static_cast<int>(std::min<long long>(timeoutMs, (leftNs + 999999) / 1000000));
    }
    // A blocking write that refuses has waited already, up to the send
    // timeout, or met a flag that another process set and cleared.
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK) == 0) {
        return Wait::NotWaited;
    }
    pollfd ready = {fd, POLLOUT, 0};
    int polled = poll(&ready, 1, 0);
    if (polled == 0) {
        polled = poll(&ready, 1, timeoutMs);
        if (polled == 0) {
            return Wait::TimedOut;
        }
        if (polled > 0 && (ready.revents & POLLOUT) != 0) {
            return Wait::RoomCame;
        }
    }
    if (polled < 0) {
        pollError = errno;
    }
    return Wait::NotWaited;
}

// Sleeps for ms, going on with what is left after a signal. False if the
// sleep was refused: an error, or an interruption before any of it passed,
// as a sandbox's refusal looks.
static bool pauseFor(int ms)
{
    timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    for (;;) {
        const timespec asked = left;
        if (nanosleep(&asked, &left) == 0) {
            return true;
        }
        if (errno != EINTR || (left.tv_sec == asked.tv_sec && left.tv_nsec == asked.tv_nsec)) {
            return false;
        }
    }
}

// Hands all of data to fd, as a blocking write would, even when fd was left
// non-blocking by another process. Only a write's answer ends the run: an
// error, or EAGAIN once the send timeout has passed. Returns 0, or the
// reason it stopped.
static int writeAll(int fd, const char* data, std::size_t size)
{
    long long deadlineNs = kUnread;  // read at the first EAGAIN since progress
    int pauseMs = kFirstPauseMs;     // the next pause
    int countedMs = 0;               // the counted pauses since progress or room
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n > 0 && static_cast<std::size_t>(n) <= size) {
            data += n;
            size -= static_cast<std::size_t>(n);
            deadlineNs = kUnread;
            pauseMs = kFirstPauseMs;
            countedMs = 0;
            continue;
        }
        if (n == 0) {
            return ENOSPC;  // no error, no progress: retrying could hang
        }
        if (n != -1 || errno == 0) {
            return EIO;  // more than was asked, or a count write(2) never gives
        }
        int reason = errno;
        Wait wait = Wait::Interrupted;
        if (reason == EAGAIN) {
            if (deadlineNs == kUnread) {
                deadlineNs = sendDeadlineNs(fd);
            }
            wait = waitForRoom(fd, deadlineNs, reason);
        } else if (reason != EINTR) {
            return reason;
        }
        if (wait == Wait::PastDeadline) {
            return EAGAIN;  // as the kernel reports a send timeout
        }
        if (wait == Wait::RoomCame) {
            pauseMs = kFirstPauseMs;
            countedMs = 0;
            continue;
        }
        if (countedMs >= kGiveUpMs) {
            return reason;
        }
        // A pause that happened, or a poll that waited its whole timeout, is
        // a wait for room. An interrupted write's pause counts, as does one
        // that did not happen where nothing else waited: nothing can spin.
        const bool paused = pauseFor(pauseMs);
        const bool waited = wait != Wait::Interrupted && (paused || wait == Wait::TimedOut);
        countedMs = waited ? 0 : countedMs + pauseMs;
        pauseMs = std::min(pauseMs * 2, kLongestPauseMs);
    }
    return 0;
}

int main()
{
    // The output is collected first and delivered by writeAll, which knows
    // what to retry, what to wait for and when to stop; the C++ stream would
    // hang on a write that returns 0 and give up on a full non-blocking pipe.
    FixedBuffer collected;
    std::streambuf* const saved = std::cout.rdbuf(&collected);
    char myString[11] = "abcdefghij";
    printReverse(myString, 9);
    const bool whole = std::cout.good();  // read first: rdbuf() clears it
    std::cout.rdbuf(saved);

    int err = whole ? writeAll(STDOUT_FILENO, collected.data(), collected.size()) : ENOBUFS;
    // Some filesystems (NFS, FUSE, quotas) report a lost write only at close.
    // Not retried: Linux has released the descriptor even when close fails.
    if (err == 0 && close(STDOUT_FILENO) != 0) {
        err = errno;
    }
    if (err == 0) {
        return 0;
    }
    // Built in place, since the heap may be what failed, and handed over in
    // one write, which keeps it together wherever a blocking write would.
    // The untranslated text, as the program sets no locale; unlike
    // strerror_r, it needs no message lookup, which may allocate.
    const char* reason = strerrordesc_np(err);
    char unknown[32] = "Unknown error ";  // glibc's form where it has no text
    if (reason == nullptr) {
        std::to_chars(unknown + std::strlen(unknown), unknown + sizeof unknown - 1, err);
        reason = unknown;
    }
    char line[128] = "reverse-printer: write error: ";
    std::strncat(line, reason, sizeof line - std::strlen(line) - 2);  // leaves room for the newline
    const std::size_t size = std::strlen(line);
    line[size] = '\n';
    writeAll(STDERR_FILENO, line, size + 1);
    return 1;
}
