// The thread count of a call changes no result bit: the whole-image methods on 1, 2, 3 and 5 threads give
// the seven planes of the single-threaded call byte for byte (the regularised one on a slice and on a volume
// whose labelling spans its slices), the table-driven method's threaded entry point gives exactly
// VARPRO_LUT's planes, and the swap-risk margins, their neighbourhood sums and the residual energies of the
// trust maps are the same on 1, 2 and 3 threads. The slice is large
// enough (96 x 64, noisy, a field ramp over several aliasing periods, a dark band) that every stage splits
// its voxels into many ranges, so a result that depended on the split (a shared accumulator, scratch
// leaking from one voxel to the next) would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "orvex.h"
#include "tests/cpp/regularized/regularized_slice.hpp"

namespace {

using orvex_test::RegularizedSlice;

RegularizedSlice ramp_slice() {
    std::vector<double> te(6);
    for (int k = 0; k < 6; ++k) te[k] = 1.2e-3 + k * 1.0e-3;
    RegularizedSlice s(96, 64, te, 3.0);
    for (int y = 0; y < s.ny; ++y)
        for (int x = 0; x < s.nx; ++x) {
            orvex_test::Truth &t = s.at(x, y);
            const double fat_fraction = 0.5 + 0.5 * std::sin(0.11 * x + 0.07 * y);
            const double dark = std::abs(y - 40) < 2 ? 0.01 : 1.0;  // a band the labelling may cut along
            const orvex_test::cplx phase = std::polar(dark, 0.02 * x - 0.05 * y);
            t.water = (1.0 - fat_fraction) * phase;
            t.fat = fat_fraction * phase;
            t.r2star_per_s = 20.0 + 0.5 * x;
            t.fieldmap_hz = -900.0 + 25.0 * x + 4.0 * y;
        }
    s.synthesize(0.02, 11);
    s.algo.fm_grid_min = -500.0;
    s.algo.fm_grid_max = 500.0;
    s.algo.fm_grid_n = 101;
    s.algo.mu = 10.0;
    return s;
}

// The seven planes of a call, one after the other, and the failure text.
struct Planes {
    std::vector<double> values;
    std::string error;
};

Planes planes_of(const RegularizedSlice &s) {
    Planes p;
    for (const std::vector<double> *v : {&s.r2starmap, &s.fm, &s.mask, &s.wat_r, &s.fat_r, &s.wat_i, &s.fat_i})
        p.values.insert(p.values.end(), v->begin(), v->end());
    p.error = orvex_last_error();
    return p;
}

void expect_identical(const Planes &a, const Planes &b, const std::string &what) {
    ASSERT_EQ(a.error, "") << what;
    ASSERT_EQ(b.error, "") << what;
    ASSERT_EQ(a.values.size(), b.values.size()) << what;
    // Bitwise: the promise is bit-identity, and NaN would compare unequal to itself otherwise.
    EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(double)), 0) << what;
}

Planes regularized(int32_t threads) {
    RegularizedSlice s = ramp_slice();
    regularizedParams_str set{};
    orvex_regularized_defaults(&set);
    set.threads = threads;
    orvex_separate_regularized(&s.im, &s.algo, &set, &s.out);
    return planes_of(s);
}

Planes table_driven(int32_t threads, int32_t downsample_factor) {
    RegularizedSlice s = ramp_slice();
    s.algo.downsample_factor = downsample_factor;
    if (threads < 0)
        VARPRO_LUT(&s.im, &s.algo, &s.out);
    else
        orvex_separate_lut(&s.im, &s.algo, &s.out, threads);
    return planes_of(s);
}

TEST(ThreadCount, RegularizedResultsAreBitIdenticalForEveryCount) {
    const Planes one = regularized(1);
    EXPECT_GT(std::count(one.values.begin() + 2 * 96 * 64, one.values.begin() + 3 * 96 * 64, 1.0), 5000);
    for (int32_t threads : {0, 2, 3, 5}) expect_identical(one, regularized(threads), std::to_string(threads) + " threads");
}

// A 3-slice volume (80 x 36 x 3) of two separate bodies with holes in them, on a background of noise: the
// mask splits rows into several runs and the labelling into several connected parts, and the slices are
// linked. The labelling's sweeps take row y of every slice before row y + 1, each thread a band of columns.
RegularizedSlice two_body_volume() {
    std::vector<double> te(6);
    for (int k = 0; k < 6; ++k) te[k] = 1.2e-3 + k * 1.0e-3;
    const int nx = 80, ny = 36, nz = 3;
    RegularizedSlice s(nx, ny * nz, te, 3.0);  // the planes of a volume are its slices one after the other
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const bool left = (x - 20) * (x - 20) + (y - 18) * (y - 18) < 15 * 15;
                const bool right = (x - 58) * (x - 58) + 2 * (y - 17) * (y - 17) < 17 * 17;
                const bool hole = (x / 5 + y / 4 + z) % 6 == 0;
                orvex_test::Truth &t = s.at(x, y + ny * z);
                if (!(left || right) || hole) continue;
                const double fat_fraction = left ? 0.15 + 0.1 * z : 0.8;
                const orvex_test::cplx phase = std::polar(1.0, 0.03 * x + 0.2 * z);
                t.water = (1.0 - fat_fraction) * phase;
                t.fat = fat_fraction * phase;
                t.r2star_per_s = 30.0;
                t.fieldmap_hz = -700.0 + 18.0 * x + 6.0 * y + 40.0 * z;
            }
    s.synthesize(0.03, 5);
    s.im.ny = ny;
    return s;
}

Planes regularized_volume(int32_t threads) {
    RegularizedSlice s = two_body_volume();
    regularizedParams_str set{};
    orvex_regularized_defaults(&set);
    set.threads = threads;
    volumeParams_str geometry{3, 0, {1.5, 1.5, 4.0}};
    orvex_separate_regularized_volume(&s.im, &s.algo, &set, &geometry, &s.out);
    return planes_of(s);
}

TEST(ThreadCount, RegularizedVolumeResultsAreBitIdenticalForEveryCount) {
    const Planes one = regularized_volume(1);
    const std::size_t plane = 80 * 36 * 3;
    const auto masked = std::count(one.values.begin() + 2 * plane, one.values.begin() + 3 * plane, 1.0);
    EXPECT_GT(masked, 3000);  // both bodies are reconstructed...
    EXPECT_LT(masked, 6000);  // ...and the holes and the background are not
    for (int32_t threads : {2, 3, 5})
        expect_identical(one, regularized_volume(threads), std::to_string(threads) + " threads");
}

// The swap-risk margins of the regularised reconstruction's maps of the ramp slice.
Planes swap_margins(int32_t threads) {
    RegularizedSlice s = ramp_slice();
    orvex_separate_regularized(&s.im, &s.algo, nullptr, &s.out);
    Planes p;
    p.values.assign(s.fm.size(), orvex_test::kUntouched);
    orvex_swap_margins(&s.im, &s.algo, &s.out, 0.02, p.values.data(), threads);
    p.error = orvex_last_error();
    return p;
}

TEST(ThreadCount, SwapMarginsAreBitIdenticalForEveryCount) {
    const Planes one = swap_margins(1);
    EXPECT_GT(std::count_if(one.values.begin(), one.values.end(), [](double m) { return std::isfinite(m); }), 1000);
    for (int32_t threads : {2, 3}) expect_identical(one, swap_margins(threads), std::to_string(threads) + " threads");
}

// The other inputs of the swap-risk and uncertainty maps from the same maps: the residual energies
// (mixed view, so that the fit view differs from the misfit) and the neighbourhood sums of the margins
// (finite margins, the others 0 as the swap-risk map clips them; a jump that splits the field ramp).
Planes trust_inputs(int32_t threads) {
    RegularizedSlice s = ramp_slice();
    orvex_separate_regularized(&s.im, &s.algo, nullptr, &s.out);
    const std::size_t plane = s.fm.size();
    std::vector<double> margins(plane);
    orvex_swap_margins(&s.im, &s.algo, &s.out, 0.02, margins.data(), 1);
    for (double &m : margins) m = std::isfinite(m) ? m : 0.0;
    Planes p;
    p.values.assign(4 * plane, orvex_test::kUntouched);
    double *out = p.values.data();
    orvex_model_residuals(ORVEX_MODEL_MIXED, &s.im, &s.algo, &s.out, out, out + plane, out + 2 * plane, threads);
    p.error = orvex_last_error();
    orvex_margin_sums(s.nx, s.ny, margins.data(), s.fm.data(), s.mask.data(), 3, 60.0, out + 3 * plane, threads);
    p.error += orvex_last_error();
    return p;
}

TEST(ThreadCount, ResidualEnergiesAndMarginSumsAreBitIdenticalForEveryCount) {
    const Planes one = trust_inputs(1);
    const std::size_t plane = one.values.size() / 4;
    const auto finite = [](double v) { return std::isfinite(v); };
    EXPECT_GT(std::count_if(one.values.begin() + 2 * plane, one.values.begin() + 3 * plane, finite), 3000);
    EXPECT_GT(std::count_if(one.values.begin() + 3 * plane, one.values.end(), [](double v) { return v != 0.0; }),
              3000);
    for (int32_t threads : {2, 3}) expect_identical(one, trust_inputs(threads), std::to_string(threads) + " threads");
}

TEST(ThreadCount, TableDrivenResultsAreThoseOfVarproLutBitForBit) {
    for (int32_t factor : {1, 2}) {
        const Planes reference = table_driven(-1, factor);
        for (int32_t threads : {1, 2, 3, 5})
            expect_identical(reference, table_driven(threads, factor),
                             std::to_string(threads) + " threads, downsampling " + std::to_string(factor));
    }
}

TEST(ThreadCount, CountsAboveTheLimitAreRefusedAndNothingIsWritten) {
    RegularizedSlice a = ramp_slice(), b = ramp_slice();
    regularizedParams_str set{};
    orvex_regularized_defaults(&set);
    set.threads = 257;
    orvex_separate_regularized(&a.im, &a.algo, &set, &a.out);
    EXPECT_NE(std::string(orvex_last_error()).find("threads"), std::string::npos);
    orvex_separate_lut(&b.im, &b.algo, &b.out, 100000);
    EXPECT_NE(std::string(orvex_last_error()).find("threads"), std::string::npos);
    for (const RegularizedSlice *s : {&a, &b})
        for (double v : s->fm) ASSERT_EQ(v, orvex_test::kUntouched);
}

}  // namespace
