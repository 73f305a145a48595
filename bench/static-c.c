/*
 * The same one write(2) from a static C program with the same C library:
 * what reverse-printer's start-up is measured against.
 */
#include <unistd.h>

int main(void)
{
    static const char out[] = "j,i,h,g,f,e,d,c,b,a,";
    return write(STDOUT_FILENO, out, sizeof out - 1) == (ssize_t)(sizeof out - 1) ? 0 : 1;
}
