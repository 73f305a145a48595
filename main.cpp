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
// the heap; a write past the end fails the stream.
class FixedBuffer : public std::streambuf {
public:
    FixedBuffer() { setp(bytes_, bytes_ + sizeof bytes_); }
    const char* data() const { return pbase(); }
    std::size_t size() const { return static_cast<std::size_t>(pptr() - pbase()); }

private:
    char bytes_[32];
};

// After a write that would block: waits while fd is full, which is no
// refusal however long it lasts, and returns 0 once there is room. Returns
// EAGAIN when fd was ready all along, so the write was refused, or poll's
// error, EINTR among them.
static int waitWhileFull(int fd)
{
    pollfd ready = {fd, POLLOUT, 0};
    int polled = poll(&ready, 1, 0);
    if (polled == 0) {
        // Full, perhaps because another writer took the room first.
        polled = poll(&ready, 1, -1);
        if (polled > 0) {
            return 0;
        }
    }
    return polled > 0 ? EAGAIN : errno;
}

// Hands all of data to fd, as a blocking write would, even when fd was left
// non-blocking by another process. Returns 0, or the reason it stopped.
static int writeAll(int fd, const char* data, std::size_t size)
{
    // Only an attempt that could have succeeded and moved nothing (fd ready
    // yet refusing, or interrupted with no signal handler of ours) counts
    // against giving up. It is retried after a pause that doubles up to
    // 128 ms, and after about two seconds of them the last reason stands.
    long pausedMs = 0;
    long nextPauseMs = 1;
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        int refusal = n < 0 ? errno : 0;
        if (n > 0) {
            if (static_cast<std::size_t>(n) > size) {
                return EIO;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return ENOSPC;  // no error, no progress: retrying could hang
        } else if (refusal == EAGAIN || refusal == EWOULDBLOCK) {
            refusal = waitWhileFull(fd);
        }
        if (refusal == 0) {
            pausedMs = 0;
            nextPauseMs = 1;
            continue;
        }
        if ((refusal != EAGAIN && refusal != EINTR) || pausedMs >= 2000) {
            return refusal;
        }
        const timespec pause = {0, nextPauseMs * 1000000};
        nanosleep(&pause, nullptr);
        pausedMs += nextPauseMs;
        nextPauseMs = std::min(nextPauseMs * 2, 128L);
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
    const bool complete = !std::cout.fail();  // the output outgrew the buffer
    std::cout.rdbuf(saved);

    int err = complete ? writeAll(STDOUT_FILENO, collected.data(), collected.size()) : ENOBUFS;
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
    char reason[96];
    char* end = line;
    const char* const limit = line + sizeof line - 1;
    append(&end, limit, "reverse-printer: write error: ");
    append(&end, limit, strerror_r(err, reason, sizeof reason));  // the GNU form never allocates
    *end++ = '\n';
    writeAll(STDERR_FILENO, line, static_cast<std::size_t>(end - line));
    return 1;
}
