// reverse-printer: write "abcdefghij" backwards, each letter followed by a comma.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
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

// The pause after an attempt that moved nothing: 1 ms, doubling up to
// 128 ms. A row of refusals ends once its pauses have asked for 2 s.
constexpr int kFirstPauseMs = 1;
constexpr int kLongestPauseMs = 128;
constexpr int kGiveUpMs = 2000;

// How long a blocking write to fd would wait for room, in ms for poll: -1
// for ever, as on a pipe, file or terminal, or a socket without a send
// timeout (or with one beyond poll's reach); else the socket's send timeout,
// rounded up. Where fstat fails there is no telling, so it is for ever.
static int sendTimeoutMs(int fd)
{
    struct stat status = {};
    if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return -1;
    }
    timeval timeout = {};
    socklen_t size = sizeof timeout;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size) != 0 || size != sizeof timeout) {
        // Unreadable (qemu-user answers short for some guests): on a blocking
        // socket the kernel has waited, and waiting again could wait for
        // ever, so it has passed, 0; a non-blocking one waits for room.
        const int flags = fcntl(fd, F_GETFL);
        return flags != -1 && (flags & O_NONBLOCK) == 0 ? 0 : -1;
    }
    const long long ms = (static_cast<long long>(timeout.tv_sec) * 1000) + ((timeout.tv_usec + 999) / 1000);
    return ms == 0 || ms > INT_MAX ? -1 : static_cast<int>(ms);
}

// After EAGAIN on fd, waits for room as long as a blocking write would, up
// to the send timeout. Returns 0 once poll has waited and found room,
// however briefly, since other writers may take it first; ETIMEDOUT once
// the time has passed without room; else why the attempt is a refusal:
// EAGAIN (fd was ready yet refused, or the wait ended without room), EINTR,
// or the errno of a poll refused outright (RLIMIT_NOFILE 0, a sandbox).
static int waitForRoom(int fd)
{
    pollfd ready = {fd, POLLOUT, 0};
    int polled = poll(&ready, 1, 0);
    if (polled == 0) {
        polled = poll(&ready, 1, sendTimeoutMs(fd));
        if (polled == 0) {
            return ETIMEDOUT;
        }
        if (polled > 0 && (ready.revents & POLLOUT) != 0) {
            return 0;
        }
    }
    return polled >= 0 ? EAGAIN : errno;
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
// non-blocking by another process. Returns 0, or the reason it stopped.
static int writeAll(int fd, const char* data, std::size_t size)
{
    int pausedMs = 0;             // the pauses of this row of refusals
    int pauseMs = kFirstPauseMs;  // the next pause
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        int refusal = 0;  // why this attempt moved nothing, where it was no wait
        if (n > 0 && static_cast<std::size_t>(n) <= size) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return ENOSPC;  // no error, no progress: retrying could hang
        } else if (n != -1 || errno == 0) {
            return EIO;  // more than was asked, or a count write(2) never gives
        } else if (errno == EAGAIN) {
            refusal = waitForRoom(fd);
            if (refusal == ETIMEDOUT) {
                return EAGAIN;  // as the kernel reports a send timeout
            }
        } else if (errno == EINTR) {
            refusal = EINTR;
        } else {
            return errno;
        }
        if (refusal == 0) {
            pausedMs = 0;
            pauseMs = kFirstPauseMs;
            continue;
        }
        if (pausedMs >= kGiveUpMs) {
            return refusal;
        }
        // Counted whatever it returns, so that a pause which did not happen
        // cannot make the row a spin.
        const bool paused = pauseFor(pauseMs);
        pausedMs += pauseMs;
        pauseMs = std::min(pauseMs * 2, kLongestPauseMs);
        // Without poll, a full descriptor and a refusing one look the same:
        // a pause that happened is then the wait that a blocking write makes.
        if (paused && refusal != EAGAIN && refusal != EINTR) {
            pausedMs = 0;
        }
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
