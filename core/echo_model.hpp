// echo_model.hpp - the multi-peak fat signal model and the per-echo set-up shared by every fitter.
//
// For echo k at time t_k (s) a pixel with complex water amplitude W, complex fat amplitude F, one R2* (1/s)
// shared by water and fat and a field-map offset fm (Hz) has the signal
//
//     S_k = (W * w_k + F * c_k) * exp(-R2* t_k) * exp(i 2 pi fm t_k),
//     c_k = sum_p fat_amp[p] * exp(i 2 pi f_p t_k),   f_p = 42.58 * B0 * ppm_p  (Hz),
//
// with w_k = water_amp[0] (real, the same at every echo). The bases w_k and c_k do not depend on the pixel,
// so every fitter computes them once per call (EchoModel) and shares them across all pixels.
// The constants (42.58 MHz/T, the spellings of 2 pi) live in constants.hpp.
#pragma once

#include <cstdint>
#include <vector>

#include "core/constants.hpp"
#include "orvex.h"

namespace orvex {

// The acquisition copied from the records plus the per-echo bases (set up once per call).
struct EchoModel {
    int32_t nTE = 0;
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t n_fat_peaks = 0;
    double field_strength = 0.0;        // T
    double precession_clockwise = 0.0;  // > 0 or NaN: data as given; <= 0: conjugate
    std::vector<double> te;             // s, nTE
    std::vector<double> water_basis_r;  // w_k, nTE
    std::vector<double> water_basis_i;  // always 0, nTE
    std::vector<double> fat_basis_r;    // Re c_k, nTE
    std::vector<double> fat_basis_i;    // Im c_k, nTE
    std::vector<double> fat_freq_hz;    // f_p, n_fat_peaks

    // Pixels per plane and doubles per per-echo stack, in 64 bits so that products of the 32-bit record
    // counts cannot overflow before they are checked by the allocation.
    int64_t plane_size() const { return int64_t{nx} * ny; }
    int64_t stack_size() const { return plane_size() * nTE; }
};

// Copies the acquisition from the records and computes the bases with the fitter's own value of 2 pi.
// nTE or n_fat_peaks outside 0..32 (the capacity of the records' arrays), a negative nx or ny, and
// nx*ny*max(nTE, 1) beyond 2^31 - 1 throw InvalidRecord; nothing else is validated (NaN echo times or
// peaks propagate into the bases).
void initialize_echo_model(const imDataParams_str &im, const algoParams_str &algo, double two_pi,
                           EchoModel &model);

// Converts a signed 32-bit (or 64-bit) count to an allocation size; a negative count becomes a size that no
// container accepts, so the allocation throws std::length_error instead of silently allocating nothing.
inline std::size_t allocation_size(int64_t count) { return static_cast<std::size_t>(count); }

// True when the fitters conjugate the data: precession_clockwise <= 0 (NaN is not <= 0).
inline bool conjugates_data(double precession_clockwise) { return precession_clockwise <= 0.0; }

}  // namespace orvex
