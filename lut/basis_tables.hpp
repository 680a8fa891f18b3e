// basis_tables.hpp - Stage 1: the candidate grids and the voxel-independent basis tables.
//
// Signal model of one voxel at echo e (time t_e, s):
//     s_e = (rho_w + rho_f c_e) exp(i 2 pi fm t_e) exp(-R2* t_e),
// water basis exactly 1, fat basis c_e = sum_p fat_amp[p] exp(i 2 pi 42.58 B0 ppm_p t_e). Everything here
// depends on the echo times, the fat spectrum and the grids only, so it is computed once per call and
// shared by every voxel of every search run and by the final amplitudes.
#pragma once

#include <Eigen/Core>

#include "core/constants.hpp"
#include "orvex.h"

namespace orvex::lut {

struct BasisTables {
    Eigen::VectorXd te;              // nTE echo times, s
    Eigen::VectorXd fm_grid;         // nFm field-map candidates, Hz, evenly spaced, both ends exact
    Eigen::VectorXd r2_grid;         // nR2 R2* candidates, 1/s
    Eigen::VectorXcd fat_lut;        // c_e
    Eigen::VectorXd fat_lut_sq;      // |c_e|^2
    Eigen::MatrixXcd phase_lut;      // nTE x nFm: exp(i 2 pi fm_grid[j] t_e)
    Eigen::MatrixXcd fat_phase_lut;  // nTE x nFm: phase_lut(e, j) * c_e
    Eigen::MatrixXd decay_lut;       // nTE x nR2: exp(-r2_grid[k] t_e)
    Eigen::MatrixXd decay_sq_lut;    // nTE x nR2: decay_lut^2

    int echoes() const { return static_cast<int>(te.size()); }
};

// The fat basis c_e for the first nTE echo times (all zero when there are no fat peaks).
Eigen::VectorXcd build_fat_lut(const imDataParams_str &im, const algoParams_str &algo);

// Grids and all tables. fm_grid_n and r2_grid_n must be at least 1 (the driver refuses other records).
BasisTables build_basis_tables(const imDataParams_str &im, const algoParams_str &algo);

}  // namespace orvex::lut
