// spatial_coupling.hpp - Stage 3: weighted graph-Laplacian regularisation of the planned field map.
//
// Given per-voxel estimates f0 (Hz) and confidence weights w, the coupled field map x minimises
//     sum_k w_k (x_k - f0_k)^2 + mu * sum over 8-connected masked pairs (i, k) of min(w_i, w_k) (x_i - x_k)^2,
// i.e. solves (W + mu L) x = W f0 with L the graph Laplacian whose edge weights are the weaker of the two
// confidences: a confident voxel holds its own estimate, an unreliable one follows its neighbours.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <cstdint>

#include "core/solve_stop.hpp"
#include "core/thread_pool.hpp"
#include "lut/downsample.hpp"
#include "lut/progress.hpp"

namespace orvex::lut {

struct CouplingSystem {
    Eigen::SparseMatrix<double, Eigen::ColMajor, int32_t> A;  // nP x nP, both triangles stored
    Eigen::VectorXd b;                                        // W f0
};

// The system over the masked voxels of `level` (row k = k-th kept voxel in raster order), its columns filled
// on `pool` (none: the calling thread); the result does not depend on it.
CouplingSystem assemble_coupling_system(const Eigen::VectorXd &f0, const Eigen::VectorXd &weight,
                                        const Level &level, double mu, ThreadPool *pool = nullptr);

// How a coupling solve ended: its stop reason, the iterations run (Eigen's count: those that updated the
// search direction, so a solve that meets the tolerance in its first step ran 0) and |b - A x| / |b|.
struct CouplingReport {
    SolveStop stop = SolveStop::not_run;
    int iterations = 0;
    double relative_residual = 0.0;
};

// Jacobi-preconditioned conjugate gradients from x = 0, at most 100 iterations (see the source for the
// stopping rule): Eigen's ConjugateGradient to the bit in the library's build, its rows shared out in bands
// over `pool` (none: the calling thread); the result does not depend on it. `report`, when given, receives
// how the solve ended (the values Eigen's solver reports as info(), iterations() and error()).
Eigen::VectorXd solve_coupling_system(const CouplingSystem &system, ThreadPool *pool = nullptr,
                                      CouplingReport *report = nullptr);

// Assemble and solve, each step reported to `progress`.
Eigen::VectorXd spatially_couple_fieldmap(const Eigen::VectorXd &f0, const Eigen::VectorXd &weight,
                                          const Level &level, double mu, const Progress &progress = {},
                                          ThreadPool *pool = nullptr, CouplingReport *report = nullptr);

}  // namespace orvex::lut
