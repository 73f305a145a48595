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

// The pause after an attempt that moved nothing: 1 ms, doubling up to
// 128 ms. A row of refusals ends once its pauses have asked for 2 s.
constexpr int kFirstPauseMs = 1;
constexpr int kLongestPauseMs = 128;
constexpr int kGiveUpMs = 2000;

// After EAGAIN: whether fd is blocking and has a send timeout, which only a
// socket can have. Anywhere else, fd is non-blocking or was when the write
// was made, as another process may set and clear the flag. Where F_GETFL
// fails, there is no telling, so the caller waits for room.
static bool sendTimedOut(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_NONBLOCK) != 0) {
        return false;
    }
    timeval timeout = {};
    socklen_t size = sizeof timeout;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size) != 0) {
        return errno != ENOTSOCK;
    }
    // A socket whose timeout does not read back whole (qemu-user gives 4
    // bytes for a 64-bit time_t's timeval) is taken at the kernel's word:
    // waiting for its room could wait for ever.
    return size != sizeof timeout || timeout.tv_sec != 0 || timeout.tv_usec != 0;
}

// After EAGAIN on fd. Returns 0 once poll has waited for room, however
// briefly, since other writers may take the room first; else the reason
// for a refusal: EAGAIN (fd was ready yet refused, or the wait ended
// without room), EINTR, or, with pollRefused set, the errno of a poll that
// was refused outright (RLIMIT_NOFILE 0, a sandbox).
static int waitForRoom(int fd, bool& pollRefused)
{
    pollfd ready = {fd, POLLOUT, 0};
    int polled = poll(&ready, 1, 0);
    if (polled == 0) {
        polled = poll(&ready, 1, -1);
        if (polled > 0 && (ready.revents & POLLOUT) != 0) {
            return 0;
        }
    }
    if (polled >= 0) {
        return EAGAIN;
    }
    pollRefused = errno != EINTR;
    return errno;
}

// Sleeps for ms; false if the sleep was refused, not merely cut short.
static bool pauseFor(int ms)
{
    const timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    return nanosleep(&pause, nullptr) == 0 || errno == EINTR;
}

// Hands all of data to fd, as a blocking write would, even when fd was left
// non-blocking by another process. Returns 0, or the reason it stopped.
static int writeAll(int fd, const char* data, std::size_t size)
{
    int pausedMs = 0;  // asked for since the current row of refusals began
    int nextPauseMs = kFirstPauseMs;
    bool pauseRefused = false;  // the last pause did not happen at all
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        int refusal = 0;
        bool pollRefused = false;
        if (n > 0 && static_cast<std::size_t>(n) <= size) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return ENOSPC;  // no error, no progress: retrying could hang
        } else if (n != -1 || errno == 0) {
            return EIO;  // more than was asked, or a count write(2) never gives
        } else if (errno == EAGAIN) {
            if (sendTimedOut(fd)) {
                return EAGAIN;
            }
            refusal = waitForRoom(fd, pollRefused);
        } else if (errno == EINTR) {
            refusal = EINTR;
        } else {
            return errno;
        }
        if (refusal == 0) {
            pausedMs = 0;
            nextPauseMs = kFirstPauseMs;
            continue;
        }
        if (pollRefused && !pauseRefused) {
            pausedMs = 0;  // full or refusing, no telling: wait, as a blocking write would
        } else if (pausedMs >= kGiveUpMs) {
            return refusal;
        }
        // Counted whatever it returns, so that a pause which did not happen
        // cannot make the row a spin.
        pauseRefused = !pauseFor(nextPauseMs);
        pausedMs += nextPauseMs;
        nextPauseMs = std::min(nextPauseMs * 2, kLongestPauseMs);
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
