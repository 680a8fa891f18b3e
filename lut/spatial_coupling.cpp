// spatial_coupling.cpp - assembly and conjugate-gradient solve of the coupling system.
//
// Every unordered pair of 8-connected masked voxels is coupled once. The matrix has at most nine non-zeros
// per column, is built in place in its compressed column form, column by column, and every diagonal
// position exists (also when zero).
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
// solver bit for bit on several thread counts). The threads share the sparse product A p, row by row (each
// row's sum runs over the row's entries in storage order exactly as Eigen's own row-wise product does),
// each thread the same band of rows at every iteration. The vector updates and the reductions run on the
// calling thread: a reduction's order of additions fixes the last bits of the field map, so it reads every
// row on one thread, and when the updates were shared out too, each thread's next writes to its rows of r
// and z had first to take them back from the cache of the core that had summed them. On a machine whose
// cores do not share their last cache level that made the updates slower on two threads than on one (the
// table-driven slice gained 1.44x to 1.47x on two threads where it now gains 1.58x to 1.83x,
// docs/performance.md).
#include "spatial_coupling.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

namespace orvex::lut {
namespace {

constexpr int kMaxIterations = 100;
constexpr double kRelativeResidualTolerance = 1e-14;
constexpr int64_t kRowsPerRange = 1024;

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int32_t>;

// Row j of A p for j in [first, last): A is symmetric with both triangles stored, so row j is column j of
// the compressed storage (the view Eigen's solver takes of a column-major matrix); the row's sum starts at 0
// and adds entry by entry in storage order, and is then added to a zeroed result, as in Eigen's row-major
// sparse product (which also turns a sum of -0 into +0).
void product_rows(const SparseMatrix &A, const Eigen::VectorXd &p, Eigen::VectorXd &out, int64_t first,
                  int64_t last) {
    const int32_t *outer = A.outerIndexPtr(), *inner = A.innerIndexPtr();
    const double *values = A.valuePtr();
    for (int64_t j = first; j < last; ++j) {
        double sum = 0.0;
        for (int32_t at = outer[j]; at < outer[j + 1]; ++at) sum += values[at] * p[inner[at]];
        out[j] = 0.0;
        out[j] += sum;
    }
}

// D^-1 as Eigen's DiagonalPreconditioner forms it (1 / A(j, j), or 1 where the diagonal entry is missing
// or 0), the columns side by side.
Eigen::VectorXd jacobi_preconditioner(const SparseMatrix &A, ThreadPool *pool) {
    const int32_t *outer = A.outerIndexPtr(), *inner = A.innerIndexPtr();
    const double *values = A.valuePtr();
    Eigen::VectorXd inverse(A.cols());
    parallel_for(pool, A.cols(), kRowsPerRange, [&](int64_t first, int64_t last, int) {
        for (int64_t j = first; j < last; ++j) {
            int32_t at = outer[j];
            while (at < outer[j + 1] && inner[at] != j) ++at;
            inverse[j] = at < outer[j + 1] && values[at] != 0.0 ? 1.0 / values[at] : 1.0;
        }
    });
    return inverse;
}

// The sparse product A p shared out over the pool, each thread the same band of rows at every call, so that
// its rows of A p and of the matrix stay in its caches.
class BandedProduct {
public:
    BandedProduct(const SparseMatrix &A, ThreadPool *pool) : A_(A), pool_(pool) {}

    void operator()(const Eigen::VectorXd &p, Eigen::VectorXd &out) const {
        const int bands = pool_ ? pool_->size() : 1;
        if (bands == 1) {
            product_rows(A_, p, out, 0, A_.cols());
            return;
        }
        pool_->run_on_each_thread(
            [&](int band) { product_rows(A_, p, out, first_row(band, bands), first_row(band + 1, bands)); });
    }

private:
    Eigen::Index first_row(int band, int bands) const { return A_.cols() * band / bands; }

    const SparseMatrix &A_;
    ThreadPool *pool_;
};

// The pairs of 8-connected voxels are visited voxel by voxel in raster order, each voxel visiting its
// neighbours below, above-right, right and below-right in that order (each pair once: from its left voxel,
// or its upper one in a column); a voxel's degree adds its edges in that order of visits.
//
// A voxel's eight neighbours as (row, column) offsets in raster order, the order of their rows in its column
// of the matrix (kBeforeDiagonal of them come before the diagonal entry).
constexpr int kNeighbours = 8, kBeforeDiagonal = 4;
constexpr int kRasterDy[kNeighbours] = {-1, -1, -1, 0, 0, 1, 1, 1};
constexpr int kRasterDx[kNeighbours] = {-1, 0, 1, -1, 1, -1, 0, 1};
// The same neighbours in the order of the visits: the above-left, above and left voxels visit it first,
// then it visits its own four, then the below-left voxel visits it (as its above-right).
constexpr int kVisitDy[kNeighbours] = {-1, -1, 0, 1, -1, 0, 1, 1};
constexpr int kVisitDx[kNeighbours] = {-1, 0, -1, 0, 1, 1, 1, -1};

// Whether a voxel visits its neighbour at offset (dy, dx): below, above-right, right or below-right.
constexpr bool visits(int dy, int dx) { return dx > 0 || (dx == 0 && dy > 0); }

// The masked level seen as a grid of matrix rows.
struct CouplingGrid {
    const Level &level;
    const Eigen::VectorXd &weight;
    std::vector<int32_t> row_of;  // matrix row of each kept position (raster order)

    CouplingGrid(const Level &l, const Eigen::VectorXd &w) : level(l), weight(w) {
        row_of.assign(static_cast<std::size_t>(level.mask.size()), 0);
        int32_t next = 0;
        for (int64_t j = 0; j < level.mask.size(); ++j)
            if (level.mask[j] > 0) row_of[j] = next++;
    }
    bool has_row(int64_t j) const { return level.mask[j] > 0 && row_of[j] < level.count; }
    // Position of the neighbour (dy, dx) of the position in row r, column c, or -1 when it lies outside the
    // image or is not kept.
    int64_t neighbour(int64_t r, int64_t c, int dy, int dx) const {
        if (r + dy < 0 || r + dy >= level.ny || c + dx < 0 || c + dx >= level.nx) return -1;
        const int64_t n = (r + dy) * level.nx + c + dx;
        return has_row(n) ? n : -1;
    }
    // min(weight of the visited, weight of the visiting voxel) of the edge between position j and its
    // neighbour n at offset (dy, dx): argument order as visited, so that even a NaN weight enters the same
    // way whichever voxel's column holds the edge.
    double edge(int64_t j, int64_t n, int dy, int dx) const {
        const double wj = weight[row_of[j]], wn = weight[row_of[n]];
        return visits(dy, dx) ? std::min(wn, wj) : std::min(wj, wn);
    }
};

}  // namespace

// The matrix is built in place in its compressed arrays, one column per kept voxel (its neighbours' rows and
// the diagonal, at most nine entries, in row order), every column from its own voxel's neighbourhood alone,
// so the columns are filled side by side on the pool. Off-diagonal values are (-w) mu and diagonals
// (degree mu) + w, each product rounded before the sum; the degree adds a voxel's edges in the order in
// which the pairs are visited (kVisitDy), which fixes its rounding.
CouplingSystem assemble_coupling_system(const Eigen::VectorXd &f0, const Eigen::VectorXd &weight,
                                        const Level &level, double mu, ThreadPool *pool) {
    const int64_t nP = level.count, positions = level.mask.size();
    CouplingSystem system;
    if (nP == 0) return system;  // no kept voxel: the empty system
    const CouplingGrid grid(level, weight);
    constexpr int64_t kPositionsPerRange = 4096;
    std::vector<int64_t> column_start(static_cast<std::size_t>(nP) + 1, 0);
    parallel_for(pool, positions, kPositionsPerRange, [&](int64_t first, int64_t last, int) {
        for (int64_t j = first; j < last; ++j) {
            if (!grid.has_row(j)) continue;
            const int64_t r = j / level.nx, c = j % level.nx;
            int64_t entries = 1;  // the diagonal
            for (int q = 0; q < kNeighbours; ++q) entries += grid.neighbour(r, c, kRasterDy[q], kRasterDx[q]) >= 0;
            column_start[grid.row_of[j] + 1] = entries;
        }
    });
    for (int64_t k = 0; k < nP; ++k) column_start[k + 1] += column_start[k];
    if (column_start[nP] > std::numeric_limits<int32_t>::max())
        throw std::length_error("the coupling matrix would hold more than 2^31-1 entries");
    SparseMatrix &A = system.A;
    A.resize(nP, nP);
    A.resizeNonZeros(static_cast<int32_t>(column_start[nP]));
    std::copy(column_start.begin(), column_start.end(), A.outerIndexPtr());
    int32_t *rows = A.innerIndexPtr();
    double *values = A.valuePtr();
    parallel_for(pool, positions, kPositionsPerRange, [&](int64_t first, int64_t last, int) {
        for (int64_t j = first; j < last; ++j) {
            if (!grid.has_row(j)) continue;
            const int32_t i = grid.row_of[j];
            const int64_t r = j / level.nx, c = j % level.nx;
            double degree = 0.0;
            for (int q = 0; q < kNeighbours; ++q) {
                const int64_t n = grid.neighbour(r, c, kVisitDy[q], kVisitDx[q]);
                if (n >= 0) degree += grid.edge(j, n, kVisitDy[q], kVisitDx[q]);
            }
            int64_t at = column_start[i];
            for (int q = 0; q < kNeighbours; ++q) {
                if (q == kBeforeDiagonal) {
                    rows[at] = i;
                    values[at++] = degree * mu + weight[i];
                }
                const int64_t n = grid.neighbour(r, c, kRasterDy[q], kRasterDx[q]);
                if (n < 0) continue;
                rows[at] = grid.row_of[n];
                values[at++] = -grid.edge(j, n, kRasterDy[q], kRasterDx[q]) * mu;
            }
        }
    });
    system.b = f0.head(nP).cwiseProduct(weight.head(nP));
    return system;
}

Eigen::VectorXd solve_coupling_system(const CouplingSystem &system, ThreadPool *pool) {
    const SparseMatrix &A = system.A;
    const Eigen::VectorXd &b = system.b;
    const Eigen::Index n = A.cols();
    const double rhs_norm2 = b.squaredNorm();
    Eigen::VectorXd x = Eigen::VectorXd::Zero(n), tmp(n);  // starts from x = 0
    const BandedProduct multiply(A, pool);
    multiply(x, tmp);
    Eigen::VectorXd residual = b - tmp;
    if (rhs_norm2 == 0) return x;
    const double threshold = std::max(kRelativeResidualTolerance * kRelativeResidualTolerance * rhs_norm2,
                                      std::numeric_limits<double>::min());
    double residual_norm2 = residual.squaredNorm();
    if (residual_norm2 < threshold) return x;
    const Eigen::VectorXd inverse_diagonal = jacobi_preconditioner(A, pool);  // z = D^-1 r
    Eigen::VectorXd p = inverse_diagonal.cwiseProduct(residual), z(n);
    double abs_new = residual.dot(p);
    for (int i = 0; i < kMaxIterations; ++i) {  // stopping on the cap is not an error
        multiply(p, tmp);
        const double alpha = abs_new / p.dot(tmp);
        x += alpha * p;
        residual -= alpha * tmp;
        residual_norm2 = residual.squaredNorm();
        if (residual_norm2 < threshold) break;
        z = inverse_diagonal.cwiseProduct(residual);
        const double abs_old = abs_new;
        abs_new = residual.dot(z);
        const double beta = abs_new / abs_old;
        p = z + beta * p;
    }
    return x;
}

Eigen::VectorXd spatially_couple_fieldmap(const Eigen::VectorXd &f0, const Eigen::VectorXd &weight,
                                          const Level &level, double mu, const Messages &messages,
                                          ThreadPool *pool) {
    messages.line("  Starting Stage 3: Spatial Coupling...");
    const CouplingSystem system = assemble_coupling_system(f0, weight, level, mu, pool);
    Eigen::VectorXd fm = solve_coupling_system(system, pool);
    messages.line("  ...Spatial Coupling complete.");
    return fm;
}

}  // namespace orvex::lut
