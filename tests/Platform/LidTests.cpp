#include "Platform/Lid.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace burlix {
namespace lid_tests {
namespace {

// Closed only when a lid button says so; there is a lid only when one tells its state.
TEST(Lid, ClosedOnlyWhenALidButtonSaysClosed) {
    struct Row {
        std::vector<std::pair<std::string, std::string>> lids;  // folder, contents of "state"
        bool closed;
        bool exists;
    };
    const std::vector<Row> rows{
        {{{"LID0", "state:      closed\n"}}, true, true},
        {{{"LID0", "state:      open\n"}}, false, true},
        {{{"LID0", "state:      open\n"}, {"LID1", "state:      closed\n"}}, true, true},
        {{{"LID0", "closed\n"}}, false, false},   // not the kernel's layout
        {{{"LID0", ""}}, false, false},
        {{{"LID0", "state: closedish\n"}}, false, false},
        {{}, false, false},
    };
    for (const Row& row : rows) {
        test::TempDir folder("lid");
        for (const auto& [name, contents] : row.lids) {
            std::filesystem::create_directories(folder.path() / name);
            std::ofstream(folder.path() / name / "state") << contents;
        }
        EXPECT_EQ(Lid::isClosed(folder.path()), row.closed) << row.lids.size();
        EXPECT_EQ(Lid::exists(folder.path()), row.exists) << row.lids.size();
    }
    EXPECT_FALSE(Lid::isClosed("/nonexistent/burlix/lid")) << "a machine without a lid";
    EXPECT_FALSE(Lid::exists("/nonexistent/burlix/lid"));
}

}  // namespace
}  // namespace lid_tests
}  // namespace burlix
