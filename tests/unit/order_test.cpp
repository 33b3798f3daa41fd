// The order subcommand's local run, in a child: what reaches standard output
// and what happens when it cannot be written.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "child.h"
#include "order.h"
#include "spool.h"

namespace {

// Names the patches and runs the local request as mendctlCommand would.
void orderLocal(const std::string &dir, std::initializer_list<const char *> ids) {
    orderParseOpt(orderSC, 'd', dir.c_str());
    for (const char *id : ids)
        orderParseOpt(orderSC, 'i', id);
    exit(orderExecute(orderSC, 0, nullptr));
}

TEST(OrderExecute, OneIdPerLineNamedLastFirst) {
    Spool spool;
    // clang-format off
    spool.dir("123456-01", {{"pkg", pkginfo("123456-01")}});
    spool.dir("123457-01", {{"pkg", pkginfo("123457-01")}});
    // clang-format on
    RunResult o = isolated([&] { orderLocal(spool.root(), {"123456-01", "123457-01"}); });
    EXPECT_EQ(o, (RunResult{0, "123457-01\n123456-01\n", ""}));
}

// The order is the whole result: a lost one must not pass for success.
TEST(OrderExecute, UnwritableOutputFails) {
    Spool spool;
    // clang-format off
    spool.dir("123456-01", {{"pkg", pkginfo("123456-01")}});
    // clang-format on
    RunResult o = isolated([&] {
        if (freopen("/dev/full", "w", stdout) == nullptr)
            _exit(98);
        orderLocal(spool.root(), {"123456-01"});
    });
    EXPECT_EQ(o, (RunResult{1, "", "standard output: No space left on device\n"}));
}

} // namespace
