// two_point_candidates.hpp - field-map candidates of a voxel measured at two echo times (dual-echo Dixon
// with flexible echo times).
//
// With two echoes the variable-projection residual of field_candidates.hpp vanishes at every field value:
// two complex samples are fitted exactly by two complex amplitudes. What tells the species apart is the
// assumption that water and fat share one phase (W and F real, one common phase phi) and that R2* is known
// (neglected, or held at one value): then the magnitudes alone fix W and F up to one twofold ambiguity,
//     |s_k| / d_k = rho |(1 - eta) + c_k eta|,   d_k = exp(-R2* t_k),  eta = F / (W + F),  k = 0, 1,
// and the phases give the field map of each solution (Eggers et al., MRM 2011;65:96; Berglund et al., MRM
// 2010;63:1659). Squared, q_k(eta) = |(1 - eta) + c_k eta|^2 is quadratic in eta, so
//     m_1^2 q_0(eta) - m_0^2 q_1(eta) = 0   (m_k = |s_k| / d_k)
// has at most two roots in [0, 1]: the water- and the fat-dominant explanation. A root outside [0, 1] (noise
// on a voxel of one species) is clipped to the nearest end; complex roots (noise near the double root,
// where both explanations meet) give the vertex. Each candidate's rho is the least-squares fit of both
// magnitudes, and its field map the phase that the echoes gain between t_0 and t_1 beyond the candidate's
// own model phase,
//     fm = arg( s_1 conj(A_1) conj(s_0 conj(A_0)) ) / (2 pi (t_1 - t_0)),   A_k = rho d_k ((1 - eta) + c_k eta),
// which is defined modulo P = 1 / |t_1 - t_0|, the aliasing period of find_aliasing_period for two echoes.
// The residual of a candidate is that of its magnitudes, sum_k (|s_k| - |A_k|)^2: zero for an exact root,
// the misfit of a clipped one. The labelling then chooses between the candidates by the smoothness of the
// field map alone where both fit exactly. Units: Hz, residuals in squared signal units.
#pragma once

#include <complex>

#include "regularized/field_candidates.hpp"

namespace orvex::regularized {

// Candidates of one voxel of a two-echo search (search.n_echoes == 2, R2* held at search.r2_grid[0]) into
// out (room for 2), ordered by increasing residual; returns their number: 1 or 2 for finite samples, 0 for
// non-finite ones. A voxel without signal gets the one candidate fm = 0.
int two_point_candidates(const FieldSearch &search, const std::complex<double> *signal, Candidate *out);

}  // namespace orvex::regularized
