// r2star_neighbourhood.cpp - precision-weighted R2* between a voxel and its neighbourhood
// (r2star_neighbourhood.hpp).
#include "r2star_neighbourhood.hpp"

#include <algorithm>
#include <numeric>

namespace orvex::regularized {

// Neighbours much darker than the voxel (air beside the body's edge) hold no R2* worth borrowing.
constexpr double kPeerEnergyShare = 0.25;

// The energy-weighted median of the energies: the level of the tissue, which dark voxels (air left in the
// mask) barely move, so that keeping air does not change the tissue's R2*.
double typical_tissue_energy(const std::vector<double> &energy) {
    std::vector<double> sorted(energy);
    std::sort(sorted.begin(), sorted.end());
    const double half = 0.5 * std::accumulate(sorted.begin(), sorted.end(), 0.0);
    double below = 0.0;
    for (double e : sorted)
        if ((below += e) >= half) return e;
    return sorted.empty() ? 0.0 : sorted.back();
}

std::vector<double> borrow_r2star(const VoxelGrid &grid, const std::vector<int64_t> &voxel,
                                  const std::vector<double> &r2_own, const std::vector<double> &energy,
                                  double strength) {
    const std::size_t n = voxel.size();
    std::vector<double> r2(r2_own);
    if (!(strength > 0.0) || n == 0) return r2;
    auto node_of = [&](int64_t p) -> int64_t {  // masked voxels are in raster order
        const auto it = std::lower_bound(voxel.begin(), voxel.end(), p);
        return it != voxel.end() && *it == p ? it - voxel.begin() : -1;
    };
    const double prior = strength * typical_tissue_energy(energy);
    std::vector<double> around;  // own R2* of the neighbourhood
    around.reserve(9);
    for (std::size_t i = 0; i < n; ++i) {
        const int64_t p = voxel[i], x = grid.coordinate(p, 0), y = grid.coordinate(p, 1);
        around.clear();
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                if (x + dx < 0 || x + dx >= grid.nx || y + dy < 0 || y + dy >= grid.ny) continue;
                const int64_t j = node_of(p + dx + dy * grid.nx);
                if (j < 0 || energy[j] < kPeerEnergyShare * energy[i]) continue;
                around.push_back(r2_own[j]);
            }
        // The lower median: of an even count (image or mask edge) the smaller middle value.
        const auto middle = around.begin() + (around.size() - 1) / 2;
        std::nth_element(around.begin(), middle, around.end());
        const double median = *middle;
        r2[i] = (energy[i] * r2_own[i] + prior * median) / (energy[i] + prior);
    }
    return r2;
}

}  // namespace orvex::regularized
