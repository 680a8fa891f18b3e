// Tests of the spatial coupling: the assembled system (edges, weights, diagonal), the two-voxel example,
// mu = 0, and the solve on clean and noisy synthetic slices against a direct factorisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCholesky>

#include "lut/fieldmap_range.hpp"
#include "lut/spatial_coupling.hpp"
#include "synthetic_slice.hpp"
#include "records/lut_messages.hpp"
#include "test_support.hpp"

namespace {

using orvex::lut::assemble_coupling_system;
using orvex::lut::CouplingReport;
using orvex::lut::CouplingSystem;
using orvex::lut::Level;
using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int32_t>;

Level level_with_mask(int nx, int ny, const std::vector<double> &mask) {
    Level level;
    level.nx = nx, level.ny = ny;
    level.mask = Eigen::Map<const Eigen::VectorXd>(mask.data(), Eigen::Index(mask.size()));
    level.count = static_cast<int64_t>(level.mask.sum());
    return level;
}

Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(Eigen::Index(values.size()));
    Eigen::Index i = 0;
    for (double x : values) v[i++] = x;
    return v;
}

TEST(SpatialCoupling, TwoAdjacentVoxels) {
    // Weights 1 and 3, f0 = 0 and 10 Hz, mu = 1: edge weight 1, [[2, -1], [-1, 4]] x = (0, 30).
    const Level level = level_with_mask(2, 1, {1, 1});
    Eigen::VectorXd fm;
    const auto [out, err] = orvex_test::capture_output(
        [&] { fm = orvex::lut::spatially_couple_fieldmap(vec({0, 10}), vec({1, 3}), level, 1.0,
                                                      orvex::lut_console_progress()); });
    ASSERT_EQ(fm.size(), 2);
    EXPECT_NEAR(fm[0], 30.0 / 7.0, 1e-12);  // CG solves a 2x2 system in two steps, to rounding
    EXPECT_NEAR(fm[1], 60.0 / 7.0, 1e-12);
    EXPECT_EQ(out, "  Starting Stage 3: Spatial Coupling...\n  ...Spatial Coupling complete.\n");
}

TEST(SpatialCoupling, EdgesFollowEightConnectivityWithoutWrapAround) {
    struct Case {
        const char *what;
        int nx, ny;
        std::vector<double> mask;
        bool coupled;  // whether the two kept voxels share an edge
    };
    const Case cases[] = {
        {"diagonal neighbours (corner contact)", 2, 2, {1, 0, 0, 1}, true},
        {"anti-diagonal neighbours", 2, 2, {0, 1, 1, 0}, true},
        {"vertical neighbours", 1, 2, {1, 1}, true},
        {"end of one row and start of the next", 3, 2, {0, 0, 1, 1, 0, 0}, false},
        {"two apart in a row", 3, 1, {1, 0, 1}, false},
    };
    for (const Case &c : cases) {
        const Level level = level_with_mask(c.nx, c.ny, c.mask);
        const CouplingSystem s = assemble_coupling_system(vec({5, 9}), vec({2, 6}), level, 0.5);
        const Eigen::MatrixXd A(s.A);
        const double edge = c.coupled ? 0.5 * 2.0 : 0.0;  // mu * min(w)
        EXPECT_EQ(A(0, 1), -edge) << c.what;
        EXPECT_EQ(A(1, 0), -edge) << c.what;
        EXPECT_EQ(A(0, 0), 2.0 + edge) << c.what;
        EXPECT_EQ(A(1, 1), 6.0 + edge) << c.what;
        EXPECT_EQ(s.b, vec({10, 54})) << c.what;
    }
}

// A full 5x4 mask: every row of A sums to the voxel's own weight (mu L has zero row sums), the matrix is
// symmetric, and no row has more than nine entries.
TEST(SpatialCoupling, LaplacianRowsSumToZero) {
    const Level level = level_with_mask(5, 4, std::vector<double>(20, 1.0));
    Eigen::VectorXd weight(20);
    for (int k = 0; k < 20; ++k) weight[k] = 1.0 + (k * 7) % 5;
    const CouplingSystem s = assemble_coupling_system(Eigen::VectorXd::Zero(20), weight, level, 3.0);
    const Eigen::MatrixXd A(s.A);
    EXPECT_LT((A * Eigen::VectorXd::Ones(20) - weight).cwiseAbs().maxCoeff(), 1e-12);  // sums of small integers
    EXPECT_EQ(A, A.transpose());
    for (int k = 0; k < 20; ++k) EXPECT_LE((A.row(k).array() != 0.0).count(), 9);
    EXPECT_EQ(A(6, 7), -3.0 * std::min(weight[6], weight[7]));   // right
    EXPECT_EQ(A(6, 12), -3.0 * std::min(weight[6], weight[12]));  // below right
    EXPECT_EQ(A(6, 0), -3.0 * std::min(weight[6], weight[0]));   // above left
}

// The assembly written plainly: every pair visited once, voxel by voxel in raster order towards below,
// above-right, right and below-right, each degree summed as its pairs are visited, the matrix built from
// triplets. Columns filled side by side must give the same matrix to the bit: the order of a degree's sum
// decides its rounding, which the weights (six decades apart) expose.
SparseMatrix visited_pairs_matrix(const Level &level, const Eigen::VectorXd &weight, double mu) {
    std::vector<int32_t> row_of(level.mask.size(), -1);
    int32_t next = 0;
    for (Eigen::Index j = 0; j < level.mask.size(); ++j)
        if (level.mask[j] > 0) row_of[j] = next++;
    std::vector<Eigen::Triplet<double, int32_t>> entries;
    Eigen::VectorXd degree = Eigen::VectorXd::Zero(level.count);
    for (int r = 0; r < level.ny; ++r)
        for (int c = 0; c < level.nx; ++c) {
            const int32_t i = row_of[r * level.nx + c];
            if (i < 0) continue;
            for (auto [dr, dc] : {std::pair{1, 0}, {-1, 1}, {0, 1}, {1, 1}}) {
                if (r + dr < 0 || r + dr >= level.ny || c + dc >= level.nx) continue;
                const int32_t k = row_of[(r + dr) * level.nx + c + dc];
                if (k < 0) continue;
                const double w = std::min(weight[k], weight[i]);
                degree[i] += w;
                degree[k] += w;
                entries.emplace_back(i, k, -w * mu);
                entries.emplace_back(k, i, -w * mu);
            }
        }
    for (int32_t k = 0; k < level.count; ++k) entries.emplace_back(k, k, degree[k] * mu + weight[k]);
    SparseMatrix A(level.count, level.count);
    A.setFromTriplets(entries.begin(), entries.end());
    return A;
}

TEST(SpatialCoupling, ColumnsFilledSideBySideGiveTheVisitedPairsMatrixBitForBit) {
    const int nx = 97, ny = 71;  // more positions than one range of columns, rows not a multiple of it
    std::vector<double> mask(nx * ny);
    std::srand(5);
    for (double &m : mask) m = (std::rand() % 10) < 8 ? 1.0 : 0.0;  // holes, isolated voxels, edges
    const Level level = level_with_mask(nx, ny, mask);
    Eigen::VectorXd weight(level.count), f0(level.count);
    for (Eigen::Index k = 0; k < level.count; ++k) {
        weight[k] = std::pow(10.0, (std::rand() % 6000) / 1000.0) / 3.0;
        f0[k] = std::rand() % 400 - 200.0;
    }
    const SparseMatrix expected = visited_pairs_matrix(level, weight, 10.0);
    for (int threads : {0, 1, 2, 3}) {
        orvex::ThreadPool pool(std::max(threads, 1));
        const CouplingSystem s = assemble_coupling_system(f0, weight, level, 10.0, threads ? &pool : nullptr);
        ASSERT_EQ(s.A.nonZeros(), expected.nonZeros()) << threads << " threads";
        for (int k = 0; k < s.A.outerSize() + 1; ++k) ASSERT_EQ(s.A.outerIndexPtr()[k], expected.outerIndexPtr()[k]);
        EXPECT_EQ(std::memcmp(s.A.innerIndexPtr(), expected.innerIndexPtr(), sizeof(int32_t) * s.A.nonZeros()), 0);
        EXPECT_EQ(std::memcmp(s.A.valuePtr(), expected.valuePtr(), sizeof(double) * s.A.nonZeros()), 0)
            << threads << " threads";
        EXPECT_EQ(s.b, f0.cwiseProduct(weight));
    }
}

TEST(SpatialCoupling, MuZeroReturnsTheEstimates) {
    const Level level = level_with_mask(3, 2, {1, 1, 1, 1, 0, 1});
    const Eigen::VectorXd f0 = vec({310, 290, 305, 1e3, -40}), w = vec({1e9, 3, 0.5, 20, 1e-3});
    const Eigen::VectorXd x = orvex::lut::solve_coupling_system(assemble_coupling_system(f0, w, level, 0.0));
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(x[k], f0[k], 1e-9 * std::abs(f0[k])) << k;
}

// The estimates and weights of the planned search on a synthetic slice.
struct SliceSystem {
    CouplingSystem system;
    Eigen::VectorXd exact;  // sparse LDL^T solution
};

SliceSystem slice_system(double noise_sigma, double mu, int size = 64) {
    orvex_test::LutRecords rec(size, size, 6);
    orvex_test::make_phantom(rec, 350.0, noise_sigma);
    orvex::lut::DownsampledLevels stage;
    orvex::lut::PlannedEstimates est;
    orvex_test::capture_output([&] {
        build_levels(stage, orvex::lut::EchoImages(rec.im), rec.algo);
        const orvex::lut::BasisTables tables = orvex::lut::build_basis_tables(rec.im, rec.algo);
        est = determine_fieldmap_range(stage.planned, stage.fast(), rec.nx, rec.algo, tables);
    });
    SliceSystem s{assemble_coupling_system(est.fm, est.weight, stage.planned, mu), {}};
    s.exact = Eigen::SimplicialLDLT<SparseMatrix>(s.system.A).solve(s.system.b);
    return s;
}

using EigenSolver =
    Eigen::ConjugateGradient<SparseMatrix, Eigen::Lower | Eigen::Upper, Eigen::DiagonalPreconditioner<double>>;

// Eigen's solver with the coupling's cap of 100 iterations; `solver`, when given, keeps its report.
Eigen::VectorXd solve_with_relative_residual(const CouplingSystem &s, double tolerance,
                                             EigenSolver *solver = nullptr) {
    EigenSolver own;
    EigenSolver &cg = solver ? *solver : own;
    cg.setMaxIterations(100);
    cg.setTolerance(tolerance);
    cg.compute(s.A);
    return cg.solve(s.b);
}

// Eigen's own sums are contracted to fused multiply-adds by the compiler in the library's build, as the
// solve writes them out; under the sanitizers' instrumentation the compiler contracts Eigen's code (in
// this file) differently, and the two then agree only to rounding.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kEigensContractions = false;
#else
constexpr bool kEigensContractions = true;
#endif

// The solve gives the same bits on 0, 1, 2, 3 and 5 threads, and those of Eigen's solver; its report is
// Eigen's (iterations(), error(), info()) and the same on every thread count.
void expect_eigens_bits_on_any_number_of_threads(const CouplingSystem &system, const std::string &label) {
    EigenSolver cg;
    const Eigen::VectorXd eigen = solve_with_relative_residual(system, 1e-14, &cg);
    CouplingReport alone_report;
    const Eigen::VectorXd alone = orvex::lut::solve_coupling_system(system, nullptr, &alone_report);
    EXPECT_EQ(alone_report.stop == orvex::SolveStop::converged, cg.info() == Eigen::Success) << label;
    if (kEigensContractions) {
        EXPECT_EQ(std::memcmp(alone.data(), eigen.data(), sizeof(double) * alone.size()), 0) << label;
        EXPECT_EQ(alone_report.iterations, cg.iterations()) << label;
        // The final |r|^2 is the iteration's own sum (Eigen's order of additions, fused); Eigen's
        // squaredNorm may contract its last products differently, so the reported residual, a diagnostic,
        // agrees to a relative 1e-6 (the iterates, not this number, carry the bits).
        EXPECT_NEAR(alone_report.relative_residual, cg.error(), 1e-6 * cg.error()) << label;
    } else {  // 100 iterations from rounding-level differences: well within a millihertz of a field map
        EXPECT_LT((alone - eigen).cwiseAbs().maxCoeff(), 1e-6 * (1.0 + eigen.cwiseAbs().maxCoeff())) << label;
        // Iterates that differ in their last bits meet the tolerance within an iteration of each other, at
        // residuals of the same order.
        EXPECT_NEAR(alone_report.iterations, cg.iterations(), 1) << label;
        EXPECT_NEAR(alone_report.relative_residual, cg.error(), 0.5 * cg.error()) << label;
    }
    for (int threads : {1, 2, 3, 5}) {
        orvex::ThreadPool pool(threads);
        CouplingReport report;
        const Eigen::VectorXd x = orvex::lut::solve_coupling_system(system, &pool, &report);
        ASSERT_EQ(x.size(), alone.size());
        EXPECT_EQ(std::memcmp(x.data(), alone.data(), sizeof(double) * x.size()), 0)
            << label << ", " << threads << " threads";
        EXPECT_EQ(report.iterations, alone_report.iterations) << label << ", " << threads << " threads";
        EXPECT_EQ(report.stop, alone_report.stop) << label << ", " << threads << " threads";
        EXPECT_EQ(report.relative_residual, alone_report.relative_residual) << label << ", " << threads << " threads";
    }
}

// Clean data give weights from ~1e2 (grid-quantisation residuals) to ~1e8 (voxels near a grid value).
// A relative-residual stop of 1e-3 is then met while low-weight voxels are still far from the solution;
// the solver must reach the fully solved field map within 1 Hz.
TEST(SpatialCoupling, CleanSliceIsSolvedToTheDirectSolution) {
    for (double mu : {0.1, 1.0, 10.0}) {
        const SliceSystem s = slice_system(0.0, mu);
        const Eigen::VectorXd x = orvex::lut::solve_coupling_system(s.system);
        EXPECT_LT((x - s.exact).cwiseAbs().maxCoeff(), 1.0) << "mu " << mu;
        // The data do provoke the early stop: a loose relative residual leaves voxels > 10 Hz off.
        EXPECT_GT((solve_with_relative_residual(s.system, 1e-3) - s.exact).cwiseAbs().maxCoeff(), 10.0) << "mu " << mu;
    }
}

// On noisy data the weights span a narrow range and the loose stop is accurate already; the result still
// meets that stop's criterion and stays within 2 Hz of what it gives.
TEST(SpatialCoupling, NoisySliceStaysWithinTheLooseSolversTolerance) {
    for (double mu : {0.1, 1.0, 10.0}) {
        const SliceSystem s = slice_system(0.01, mu);
        const Eigen::VectorXd x = orvex::lut::solve_coupling_system(s.system);
        EXPECT_LE((s.system.A * x - s.system.b).norm(), 1e-3 * s.system.b.norm()) << "mu " << mu;
        EXPECT_LT((x - solve_with_relative_residual(s.system, 1e-3)).cwiseAbs().maxCoeff(), 2.0) << "mu " << mu;
    }
}

// The solve is Eigen's conjugate gradient in bands of rows, one per thread: the same bits as Eigen's own
// solver, on one thread and on several (also more threads than bands), clean and noisy.
TEST(SpatialCoupling, SolveIsEigensConjugateGradientBitForBitOnAnyNumberOfThreads) {
    for (double noise : {0.0, 0.01}) {
        const SliceSystem s = slice_system(noise, 10.0, 128);
        ASSERT_GE(s.system.A.cols(), 3 * 2048) << "too few rows for three bands";
        expect_eigens_bits_on_any_number_of_threads(s.system, "noise " + std::to_string(noise));
    }
}

// A system on an nx x ny level with voxels hole_begin..hole_end-1 of its second line masked out, estimates
// that vary from voxel to voxel and weights over six decades, so that the order of every sum shows in the bits.
CouplingSystem varied_system(int nx, int ny, int hole_begin, int hole_end, double mu) {
    std::vector<double> mask(std::size_t(nx) * ny, 1.0);
    for (int x = hole_begin; x < hole_end; ++x) mask[std::size_t(x) + nx] = 0.0;
    const Level level = level_with_mask(nx, ny, mask);
    Eigen::VectorXd f0(level.count), w(level.count);
    for (int64_t k = 0; k < level.count; ++k) {
        f0[k] = 300.0 * std::sin(0.01 * double(k)) + 20.0 * std::cos(1.3 * double(k));
        w[k] = std::pow(10.0, double(k % 7) - 1.0);
    }
    return assemble_coupling_system(f0, w, level, mu);
}

// A long, narrow level: a row's neighbours lie an image line (2,600 rows of the system) away, so that each
// thread's band of the product reads rows of p far outside it; a masked hole as well.
TEST(SpatialCoupling, WideBandSystemIsEigensConjugateGradientBitForBit) {
    expect_eigens_bits_on_any_number_of_threads(varied_system(2600, 4, 1000, 1040, 10.0), "wide band");
}

// Each thread carries Eigen's running sums through its band and the last one finishes them; every remainder
// of the row count modulo a pair of packets (eight rows) ends the sums differently (an unpaired packet, single
// rows). Sizes on either side of the smallest banded solve (4,096 rows) and up to five bands; mu = 0 stops
// at the first iteration (a diagonal system), on every band at once.
TEST(SpatialCoupling, EveryRowCountAndEarlyStopKeepEigensBitsInBands) {
    for (int holes = 0; holes < 8; ++holes)
        expect_eigens_bits_on_any_number_of_threads(varied_system(2100, 5, 0, holes, 10.0),
                                                    std::to_string(10500 - holes) + " rows");
    expect_eigens_bits_on_any_number_of_threads(varied_system(2048, 2, 0, 1, 10.0), "4095 rows");
    expect_eigens_bits_on_any_number_of_threads(varied_system(2048, 2, 0, 0, 10.0), "4096 rows");
    expect_eigens_bits_on_any_number_of_threads(varied_system(2100, 5, 0, 3, 0.0), "mu 0");
}

// How the solve ended: a strongly coupled long line (condition number far beyond what 100 iterations
// resolve) reaches the cap with the last iterate kept; a diagonal system (mu = 0) converges at once; a
// level without a voxel is not solved at all.
TEST(SpatialCoupling, ReportsWhyTheSolveStopped) {
    const CouplingSystem stiff = varied_system(3000, 1, 0, 0, 1e6);
    EigenSolver cg;
    solve_with_relative_residual(stiff, 1e-14, &cg);
    CouplingReport capped;
    orvex::lut::solve_coupling_system(stiff, nullptr, &capped);
    EXPECT_EQ(capped.stop, orvex::SolveStop::iteration_cap);
    EXPECT_EQ(capped.iterations, 100);
    EXPECT_GT(capped.relative_residual, 1e-14);
    EXPECT_EQ(cg.info(), Eigen::NoConvergence);

    CouplingReport diagonal;
    orvex::lut::solve_coupling_system(varied_system(50, 3, 0, 0, 0.0), nullptr, &diagonal);
    EXPECT_EQ(diagonal.stop, orvex::SolveStop::converged);
    EXPECT_LE(diagonal.iterations, 1);
    EXPECT_LT(diagonal.relative_residual, 1e-14);

    CouplingReport empty{orvex::SolveStop::converged, 7, 1.0};
    const Eigen::VectorXd none = orvex::lut::solve_coupling_system(CouplingSystem{}, nullptr, &empty);
    EXPECT_EQ(none.size(), 0);
    EXPECT_EQ(empty.stop, orvex::SolveStop::not_run);
    EXPECT_EQ(empty.iterations, 0);
}

}  // namespace
