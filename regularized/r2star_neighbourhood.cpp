// r2star_neighbourhood.cpp - precision-weighted R2* and field between a voxel and its neighbourhood
// (r2star_neighbourhood.hpp).
#include "regularized/r2star_neighbourhood.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/thread_pool.hpp"

namespace orvex::regularized {

// Voxels per range handed to a thread: a few tens of microseconds of work.
constexpr int64_t kVoxelsPerRange = 1024;
// Neighbours much darker than the voxel (air beside the body's edge) hold no estimate worth borrowing.
constexpr double kPeerEnergyShare = 0.25;

namespace {

// The energy-weighted median of the energies: the level of the tissue, which dark voxels (air left in the
// mask) barely move, so that keeping air does not change the tissue's estimates. One thread sorts them: the
// call runs this beside the unwrapping of the field map, which takes longer.
double typical_tissue_energy(const std::vector<double> &energy) {
    std::vector<double> sorted(energy);
    std::sort(sorted.begin(), sorted.end());
    const double half = 0.5 * std::accumulate(sorted.begin(), sorted.end(), 0.0);
    double below = 0.0;
    for (double e : sorted)
        if ((below += e) >= half) return e;
    return sorted.empty() ? 0.0 : sorted.back();
}

}  // namespace

Neighbourhood::Neighbourhood(const VoxelGrid &grid, const std::vector<int64_t> &voxel,
                             const std::vector<double> &energy)
    : grid(grid), voxel(voxel), energy(energy), typical_energy(typical_tissue_energy(energy)) {}

std::vector<double> Neighbourhood::borrow(const std::vector<double> &own, double strength, ThreadPool *pool,
                                          double period) const {
    const std::size_t n = voxel.size();
    std::vector<double> value(own);
    if (!(strength > 0.0) || n == 0) return value;
    const double prior = strength * typical_energy;
    const int64_t n_voxels = static_cast<int64_t>(n);
    // Every voxel reads only the own estimates: the voxels are shared out over the pool.
    parallel_for(pool, n_voxels, kVoxelsPerRange, [&](int64_t first, int64_t last, int) {
        // Per row of the neighbourhood (dy = -1, 0, 1), the first masked voxel at or after p + dy nx - 1:
        // masked voxels are in raster order, so it only moves forward as p does.
        int64_t cursor[3];
        for (int r = 0; r < 3; ++r)
            cursor[r] = std::lower_bound(voxel.begin(), voxel.end(), voxel[first] + (r - 1) * grid.nx - 1) -
                        voxel.begin();
        double around[9];  // own estimates of the neighbourhood, kept in increasing order
        // The image row of the current voxel (p / nx) and its first raster index: the coordinates follow
        // by a subtraction, with divisions only when a new row begins.
        int64_t image_row = -1, row_first = 0, y = 0;
        for (int64_t i = first; i < last; ++i) {
            const int64_t p = voxel[i];
            if (p - row_first >= grid.nx || image_row < 0) {
                image_row = p / grid.nx;
                row_first = image_row * grid.nx;
                y = image_row % grid.ny;
            }
            const int64_t x = p - row_first;
            int count = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                int64_t &row = cursor[dy + 1];
                while (row < n_voxels && voxel[row] < p + dy * grid.nx - 1) ++row;
                int64_t j = row;
                for (int dx = -1; dx <= 1; ++dx) {
                    if (x + dx < 0 || x + dx >= grid.nx || y + dy < 0 || y + dy >= grid.ny) continue;
                    const int64_t q = p + dx + dy * grid.nx;
                    while (j < n_voxels && voxel[j] < q) ++j;
                    if (j == n_voxels || voxel[j] != q || energy[j] < kPeerEnergyShare * energy[i]) continue;
                    const double peer = period > 0.0 ? own[i] + std::remainder(own[j] - own[i], period) : own[j];
                    // Insertion into the sorted list: at most nine values, cheaper than any selection.
                    int at = count++;
                    for (; at > 0 && peer < around[at - 1]; --at) around[at] = around[at - 1];
                    around[at] = peer;
                }
            }
            // The lower median: of an even count (image or mask edge) the smaller middle value. The voxel
            // itself is always among them.
            const double middle = around[(count - 1) / 2];
            value[i] = (energy[i] * own[i] + prior * middle) / (energy[i] + prior);
        }
    });
    return value;
}

}  // namespace orvex::regularized
