// final_amplitudes.cpp - per-pixel ridge-regularised water/fat amplitudes (see final_amplitudes.hpp).
//
// Per pixel: the shared ridge-regularised 2x2 solve of core/water_fat_projection.hpp (one complex and one
// real exponential per echo). All per-pixel storage has a fixed maximum size (32 echoes), so the pixel loop
// never allocates.
#include "lut/final_amplitudes.hpp"

#include <algorithm>
#include <cmath>

#include "core/echo_model.hpp"
#include "core/water_fat_projection.hpp"

namespace orvex::lut {
namespace {

using EchoVector = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, 1, 0, ORVEX_MAX_ECHOES, 1>;

}  // namespace

Eigen::Vector2cd solve_voxel_amplitudes(const Eigen::Ref<const Eigen::VectorXcd> &signal, double fieldmap_hz,
                                        double r2star_per_s, const Eigen::VectorXd &te, const Eigen::VectorXcd &fat_lut) {
    const double r = r2star_per_s < 0.0 ? 0.0 : r2star_per_s;  // a negative R2* counts as 0; NaN stays NaN
    const WaterFatAmplitudes rho = solve_water_fat(static_cast<int>(te.size()), te.data(), fat_lut.data(),
                                                   signal.data(), fieldmap_hz, r);
    return {rho.water, rho.fat};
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
