// reverse-printer: write "abcdefghij" backwards, each letter followed by a comma.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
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
#include <limits>
#include <streambuf>

// Writes str[x], str[x-1], ..., str[0], each followed by a comma; indices
// 0..x lie inside str, as the caller guarantees.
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

// Collects a stream's output in an array of its own, without the heap; full, the stream fails.
class FixedBuffer : public std::streambuf {
public:
    FixedBuffer() { setp(bytes_, bytes_ + sizeof bytes_); }
    const char* data() const { return pbase(); }
    std::size_t size() const { return static_cast<std::size_t>(pptr() - pbase()); }

private:
    char bytes_[REVERSE_PRINTER_ROOM];
};

// After a refusal, the next write waits for a pause that starts at 1 ms and
// doubles up to 128 ms, or for room that poll sees come, within 500 ms.
constexpr int kFirstPauseMs = 1;
constexpr int kLongestPauseMs = 128;
constexpr int kLongestPollMs = 500;
// The run gives up at the 23rd refusal in a row that either no wait followed,
// by the clock, or was an interrupted write where no deadline ends the run.
constexpr int kGiveUpAfter = 22;
constexpr long long kMsNs = 1000000;
constexpr long long kSecondNs = 1000 * kMsNs;
// A write that the kernel made wait for room took a clock tick at least,
// 1 to 10 ms; one refused at once takes microseconds.
constexpr long long kQuickRefusalNs = 10 * kMsNs;
constexpr long long kLongestTimeoutS = 1000000000;  // 31 years: the deadline cannot overflow
constexpr long long kNever = std::numeric_limits<long long>::max();
constexpr long long kNoSocket = -1;
constexpr long long kUnread = -2;

// The monotonic clock, in ns. It cannot fail for this clock.
static long long nowNs()
{
    timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(now.tv_sec) * kSecondNs) + now.tv_nsec;
}

// fd's send timeout (SO_SNDTIMEO) in ns: 0 where none is set or it cannot
// be read back whole (qemu-user answers short for some guests), kNoSocket
// where getsockopt is refused, as on anything but a socket.
static long long sendTimeoutNs(int fd)
{
    timeval timeout = {};
    socklen_t size = sizeof timeout;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size) != 0) {
        return kNoSocket;
    }
    return size != sizeof timeout ? 0
                                  : (std::min<long long>(timeout.tv_sec, kLongestTimeoutS) * kSecondNs) +
                                        (static_cast<long long>(timeout.tv_usec) * 1000);
}

// Hands all of data to fd as a blocking write would, even where another
// process left fd non-blocking. Only a write's answer ends the run: an error,
// or a refusal once the send timeout has run out. Returns 0 or the reason.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): a rule a branch, read best as one loop
static int writeAll(int fd, const char* data, std::size_t size)
{
    long long timeoutNs = kUnread;  // read at the first refusal since progress
    long long deadlineNs = kNever;  // that timeout after the start of that write
    int pauseMs = kFirstPauseMs;
    int unwaited = 0;       // refusals in a row that no wait followed
    bool roomCame = false;  // the last wait ended with room that poll saw come
    while (size > 0) {
        const long long startNs = nowNs();
        const ssize_t n = write(fd, data, size);
        if (n > 0 && static_cast<std::size_t>(n) <= size) {
            data += n;
            size -= static_cast<std::size_t>(n);
            timeoutNs = kUnread;
            pauseMs = kFirstPauseMs;
            unwaited = 0;
            roomCame = false;
            continue;
        }
        if (n == 0) {
            return ENOSPC;  // no error, no progress: retrying could hang
        }
        if (n != -1 || errno == 0) {
            return EIO;  // more than was asked, or a count write(2) never gives
        }
        int reason = errno;
        const bool interrupted = reason == EINTR;
        if (!interrupted && reason != EAGAIN) {
            return reason;
        }
        if (timeoutNs == kUnread) {
            (void)prctl(PR_SET_TIMERSLACK, 1UL);  // an inherited slack would stretch each wait
            timeoutNs = sendTimeoutNs(fd);
            deadlineNs = timeoutNs > 0 ? startNs + timeoutNs : kNever;
        }
        const long long endNs = nowNs();
        if (endNs >= deadlineNs) {
            return EAGAIN;  // as the kernel reports a send timeout
        }
        const int flags = interrupted ? -1 : fcntl(fd, F_GETFL);
        const bool blocking = flags != -1 && (flags & O_NONBLOCK) == 0;
        // A blocking socket's kernel waits in the write itself: its refusal
        // after a wait, or with no timeout to read (as a negative one reads),
        // is the send timeout running out.
        if (blocking && timeoutNs != kNoSocket && (timeoutNs == 0 || endNs - startNs >= kQuickRefusalNs)) {
            return EAGAIN;
        }
        const long long pollNs = std::min(deadlineNs - endNs, kLongestPollMs * kMsNs);
        pollfd room = {fd, POLLOUT, 0};
        const int polled =
            interrupted || blocking ? 0 : poll(&room, 1, static_cast<int>((pollNs + kMsNs - 1) / kMsNs));
        // Written at once, but not twice in a row, so that a poll that always
        // answers room at once cannot make a spin.
        if (polled > 0 && (room.revents & POLLOUT) != 0 && !roomCame) {
            roomCame = true;
            pauseMs = kFirstPauseMs;
            continue;
        }
        reason = polled < 0 ? errno : reason;
        roomCame = false;
        if (unwaited >= kGiveUpAfter) {
            return reason;
        }
        const long long wakeNs = std::min(endNs + (pauseMs * kMsNs), deadlineNs);
        const timespec wake = {static_cast<time_t>(wakeNs / kSecondNs),
                               static_cast<long>(wakeNs % kSecondNs)};
        (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);  // or less: the clock tells
        const bool waited = nowNs() >= wakeNs && (!interrupted || deadlineNs != kNever);
        unwaited = waited ? 0 : unwaited + 1;
        pauseMs = std::min(pauseMs * 2, kLongestPauseMs);
    }
    return 0;
}

int main()
{
    // Collected first and delivered by writeAll: the C++ stream would hang on
    // a write that returns 0, and give up on a full non-blocking pipe.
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
    // Built in place, as the heap may be what failed, and handed over in one
    // write. The untranslated text, as the program sets no locale: unlike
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
