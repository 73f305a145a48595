// reverse-printer: write "abcdefghij" backwards, each letter followed by a comma.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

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

// Hands all of data to fd, as a blocking write would, even when fd was left
// non-blocking by another process. Returns 0, or the reason it stopped.
static int writeAll(int fd, const char* data, std::size_t size)
{
    // A descriptor that polls ready yet keeps refusing would spin for ever.
    int refusedWhenReady = 0;
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n > 0) {
            if (static_cast<std::size_t>(n) > size) {
                return EIO;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            refusedWhenReady = 0;
        } else if (n == 0) {
            return ENOSPC;  // no error, no progress: retrying could hang
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready = {fd, POLLOUT, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
                return errno;
            }
            if (++refusedWhenReady > 100) {
                return EAGAIN;
            }
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int main()
{
    // The output is collected first and delivered by writeAll, which knows
    // what to retry, what to wait for and when to stop; the C stream would
    // hang on a write that returns 0 and give up on a full non-blocking pipe.
    std::stringbuf collected;
    std::streambuf* const saved = std::cout.rdbuf(&collected);
    char myString[11] = "abcdefghij";
    printReverse(myString, 9);
    const bool complete = !std::cout.fail();  // the buffer could not grow
    std::cout.rdbuf(saved);

    const std::string output = collected.str();
    int err = complete ? writeAll(STDOUT_FILENO, output.data(), output.size()) : ENOMEM;
    // Some filesystems (NFS, FUSE, quotas) report a lost write only at close.
    // Not retried: Linux has released the descriptor even when close fails.
    if (err == 0 && close(STDOUT_FILENO) != 0) {
        err = errno;
    }
    if (err == 0) {
        return 0;
    }
    // One write, so the line cannot interleave with other writers.
    const std::string line = std::string("reverse-printer: write error: ") + std::strerror(err) + "\n";
    writeAll(STDERR_FILENO, line.data(), line.size());
    return 1;
}
