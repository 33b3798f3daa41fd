// What differs between the installed tools and the ones built for the tests:
// the tests' tools can stop at a named point, so that a test can change the
// file system under a running tool exactly there, and wait for a lock for a
// shorter time. Compiled twice; only the tests' copy has MENDSUITE_TEST_HOOKS.

#include "fsops.h"

#ifdef MENDSUITE_TEST_HOOKS
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <time.h>
#include <unistd.h>

#include "toolmain.h"

// MENDSUITE_TEST_HOOK names the point; the tool creates /tmp/hook.reached
// there and goes on once /tmp/hook.go exists (at most 20 seconds later).
// With MENDSUITE_TEST_FAULT the tool fails there instead: "nomemory" as an
// allocation that finds no memory, "undecided" with a ToolFailure of code 0,
// "exception" with an exception of another type.
void testHook(const char *point) {
    const char *want = getenv("MENDSUITE_TEST_HOOK");
    if (want == nullptr || strcmp(want, point) != 0)
        return;
    if (const char *fault = getenv("MENDSUITE_TEST_FAULT")) {
        if (strcmp(fault, "nomemory") == 0) {
            // What operator new does when no memory is left.
            std::new_handler handler = std::get_new_handler();
            if (handler == nullptr)
                throw std::bad_alloc();
            handler();
            throw std::bad_alloc(); // a handler that frees its reserve lets it try again
        }
        if (strcmp(fault, "undecided") == 0)
            throw ToolFailure{0, "injected failure", 0};
        throw std::runtime_error("injected exception");
    }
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
