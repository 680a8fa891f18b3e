// label_problems.hpp - labelling problems on masked voxel grids for the labelling's tests and benchmark.
//
// The nodes are the voxels of a mask in raster order with random candidates, laid out as the regularised
// method lays out its problems (lines along x, columns = x, links to the next voxel along x, y and z), so
// that the solver's threads run on them exactly as on an image.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "regularized/label_optimizer.hpp"

namespace orvex_test {

// A masked grid: nodes are the voxels of `inside` in raster order (x fastest, then y, then z), linked to
// their next neighbour along x, y and z when both are inside; 1 to max_labels candidates per node, drawn at
// random; one line per row of voxels, whose columns are the voxels' x and whose rows their y.
inline orvex::regularized::LabelProblem masked_grid(int nx, int ny, int nz, int max_labels, unsigned seed,
                         const std::function<bool(int, int, int)> &inside) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    orvex::regularized::LabelProblem p;
    p.max_labels = max_labels;
    p.period_hz = 300.0;
    std::vector<int32_t> node(std::size_t(nx) * ny * nz, -1);
    for (int i = 0; i < nx * ny * nz; ++i) {
        if (!inside(i % nx, (i / nx) % ny, i / (nx * ny))) continue;
        node[i] = p.n_nodes();
        p.n_labels.push_back(1 + static_cast<int32_t>(rng() % max_labels));
        const double field = 120.0 * std::sin(0.2 * (i % nx)) + 40.0 * (i / nx % ny) / ny;
        for (int a = 0; a < max_labels; ++a) {
            // The true field plus near-aliases; some voxels' data prefer a wrong candidate.
            p.label_fieldmap_hz.push_back(field + (a == 0 ? 0.0 : (unit(rng) - 0.5) * 300.0));
            p.unary.push_back(a == 0 ? 0.0 : 0.4 * unit(rng) - (unit(rng) < 0.2 ? 0.3 : 0.0));
        }
    }
    int32_t row = -1;
    for (int i = 0; i < nx * ny * nz; ++i) {
        if (node[i] < 0) continue;
        if (i / nx != row) p.line_start.push_back(node[i]), p.line_row.push_back(i / nx % ny), row = i / nx;
        const int x = i % nx, y = (i / nx) % ny, z = i / (nx * ny);
        p.column.push_back(x);
        const int steps[3] = {1, nx, nx * ny};
        const bool room[3] = {x + 1 < nx, y + 1 < ny, z + 1 < nz};
        for (int axis = 0; axis < 3; ++axis)
            if (room[axis] && node[i + steps[axis]] >= 0)
                p.edges.push_back({node[i], node[i + steps[axis]], (axis == 2 ? 0.3 : 1.0) * (0.2 + unit(rng))});
    }
    p.prepare_pair_terms();
    return p;
}

// A stopping rule that never counts the labelling as settled: the solver runs every sweep it is given
// (tests that compare a fixed number of sweeps, the benchmark's sweeps per second).
inline orvex::regularized::SettledLabelling never_settled() {
    orvex::regularized::SettledLabelling rule;
    rule.settled_sweeps = INT32_MAX;
    return rule;
}

}  // namespace orvex_test
