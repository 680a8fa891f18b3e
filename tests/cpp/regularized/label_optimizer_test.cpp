// Tests of the labelling: the periodic pair term, TRW-S against exhaustive search on small problems, and the
// unwrapping of the chosen field.
#include "regularized/label_optimizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace orvex::regularized;

// A grid problem of nx x ny nodes, every pair of 4-neighbours linked, random unaries and field values.
LabelProblem random_grid(int nx, int ny, int labels, double weight, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    LabelProblem p;
    p.max_labels = labels;
    p.period_hz = 300.0;
    const int n = nx * ny;
    p.n_labels.assign(n, labels);
    p.unary.resize(std::size_t(n) * labels);
    p.label_fm_hz.resize(std::size_t(n) * labels);
    for (int v = 0; v < n; ++v) {
        if (v % 5 == 2) p.n_labels[v] = 1;  // some voxels have a single candidate
        for (int a = 0; a < labels; ++a) {
            p.unary[v * labels + a] = a == 0 ? 0.0 : unit(rng);
            p.label_fm_hz[v * labels + a] = 300.0 * (unit(rng) - 0.5);
        }
    }
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const int v = x + nx * y;
            if (x + 1 < nx) p.edges.push_back({v, v + 1, weight * (0.2 + unit(rng))});
            if (y + 1 < ny) p.edges.push_back({v, v + nx, weight * (0.2 + unit(rng))});
        }
    p.prepare_pair_terms();
    return p;
}

double brute_force_minimum(const LabelProblem &p) {
    std::vector<int32_t> labels(p.n_nodes(), 0);
    double best = INFINITY;
    while (true) {
        best = std::min(best, p.energy(labels));
        int v = 0;
        while (v < p.n_nodes() && ++labels[v] == p.n_labels[v]) labels[v++] = 0;
        if (v == p.n_nodes()) return best;
    }
}

TEST(PairCost, IsPeriodicInTheFieldDifference) {
    LabelProblem p;
    p.max_labels = 1;
    p.period_hz = 312.5;
    p.n_labels = {1, 1};
    p.unary = {0.0, 0.0};
    const LabelProblem::Edge e{0, 1, 2.0};
    auto cost = [&](double fu, double fv) {
        p.label_fm_hz = {fu, fv};
        p.prepare_pair_terms();
        return p.pair_cost(e, 0, 0);
    };
    // Values of 2 (1 - cos) are exact to a few roundings of the cosine: 1e-12 absolute.
    EXPECT_NEAR(cost(40.0, 40.0), 0.0, 1e-12);
    EXPECT_NEAR(cost(40.0, 40.0 + 312.5), 0.0, 1e-12);
    EXPECT_NEAR(cost(-100.0, -100.0 + 3 * 312.5), 0.0, 1e-12);
    EXPECT_NEAR(cost(0.0, 312.5 / 2), 4.0, 1e-12);
    for (double d : {10.0, 150.0, 250.0})
        for (int wraps : {-2, 1, 3})
            EXPECT_NEAR(cost(20.0, 20.0 + d + wraps * 312.5), cost(20.0, 20.0 + d), 1e-12) << d;
}

TEST(SolveLabelling, ReachesTheExactOptimumOfAChain) {
    // On a chain (a tree) TRW-S is exact: the decoded labelling is a global minimum.
    for (unsigned seed = 1; seed <= 5; ++seed) {
        const LabelProblem p = random_grid(9, 1, 3, 0.8, seed);
        SolveReport report;
        const std::vector<int32_t> labels = solve_labelling(p, 50, 10, &report);
        EXPECT_NEAR(report.energy, brute_force_minimum(p), 1e-12) << seed;
        EXPECT_NEAR(p.energy(labels), report.energy, 1e-12) << seed;
    }
}

TEST(SolveLabelling, FindsTheOptimumOfSmallLoopyGrids) {
    // 3 x 3 grids with loops: 3^9 labellings enumerated. Weights from weak to dominant.
    for (double weight : {0.1, 1.0, 5.0})
        for (unsigned seed = 1; seed <= 4; ++seed) {
            const LabelProblem p = random_grid(3, 3, 3, weight, seed);
            SolveReport report;
            solve_labelling(p, 100, 20, &report);
            EXPECT_NEAR(report.energy, brute_force_minimum(p), 1e-9) << weight << " " << seed;
        }
}

TEST(UnwrapChosenField, RestoresAWrappedRampUpToWholePeriods) {
    // A ramp over four periods, wrapped into [-P/2, P/2), one candidate per node.
    const int nx = 40, ny = 3;
    LabelProblem p;
    p.max_labels = 1;
    p.period_hz = 100.0;
    std::vector<double> ramp;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            ramp.push_back(-150.0 + 10.0 * x + 3.0 * y);
            p.label_fm_hz.push_back(std::remainder(ramp.back(), p.period_hz));
            p.n_labels.push_back(1);
            p.unary.push_back(0.0);
        }
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const int v = x + nx * y;
            if (x + 1 < nx) p.edges.push_back({v, v + 1, 1.0});
            if (y + 1 < ny) p.edges.push_back({v, v + nx, 1.0});
        }
    std::vector<double> priority(ramp.size(), 1.0);
    priority[57] = 2.0;  // the seed
    const std::vector<double> field = unwrap_chosen_field(p, std::vector<int32_t>(ramp.size(), 0), priority);
    const double shift = field[57] - ramp[57];
    EXPECT_NEAR(std::remainder(shift, p.period_hz), 0.0, 1e-9);
    // Sums of a few doubles of size ~1e2: 1e-9 absolute.
    for (std::size_t v = 0; v < ramp.size(); ++v) EXPECT_NEAR(field[v] - ramp[v], shift, 1e-9) << v;
}

}  // namespace
