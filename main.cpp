// reverse-printer: write "abcdefghij" backwards, each letter followed by a comma.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Collects a stream's output in an array of its own, so that nothing needs
// the heap; it holds the twenty bytes with room to spare.
class FixedBuffer : public std::streambuf {
public:
    FixedBuffer() { setp(bytes_, bytes_ + sizeof bytes_); }
    const char* data() const { return pbase(); }
    std::size_t size() const { return static_cast<std::size_t>(pptr() - pbase()); }

private:
    char bytes_[32];
};

// Pauses before an attempt that follows one which moved nothing: 1 ms,
// doubling up to 128 ms. Refusals end the run 2 s after the first of a row.
constexpr long kFirstPauseMs = 1;
constexpr long kLongestPauseMs = 128;
constexpr long long kGiveUpNs = 2000LL * 1000000;
// What waitForRoom returns when poll(2) itself is refused.
constexpr int kCannotPoll = -1;

// Nanoseconds on the monotonic clock, or -1 if it cannot be read.
static long long monotonicNs()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return -1;
    }
    return (static_cast<long long>(now.tv_sec) * 1000000000) + now.tv_nsec;
}

// False when the pause could not be made, since retrying at once would spin.
static bool pauseMs(long ms)
{
    const timespec pause = {ms / 1000, (ms % 1000) * 1000000};
    return clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr) == 0;
}

// After a write that would block. Returns 0 once a wait for room really
// waited: fd was full and poll slept at least a first pause until it had
// room. Returns EAGAIN or EINTR for a refusal: fd was ready yet refused, or
// the wait was interrupted, or came back at once or without room. Returns
// kCannotPoll when poll itself is refused (under RLIMIT_NOFILE 0, say).
static int waitForRoom(int fd)
{
    pollfd ready = {fd, POLLOUT, 0};
    int polled = poll(&ready, 1, 0);
    int err = polled < 0 ? errno : 0;
    if (polled == 0) {
        // Full, perhaps because another writer took the room first.
        const long long before = monotonicNs();
        polled = poll(&ready, 1, -1);
        err = polled < 0 ? errno : 0;
        const long long after = monotonicNs();
        if (polled > 0 && (ready.revents & POLLOUT) != 0 && before >= 0 && after >= 0 &&
            after - before >= kFirstPauseMs * 1000000) {
            return 0;
        }
    }
    if (polled >= 0) {
        return EAGAIN;
    }
    return err == EINTR ? EINTR : kCannotPoll;
}

// Why a write that returned n moved nothing.
static int whyNothingMoved(ssize_t n)
{
    if (n == 0) {
        return ENOSPC;  // no error, no progress: retrying could hang
    }
    const int err = n == -1 ? errno : 0;
    return err != 0 ? err : EIO;  // else more than was asked, or a count write(2) never gives
}

// Whether refusals that began at *since (or begin now, if it is -1) have
// lasted long enough to give up; also when the clock cannot be read.
static bool timeToGiveUp(long long* since)
{
    const long long now = monotonicNs();
    if (now >= 0 && *since < 0) {
        *since = now;
    }
    return now < 0 || now - *since >= kGiveUpNs;
}

// Hands all of data to fd, as a blocking write would, even when fd was left
// non-blocking by another process. Returns 0, or the reason it stopped.
static int writeAll(int fd, const char* data, std::size_t size)
{
    long long refusingSince = -1;  // when the current row of refusals began
    long nextPauseMs = kFirstPauseMs;
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        const bool moved = n > 0 && static_cast<std::size_t>(n) <= size;
        int refusal = moved ? 0 : whyNothingMoved(n);
        if (moved) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (refusal == EAGAIN || refusal == EWOULDBLOCK) {
            refusal = waitForRoom(fd);  // 0 once it really waited for room
        }
        if (refusal == 0) {
            refusingSince = -1;
            nextPauseMs = kFirstPauseMs;
            continue;
        }
        if (refusal == kCannotPoll) {
            // Full or refusing, there is no telling: wait as a blocking
            // write would, looking again after each pause.
            refusal = EAGAIN;
            refusingSince = -1;
        } else if ((refusal != EAGAIN && refusal != EINTR) || timeToGiveUp(&refusingSince)) {
            return refusal;
        }
        if (!pauseMs(nextPauseMs)) {
            return refusal;
        }
        nextPauseMs = std::min(nextPauseMs * 2, kLongestPauseMs);
    }
    return 0;
}

// Appends text to the line at *end, as far as it fits before limit.
static void append(char** end, const char* limit, const char* text)
{
    while (*text != '\0' && *end < limit) {
        *(*end)++ = *text++;
    }
}

int main()
{
    // The output is collected first and delivered by writeAll, which knows
    // what to retry, what to wait for and when to stop; the C stream would
    // hang on a write that returns 0 and give up on a full non-blocking pipe.
    FixedBuffer collected;
    std::streambuf* const saved = std::cout.rdbuf(&collected);
    char myString[11] = "abcdefghij";
    printReverse(myString, 9);
    std::cout.rdbuf(saved);

    int err = writeAll(STDOUT_FILENO, collected.data(), collected.size());
    // Some filesystems (NFS, FUSE, quotas) report a lost write only at close.
    // Not retried: Linux has released the descriptor even when close fails.
    if (err == 0 && close(STDOUT_FILENO) != 0) {
        err = errno;
    }
    if (err == 0) {
        return 0;
    }
    // Built in place, since the heap may be what failed, and written in one
    // write, so the line cannot interleave with other writers.
    char line[160];
    char* end = line;
    const char* const limit = line + sizeof line - 1;
    append(&end, limit, "reverse-printer: write error: ");
    // The untranslated text, as the program sets no locale; unlike
    // strerror_r, it needs no message lookup, which may allocate.
    const char* const reason = strerrordesc_np(err);
    append(&end, limit, reason != nullptr ? reason : "Unknown error");
    *end++ = '\n';
    writeAll(STDERR_FILENO, line, static_cast<std::size_t>(end - line));
    return 1;
}
