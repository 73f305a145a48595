// reverse-printer: write "abcdefghij" backwards, each letter followed by a comma.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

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

int main()
{
    // A buffer of our own that holds the whole output, so the bytes leave in
    // one write(2) at the flush below whatever buffering the C library or
    // stdbuf would pick. Static, because the C library touches it at exit.
    static char outBuffer[BUFSIZ];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

    char myString[11] = "abcdefghij";
    errno = 0;
    printReverse(myString, 9);

    // Flush here rather than at exit, so that output lost to a full disk,
    // a closed descriptor or a vanished reader is reported, not exit 0. A
    // failed stream writes nothing more, so errno still holds the reason of
    // the first failure.
    if (std::cout) {
        errno = 0;
        std::cout.flush();
    }
    // Some filesystems (NFS, FUSE, quotas) report a lost write only at close.
    if (std::cout && close(STDOUT_FILENO) == 0) {
        return 0;
    }
    const int err = errno;
    std::fprintf(stderr, "reverse-printer: write error%s%s\n", err != 0 ? ": " : "",
                 err != 0 ? std::strerror(err) : "");
    return 1;
}
