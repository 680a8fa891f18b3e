// spatial_coupling.cpp - assembly and conjugate-gradient solve of the coupling system.
//
// Every unordered pair of 8-connected masked voxels is coupled once. The matrix has at most nine non-zeros
// per column, is built in place in its compressed column form, column by column, and every diagonal
// position exists (also when zero).
//
// Stopping rule. The solver stops when |b - A x| <= tol |b|, which weighs each voxel's residual by its
// confidence. Grid-search weights 1 / (residual + 1e-9) span many decades on clean data (up to ~1e9 where
// a voxel sits on a grid value, ~1e2 where it falls between grid values), so a loose tolerance such as
// 1e-3 is met while low-weight voxels are still near the zero start, tens to hundreds of Hz from the
// solution. The tolerance is therefore near the rounding level of the residual, and a cap of 100
// iterations, each O(nP), bounds the cost of every solve; the report says which of the two ended it.
//
// Exactness. The field map of VARPRO_LUT is the result of Eigen's Jacobi-preconditioned conjugate
// gradient (IterativeLinearSolvers/ConjugateGradient.h, conjugate_gradient) to the bit. The solve here is
// that iteration step for step, with the same Eigen expressions for the vector updates and Eigen's order of
// additions in every dot product and norm, written out with Eigen's packet functions (Core/Redux.h's
// traversal, and explicit fused multiply-adds, which is what GCC makes of Eigen's own sum at -O3 -mfma).
// That order is an internal of Eigen, not part of its interface: the build therefore refuses an Eigen
// release this file was not checked against (below, and the version range of find_package), and a test
// compares the solve with Eigen's solver bit for bit on several thread counts.
//
// Threads. Each thread keeps one band of rows for the whole solve: its rows of A p, of the vector updates,
// and its stretch of each sum, whose two running packets it takes over from the band before it and passes
// on to the next (a sum's order of additions fixes the last bits of the field map, so a sum cannot be split
// into partial sums, but it can be carried); one thread runs the same iteration as a single band. Only those
// packets, the finished sums and the rows of p that a band's product reads beyond its own pass between the
// cores each iteration, so every row of the vectors stays in the caches of the core that owns it.
#include "lut/spatial_coupling.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

// Checked against Eigen 3.4: its reductions' packet order and its conjugate gradient's steps are what the
// written-out solve below reproduces. Another release may order them otherwise, and the table-driven
// field map would then silently differ in its last bits from the reference results.
static_assert(EIGEN_WORLD_VERSION == 3 && EIGEN_MAJOR_VERSION == 4,
              "the coupling solve reproduces Eigen 3.4's conjugate gradient; check it against this Eigen first");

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

// Eigen's vectorised sum of a[i] * b[i] (its dot product, and with b = a its squared norm) carried from
// band to band, so that a band's thread adds its own rows and hands on only the two running packets. The
// order of the additions is Eigen's (Core/Redux.h, the linear vectorised traversal from element 0, where an
// Eigen vector's storage is aligned): packets of four, the even-numbered ones into one accumulator and the
// odd-numbered into the other, the two accumulators added, a last unpaired packet, the horizontal sum, then
// the elements beyond the last packet one by one (fewer than two packets: one packet, or the elements one
// by one). Every product is added by a fused multiply-add, written out: that is what GCC makes of Eigen's
// own sum in this library's build (-O3 -mfma), where the result equals Eigen's solver bit for bit, but a
// compiler decides such contractions by itself, differently under the sanitizers' instrumentation;
// written out, the solve runs the same operations on any number of threads in every build.
// Bands start at multiples of kPairWidth, so every band but the last holds whole pairs of packets.
using Packet = Eigen::internal::packet_traits<double>::type;
constexpr int64_t kPacketWidth = Eigen::internal::packet_traits<double>::size;
constexpr int64_t kPairWidth = 2 * kPacketWidth;

struct DotChain {
    Packet even, odd;
};

inline Packet load(const double *a, int64_t i) { return Eigen::internal::ploadu<Packet>(a + i); }

// acc + a[i..i+3] * b[i..i+3], one rounding per lane.
inline Packet fused_add(Packet acc, const double *a, const double *b, int64_t i) {
    return Eigen::internal::pmadd(load(a, i), load(b, i), acc);
}

// The chain with the pairs of packets of [first, last) added; the first band's first pair starts it, as
// Eigen starts its accumulators from the first two products. `last` is a multiple of kPairWidth. Out of
// line so that both accumulators stay in registers: inlined into a band's loop, GCC 12 keeps one of them on
// the stack, a store and a reload on the chain of dependent additions at every pair.
[[gnu::noinline]] DotChain add_pairs(DotChain chain, const double *a, const double *b, int64_t first, int64_t last) {
    Packet even = chain.even, odd = chain.odd;
    if (first == 0) {
        even = Eigen::internal::pmul(load(a, 0), load(b, 0));
        odd = Eigen::internal::pmul(load(a, kPacketWidth), load(b, kPacketWidth));
        first = kPairWidth;
    }
    for (int64_t i = first; i < last; i += kPairWidth) {
        even = fused_add(even, a, b, i);
        odd = fused_add(odd, a, b, i + kPacketWidth);
    }
    return {even, odd};
}

// The last band's part from `first` (0 for a sum in one band) to n >= 1: its whole pairs, then Eigen's
// ending.
double finish_dot(DotChain chain, const double *a, const double *b, int64_t first, int64_t n) {
    const int64_t pairs_end = n / kPairWidth * kPairWidth, packets_end = n / kPacketWidth * kPacketWidth;
    double result;
    if (first == 0 && pairs_end == 0) {  // fewer than two packets
        result = packets_end > 0 ? Eigen::internal::predux(Eigen::internal::pmul(load(a, 0), load(b, 0))) : a[0] * b[0];
        for (int64_t i = std::max<int64_t>(packets_end, 1); i < n; ++i) result = std::fma(a[i], b[i], result);
        return result;
    }
    chain = add_pairs(chain, a, b, first, pairs_end);
    Packet sum = Eigen::internal::padd(chain.even, chain.odd);
    if (packets_end > pairs_end) sum = fused_add(sum, a, b, pairs_end);
    result = Eigen::internal::predux(sum);
    for (int64_t i = packets_end; i < n; ++i) result = std::fma(a[i], b[i], result);
    return result;
}

// What one band's thread publishes for the next band and for all: its place in the iteration (steps
// finished), the chains of the iteration's three sums through its rows, and, on the last band, the sums.
struct alignas(64) BandProgress {
    std::atomic<int64_t> steps{0};
    DotChain p_dot_ap, residual_norm2, residual_dot_z;
    double sum_p_dot_ap = 0, sum_residual_norm2 = 0, sum_residual_dot_z = 0;
};

// The vectors of the conjugate-gradient iteration (Eigen's names: tmp = A p).
struct CgVectors {
    Eigen::VectorXd x, residual, p, z, tmp;
    double abs_new;  // r.z of the current direction
};

// Fewest rows a band of the iteration must hold: below this a band's work is shorter than its hand-overs.
constexpr int64_t kRowsPerBand = 2048;

// Runs the iterations of the conjugate gradient from the state given, in `bands` bands of rows: one on the
// calling thread alone, or each on a thread of `pool` throughout. A band's thread owns its rows of A p, of x,
// r, z and p, and its stretch of each of the three sums, which it takes over from the band before it (the
// additions keep Eigen's order: Eigen's solver's result to the bit in this library's build). Only the
// running packets, the finished sums and the rows of p that a band's product reads beyond its own pass
// between the threads; every other row stays in its thread's caches from one iteration to the next. A
// thread waits only for progress that the others, each on a thread of its own and unable to throw, are sure
// to make.
// Returns the iterations run in Eigen's count (the last one, which met the tolerance, not counted) and
// leaves the final |r|^2 in `residual_norm2`.
int iterate_in_bands(const SparseMatrix &A, const Eigen::VectorXd &inverse_diagonal, CgVectors &v,
                     double threshold, int bands, ThreadPool *pool, double &residual_norm2) {
    const int64_t n = A.cols();
    std::vector<BandProgress> progress(static_cast<std::size_t>(bands));
    const auto first_row = [&](int band) { return band == bands ? n : n * band / bands / kPairWidth * kPairWidth; };
    constexpr int64_t kSteps = 4;  // published per iteration: p.A p, |r|^2, r.z, the new p
    int iterations = 0;  // written by band 0 alone; every band runs the same iterations
    run_in_bands(pool, bands, [&](int band) {
        BandProgress &mine = progress[std::size_t(band)];
        const BandProgress *before = band > 0 ? &progress[std::size_t(band) - 1] : nullptr;
        const BandProgress &last = progress.back();
        const int64_t lo = first_row(band), rows = first_row(band + 1) - lo;
        // One of the iteration's sums through this band: taken over from the band before, passed on, and
        // finished on the last band.
        const auto carry = [&](int64_t step, DotChain BandProgress::*chain, double BandProgress::*sum,
                               const Eigen::VectorXd &a, const Eigen::VectorXd &b) {
            DotChain running{};
            if (before) {
                wait_until_reached(before->steps, step);
                running = before->*chain;
            }
            if (&mine == &last) {
                mine.*sum = finish_dot(running, a.data(), b.data(), lo, n);
            } else {
                mine.*chain = add_pairs(running, a.data(), b.data(), lo, lo + rows);
            }
            mine.steps.store(step, std::memory_order_release);
        };
        auto x = v.x.segment(lo, rows), residual = v.residual.segment(lo, rows), p = v.p.segment(lo, rows),
             z = v.z.segment(lo, rows), tmp = v.tmp.segment(lo, rows);
        const auto diagonal = inverse_diagonal.segment(lo, rows);
        double abs_new = v.abs_new;
        int64_t i = 0;
        for (; i < kMaxIterations; ++i) {  // Eigen's loop, band by band
            const int64_t step = i * kSteps;
            for (const BandProgress &other : progress) wait_until_reached(other.steps, step);  // all of p
            product_rows(A, v.p, v.tmp, lo, lo + rows);
            carry(step + 1, &BandProgress::p_dot_ap, &BandProgress::sum_p_dot_ap, v.p, v.tmp);
            wait_until_reached(last.steps, step + 1);
            const double alpha = abs_new / last.sum_p_dot_ap;
            x += alpha * p;
            residual -= alpha * tmp;
            carry(step + 2, &BandProgress::residual_norm2, &BandProgress::sum_residual_norm2, v.residual,
                  v.residual);
            z = diagonal.cwiseProduct(residual);  // before the stopping test, which it cannot change
            carry(step + 3, &BandProgress::residual_dot_z, &BandProgress::sum_residual_dot_z, v.residual, v.z);
            wait_until_reached(last.steps, step + 3);
            if (last.sum_residual_norm2 < threshold) break;
            const double abs_old = abs_new;
            abs_new = last.sum_residual_dot_z;
            const double beta = abs_new / abs_old;
            p = z + beta * p;
            mine.steps.store(step + 4, std::memory_order_release);
        }
        if (band == 0) iterations = static_cast<int>(i);
    });
    residual_norm2 = progress.back().sum_residual_norm2;
    return iterations;
}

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

Eigen::VectorXd solve_coupling_system(const CouplingSystem &system, ThreadPool *pool, CouplingReport *report) {
    const SparseMatrix &A = system.A;
    const Eigen::VectorXd &b = system.b;
    const Eigen::Index n = A.cols();
    CouplingReport ended;  // no voxel: the solve did not run
    if (report) *report = ended;
    const double rhs_norm2 = b.squaredNorm();
    CgVectors v{Eigen::VectorXd::Zero(n), {}, {}, Eigen::VectorXd(n), Eigen::VectorXd(n), 0.0};  // x = 0
    product_rows(A, v.x, v.tmp, 0, n);
    v.residual = b - v.tmp;
    if (n == 0) return v.x;
    ended.stop = SolveStop::converged;
    if (rhs_norm2 == 0) {  // x = 0 solves it exactly
        if (report) *report = ended;
        return v.x;
    }
    const double threshold = std::max(kRelativeResidualTolerance * kRelativeResidualTolerance * rhs_norm2,
                                      std::numeric_limits<double>::min());
    double residual_norm2 = v.residual.squaredNorm();
    if (residual_norm2 < threshold) {
        ended.relative_residual = std::sqrt(residual_norm2 / rhs_norm2);
        if (report) *report = ended;
        return v.x;
    }
    const Eigen::VectorXd inverse_diagonal = jacobi_preconditioner(A, pool);  // z = D^-1 r
    v.p = inverse_diagonal.cwiseProduct(v.residual);
    v.abs_new = v.residual.dot(v.p);
    // The same operations on any number of threads: one band is the whole vector.
    const int bands = static_cast<int>(std::clamp<int64_t>(n / kRowsPerBand, 1, pool ? pool->size() : 1));
    ended.iterations = iterate_in_bands(A, inverse_diagonal, v, threshold, bands, pool, residual_norm2);
    ended.stop = residual_norm2 < threshold ? SolveStop::converged : SolveStop::iteration_cap;
    ended.relative_residual = std::sqrt(residual_norm2 / rhs_norm2);
    if (report) *report = ended;
    return v.x;
}

Eigen::VectorXd spatially_couple_fieldmap(const Eigen::VectorXd &f0, const Eigen::VectorXd &weight,
                                          const Level &level, double mu, const Progress &progress,
                                          ThreadPool *pool, CouplingReport *report) {
    progress(Step::coupling);
    const CouplingSystem system = assemble_coupling_system(f0, weight, level, mu, pool);
    Eigen::VectorXd fm = solve_coupling_system(system, pool, report);
    progress(Step::coupling_done);
    return fm;
}

}  // namespace orvex::lut
