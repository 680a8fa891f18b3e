// final_amplitudes.cpp - per-pixel ridge-regularised water/fat amplitudes (see final_amplitudes.hpp).
//
// Per pixel: one complex and one real exponential per echo, the 2x2 normal matrix and right-hand side, one
// 2x2 LDL^T. All per-pixel storage has a fixed maximum size (32 echoes), so the pixel loop never allocates.
#include "final_amplitudes.hpp"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>

#include "../model/echo_model.hpp"

namespace orvex::lut {
namespace {

using EchoVector = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, 1, 0, ORVEX_MAX_ECHOES, 1>;
using Design = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, 2, 0, ORVEX_MAX_ECHOES, 2>;

constexpr double kDoubleEpsilon = 2.220446049250313e-16;

}  // namespace

Eigen::Vector2cd solve_voxel_amplitudes(const Eigen::Ref<const Eigen::VectorXcd> &signal, double fm_hz,
                                        double r2_per_s, const Eigen::VectorXd &te, const Eigen::VectorXcd &fat_lut) {
    const int nTE = static_cast<int>(te.size());
    const double omega = fm_hz * kTwoPi;                  // rad/s
    const double r = r2_per_s < 0.0 ? 0.0 : r2_per_s;     // a negative R2* counts as 0; NaN stays NaN
    Design A(nTE, 2);
    for (int k = 0; k < nTE; ++k) {
        const std::complex<double> phase = std::polar(1.0, omega * te[k]);
        const double decay = std::exp(-(r * te[k]));
        A(k, 0) = phase * decay;
        A(k, 1) = A(k, 0) * fat_lut[k];
    }
    // Normal matrix A^H A (Hermitian; the factorisation reads its lower triangle) and right-hand side A^H s.
    std::complex<double> m10 = 0.0, b0 = 0.0, b1 = 0.0;
    double m00 = 0.0, m11 = 0.0;
    for (int k = 0; k < nTE; ++k) {
        m00 += std::norm(A(k, 0));
        m11 += std::norm(A(k, 1));
        m10 += std::conj(A(k, 1)) * A(k, 0);
        b0 += std::conj(A(k, 0)) * signal[k];
        b1 += std::conj(A(k, 1)) * signal[k];
    }
    Eigen::Matrix2cd normal;
    normal << m00, std::conj(m10), m10, m11;
    const double sigma = (normal(1, 1).real() + normal(0, 0).real()) + kDoubleEpsilon;
    normal(0, 0).real(std::fma(sigma, 1e-9, normal(0, 0).real()));
    normal(1, 1).real(std::fma(sigma, 1e-9, normal(1, 1).real()));
    const Eigen::Vector2cd rhs(b0, b1);
    return Eigen::LDLT<Eigen::Matrix2cd, Eigen::Lower>(normal).solve(rhs);
}

void stage5_final_amplitudes_cpp(Eigen::Ref<Eigen::MatrixXd> water_re, Eigen::Ref<Eigen::MatrixXd> water_im,
                                 Eigen::Ref<Eigen::MatrixXd> fat_re, Eigen::Ref<Eigen::MatrixXd> fat_im,
                                 const Eigen::Ref<const Eigen::MatrixXd> &fm,
                                 const Eigen::Ref<const Eigen::MatrixXd> &r2,
                                 const Eigen::Ref<const Eigen::MatrixXd> &mask, const EchoImages &images,
                                 const Eigen::VectorXd &te, const Eigen::VectorXcd &fat_lut, ThreadPool *pool) {
    const int nTE = static_cast<int>(te.size());
    const int64_t nx = fm.rows(), ny = fm.cols();
    constexpr int64_t kColumnsPerRange = 4;
    parallel_for(pool, ny, kColumnsPerRange, [&](int64_t first, int64_t last, int) {
        EchoVector signal(nTE);  // fixed capacity: on the stack
        for (int64_t y = first; y < last; ++y) {
            for (int64_t x = 0; x < nx; ++x) {
                if (mask(x, y) < 0.1) continue;
                const int64_t p = x + nx * y;
                for (int k = 0; k < nTE; ++k) signal[k] = images.at(p, k);
                const Eigen::Vector2cd rho = solve_voxel_amplitudes(signal, fm(x, y), r2(x, y), te, fat_lut);
                water_re(x, y) = rho[0].real();
                water_im(x, y) = rho[0].imag();
                fat_re(x, y) = rho[1].real();
                fat_im(x, y) = rho[1].imag();
            }
        }
    });
}

}  // namespace orvex::lut
