// The identity states and the scopes that pair the switches. Each case runs
// in a child that records its start as a set-user-ID program would, so the
// states move as in mendctl (the identity itself stays the test's).

#include <gtest/gtest.h>

#include <string>

#include "auth.h"
#include "child.h"

namespace {

// The words are what the tests compare, so the order of states can be read straight from a child's
// output.
const char *name(Identity state) {
    switch (state) {
    case Identity::Started:
        return "started";
    case Identity::Dropped:
        return "dropped";
    case Identity::Assumed:
        return "assumed";
    case Identity::GoneForGood:
        return "gone";
    }
    return "?";
}

// The child's start: recorded, then dropped as authSetup drops for a user
// with the write authorization.
void startDropped() {
    // The start must be recorded before the first switch; the scopes below then begin in the
    // dropped state.
    authRecordStart();
    authDropTemporarily();
}

void show() {
    printf("%s ", name(authIdentity()));
}

TEST(PrivilegeScopes, OnForTheBlockThenOffAgain) {
    RunResult r = inChild([] {
        startDropped();
        show();
        {
            // The constructor switches on and the destructor switches off again, so the closing
            // brace is the step under test.
            PrivilegesOn on;
            show();
        }
        show();
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dropped assumed dropped ");
}

TEST(PrivilegeScopes, AnOffBlockInsideAnOnBlockSwitchesBack) {
    RunResult r = inChild([] {
        startDropped();
        {
            PrivilegesOn on;
            {
                // The inner scope restores what it found: the end of this block brings back the
                // assumed state, and the end of the outer one the dropped state.
                PrivilegesOff off;
                show();
            }
            show();
        }
        show();
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dropped assumed dropped ");
}

// An off scope may be entered in any state that is already off. It then must not switch on at its
// end, neither after a temporary drop nor after a permanent one.
TEST(PrivilegeScopes, AnOffBlockWhileOffChangesNothing) {
    RunResult r = inChild([] {
        startDropped();
        {
            PrivilegesOff off;
            show();
        }
        show();
        authDropPermanently();
        {
            PrivilegesOff off;
            show();
        }
        show();
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dropped dropped gone gone ");
}

TEST(PrivilegeScopes, GivenUpForGoodInsideStaysGone) {
    RunResult r = inChild([] {
        startDropped();
        {
            PrivilegesOn on;
            // The outer scope still ends after this call. Its destructor has to notice the final
            // state, because a temporary drop from there is an internal error, as the table below
            // shows.
            authDropPermanently();
        }
        show();
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "gone ");
}

// In the last row the explicit drop is itself accepted, since privileges are on at that moment.
// The scope's destructor then finds them off already and reports the error.
TEST(PrivilegeScopes, MisplacedSwitchesAreInternalErrors) {
    struct Case {
        const char *what;
        // Lambdas without captures convert to this plain function pointer.
        void (*body)();
        const char *err;
    };
    const char *onTwice = "mendctl: internal error: privileges switched on that were already on\n";
    const char *offTwice = "mendctl: internal error: privileges switched off that were not on\n";
    // clang-format off
    const Case cases[] = {
        {"on inside on",            [] { startDropped(); PrivilegesOn on; PrivilegesOn again; },        onTwice},
        {"on while started",        [] { authRecordStart(); authAssumeSuperPowers(); },                 onTwice},
        {"drop while dropped",      [] { startDropped(); authDropTemporarily(); },                      offTwice},
        {"drop after for good",     [] { startDropped(); authDropPermanently(); authDropTemporarily(); }, offTwice},
        {"unpaired drop inside on", [] { startDropped(); PrivilegesOn on; authDropTemporarily(); },     offTwice},
    };
    // clang-format on
    for (const Case &c : cases) {
        // Nothing is returned because each body is expected to end the child itself, with status
        // 127.
        RunResult r = inChild([&] { c.body(); });
        EXPECT_EQ(r.status, 127) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
    }
}

// Asking for privileges that were given up is not treated as a misplaced switch: the system call
// is tried, and its error is reported with status 1 instead of 127.
TEST(PrivilegeScopes, OnAfterGivingUpForGoodFailsAsTheCallFails) {
    RunResult r = inChild([] {
        startDropped();
        authDropPermanently();
        PrivilegesOn on;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "setuid(saveduid): Invalid argument\n");
}

} // namespace
