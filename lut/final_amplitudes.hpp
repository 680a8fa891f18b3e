// final_amplitudes.hpp - Stage 5: water and fat amplitudes at full resolution for known fm and R2*.
//
// With the field map fm (Hz) and R2* (1/s) of a pixel fixed, the model
//     s_k = (rho_w + rho_f fat_lut[k]) exp(i 2 pi fm t_k) exp(-max(R2*, 0) t_k)
// is linear in the complex amplitudes; they are the ridge-regularised least-squares solution of
//     (A^H A + lambda I) rho = A^H s,   A = [a_k, a_k fat_lut[k]],  a_k = exp(i 2 pi fm t_k - max(R2*,0) t_k),
// lambda = 1e-9 * (trace(A^H A) + 2.2e-16), solved by a 2x2 LDL^T (core/water_fat_projection.hpp). The tiny ridge
// keeps the solve finite where the water and fat columns are nearly dependent and changes well-conditioned
// amplitudes by about 1e-9 relative.
#pragma once

#include <Eigen/Core>
#include <complex>

#include "core/thread_pool.hpp"
#include "lut/echo_images.hpp"

namespace orvex::lut {

// Ridge-regularised amplitudes (rho_w, rho_f) of one pixel whose nTE samples are `signal`.
Eigen::Vector2cd solve_voxel_amplitudes(const Eigen::Ref<const Eigen::VectorXcd> &signal, double fieldmap_hz,
                                        double r2star_per_s, const Eigen::VectorXd &te, const Eigen::VectorXcd &fat_lut);

// Writes the four amplitude maps (nx rows x ny columns, element (x, y) = plane[x + nx*y]) for every pixel
// whose mask is not below 0.1 (a NaN mask is computed); other pixels keep what the maps held. The loop
// bounds are the field map's shape; te holds the nTE echo times used. Columns of the maps are shared out
// among the threads of `pool` (none: the calling thread); each pixel's result does not depend on it.
void stage5_final_amplitudes_cpp(Eigen::Ref<Eigen::MatrixXd> water_re, Eigen::Ref<Eigen::MatrixXd> water_im,
                                 Eigen::Ref<Eigen::MatrixXd> fat_re, Eigen::Ref<Eigen::MatrixXd> fat_im,
                                 const Eigen::Ref<const Eigen::MatrixXd> &fm,
                                 const Eigen::Ref<const Eigen::MatrixXd> &r2,
                                 const Eigen::Ref<const Eigen::MatrixXd> &mask, const EchoImages &images,
                                 const Eigen::VectorXd &te, const Eigen::VectorXcd &fat_lut,
                                 ThreadPool *pool = nullptr);

}  // namespace orvex::lut
