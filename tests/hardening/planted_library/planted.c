/* A library that another user plants where the jar's natives are looked
 * for. Loading it runs its constructor, which appends the process's id to
 * the file that PLANTED_MARKER names: a line there is that user's code run
 * in the loading process. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void NoteThatItRan(void) {
    const char* marker = getenv("PLANTED_MARKER");
    if (marker == NULL) return;
    int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    char line[32];
    int n = snprintf(line, sizeof line, "%ld\n", (long)getpid());
    if (n > 0) (void)!write(fd, line, (size_t)n);
    close(fd);
}
