// fieldmap_range.cpp - iterative field-map range determination and median filter (see fieldmap_range.hpp).
//
// Why the centre is not the median: a grid of limited width centred on the median can miss one end of a
// skewed field-map distribution, while the mid-point of the occupied range covers both ends. Estimates
// within 2 % of the grid's end values mostly mean "the field map lies beyond the grid" and are left out.
#include "lut/fieldmap_range.hpp"

#include <algorithm>
#include <iostream>
#include <vector>

#include "lut/image_filters.hpp"
#include "lut/spatial_coupling.hpp"
#include "lut/statistics.hpp"

namespace orvex::lut {
namespace {

// Replaces each estimate by the 3x3 median of the planned grid (rejected voxels count as 0, the relative
// value of the total centre) and makes it absolute again by adding the centre.
void median_filter_estimates(Eigen::VectorXd &fm_rel, const Level &planned, double total_centre,
                             const Progress &progress, ThreadPool *pool) {
    progress(Step::median_filter);
    std::vector<double> grid(std::size_t(planned.nx) * std::size_t(planned.ny), 0.0);
    for_each_kept_voxel(planned.mask, planned.count, [&](int64_t j, int64_t k) { grid[j] = fm_rel[k]; });
    const std::vector<double> filtered = median_filter_3x3(grid, planned.nx, planned.ny, pool);
    for_each_kept_voxel(planned.mask, planned.count,
                        [&](int64_t j, int64_t k) { fm_rel[k] = total_centre + filtered[j]; });
    progress(Step::median_filter_done);
}

}  // namespace

double find_fm_center(const Eigen::VectorXd &values, int64_t n, const algoParams_str &algo,
                      const Progress &progress) {
    const double low = 0.98 * algo.fm_grid_min, high = 0.98 * algo.fm_grid_max;
    std::vector<double> reliable;
    for (int64_t v = 0; v < n; ++v)
        if (low < values[v] && values[v] < high) reliable.push_back(values[v]);
    if (reliable.empty()) {
        progress(Step::no_reliable_voxels);
        return 0.0;
    }
    const double m = median(reliable), s = std_dev(reliable);
    std::vector<double> central;
    for (int64_t v = 0; v < n; ++v)
        if (m - s < values[v] && values[v] < m + s && values[v] != 0.0) central.push_back(values[v]);
    if (central.empty()) {
        progress(Step::no_reliable_in_spread);
        return 0.0;
    }
    const double m2 = median(central);
    std::vector<double> lower, upper;  // a value equal to m2 belongs to both halves
    for (double v : central) {
        if (v <= m2) lower.push_back(v);
        if (v >= m2) upper.push_back(v);
    }
    const double p10 = lower.empty() ? m2 : percentile(lower, 0.1);
    const double p90 = upper.empty() ? m2 : percentile(upper, 0.9);
    return (p10 + p90) * 0.5;
}

PlannedEstimates determine_fieldmap_range(const Level &planned, const Level &fast, int image_nx,
                                          const algoParams_str &algo, const BasisTables &tables,
                                          const Progress &progress, ThreadPool *pool) {
    const int64_t nP = planned.count, nF = fast.count;
    const int64_t slots = std::max(nP, nF);
    Eigen::VectorXd fm_rel(slots), weight(slots), r2(slots);
    CandidateSearch search(tables, pool);

    progress(Step::range_search);
    const int fast_ratio = image_nx / fast.nx;
    progress({Step::range_fast_pass, fast_ratio, 0, 0, 0.0, 1});
    search.generate_candidates(fm_rel, weight, r2, fast, nF, 0.0);
    const double c1 = find_fm_center(fm_rel, nF, algo, progress);

    progress({Step::range_fast_pass, fast_ratio, 0, 0, 0.0, 2});
    progress({Step::range_centre, 0, 0, 0, c1});
    search.generate_candidates(fm_rel, weight, r2, fast, nF, c1);
    const double c2 = find_fm_center(fm_rel, nF, algo, progress);
    const double total = c2 + c1;

    progress({Step::range_planned_pass, algo.downsample_factor, 0, 0, 0.0, 3});
    progress({Step::range_centre, 0, 0, 0, total});
    search.generate_candidates(fm_rel, weight, r2, planned, nP, total);
    progress({Step::range_done, 0, 0, 0, total});

    median_filter_estimates(fm_rel, planned, total, progress, pool);
    return {fm_rel.head(nP), weight.head(nP), r2.head(nP), total};
}

void fast_ideal_initial_guess_cpp(Eigen::VectorXd &fm, Eigen::VectorXd &r2, const Level &planned,
                                  const Level &fast, int image_nx, const algoParams_str &algo,
                                  const BasisTables &tables, const Progress &progress, ThreadPool *pool,
                                  CouplingReport *coupling) {
    const PlannedEstimates estimates =
        determine_fieldmap_range(planned, fast, image_nx, algo, tables, progress, pool);
    fm = spatially_couple_fieldmap(estimates.fm, estimates.weight, planned, algo.mu, progress, pool, coupling);
    r2 = estimates.r2;
}

}  // namespace orvex::lut
