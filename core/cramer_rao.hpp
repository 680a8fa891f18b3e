// cramer_rao.hpp - the Cramer-Rao standard deviations of PDFF, R2* and field map at a voxel's estimate.
//
// With complex white Gaussian noise of standard deviation sigma in each of the real and imaginary parts,
// the Fisher information of real data y (m values) that depend on parameters theta (p of them) is
//     I = J^T J / sigma^2,   J_ij = dy_i / dtheta_j,
// and I^-1 bounds the covariance of any unbiased estimator. The echoes
//     S_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k)      (t_k in s, R2* in 1/s, fm in Hz)
// are seen by each form of the fit through its own real view and parameters:
//   complex, varpro  y = (Re S_k, Im S_k) of every echo; theta = (Re W, Im W, Re F, Im F, R2*, fm); variable
//                    projection solves the same least-squares problem, so it has the same bound;
//   mixed            y = (|S_0|, Re S_k, Im S_k for k >= 1); theta = (W, F, phi, R2*, fm), W and F real on
//                    one common phase phi (taken as the phase of W + F);
//   common phase     y = (Re S_k, Im S_k) of every echo; theta = (W, F, phi, R2*, fm), W and F real on one
//                    common phase phi (the regularised method's final fit);
//   magnitude        y = |S_k| of every echo; theta = (W, F, R2*), W and F real; the field map is not
//                    estimated (its sd is NaN). At high SNR a magnitude's noise sd is sigma too.
// The derivative of a magnitude is d|S|/dtheta = Re(conj(S) dS/dtheta) / |S|. The R2* (1/s) and field-map
// (Hz) sd are square roots of the diagonal of I^-1; the PDFF sd (percent points) is sqrt(g^T C g) with g
// the gradient of the magnitude-discrimination fat fraction in the amplitudes and C their block of I^-1
// (the delta method). These quadratic forms of I^-1 are taken through the Cholesky factors of I's
// correlation matrix (unit diagonal), whose determinant measures closeness to singularity whatever the
// parameters' units: at or below kSingularCorrelation (or not positive definite) every sd is NaN.
#pragma once

#include <complex>
#include <vector>

#include "orvex.h"

namespace orvex {

inline constexpr double kSingularCorrelation = 1e-14;

// How a form of the fit sees the echoes (ORVEX_MODEL_* numbers map onto these).
struct BoundModel {
    int magnitude_echoes;     // leading echoes seen by their magnitude (all of them: >= n_echoes)
    bool complex_amplitudes;  // W and F complex (4 parameters) or real on one common phase
    bool fieldmap_fitted;     // false: no phase and no field map among the parameters
};

// The bound of ORVEX_MODEL_COMPLEX/MAGNITUDE/MIXED/VARPRO/COMMON_PHASE (model number 0..4).
BoundModel bound_model(int model_number);

struct VoxelSd {
    double pdff;      // percent points
    double r2star;    // 1/s
    double fieldmap;  // Hz; NaN when the model does not fit the field map
};

// The sd of one voxel: echo times te_s (s) and fat basis c_k (n_echoes each), amplitudes in the model's
// frame, R2* in 1/s, field map in Hz, sigma the noise sd per real and imaginary part. All NaN where the
// information matrix is singular or an input is not finite.
VoxelSd cramer_rao_sd(const BoundModel &bound, const std::vector<double> &te_s,
                      const std::vector<std::complex<double>> &fat_basis, std::complex<double> water,
                      std::complex<double> fat, double r2star_per_s, double fieldmap_hz, double sigma);

// The three sd maps of orvex_cramer_rao_sd (orvex.h) for a reconstruction's maps: records, sizes and
// noise_sigma are checked first (InvalidRecord), and the outputs are written only once every voxel is done.
void cramer_rao_maps(int32_t model, const imDataParams_str *im, const algoParams_str *algo,
                     const lutOutParams_str *maps, double noise_sigma, double *pdff_sd, double *r2star_sd,
                     double *fieldmap_sd, int32_t n_threads);

}  // namespace orvex
