// echo_model.cpp - per-echo water and fat bases (see echo_model.hpp for the model).
#include "core/echo_model.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "core/errors.hpp"

namespace orvex {

void initialize_echo_model(const imDataParams_str &im, const algoParams_str &algo, double two_pi,
                           EchoModel &model) {
    // The records hold at most 32 echo times and fat peaks; a larger count would read past the record.
    if (im.nTE < 0 || im.nTE > ORVEX_MAX_ECHOES)
        throw InvalidRecord("nTE must be between 0 and 32, got " + std::to_string(im.nTE));
    if (algo.n_fat_peaks < 0 || algo.n_fat_peaks > ORVEX_MAX_FAT_PEAKS)
        throw InvalidRecord("n_fat_peaks must be between 0 and 32, got " + std::to_string(algo.n_fat_peaks));
    // The caller's arrays are counted with signed 32-bit integers. Two negative sides would multiply to a
    // positive plane size and have the results copied into arrays the caller never sized; a plane or
    // stack beyond 2^31 - 1 samples cannot be a caller's array either. Both are refused before anything is
    // allocated or read (the plane is checked first so that the stack's product cannot overflow 64 bits).
    if (im.nx < 0 || im.ny < 0)
        throw InvalidRecord("nx and ny must not be negative, got nx=" + std::to_string(im.nx) +
                            " ny=" + std::to_string(im.ny));
    const int64_t plane = int64_t{im.nx} * im.ny;
    if (plane > INT32_MAX || plane * std::max(im.nTE, 1) > INT32_MAX)
        throw InvalidRecord("nx*ny*nTE exceeds 2^31-1 samples (nx=" + std::to_string(im.nx) +
                            " ny=" + std::to_string(im.ny) + " nTE=" + std::to_string(im.nTE) + ")");
    model.nTE = im.nTE;
    model.nx = im.nx;
    model.ny = im.ny;
    model.field_strength = im.field_strength;
    model.precession_clockwise = im.precession_clockwise;

    const std::size_t n_echoes = allocation_size(model.nTE);
    model.fat_basis_r.assign(n_echoes, 0.0);
    model.fat_basis_i.assign(n_echoes, 0.0);
    model.water_basis_r.assign(n_echoes, algo.water_amp[0]);
    model.water_basis_i.assign(n_echoes, 0.0);
    model.te.assign(im.te, im.te + n_echoes);

    model.n_fat_peaks = algo.n_fat_peaks;
    model.fat_freq_hz.resize(allocation_size(model.n_fat_peaks));
    const double hz_per_ppm = kGammaMHzPerTesla * model.field_strength;  // formed once, then scaled per peak
    for (int32_t p = 0; p < model.n_fat_peaks; ++p) model.fat_freq_hz[p] = hz_per_ppm * algo.fat_freq_ppm[p];

    for (int32_t k = 0; k < model.nTE; ++k) {
        double re = 0.0, im_part = 0.0;
        for (int32_t p = 0; p < model.n_fat_peaks; ++p) {
            const double theta = (two_pi * model.te[k]) * model.fat_freq_hz[p];
            // Each peak is accumulated with one fused multiply-add, so the rounding is the same whatever
            // the compiler's contraction setting.
            re = std::fma(std::cos(theta), algo.fat_amp[p], re);
            im_part = std::fma(std::sin(theta), algo.fat_amp[p], im_part);
        }
        model.fat_basis_r[k] = re;
        model.fat_basis_i[k] = im_part;
    }
}

}  // namespace orvex
