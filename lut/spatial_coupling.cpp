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
//
// Threads. The solve is Eigen's Jacobi-preconditioned conjugate gradient (IterativeLinearSolvers/
// ConjugateGradient.h, conjugate_gradient) step for step, with the same Eigen expressions for the vector
// updates, dot products and norms, so its arithmetic is Eigen's to the bit (a test compares it with Eigen's
// solver bit for bit on several thread counts). What the threads share: the sparse product A p, row by row
// (each row's sum runs over the row's entries in storage order exactly as Eigen's own row-wise product
// does); the vector updates, element by element in segments that start on multiples of kRowsPerRange, so
// that Eigen's packets fall on the same elements as over the whole vector; and the two reductions of an
// iteration that read the same residual (its squared norm and its product with the preconditioned
// residual), one per thread. Each reduction itself stays sequential: its order of additions fixes the last
// bits of the field map.
#include "spatial_coupling.hpp"

#include <Eigen/IterativeLinearSolvers>
#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

namespace orvex::lut {
namespace {

constexpr int kMaxIterations = 100;
constexpr double kRelativeResidualTolerance = 1e-14;
constexpr int64_t kRowsPerRange = 2048;

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int32_t>;

// out = A p. A is symmetric with both triangles stored, so row j is column j of the compressed storage (the
// view Eigen's solver takes of a column-major matrix); the row's sum starts at 0 and adds entry by entry in
// storage order, and is then added to a zeroed result, as in Eigen's row-major sparse product (which also
// turns a sum of -0 into +0).
void symmetric_product(const SparseMatrix &A, const Eigen::VectorXd &p, Eigen::VectorXd &out, ThreadPool *pool) {
    const int32_t *outer = A.outerIndexPtr(), *inner = A.innerIndexPtr();
    const double *values = A.valuePtr();
    parallel_for(pool, A.cols(), kRowsPerRange, [&](int64_t first, int64_t last, int) {
        for (int64_t j = first; j < last; ++j) {
            double sum = 0.0;
            for (int32_t at = outer[j]; at < outer[j + 1]; ++at) sum += values[at] * p[inner[at]];
            out[j] = 0.0;
            out[j] += sum;
        }
    });
}

// update(first, size) on segments of [0, n) that together cover it once, shared out over the threads.
template <class Update>
void for_each_segment(ThreadPool *pool, Eigen::Index n, Update update) {
    parallel_for(pool, n, kRowsPerRange, [&](int64_t first, int64_t last, int) { update(first, last - first); });
}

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

// The matrix is built in place in its compressed arrays: a list of (row, column, value) triplets would need
// about as much memory again, twice (the list and its sorted copy), at the largest slices, and Eigen's
// insertion keeps each column sorted by shifting entries, which cost more than the rest of the assembly.
// Each column holds at most nine entries (its neighbours and the diagonal), sorted by row once filled.
// Off-diagonal values are (-w) mu and diagonals (degree mu) + w, each product rounded before the sum.
CouplingSystem assemble_coupling_system(const Eigen::VectorXd &f0, const Eigen::VectorXd &weight,
                                        const Level &level, double mu) {
    const int64_t nP = level.count, positions = level.mask.size();
    std::vector<int32_t> row_of(static_cast<std::size_t>(positions), 0);
    int32_t next = 0;
    for (int64_t j = 0; j < positions; ++j)
        if (level.mask[j] > 0) row_of[j] = next++;

    std::vector<double> degree(static_cast<std::size_t>(nP), 0.0);
    std::vector<int64_t> column_start(static_cast<std::size_t>(nP) + 1, 0);
    for_each_coupled_pair(weight, level, row_of, [&](int32_t i, int32_t k, double w) {
        degree[i] += w;
        degree[k] += w;
        ++column_start[i + 1];
        ++column_start[k + 1];
    });

    CouplingSystem system;
    // No kept voxel: the empty system.
    if (nP == 0) return system;
    for (int64_t k = 0; k < nP; ++k) column_start[k + 1] += column_start[k] + 1;  // + 1: the diagonal
    if (column_start[nP] > std::numeric_limits<int32_t>::max())
        throw std::length_error("the coupling matrix would hold more than 2^31-1 entries");
    const int32_t entries = static_cast<int32_t>(column_start[nP]);
    SparseMatrix &A = system.A;
    A.resize(nP, nP);
    A.resizeNonZeros(entries);
    std::copy(column_start.begin(), column_start.end(), A.outerIndexPtr());
    int32_t *rows = A.innerIndexPtr();
    double *values = A.valuePtr();
    std::vector<int64_t> filled(column_start.begin(), column_start.end() - 1);  // next free entry of each column
    auto put = [&](int32_t row, int32_t column, double value) {
        rows[filled[column]] = row;
        values[filled[column]++] = value;
    };
    for_each_coupled_pair(weight, level, row_of, [&](int32_t i, int32_t k, double w) {
        put(i, k, -w * mu);
        put(k, i, -w * mu);
    });
    for (int32_t k = 0; k < nP; ++k) put(k, k, degree[k] * mu);
    for (int32_t k = 0; k < nP; ++k) {
        const int64_t first = column_start[k], last = column_start[k + 1];
        for (int64_t at = first + 1; at < last; ++at)  // insertion sort by row: at most nine entries
            for (int64_t b = at; b > first && rows[b - 1] > rows[b]; --b) {
                std::swap(rows[b - 1], rows[b]);
                std::swap(values[b - 1], values[b]);
            }
    }
    for (int32_t k = 0; k < nP; ++k) system.A.coeffRef(k, k) += weight[k];
    system.b = f0.head(nP).cwiseProduct(weight.head(nP));
    return system;
}

Eigen::VectorXd solve_coupling_system(const CouplingSystem &system, ThreadPool *pool) {
    const SparseMatrix &A = system.A;
    const Eigen::VectorXd &b = system.b;
    const Eigen::Index n = A.cols();
    Eigen::VectorXd x = Eigen::VectorXd::Zero(n), tmp(n);  // starts from x = 0
    symmetric_product(A, x, tmp, pool);
    Eigen::VectorXd residual = b - tmp;
    const double rhs_norm2 = b.squaredNorm();
    if (rhs_norm2 == 0) return x;
    const double threshold = std::max(kRelativeResidualTolerance * kRelativeResidualTolerance * rhs_norm2,
                                      std::numeric_limits<double>::min());
    double residual_norm2 = residual.squaredNorm();
    if (residual_norm2 < threshold) return x;
    Eigen::DiagonalPreconditioner<double> preconditioner;
    preconditioner.compute(A);
    Eigen::VectorXd p = preconditioner.solve(residual), z(n);
    const Eigen::VectorXd inverse_diagonal = preconditioner.solve(Eigen::VectorXd::Ones(n));  // z = D^-1 r
    double abs_new = residual.dot(p);
    for (int i = 0; i < kMaxIterations; ++i) {  // stopping on the cap is not an error
        symmetric_product(A, p, tmp, pool);
        const double alpha = abs_new / p.dot(tmp);
        // z is formed before the stopping test, which only reads the residual: one pass over the vectors.
        for_each_segment(pool, n, [&](Eigen::Index first, Eigen::Index size) {
            x.segment(first, size) += alpha * p.segment(first, size);
            residual.segment(first, size) -= alpha * tmp.segment(first, size);
            z.segment(first, size) = inverse_diagonal.segment(first, size).cwiseProduct(residual.segment(first, size));
        });
        double residual_dot_z = 0.0;
        parallel_for(pool, 2, 1, [&](int64_t first, int64_t last, int) {
            for (int64_t which = first; which < last; ++which) {
                if (which == 0)
                    residual_norm2 = residual.squaredNorm();
                else
                    residual_dot_z = residual.dot(z);
            }
        });
        if (residual_norm2 < threshold) break;
        const double abs_old = abs_new;
        abs_new = residual_dot_z;
        const double beta = abs_new / abs_old;
        for_each_segment(pool, n, [&](Eigen::Index first, Eigen::Index size) {
            p.segment(first, size) = z.segment(first, size) + beta * p.segment(first, size);
        });
    }
    return x;
}

Eigen::VectorXd spatially_couple_fieldmap(const Eigen::VectorXd &f0, const Eigen::VectorXd &weight,
                                          const Level &level, double mu, const Messages &messages,
                                          ThreadPool *pool) {
    messages.line("  Starting Stage 3: Spatial Coupling...");
    const CouplingSystem system = assemble_coupling_system(f0, weight, level, mu);
    Eigen::VectorXd fm = solve_coupling_system(system, pool);
    messages.line("  ...Spatial Coupling complete.");
    return fm;
}

}  // namespace orvex::lut
