// spatial_coupling.cpp - assembly and conjugate-gradient solve of the coupling system.
//
// Every unordered pair of 8-connected masked voxels is visited once, from the earlier voxel in raster
// order towards: below, above-right, right, below-right. The matrix has at most nine non-zeros per row,
// is built in place in its compressed column form, and every diagonal position exists (also when zero).
//
// Stopping rule. The solver stops when |b - A x| <= tol |b|, which weighs each voxel's residual by its
// confidence. Grid-search weights 1 / (residual + 1e-9) span many decades on clean data (up to ~1e9 where
// a voxel sits on a grid value, ~1e2 where it falls between grid values), so a loose tolerance such as
// 1e-3 is met after a few iterations while low-weight voxels are still near the zero start, tens to
// hundreds of Hz from the solution. The tolerance is therefore near the rounding level of the residual:
// clean slices then converge to the fully solved map (well below 1 Hz) within 15-90 iterations, and the
// cap of 100 iterations, each O(nP), still bounds the cost of every solve.
#include "spatial_coupling.hpp"

#include <Eigen/IterativeLinearSolvers>
#include <algorithm>
#include <iostream>
#include <vector>

namespace orvex::lut {
namespace {

constexpr int kMaxIterations = 100;
constexpr double kRelativeResidualTolerance = 1e-14;

}  // namespace

namespace {

// Calls pair(i, k, w) for every coupled pair of rows i, k with edge weight w = min(weight[k], weight[i]),
// i the row of the visiting voxel, in raster order of the visiting voxel and then below, above-right,
// right, below-right: the order in which the degrees are summed.
template <class Pair>
void for_each_coupled_pair(const Eigen::VectorXd &weight, const Level &level, const std::vector<int32_t> &row_of,
                           Pair pair) {
    const int64_t nP = level.count, positions = level.mask.size();
    const int nx = level.nx, ny = level.ny;
    for (int64_t j = 0; j < positions; ++j) {
        if (level.mask[j] == 0) continue;
        const int32_t i = row_of[j];
        const int64_t r = j / nx, c = j % nx;
        auto couple = [&](int64_t neighbour) {
            const int32_t k = row_of[neighbour];
            if (!(level.mask[neighbour] > 0) || k == i || i >= nP || k >= nP) return;
            pair(i, k, std::min(weight[k], weight[i]));
        };
        if (r + 1 < ny) couple(j + nx);
        if (r >= 1 && c + 1 < nx) couple(j - nx + 1);
        if (c + 1 < nx) couple(j + 1);
        if (r + 1 < ny && c + 1 < nx) couple(j + nx + 1);
    }
}

}  // namespace

// The matrix is built in place, column sizes reserved first: a list of (row, column, value) triplets
// would need about as much memory again, twice (the list and its sorted copy), at the largest slices.
CouplingSystem assemble_coupling_system(const Eigen::VectorXd &f0, const Eigen::VectorXd &weight,
                                        const Level &level, double mu) {
    const int64_t nP = level.count, positions = level.mask.size();
    std::vector<int32_t> row_of(static_cast<std::size_t>(positions), 0);
    int32_t next = 0;
    for (int64_t j = 0; j < positions; ++j)
        if (level.mask[j] > 0) row_of[j] = next++;

    std::vector<double> degree(static_cast<std::size_t>(nP), 0.0);
    Eigen::VectorXi column_size = Eigen::VectorXi::Ones(nP);  // the diagonal
    for_each_coupled_pair(weight, level, row_of, [&](int32_t i, int32_t k, double w) {
        degree[i] += w;
        degree[k] += w;
        ++column_size[i];
        ++column_size[k];
    });

    CouplingSystem system;
    // No kept voxel: the empty system. (Eigen's makeCompressed reads the first column's entries, which a
    // matrix without columns does not have.)
    if (nP == 0) return system;
    system.A.resize(nP, nP);
    system.A.reserve(column_size);
    for_each_coupled_pair(weight, level, row_of, [&](int32_t i, int32_t k, double w) {
        system.A.insert(i, k) = -w;
        system.A.insert(k, i) = -w;
    });
    for (int32_t k = 0; k < nP; ++k) system.A.insert(k, k) = degree[k];
    system.A.makeCompressed();
    system.A *= mu;
    for (int32_t k = 0; k < nP; ++k) system.A.coeffRef(k, k) += weight[k];
    system.b = f0.head(nP).cwiseProduct(weight.head(nP));
    return system;
}

Eigen::VectorXd solve_coupling_system(const CouplingSystem &system) {
    Eigen::ConjugateGradient<Eigen::SparseMatrix<double, Eigen::ColMajor, int32_t>, Eigen::Lower | Eigen::Upper,
                             Eigen::DiagonalPreconditioner<double>>
        solver;
    solver.setMaxIterations(kMaxIterations);
    solver.setTolerance(kRelativeResidualTolerance);
    solver.compute(system.A);
    return solver.solve(system.b);  // starts from x = 0; stopping on the cap is not an error
}

Eigen::VectorXd spatially_couple_fieldmap(const Eigen::VectorXd &f0, const Eigen::VectorXd &weight,
                                          const Level &level, double mu, const Messages &messages) {
    messages.line("  Starting Stage 3: Spatial Coupling...");
    const CouplingSystem system = assemble_coupling_system(f0, weight, level, mu);
    Eigen::VectorXd fm = solve_coupling_system(system);
    messages.line("  ...Spatial Coupling complete.");
    return fm;
}

}  // namespace orvex::lut
