// Tests of the regions re-labelled on their own evidence: an organ whose true field lies half a period from
// the body across a band of moderate signal, whose data prefer the truth while the pair terms prefer the
// swap, also across a band too bright to part regions by its contrast; and a slice's organ whose clear data
// the links to a swapped neighbouring slice overturn.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "regularized/label_optimizer.hpp"
#include "regularized/region_evidence.hpp"

namespace {

using orvex::regularized::LabelProblem;

constexpr double kPeriod = 325.0;  // 4 echoes on a 3.076 ms step
constexpr double kSwapShift = -101.0;  // a water voxel's fat-dominant candidate, Hz from its true field
constexpr double kSmoothness = 0.1;
constexpr int kSide = 14;

// One voxel of a hand-built problem: its true field, the residual excess of its swapped candidate over the
// truth (negative: the data prefer the swap) and its signal energy over the median.
struct Voxel {
    double field_hz, swap_excess, energy;
};

// Label 0 is the truth, label 1 the swapped candidate. Links along x and y weigh kSmoothness times the
// darker voxel's energy, links along z `z_weight` times it.
struct GridProblem {
    LabelProblem problem;
    std::vector<double> energy;
    std::vector<int32_t> slice;
};

GridProblem grid_problem(int nz, double z_weight, const std::function<Voxel(int, int, int)> &voxel) {
    GridProblem g;
    LabelProblem &p = g.problem;
    p.max_labels = 2;
    p.period_hz = kPeriod;
    auto index = [](int x, int y, int z) { return x + kSide * (y + kSide * z); };
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                const Voxel v = voxel(x, y, z);
                p.n_labels.push_back(2);
                p.label_fieldmap_hz.insert(p.label_fieldmap_hz.end(), {v.field_hz, v.field_hz + kSwapShift});
                p.unary.insert(p.unary.end(), {std::max(0.0, -v.swap_excess), std::max(0.0, v.swap_excess)});
                g.energy.push_back(v.energy);
                g.slice.push_back(z);
            }
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                const int u = index(x, y, z);
                auto link = [&](int v, double weight) {
                    p.edges.push_back({u, v, weight * std::min(g.energy[u], g.energy[v])});
                };
                if (x + 1 < kSide) link(index(x + 1, y, z), kSmoothness);
                if (y + 1 < kSide) link(index(x, y + 1, z), kSmoothness);
                if (z + 1 < nz) link(index(x, y, z + 1), z_weight);
            }
    p.prepare_pair_terms();
    return g;
}

// A body of clear data (field 0 Hz) with an organ of 6 x 6 voxels in its middle whose true field lies half a
// period away, ringed by a band one voxel wide of a third of the tissue's magnitude (a ninth of its energy).
bool in_organ(int x, int y) { return x >= 4 && x < 10 && y >= 4 && y < 10; }
bool in_band(int x, int y) { return !in_organ(x, y) && x >= 3 && x < 11 && y >= 3 && y < 11; }

Voxel body_with_organ(int x, int y, double organ_swap_excess) {
    if (in_organ(x, y)) return {0.5 * kPeriod, organ_swap_excess, 1.0};
    if (in_band(x, y)) return {0.0, 0.001, 1.0 / 9.0};
    return {0.0, 0.5, 1.0};
}

int swapped_in_organ(const std::vector<int32_t> &labels, int z) {
    int swapped = 0;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) swapped += in_organ(x, y) && labels[x + kSide * (y + kSide * z)] == 1;
    return swapped;
}

TEST(RegionEvidence, AnOrganWhoseDataPreferTheTruthKeepsItAcrossAHalfPeriodJump) {
    // Each organ voxel's data prefer the truth by 0.004 (in units of the median energy): 0.14 in all, less
    // than the 0.26 by which the band's pair terms prefer the swap (61 Hz from the body against 162 Hz).
    GridProblem g = grid_problem(1, 0.0, [](int x, int y, int) { return body_with_organ(x, y, 0.004); });
    std::vector<int32_t> labels = orvex::regularized::solve_labelling(g.problem, 200, orvex::regularized::SettledLabelling{});
    std::vector<int32_t> truth(labels.size(), 0);
    // The fault lies in the energy: the swapped organ is its minimum, which the optimiser finds.
    ASSERT_EQ(swapped_in_organ(labels, 0), 36);
    ASSERT_LT(g.problem.energy(labels), g.problem.energy(truth));

    EXPECT_EQ(orvex::regularized::relabel_regions_on_own_evidence(g.problem, g.energy, g.slice, 200, orvex::regularized::SettledLabelling{}, labels), 1);
    EXPECT_EQ(swapped_in_organ(labels, 0), 0);
    EXPECT_EQ(labels, truth);  // the band follows the organ and the body
}

TEST(RegionEvidence, ABandTooBrightToPartTheOrganStillPartsItWhereTheLabelledFieldJumps) {
    // The band holds 0.6 of the tissue's magnitude (0.36 of its energy): above the contrast that parts
    // regions, so the swapped organ, band and body would be one region, the frame. The swapped organ's
    // field lies 61 Hz (0.19 P) from the band's, beyond P/16: that jump parts it, and its data decide.
    GridProblem g = grid_problem(1, 0.0, [](int x, int y, int) {
        Voxel v = body_with_organ(x, y, 0.004);
        if (in_band(x, y)) v.energy = 0.36;
        return v;
    });
    std::vector<int32_t> labels = orvex::regularized::solve_labelling(g.problem, 200, orvex::regularized::SettledLabelling{});
    ASSERT_EQ(swapped_in_organ(labels, 0), 36);

    EXPECT_EQ(orvex::regularized::relabel_regions_on_own_evidence(g.problem, g.energy, g.slice, 200, orvex::regularized::SettledLabelling{}, labels), 1);
    EXPECT_EQ(labels, std::vector<int32_t>(labels.size(), 0));
}

TEST(RegionEvidence, AnOrganWhoseDataPreferTheSwapStaysWhereTheBodyContinues) {
    // The same geometry with the organ's true field continuing the body's (0 Hz): data that prefer the swap
    // by 0.001 per voxel (0.036 in all) do not break a continuous boundary (0.08 in the truncated penalty).
    GridProblem g = grid_problem(1, 0.0, [](int x, int y, int) {
        Voxel v = body_with_organ(x, y, -0.001);
        v.field_hz = 0.0;
        return v;
    });
    std::vector<int32_t> labels = orvex::regularized::solve_labelling(g.problem, 200, orvex::regularized::SettledLabelling{});
    const std::vector<int32_t> before = labels;
    orvex::regularized::relabel_regions_on_own_evidence(g.problem, g.energy, g.slice, 200, orvex::regularized::SettledLabelling{}, labels);
    EXPECT_EQ(labels, before);
}

TEST(RegionEvidence, ASliceWhoseOwnEvidenceIsClearIsNotFlippedFromItsNeighbour) {
    // Two slices with links between them as strong as those in the plane: slice 1's organ data prefer the
    // swap strongly (a systematic error), slice 0's prefer the truth clearly (0.04 per voxel, 1.4 in all).
    // Together the links carry slice 1's swap into slice 0 (its links prefer the swap by 5); counted as
    // boundary, with the truncated penalty (1.05), they do not outweigh slice 0's own evidence.
    GridProblem g = grid_problem(2, kSmoothness, [](int x, int y, int z) {
        return body_with_organ(x, y, z == 0 ? 0.04 : -0.2);
    });
    std::vector<int32_t> labels = orvex::regularized::solve_labelling(g.problem, 200, orvex::regularized::SettledLabelling{});
    ASSERT_EQ(swapped_in_organ(labels, 1), 36);
    ASSERT_EQ(swapped_in_organ(labels, 0), 36);

    orvex::regularized::relabel_regions_on_own_evidence(g.problem, g.energy, g.slice, 200, orvex::regularized::SettledLabelling{}, labels);
    EXPECT_EQ(swapped_in_organ(labels, 0), 0);
    EXPECT_EQ(swapped_in_organ(labels, 1), 36);  // its own data prefer the swap: nothing to overturn it
}

}  // namespace
