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

#include "../model/thread_pool.hpp"
#include "downsample.hpp"

namespace orvex::lut {

struct CouplingSystem {
    Eigen::SparseMatrix<double, Eigen::ColMajor, int32_t> A;  // nP x nP, both triangles stored
    Eigen::VectorXd b;                                        // W f0
};

// The system over the masked voxels of `level` (row k = k-th kept voxel in raster order), its columns filled
// on `pool` (none: the calling thread); the result does not depend on it.
CouplingSystem assemble_coupling_system(const Eigen::VectorXd &f0, const Eigen::VectorXd &weight,
                                        const Level &level, double mu, ThreadPool *pool = nullptr);

// Jacobi-preconditioned conjugate gradients from x = 0, at most 100 iterations (see the source for the
// stopping rule): Eigen's ConjugateGradient to the bit in the library's build, its rows shared out in bands
// over `pool` (none: the calling thread); the result does not depend on it.
Eigen::VectorXd solve_coupling_system(const CouplingSystem &system, ThreadPool *pool = nullptr);

// Assemble and solve, with the stage's messages on standard output.
Eigen::VectorXd spatially_couple_fieldmap(const Eigen::VectorXd &f0, const Eigen::VectorXd &weight,
                                          const Level &level, double mu,
                                          const Messages &messages = Messages::silent(),
                                          ThreadPool *pool = nullptr);

}  // namespace orvex::lut
