// allocation_counter_test.cpp - the counting malloc behind the no-allocation tests sees what they must see.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <vector>

#include "tests/cpp/support/allocation_counter.hpp"

namespace {

// The no-allocation tests mean something only if the counter sees Eigen's and the standard library's
// allocations.
TEST(AllocationCounter, SeesEigenAndStandardLibraryAllocations) {
    if (!orvex_test::allocation_counting_available()) GTEST_SKIP() << "malloc is owned by the sanitizer";
    orvex_test::AllocationCounter counter;
    Eigen::VectorXd v = Eigen::VectorXd::LinSpaced(64, 0.0, 1.0);
    std::vector<double> w(v.data(), v.data() + v.size());
    EXPECT_DOUBLE_EQ(v.sum() + w.back(), 33.0);
    EXPECT_EQ(counter.count(), 2);
}

}  // namespace
