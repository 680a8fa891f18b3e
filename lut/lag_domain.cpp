// lag_domain.cpp - the voxel-independent tables of the table-driven search in the lag domain (see
// lag_domain.hpp).
#include "lut/lag_domain.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "core/echo_model.hpp"

namespace orvex::lut {

// gram_factors must hold a factor for every entry of r2_grid, in the same order, as it is indexed
// without a check.
LagTables::LagTables(const BasisTables &tables, const std::vector<ProjectionFactors> &gram_factors, double dt_s)
    : n_echoes_(tables.echoes()) {
    const int n = n_echoes_, n_r2 = static_cast<int>(tables.r2_grid.size());
    kernel_.resize(std::size_t(n_r2) * std::size_t(kernel_stride()));
    for (int k = 0; k < n_r2; ++k)
        lag::kernel_entries(n, tables.decay_lut.col(k).data(), tables.fat_lut.data(), gram_factors[std::size_t(k)],
                            kernel_.data() + std::ptrdiff_t{k} * kernel_stride());
    const int n_fm = static_cast<int>(tables.fm_grid.size());
    // Lag 0 needs no phase because a_0 enters the residual unmultiplied, so a single echo gives an
    // empty table.
    phases_.resize(std::size_t(n_fm) * std::size_t(2 * (n - 1)));
    double *out = phases_.data();
    // The running pointer makes this loop order the layout that phases(j) relies on: with 6 echoes
    // a field value takes 10 doubles, so the cosine for j = 3, m = 2 lands at 3 * 10 + 2 = 32.
    for (int j = 0; j < n_fm; ++j)
        for (int m = 1; m < n; ++m) {
            const double theta = kTwoPi * tables.fm_grid[j] * (double(m) * dt_s);
            *out++ = std::cos(theta);
            *out++ = std::sin(theta);
        }
}

}  // namespace orvex::lut
