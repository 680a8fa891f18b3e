// cramer_rao.cpp - per-voxel Cramer-Rao standard deviations (physics in cramer_rao.hpp) and their maps,
// the computation behind orvex_cramer_rao_sd.
//
// Each voxel is computed from its own inputs alone with matrices of at most 6 x 6 on the stack, so the
// work is shared out over voxels on a pool of n_threads threads with bit-identical results for every count;
// the maps are written to private storage and copied to the caller's arrays at the end, so a refused or
// failed call writes nothing.
#include "core/cramer_rao.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "core/echo_model.hpp"
#include "orvex.h"
#include "core/thread_pool.hpp"

namespace orvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Matrices and vectors of the p parameters of a bound model, p fixed at compile time (6, 5 or 3): the
// information matrix, its inverse and the rows of the Jacobian then live in registers and on the stack,
// with their loops unrolled.
template <int P>
using Square = Eigen::Matrix<double, P, P>;
template <int P>
using Vector = Eigen::Matrix<double, P, 1>;
template <int P>
using ComplexRow = Eigen::Matrix<std::complex<double>, 1, P>;

// Where each quantity sits among the parameters of a bound model.
struct Layout {
    int n_parameters, n_amplitudes, r2star, fieldmap;  // fieldmap -1: not a parameter
};

Layout layout_of(const BoundModel &b) {
    if (b.complex_amplitudes) return {6, 4, 4, 5};
    return b.fieldmap_fitted ? Layout{5, 2, 3, 4} : Layout{3, 2, 2, -1};
}

// dS_k / dtheta for echo k: decay = exp(-R2* t) exp(i 2 pi fm t), `phase` the common phase of the real
// amplitudes (unused for complex ones).
template <int P>
ComplexRow<P> echo_derivatives(const Layout &l, double t, std::complex<double> c,
                               std::complex<double> decay, std::complex<double> signal, std::complex<double> phase) {
    const std::complex<double> i(0.0, 1.0);
    ComplexRow<P> row;
    if constexpr (P == 6) {  // complex amplitudes
        row(0) = decay;
        row(1) = i * decay;
        row(2) = c * decay;
        row(3) = i * c * decay;
    } else {
        row(0) = phase * decay;
        row(1) = phase * c * decay;
        if constexpr (P == 5) row(2) = i * signal;  // the common phase
    }
    row(l.r2star) = -t * signal;
    if (l.fieldmap >= 0) row(l.fieldmap) = i * kTwoPi * t * signal;
    return row;
}

// J^T J accumulated over the echoes as the bound model's view sees them.
template <int P>
Square<P> information_sum(const BoundModel &b, const Layout &l, const std::vector<double> &te,
                          const std::vector<std::complex<double>> &c, std::complex<double> water,
                          std::complex<double> fat, double r2star, double fieldmap) {
    const std::complex<double> phase = std::polar(1.0, std::arg(water + fat));
    Square<P> sum = Square<P>::Zero();
    for (std::size_t k = 0; k < te.size(); ++k) {
        const std::complex<double> decay =
            std::exp(-r2star * te[k]) * std::exp(std::complex<double>(0.0, kTwoPi * fieldmap * te[k]));
        const std::complex<double> signal = (water + fat * c[k]) * decay;
        const ComplexRow<P> d = echo_derivatives<P>(l, te[k], c[k], decay, signal, phase);
        if (static_cast<int>(k) < b.magnitude_echoes) {
            const Vector<P> row = (std::conj(signal) * d).real().transpose() / std::abs(signal);
            sum += row * row.transpose();
        } else {
            const Vector<P> re = d.real().transpose(), im = d.imag().transpose();
            sum += re * re.transpose() + im * im.transpose();
        }
    }
    return sum;
}

// The quadratic forms x^T I^-1 x that the sd need, without forming I^-1: with D the diagonal of I and
// L L^T = D^-1/2 I D^-1/2 the Cholesky factors of its correlation matrix (unit diagonal),
// x^T I^-1 x = |L^-1 D^-1/2 x|^2, one triangular solve per form.
template <int P>
struct InverseForms {
    Eigen::LLT<Square<P>> correlation;
    Vector<P> inverse_scale;  // D^-1/2

    double of(const Vector<P> &x) const {
        return correlation.matrixL().solve(x.cwiseProduct(inverse_scale)).squaredNorm();
    }
    double diagonal(int j) const { return of(Vector<P>::Unit(j)); }
};

// False where I is singular: not finite, a diagonal entry not positive, or a correlation matrix that is not
// positive definite or whose determinant (the product of the squared diagonal of L) is at most
// kSingularCorrelation.
template <int P>
bool factor(const Square<P> &information, InverseForms<P> &forms) {
    const Vector<P> diagonal = information.diagonal();
    if (!information.allFinite() || !(diagonal.array() > 0.0).all()) return false;
    forms.inverse_scale = diagonal.cwiseSqrt().cwiseInverse();
    forms.correlation.compute(forms.inverse_scale.asDiagonal() * information * forms.inverse_scale.asDiagonal());
    if (forms.correlation.info() != Eigen::Success) return false;
    return forms.correlation.matrixLLT().diagonal().array().square().prod() > kSingularCorrelation;
}

// Gradient of the magnitude-discrimination fat fraction (percent) in (Re W, Im W, Re F, Im F): fat-dominant
// 100 |F| / |W + F|, water-dominant 100 - 100 |W| / |W + F|.
Eigen::Vector4d pdff_gradient(std::complex<double> water, std::complex<double> fat) {
    const std::complex<double> total = water + fat;
    const bool fat_dominant = std::abs(fat) > std::abs(water);
    const std::complex<double> own = fat_dominant ? fat : water;
    const double own_abs = std::abs(own), total_abs = std::abs(total);
    // through |W + F| (the same for W and F), and through the dominant species' own magnitude
    const std::complex<double> common = -(own_abs / (total_abs * total_abs)) * (total / total_abs);
    const std::complex<double> dominant = common + own / own_abs / total_abs;
    const std::complex<double> d_water = fat_dominant ? common : dominant, d_fat = fat_dominant ? dominant : common;
    const double sign = fat_dominant ? 100.0 : -100.0;
    return sign * Eigen::Vector4d(d_water.real(), d_water.imag(), d_fat.real(), d_fat.imag());
}

// The variance of the fat fraction, g^T C g over the amplitudes' block of the covariance C = I^-1: g in the
// bound model's amplitudes (zero for R2*, field map and phase), the real W and F on the common phase of
// W + F (the fat fraction does not depend on that phase).
template <int P>
double pdff_variance(const InverseForms<P> &forms, std::complex<double> water, std::complex<double> fat) {
    Vector<P> g = Vector<P>::Zero();
    if constexpr (P == 6) {  // complex amplitudes
        g.template head<4>() = pdff_gradient(water, fat);
    } else {
        const std::complex<double> rotation = std::polar(1.0, -std::arg(water + fat));
        const Eigen::Vector4d full = pdff_gradient((water * rotation).real(), (fat * rotation).real());
        g(0) = full(0);
        g(1) = full(2);
    }
    return forms.of(g);
}

template <int P>
VoxelSd voxel_sd(const BoundModel &bound, const Layout &l, const std::vector<double> &te_s,
                 const std::vector<std::complex<double>> &fat_basis, std::complex<double> water,
                 std::complex<double> fat, double r2star_per_s, double fieldmap_hz, double sigma) {
    const Square<P> information =
        information_sum<P>(bound, l, te_s, fat_basis, water, fat, r2star_per_s, fieldmap_hz) / (sigma * sigma);
    InverseForms<P> forms;
    if (!factor<P>(information, forms)) return {kNaN, kNaN, kNaN};
    return {std::sqrt(pdff_variance<P>(forms, water, fat)), std::sqrt(forms.diagonal(l.r2star)),
            l.fieldmap >= 0 ? std::sqrt(forms.diagonal(l.fieldmap)) : kNaN};
}

}  // namespace

BoundModel bound_model(int model_number) {
    switch (model_number) {
        case ORVEX_MODEL_MAGNITUDE: return {ORVEX_MAX_ECHOES, false, false};
        case ORVEX_MODEL_MIXED: return {1, false, true};
        case ORVEX_MODEL_COMMON_PHASE: return {0, false, true};
        default: return {0, true, true};  // complex and variable projection
    }
}

VoxelSd cramer_rao_sd(const BoundModel &bound, const std::vector<double> &te_s,
                      const std::vector<std::complex<double>> &fat_basis, std::complex<double> water,
                      std::complex<double> fat, double r2star_per_s, double fieldmap_hz, double sigma) {
    const Layout l = layout_of(bound);
    switch (l.n_parameters) {
        case 6: return voxel_sd<6>(bound, l, te_s, fat_basis, water, fat, r2star_per_s, fieldmap_hz, sigma);
        case 5: return voxel_sd<5>(bound, l, te_s, fat_basis, water, fat, r2star_per_s, fieldmap_hz, sigma);
        default: return voxel_sd<3>(bound, l, te_s, fat_basis, water, fat, r2star_per_s, fieldmap_hz, sigma);
    }
}

namespace {

constexpr int64_t kVoxelsPerRange = 1024;

void require(bool condition, const std::string &what) {
    if (!condition) throw InvalidRecord(what);
}

void validate(int32_t model, const imDataParams_str *im, const algoParams_str *algo, const lutOutParams_str *maps,
              double noise_sigma, const double *pdff_sd, const double *r2star_sd, const double *fieldmap_sd,
              int32_t n_threads) {
    require(model >= ORVEX_MODEL_COMPLEX && model <= ORVEX_MODEL_COMMON_PHASE, "unknown model " + std::to_string(model));
    require(im && algo && maps, "null record pointer");
    require(maps->r2starmap && maps->fm && maps->mask && maps->wat_r && maps->fat_r && maps->wat_i && maps->fat_i,
            "null map pointer");
    require(pdff_sd && r2star_sd && fieldmap_sd, "null output pointer");
    require(im->nx > 0 && im->ny > 0, "the image must have nx > 0 and ny > 0");
    require(im->nTE >= 1 && im->nTE <= ORVEX_MAX_ECHOES, "nTE must be between 1 and 32");
    require(std::all_of(im->te, im->te + im->nTE, [](double t) { return std::isfinite(t); }), "non-finite echo time");
    require(std::isfinite(im->field_strength), "non-finite field_strength");
    require(std::isfinite(noise_sigma) && noise_sigma > 0.0, "noise_sigma must be finite and > 0");
    require(n_threads <= ThreadPool::kMaxThreads, "n_threads must be at most 256");
}

void compute_sd(int32_t model_number, const imDataParams_str &im, const algoParams_str &algo,
                const lutOutParams_str &maps, double noise_sigma, double *pdff_sd, double *r2star_sd,
                double *fieldmap_sd, int32_t n_threads) {
    EchoModel model;
    initialize_echo_model(im, algo, kTwoPi, model);
    std::vector<std::complex<double>> fat_basis(model.nTE);
    for (int k = 0; k < model.nTE; ++k) fat_basis[k] = {model.fat_basis_r[k], model.fat_basis_i[k]};
    const BoundModel bound = bound_model(model_number);
    const int64_t plane = model.plane_size();
    std::vector<VoxelSd> result(allocation_size(plane));
    ThreadPool pool(pool_size(n_threads));
    pool.parallel_for(plane, kVoxelsPerRange, [&](int64_t first, int64_t last, int) {
        for (int64_t p = first; p < last; ++p)
            result[p] = maps.mask[p] > 0.5 ? cramer_rao_sd(bound, model.te, fat_basis, {maps.wat_r[p], maps.wat_i[p]},
                                                           {maps.fat_r[p], maps.fat_i[p]}, maps.r2starmap[p],
                                                           maps.fm[p], noise_sigma)
                                           : VoxelSd{kNaN, kNaN, kNaN};
    });
    for (int64_t p = 0; p < plane; ++p) {
        pdff_sd[p] = result[p].pdff;
        r2star_sd[p] = result[p].r2star;
        fieldmap_sd[p] = result[p].fieldmap;
    }
}

}  // namespace

void cramer_rao_maps(int32_t model, const imDataParams_str *im, const algoParams_str *algo,
                     const lutOutParams_str *maps, double noise_sigma, double *pdff_sd, double *r2star_sd,
                     double *fieldmap_sd, int32_t n_threads) {
    validate(model, im, algo, maps, noise_sigma, pdff_sd, r2star_sd, fieldmap_sd, n_threads);
    compute_sd(model, *im, *algo, *maps, noise_sigma, pdff_sd, r2star_sd, fieldmap_sd, n_threads);
}

}  // namespace orvex
