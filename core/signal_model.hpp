// signal_model.hpp - one echo of the single-R2* water/fat signal, and the pixel data a fitter's functor reads.
//
// A pixel with complex water amplitude W, complex fat amplitude F, one R2* (1/s) and a field map fm (Hz) has,
// at echo k (t_k in s),
//
//     S_k = (W w_k + F c_k) exp(-R2* t_k) exp(i omega t_k),   omega = 2 pi fm (rad/s),
//
// with the per-echo bases w_k and c_k of echo_model.hpp. The factor exp(-R2* t) exp(i omega t) depends on the
// parameters only; EchoRotation holds it as a decay and the cosine and sine of the precession angle. Each
// fitter forms omega with its own value of 2 pi and in its own grouping (the grouping decides the rounding,
// and the results are bit-exact contracts), so the callers pass the angle's factors, not fm.
#pragma once

#include <cmath>
#include <cstdint>

namespace orvex {

// exp(-R2* t) and the cosine and sine of the precession angle of one echo.
struct EchoRotation {
    double decay, cos_phase, sin_phase;
};

// The rotation of an echo at t (s) for a relaxation rate (1/s) and an angular frequency omega (rad/s):
// angle t * omega, decay exp(-(t * r2)).
inline EchoRotation echo_rotation(double t, double r2star_per_s, double omega) {
    const double theta = t * omega;
    return {std::exp(-(t * r2star_per_s)), std::cos(theta), std::sin(theta)};
}

// The rotation of a unit complex amplitude z = re + i im: (cos + i sin) * decay * z, written as the
// complex fitter's design columns use it (products of the basis first, decay last).
struct RotatedBasis {
    double re, im;
};
inline RotatedBasis rotate_basis(const EchoRotation &r, double basis_re, double basis_im) {
    return {(r.cos_phase * basis_re - r.sin_phase * basis_im) * r.decay,
            (r.sin_phase * basis_re + r.cos_phase * basis_im) * r.decay};
}

// One pixel's measured echoes and the bases of its acquisition, as the functors read them. The fitter
// fills data_r and data_i before each pixel (the magnitude fitter keeps the echo magnitudes in data_r and
// has no data_i); the view refers to storage it does not own.
struct PixelEchoes {
    int32_t n_echoes;
    const double *data_r;  // real part (or magnitude) per echo
    const double *data_i;  // imaginary part, already conjugated where the acquisition asks for it
    const double *te;      // s
    const double *water_basis_r;
    const double *water_basis_i;
    const double *fat_basis_r;
    const double *fat_basis_i;
};

}  // namespace orvex
