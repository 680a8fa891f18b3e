// candidate_search.hpp - exhaustive field-map x R2* grid search with closed-form water/fat amplitudes.
//
// For every voxel and every grid pair (fm_grid[j], r2_grid[k]) the two complex amplitudes of the model of
// basis_tables.hpp are solved in closed form from the 2x2 normal equations, and the pair leaving the
// smallest residual wins. Per voxel the search returns the winning field map relative to the run's offset,
// the winning R2* and the confidence weight 1 / (smallest residual + 1e-9).
//
// Tie rules (strict comparisons): among equal residuals the lower R2* index wins within a field-map value,
// and the lower field-map index wins overall. A voxel whose residuals are all NaN keeps the residual +inf:
// fm_rel = fm_grid[0], weight 0, r2 = r2_grid[0].
//
// Threads: voxels are independent, so a run hands tiles of voxels to the threads of the pool given to the
// constructor (none: the calling thread alone); every voxel is computed by the same arithmetic whichever
// thread takes it, so the results are bit-identical for any number of threads.
//
// Memory: all working storage (one tile per thread) is sized in the constructor, independent of the number
// of voxels, and reused by every run; a run allocates nothing. The search refers to the tables and the
// pool, which must outlive it. One run at a time per search object.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/thread_pool.hpp"
#include "core/water_fat_projection.hpp"
#include "lut/basis_tables.hpp"
#include "lut/downsample.hpp"
#include "lut/lag_domain.hpp"

namespace orvex::lut {

class CandidateSearch {
public:
    explicit CandidateSearch(const BasisTables &tables, ThreadPool *pool = nullptr);

    // Searches voxels 0..n-1 of `signals` (one row per voxel, one column per echo, as a level's masked
    // signal matrix) after demodulating them by exp(-i 2 pi offset t): the chosen field map of voxel v is
    // then offset + fm_rel[v]. Writes the first n entries of the three outputs (each at least n long).
    void generate_candidates(Eigen::Ref<Eigen::VectorXd> fm_rel, Eigen::Ref<Eigen::VectorXd> weight,
                             Eigen::Ref<Eigen::VectorXd> r2, const Eigen::MatrixXcd &signals, int64_t n,
                             double offset);
    // The same over the first n kept voxels of a level, whether it holds its signals or reads the images.
    void generate_candidates(Eigen::Ref<Eigen::VectorXd> fm_rel, Eigen::Ref<Eigen::VectorXd> weight,
                             Eigen::Ref<Eigen::VectorXd> r2, const Level &level, int64_t n, double offset);

    // The explained energy of the 2x2 Gram matrix G = [[a, c], [conj(c), b]] at one R2* value (G does not
    // depend on the field map, whose phase cancels), in the factored form
    //     X = (pw, pf)^H G^-1 (pw, pf) = water_scale |pw|^2 + fat_scale |pf - m pw|^2,
    // water_scale = 1/a, m = conj(c)/a, fat_scale = a/det G (the LDL^T factors of G^-1).
    using GramFactors = ProjectionFactors;

    // Whether the residuals are evaluated in the lag domain (echo times on a common step, lag_domain.hpp)
    // rather than from the demodulated projections. Both choose the same grid pairs up to rounding.
    bool uses_lag_domain() const { return lag_.has_value(); }

private:
    // One tile of voxels, echo-major (echo e of tile voxel v at e * kTile + v), real and imaginary parts
    // apart so that every vector load covers consecutive voxels.
    struct Tile {
        using Storage = Eigen::Matrix<double, Eigen::Dynamic, 1>;
        Storage y_re, y_im;    // the tile's offset-demodulated signals (zero beyond the last voxel)
        Storage z_re, z_im;    // conj(phase_lut(e, j)) * y: water projection operand
        Storage zf_re, zf_im;  // conj(fat_phase_lut(e, j)) * y: fat projection operand
        Storage energy;        // sum_e |y|^2 per tile voxel
        // Lag-domain search only (lag_domain.hpp): |y_l|^2, the pair products conj(y_{l+m}) y_l, and the
        // coefficients of every R2* value.
        Storage power, products, coefficients;
        Storage best, best_j, best_k;  // the tile's result; grid indices held as doubles
    };

    // sample(v, e): echo e of voxel v.
    template <class Sample>
    void search(Eigen::Ref<Eigen::VectorXd> fm_rel, Eigen::Ref<Eigen::VectorXd> weight,
                Eigen::Ref<Eigen::VectorXd> r2, Sample sample, int64_t n, double offset);
    template <class Sample>
    void search_tile(Tile &tile, Eigen::Ref<Eigen::VectorXd> &fm_rel, Eigen::Ref<Eigen::VectorXd> &weight,
                     Eigen::Ref<Eigen::VectorXd> &r2, Sample &sample, int64_t start, int len, double offset) const;
    template <class Sample>
    void load_tile(Tile &tile, Sample &sample, int64_t start, int len, double offset) const;
    void demodulate_tile(Tile &tile, int j) const;
    void scan_demodulated(Tile &tile, projection::Lanes &best, projection::Lanes &best_j, projection::Lanes &best_k) const;
    void scan_lag_domain(Tile &tile, projection::Lanes &best, projection::Lanes &best_j, projection::Lanes &best_k) const;

    const BasisTables &tables_;
    ThreadPool *pool_;
    const int nTE_, nFm_, nR2_;
    std::vector<GramFactors> gram_;
    // Present when the echo times lie on a common step (to the phase tolerance of lag_domain.hpp) over the
    // field-map grid: the residual is then evaluated in the lag domain.
    std::optional<LagTables> lag_;
    std::vector<Tile> tiles_;  // one per thread of the pool
    std::vector<double> rotation_re_, rotation_im_;  // exp(-i 2 pi offset t_e)
};

}  // namespace orvex::lut
