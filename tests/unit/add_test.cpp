#include <gtest/gtest.h>

#include <string>

#include "add.h"

// The work path is the temporary directory, "/" and the ID: an ID that is no
// single plain name, or too long for one, stops before anything is created.
TEST(AddWorkName, RefusesIdsThatAreNoSinglePlainName) {
    // clang-format off
    struct Case {
        std::string id;
        bool fits;
    } cases[] = {
        {"123456-01",            true},
        {std::string(255, 'a'),  true},
        {std::string(256, 'a'),  false},
        {"",                     false},
        {".",                    false},
        {"..",                   false},
        {"../123456-01",         false},
        {"123456-01/x",          false},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        if (c.fits)
            addCheckWorkName("/spool/p", c.id.c_str());
        else
            EXPECT_EXIT(addCheckWorkName("/spool/p", c.id.c_str()), ::testing::ExitedWithCode(125),
                        "^/spool/p: bad patch ID " + c.id + "\n$");
    }
    EXPECT_EXIT(addCheckWorkName("/spool/p", nullptr), ::testing::ExitedWithCode(125),
                "^/spool/p: bad patch ID \n$");
}
