// echo_images.hpp - read-only view of the caller's multi-echo images, conjugated on read.
//
// The reconstruction's signal model precesses as exp(+i 2 pi fm t), the opposite sense to the stored
// images, so it works on their complex conjugate: echo e of pixel p is images_r[q] - i * images_i[q] with
// q = p + e * nx * ny. The sign flip happens as each value is read; the caller's arrays are never written,
// so a second reconstruction of the same record sees the same data. (-x is exact, so every value equals
// what negating images_i in place would give, including the sign of zeros.)
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>

#include "orvex.h"

namespace orvex::lut {

struct EchoImages {
    const double *re = nullptr;
    const double *im = nullptr;
    int32_t nx = 0, ny = 0, nTE = 0;

    explicit EchoImages(const imDataParams_str &data)
        : re(data.images_r), im(data.images_i), nx(data.nx), ny(data.ny), nTE(data.nTE) {}

    int64_t plane_size() const { return int64_t{nx} * ny; }
    // Conjugated sample of echo e at pixel p = x + nx * y.
    std::complex<double> at(int64_t p, int e) const {
        const int64_t q = p + e * plane_size();
        return {re[q], -im[q]};
    }
    // |sample|: the conjugation does not change it.
    double magnitude(int64_t p, int e) const {
        const int64_t q = p + e * plane_size();
        return std::sqrt(re[q] * re[q] + im[q] * im[q]);
    }
};

}  // namespace orvex::lut
