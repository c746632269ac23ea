// The test programs' main: GoogleTest, with a check after every test that the
// library holds as many heap blocks as before it, so a leak fails the test in
// every build and not only under the sanitizers, and that every error and
// warning its parses recorded stands where the input's bytes put it.
#include <gtest/gtest.h>

#include "support/fault.h"
#include "support/places.h"

namespace {

class leak_check : public ::testing::EmptyTestEventListener {
    long before_ = 0;

    void OnTestStart(const ::testing::TestInfo &) override {
        before_ = live_blocks();
        places_taken();
    }

    void OnTestEnd(const ::testing::TestInfo &) override {
        const long now = live_blocks();
        if (now != before_)
            ADD_FAILURE() << "the library holds " << now - before_ << " more heap blocks than before the test "
                          << "(a leak; negative: a block freed twice or behind its back)";
        const std::string misplaced = places_taken();
        if (!misplaced.empty()) ADD_FAILURE() << misplaced;
    }
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new leak_check);
    return RUN_ALL_TESTS();
}
