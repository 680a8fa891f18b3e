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
// Memory: all working storage is sized in the constructor (independent of the number of voxels) and reused
// by every run; a run allocates nothing. The search refers to the tables, which must outlive it. Not
// thread-safe: one search object per thread.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "basis_tables.hpp"

namespace orvex::lut {

class CandidateSearch {
public:
    explicit CandidateSearch(const BasisTables &tables);

    // Searches voxels 0..n-1 of `signals` (one row per voxel, one column per echo, as a level's masked
    // signal matrix) after demodulating them by exp(-i 2 pi offset t): the chosen field map of voxel v is
    // then offset + fm_rel[v]. Writes the first n entries of the three outputs (each at least n long).
    void generate_candidates(Eigen::Ref<Eigen::VectorXd> fm_rel, Eigen::Ref<Eigen::VectorXd> weight,
                             Eigen::Ref<Eigen::VectorXd> r2, const Eigen::MatrixXcd &signals, int64_t n,
                             double offset);

private:
    // The 2x2 Gram matrix [[a, c], [conj(c), b]] of the water and fat bases at one R2* value (it does not
    // depend on the field map, whose phase cancels), regularised when nearly singular.
    struct Gram {
        double a, b, c_re, c_im, inv_det;
    };

    void load_block(const Eigen::MatrixXcd &signals, int64_t start, int len, double offset);
    void demodulate_block(int j);
    void scan_r2_values();
    void keep_best_field_map(int j);

    const BasisTables &tables_;
    const int nTE_, nFm_, nR2_;
    const int block_;   // voxels per block, a multiple of kTile
    int padded_ = 0;    // voxels of the current block rounded up to kTile (padding voxels are zero)
    std::vector<Gram> gram_;
    // Per-block storage, echo-major (echo e of block voxel v at e * block_ + v), real and imaginary parts
    // apart so that every inner loop runs over contiguous voxels.
    std::vector<double> y_re_, y_im_;    // the block's offset-demodulated signals
    std::vector<double> z_re_, z_im_;    // conj(phase_lut(e, j)) * y: water projection operand
    std::vector<double> zf_re_, zf_im_;  // conj(fat_phase_lut(e, j)) * y: fat projection operand
    std::vector<double> energy_;         // sum_e |y|^2
    std::vector<double> residual_;       // E - X at the current grid pair (before clamping)
    // Running minima; grid indices are held as doubles so that the update loops vectorise as blends.
    std::vector<double> col_best_, col_best_k_;   // best residual and its R2* index at the current fm value
    std::vector<double> best_, best_j_, best_k_;  // best residual over the field-map values seen so far
    std::vector<double> rotation_re_, rotation_im_;  // exp(-i 2 pi offset t_e)
};

}  // namespace orvex::lut
