// What differs between the installed tools and the ones built for the tests:
// the tests' tools can stop at a named point, so that a test can change the
// file system under a running tool exactly there, and wait for a lock for a
// shorter time. Compiled twice; only the tests' copy has MENDSUITE_TEST_HOOKS.

#include "fsops.h"

#ifdef MENDSUITE_TEST_HOOKS
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

// MENDSUITE_TEST_HOOK names the point; the tool creates /tmp/hook.reached
// there and goes on once /tmp/hook.go exists (at most 20 seconds later).
void testHook(const char *point) {
    const char *want = getenv("MENDSUITE_TEST_HOOK");
    if (want == nullptr || strcmp(want, point) != 0)
        return;
    int fd = open("/tmp/hook.reached", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    for (int i = 0; i < 2000 && access("/tmp/hook.go", F_OK) != 0; ++i) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

int lockWaitLimit() {
    const char *wait = getenv("MENDSUITE_TEST_LOCK_WAIT");
    return wait != nullptr ? atoi(wait) : lockWaitSeconds;
}
#else
void testHook(const char *) {}

int lockWaitLimit() {
    return lockWaitSeconds;
}
#endif
