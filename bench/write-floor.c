/*
 * The floor for this job: no C library start-up at all, one write(2) of the
 * twenty bytes and exit_group(2). Built freestanding for x86-64 Linux.
 */
static const char out[] = "j,i,h,g,f,e,d,c,b,a,";

void _start(void)
{
    long written;
    __asm__ volatile("syscall"
                     : "=a"(written)
                     : "a"(1L), "D"(1L), "S"(out), "d"(sizeof out - 1)
                     : "rcx", "r11", "memory");
    __asm__ volatile("syscall" : : "a"(231L), "D"(written == (long)(sizeof out - 1) ? 0L : 1L));
    __builtin_unreachable();
}
