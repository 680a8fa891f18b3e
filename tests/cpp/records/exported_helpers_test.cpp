// Tests of the statistics (median, percentile, sample standard deviation) and the debug writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <vector>

#include "records/exported_helpers.hpp"

// The exported debug writers have no header of their own: they are declared here as callers see them.
#include <Eigen/Core>
#include <string>
void write_vector_to_file(const Eigen::VectorXd &, const std::string &);
void write_complex_matrix_to_file(const Eigen::MatrixXcd &, const std::string &);
void write_complex_vector_to_file(const Eigen::VectorXcd &, const std::string &);

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Median, HandExamples) {
    struct Case {
        std::vector<double> values;
        double expected;
    };
    const Case cases[] = {{{3, 1, 2}, 2.0}, {{4, 1, 3, 2}, 2.5}, {{}, 0.0}, {{7}, 7.0}, {{5, 5, 1, 9}, 5.0}};
    for (const Case &c : cases) {
        std::vector<double> v = c.values;
        EXPECT_EQ(median(v), c.expected);  // exact: one addition and a halving of exact values
    }
}

// The second selection of an even-sized list may move the element selected first; the median must still
// be the mean of the two middle order statistics. Checked against a full sort on many shuffles.
TEST(Median, EvenListsMatchSortedReference) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<double> v(2 + 2 * (trial % 9));
        for (double &x : v) x = std::uniform_int_distribution<int>(-20, 20)(rng);
        std::vector<double> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t h = v.size() / 2;
        EXPECT_EQ(median(v), (sorted[h] + sorted[h - 1]) * 0.5) << "trial " << trial;
    }
}

TEST(Percentile, HandExamplesAndClamping) {
    struct Case {
        double p, expected;
    };
    // {1, 2, 3, 4}: type-7 quantiles; fractions outside [0, 1] clamp, a NaN fraction counts as 0.
    const Case cases[] = {{0.5, 2.5}, {0.25, 1.75}, {1.5, 4.0}, {-0.2, 1.0}, {0.0, 1.0}, {1.0, 4.0}, {kNaN, 1.0}};
    for (const Case &c : cases) {
        std::vector<double> v = {4, 1, 3, 2};
        EXPECT_DOUBLE_EQ(percentile(v, c.p), c.expected) << "p = " << c.p;
    }
    std::vector<double> empty, single = {42.0};
    EXPECT_EQ(percentile(empty, 0.3), 0.0);
    EXPECT_EQ(percentile(single, 0.3), 42.0);
}

TEST(Percentile, InterpolatesBetweenOrderStatisticsOfShuffledLists) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<double> v(3 + trial % 17);
        for (double &x : v) x = std::uniform_real_distribution<double>(-50, 50)(rng);
        std::vector<double> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        const double p = std::uniform_real_distribution<double>(0, 1)(rng);
        const double d = (v.size() - 1) * p;
        const std::size_t lo = std::size_t(std::floor(d)), hi = std::size_t(std::ceil(d));
        const double expected = sorted[lo] + (sorted[hi] - sorted[lo]) * (d - lo);
        // One fused multiply-add against a separately rounded reference: a few ulps of the range.
        EXPECT_NEAR(percentile(v, p), expected, 1e-13) << "trial " << trial;
    }
}

TEST(StdDev, SampleStandardDeviation) {
    const std::vector<double> v = {2, 4, 4, 4, 5, 5, 7, 9};
    // Summation order is free: compare to the exact value to a few ulps.
    EXPECT_NEAR(std_dev(v), std::sqrt(32.0 / 7.0), 1e-15);
    EXPECT_EQ(v, (std::vector<double>{2, 4, 4, 4, 5, 5, 7, 9}));  // not reordered
    EXPECT_EQ(std_dev({3.5}), 0.0);
    EXPECT_EQ(std_dev({}), 0.0);
}

TEST(DebugWriters, CreateNoFile) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "orvex_debug_writers";
    std::filesystem::create_directories(dir);
    const std::string names[] = {(dir / "v.txt").string(), (dir / "m.txt").string(), (dir / "c.txt").string()};
    write_vector_to_file(Eigen::VectorXd::Ones(3), names[0]);
    write_complex_matrix_to_file(Eigen::MatrixXcd::Ones(2, 2), names[1]);
    write_complex_vector_to_file(Eigen::VectorXcd::Ones(2), names[2]);
    for (const std::string &name : names) EXPECT_FALSE(std::filesystem::exists(name)) << name;
    std::filesystem::remove_all(dir);
}

}  // namespace
