/*
 * Runs mendctl in a private root and checks three early outcomes: an unknown subcommand, the
 * hand-over to the client program under the caller's own user ID, and the refusal of a user
 * without authorization.
 */
#include "privateroot.h"

namespace {
class Smoke : public PrivateRootTest {};

TEST_F(Smoke, UnknownSubcommand) {
    TestUser u = adminUser();
    RunResult r = run(u, {"ADD"});
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unknown subcommand ADD.\n");
}

TEST_F(Smoke, ClientRunsAsTheInvokingUser) {
    TestUser u = adminUser();
    installStandin("/usr/sadm/lib/mendsuite/mendctl.cim");
    RunResult r = run(u, {"set", "-n", "sys1", "a=b"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto recs = records("mendctl.cim");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].argv, (std::vector<std::string>{"/usr/sadm/lib/mendsuite/mendctl.cim", "set", "--",
                                                      "-n", "sys1", "a=b"}));
    // The saved user ID counts too: left at 0, it would let the client become root again.
    EXPECT_EQ(recs[0].ruid, u.uid);
    EXPECT_EQ(recs[0].euid, u.uid);
    EXPECT_EQ(recs[0].suid, u.uid);
}

TEST_F(Smoke, RefusedWithoutAuthorization) {
    TestUser u = addUser("nobody1", 3000, 3000);
    RunResult r = run(u, {"get", "-L"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "You are not authorized for this operation.\n");
}
} // namespace
