// Tests of the global steps of the regularised reconstruction: the volume entry point with links between
// slices, regions that follow the large-scale field, the centring of the field map, and the R2* that dark
// voxels borrow from their neighbourhood.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "orvex.h"
#include "regularized/field_regions.hpp"
#include "regularized/r2star_neighbourhood.hpp"
#include "regularized_slice.hpp"

namespace {

using orvex_test::cplx;
using orvex_test::RegularizedSlice;

constexpr double kPeriod = 312.5;  // 1 / 3.2 ms

regularizedParams_str defaults() {
    regularizedParams_str set{};
    orvex_regularized_defaults(&set);
    return set;
}

// Alternating phase errors of -12 degrees on successive echoes (a bipolar readout's odd-even error): with
// three echoes at 1.5 T a water voxel then fits its fat-dominant, swapped candidate better than its own.
void add_bipolar_phase_error(RegularizedSlice &s, int x, int y) {
    const std::size_t p = std::size_t(x) + std::size_t(s.nx) * y;
    for (std::size_t k = 0; k < s.te.size(); ++k) {
        const cplx v = cplx(s.images_r[p + k * s.plane()], s.images_i[p + k * s.plane()]) *
                       std::polar(1.0, (k % 2 ? 12.0 : -12.0) * M_PI / 180.0);
        s.images_r[p + k * s.plane()] = v.real();
        s.images_i[p + k * s.plane()] = v.imag();
    }
}

// A 48 x 40 body of water (5 % fat) with a subcutaneous fat rim and a smooth field; with `island`, an organ
// around (33, 20) ringed by a band of 3 % signal whose voxels carry the bipolar phase error; with
// `wall`, a dark band from top to bottom at x = 24 instead and no fat rim (two halves of water, the right
// one with the error).
RegularizedSlice body_slice(bool island, bool wall, unsigned seed, double field_offset_hz = 30.0) {
    RegularizedSlice s(48, 40);
    s.algo.mask_threshold = 0.0;
    auto organ = [&](int x, int y) { return island && std::hypot((x - 33.0) / 7.0, (y - 20.0) / 6.0) < 1.0; };
    auto ring = [&](int x, int y) {
        return island && !organ(x, y) && std::hypot((x - 33.0) / 9.5, (y - 20.0) / 8.5) < 1.0;
    };
    for (int y = 0; y < s.ny; ++y)
        for (int x = 0; x < s.nx; ++x) {
            const double r = std::hypot((x - 23.5) / 22.0, (y - 19.5) / 18.0);
            const bool dark = ring(x, y) || (wall && std::abs(x - 24) <= 1);
            const double density = r >= 1.0 ? 0.0 : dark ? 0.03 : 1.0;
            const double fat_fraction = r > 0.85 && !wall ? 0.9 : 0.05;
            const cplx phase = std::polar(1.0, 0.02 * x - 0.01 * y + 0.3);
            s.at(x, y) = {density * (1.0 - fat_fraction) * phase, density * fat_fraction * phase, 40.0,
                          field_offset_hz + 1.5 * x - 1.0 * y};
        }
    s.synthesize(0.01, seed);
    for (int y = 0; y < s.ny; ++y)
        for (int x = 0; x < s.nx; ++x)
            if (organ(x, y) || (wall && x > 25 && s.truth[std::size_t(x) + s.nx * y].water != 0.0))
                add_bipolar_phase_error(s, x, y);
    return s;
}

int swapped_tissue(const RegularizedSlice &s) {
    int swapped = 0;
    for (std::size_t p = 0; p < s.plane(); ++p)
        if (std::abs(s.truth[p].water) + std::abs(s.truth[p].fat) > 0.5)
            swapped += std::fabs(s.pdff(p) - RegularizedSlice::true_pdff(s.truth[p])) > 0.4;
    return swapped;
}

// A volume of the slices' data and output planes, slice after slice (voxel (x, y, z) at x + nx*y + nx*ny*z).
struct Volume {
    std::vector<RegularizedSlice> slices;
    std::vector<double> images_r, images_i, r2, fm, mask, wat_r, fat_r, wat_i, fat_i;
    imDataParams_str im{};
    volumeParams_str geometry{};
    lutOutParams_str out{};

    Volume(std::vector<RegularizedSlice> s, double slice_spacing_mm) : slices(std::move(s)) {
        const RegularizedSlice &first = slices.front();
        const std::size_t plane = first.plane(), n = plane * slices.size(), echoes = first.te.size();
        for (std::size_t k = 0; k < echoes; ++k)
            for (const RegularizedSlice &slice : slices)
                for (std::size_t p = 0; p < plane; ++p) {
                    images_r.push_back(slice.images_r[p + k * plane]);
                    images_i.push_back(slice.images_i[p + k * plane]);
                }
        for (auto *v : {&r2, &fm, &mask, &wat_r, &fat_r, &wat_i, &fat_i}) v->assign(n, orvex_test::kUntouched);
        im = first.im;
        im.images_r = images_r.data();
        im.images_i = images_i.data();
        geometry = {static_cast<int32_t>(slices.size()), 0, {1.0, 1.0, slice_spacing_mm}};
        out = {r2.data(), fm.data(), mask.data(), wat_r.data(), fat_r.data(), wat_i.data(), fat_i.data()};
    }

    // Copies slice z of the volume's results into that slice's own output planes.
    RegularizedSlice &result(std::size_t z) {
        RegularizedSlice &s = slices[z];
        const std::size_t plane = s.plane();
        for (std::size_t p = 0; p < plane; ++p) {
            s.wat_r[p] = wat_r[z * plane + p], s.wat_i[p] = wat_i[z * plane + p];
            s.fat_r[p] = fat_r[z * plane + p], s.fat_i[p] = fat_i[z * plane + p];
            s.fm[p] = fm[z * plane + p], s.r2starmap[p] = r2[z * plane + p], s.mask[p] = mask[z * plane + p];
        }
        return s;
    }
};

TEST(RegularizedRegions, AnIslandWhoseOwnDataPreferTheSwapFollowsTheFieldOfTheBody) {
    for (unsigned seed : {1u, 2u}) {
        RegularizedSlice s = body_slice(/*island=*/true, /*wall=*/false, seed);
        s.point_records();
        regularizedParams_str set = defaults();
        orvex_separate_regularized(&s.im, &s.algo, &set, &s.out);
        ASSERT_STREQ(orvex_last_error(), "");
        EXPECT_EQ(swapped_tissue(s), 0) << seed;
        orvex_solve_summary summary{};
        orvex_last_solve_summary(&summary);
        EXPECT_GE(summary.regions_flipped, 1) << seed;  // the island, moved to the body's field
    }
}

TEST(RegularizedRegions, TheIslandFollowsTheBodyWithTheSameBitsOnAnyNumberOfThreads) {
    // The regions step changes the island's labels here; its per-voxel choices run over the threads and its
    // sums in voxel order, so every plane must be the one-thread plane, bit for bit.
    RegularizedSlice one = body_slice(/*island=*/true, /*wall=*/false, 1);
    one.point_records();
    regularizedParams_str set = defaults();
    orvex_separate_regularized(&one.im, &one.algo, &set, &one.out);
    ASSERT_STREQ(orvex_last_error(), "");
    for (int threads : {2, 3}) {
        RegularizedSlice s = body_slice(true, false, 1);
        s.point_records();
        set.threads = threads;
        orvex_separate_regularized(&s.im, &s.algo, &set, &s.out);
        ASSERT_STREQ(orvex_last_error(), "");
        for (auto plane : {&RegularizedSlice::r2starmap, &RegularizedSlice::fm, &RegularizedSlice::mask,
                           &RegularizedSlice::wat_r, &RegularizedSlice::fat_r, &RegularizedSlice::wat_i,
                           &RegularizedSlice::fat_i})
            EXPECT_EQ(std::memcmp((s.*plane).data(), (one.*plane).data(), s.plane() * sizeof(double)), 0) << threads;
    }
}

// A 48 x 40 body of water (5 % fat, field 30 + 1.5 x - y Hz) at 1.5 T with 4 echoes on a 3.076 ms step
// (P = 325 Hz) and an organ around (33, 20) whose field lies half a period higher, ringed by a band of 35 %
// of the tissue's magnitude: at SNR 15 its data prefer the truth in about two voxels of three, while the
// band's pair terms prefer its swapped candidate (61 Hz from the body against 162 Hz).
RegularizedSlice half_period_organ_slice(unsigned seed) {
    std::vector<double> te;
    for (int k = 0; k < 4; ++k) te.push_back(1.744e-3 + 3.076e-3 * k);
    RegularizedSlice s(48, 40, te);
    s.algo.mask_threshold = 0.0;
    for (int y = 0; y < s.ny; ++y)
        for (int x = 0; x < s.nx; ++x) {
            const double r = std::hypot((x - 23.5) / 22.0, (y - 19.5) / 18.0);
            const bool organ = std::hypot((x - 33.0) / 7.0, (y - 20.0) / 6.0) < 1.0;
            const bool band = !organ && std::hypot((x - 33.0) / 9.5, (y - 20.0) / 8.5) < 1.0;
            const double density = r >= 1.0 ? 0.0 : band ? 0.35 : 1.0;
            const cplx phase = std::polar(1.0, 0.02 * x - 0.01 * y + 0.3);
            s.at(x, y) = {density * 0.95 * phase, density * 0.05 * phase, 40.0,
                          30.0 + 1.5 * x - 1.0 * y + (organ ? 162.5 : 0.0)};
        }
    s.synthesize(1.0 / 15.0 / std::sqrt(2.0), seed);
    return s;
}

TEST(RegularizedRegions, AnOrganHalfAPeriodFromTheBodyKeepsTheTruthItsDataPreferOnAnyNumberOfThreads) {
    RegularizedSlice one = half_period_organ_slice(3);
    one.point_records();
    regularizedParams_str set = defaults();
    orvex_separate_regularized(&one.im, &one.algo, &set, &one.out);
    ASSERT_STREQ(orvex_last_error(), "");
    EXPECT_EQ(swapped_tissue(one), 0);
    for (int threads : {2, 3}) {
        RegularizedSlice s = half_period_organ_slice(3);
        s.point_records();
        set.threads = threads;
        orvex_separate_regularized(&s.im, &s.algo, &set, &s.out);
        ASSERT_STREQ(orvex_last_error(), "");
        for (auto plane : {&RegularizedSlice::r2starmap, &RegularizedSlice::fm, &RegularizedSlice::wat_r,
                           &RegularizedSlice::fat_r, &RegularizedSlice::wat_i, &RegularizedSlice::fat_i})
            EXPECT_EQ(std::memcmp((s.*plane).data(), (one.*plane).data(), s.plane() * sizeof(double)), 0) << threads;
    }
}

TEST(RegularizedRegions, FieldMapIsCentredOnWholePeriods) {
    // The same body at a field 1000 Hz higher, which the data cannot tell from 1000 - 3 P: the map's median
    // is brought into (-P/2, P/2], and the map stays continuous (truth - 3 P everywhere, 3 Hz at SNR 100).
    RegularizedSlice s = body_slice(false, false, 3, 1000.0);
    s.point_records();
    orvex_separate_regularized(&s.im, &s.algo, nullptr, &s.out);
    ASSERT_STREQ(orvex_last_error(), "");
    for (std::size_t p = 0; p < s.plane(); ++p) {
        if (std::abs(s.truth[p].water) + std::abs(s.truth[p].fat) > 0.5) {
            EXPECT_NEAR(s.fm[p], s.truth[p].fieldmap_hz - 3.0 * kPeriod, 3.0) << p;
        }
    }
}

// The shift of the centring found the plain way: the values sorted with their weights, the first whose
// running weight reaches half the total is the median m, and the shift is P ceil((m - P/2) / P).
double shift_by_sorting(const std::vector<double> &field, const std::vector<double> &weight, double period) {
    std::vector<std::size_t> order(field.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return field[a] < field[b]; });
    const double half = 0.5 * std::accumulate(weight.begin(), weight.end(), 0.0);
    double below = 0.0, median = field[order.back()];
    for (std::size_t v : order)
        if ((below += weight[v]) >= half) {
            median = field[v];
            break;
        }
    return period * std::ceil((median - 0.5 * period) / period);
}

// The centring sums the weights per period instead of sorting the values: the same whole number of periods
// for fields over a few periods (weights over four decades, values on a period's edge, the median exactly
// at P/2), over more periods than values (where it sorts), and with all the weight in one voxel. Values are
// shifted by an exact multiple of P, so the comparison is exact.
TEST(RegularizedRegions, CentringShiftsByTheWeightedMediansWholePeriods) {
    const double period = 400.0;
    struct Case {
        const char *what;
        std::vector<double> field, weight;
    };
    std::vector<Case> cases = {
        {"median at +P/2 stays", {-100.0, 200.0, 200.0, 900.0}, {1.0, 1.0, 1.0, 1.0}},
        {"median just past +P/2", {-100.0, 200.0000001, 200.0000001, 900.0}, {1.0, 1.0, 1.0, 1.0}},
        {"one heavy voxel three periods up", {5.0, 1210.0, -30.0, 44.0}, {1e-3, 10.0, 1e-3, 1e-3}},
        {"all negative", {-1750.0, -1700.0, -1650.0}, {2.0, 1.0, 1.0}},
    };
    Case spread{"a few periods, weights over four decades", {}, {}};
    Case wide{"more periods than values", {}, {}};
    for (int v = 0; v < 2000; ++v) {
        spread.field.push_back(900.0 + 700.0 * std::sin(0.37 * v) + (v % 9 == 0 ? 200.0 : 0.0));
        spread.weight.push_back(std::pow(10.0, double(v % 5) - 2.0));
        wide.field.push_back(period * (v * 37 % 5003) - 0.25 * period * (v % 3));
        wide.weight.push_back(1.0 + double(v % 4));
    }
    cases.push_back(spread);
    cases.push_back(wide);
    for (const Case &c : cases) {
        std::vector<double> centred = c.field;
        orvex::regularized::centre_on_whole_periods(centred, c.weight, period);
        const double shift = shift_by_sorting(c.field, c.weight, period);
        for (std::size_t v = 0; v < centred.size(); ++v)
            ASSERT_EQ(centred[v], c.field[v] - shift) << c.what << ", " << v;
    }
    // A NaN or infinite value counts for nothing and is left as it is.
    const double kInfinity = std::numeric_limits<double>::infinity();
    std::vector<double> field = {std::numeric_limits<double>::quiet_NaN(), 1190.0, 1210.0, kInfinity};
    orvex::regularized::centre_on_whole_periods(field, {1.0, 1.0, 1.0, 1.0}, period);
    EXPECT_TRUE(std::isnan(field[0]));
    EXPECT_EQ(field[1], 1190.0 - 3 * period);
    EXPECT_EQ(field[2], 1210.0 - 3 * period);
    EXPECT_EQ(field[3], kInfinity);
}

TEST(RegularizedVolume, OneSliceEqualsTheSliceEntryPoint) {
    RegularizedSlice s = body_slice(true, false, 4);
    s.point_records();
    Volume v({s}, 5.0);
    orvex_separate_regularized(&s.im, &s.algo, nullptr, &s.out);
    orvex_separate_regularized_volume(&v.im, &v.slices[0].algo, nullptr, &v.geometry, &v.out);
    ASSERT_STREQ(orvex_last_error(), "");
    // The same reconstruction of the same voxels.
    orvex_test::expect_same_maps({v.r2, v.fm, v.mask, v.wat_r, v.wat_i, v.fat_r, v.fat_i}, orvex_test::maps_of(s),
                                 "volume of one slice");
}

TEST(RegularizedVolume, LinksBetweenSlicesHoldAHalfThatItsOwnSliceCutsOff) {
    // Three slices of the same body; in the middle one a dark wall from top to bottom cuts off the right
    // half, whose water carries the bipolar phase error. Alone, that slice swaps the half (the wall leaves
    // it no strong link, and the half lies outside the left half's extent, where no model is trusted);
    // labelled with its neighbours it is held by the links between slices.
    std::vector<RegularizedSlice> slices{body_slice(false, false, 5), body_slice(false, true, 6),
                                         body_slice(false, false, 7)};
    RegularizedSlice alone = slices[1];
    alone.point_records();
    orvex_separate_regularized(&alone.im, &alone.algo, nullptr, &alone.out);
    ASSERT_STREQ(orvex_last_error(), "");
    EXPECT_GT(swapped_tissue(alone), 100);

    Volume v(slices, 2.0);
    orvex_separate_regularized_volume(&v.im, &v.slices[0].algo, nullptr, &v.geometry, &v.out);
    ASSERT_STREQ(orvex_last_error(), "");
    for (std::size_t z = 0; z < 3; ++z) EXPECT_EQ(swapped_tissue(v.result(z)), 0) << z;
}

TEST(RegularizedVolume, RefusesGeometryItCannotUseAndWritesNothing) {
    struct Case {
        const char *name;
        volumeParams_str geometry;
        const char *message;
    };
    const Case cases[] = {
        {"no slices", {0, 0, {1.0, 1.0, 1.0}}, "nz"},
        {"zero spacing", {1, 0, {1.0, 0.0, 1.0}}, "voxel_size_mm"},
        {"NaN spacing", {1, 0, {1.0, 1.0, std::nan("")}}, "voxel_size_mm"},
        {"too many voxels", {1 << 30, 0, {1.0, 1.0, 1.0}}, "2^31"},
    };
    for (const Case &c : cases) {
        RegularizedSlice s(4, 3);
        s.synthesize();
        Volume v({s}, 1.0);
        v.geometry = c.geometry;
        orvex_separate_regularized_volume(&v.im, &v.slices[0].algo, nullptr, &v.geometry, &v.out);
        EXPECT_NE(std::string(orvex_last_error()).find(c.message), std::string::npos)
            << c.name << ": " << orvex_last_error();
        for (double value : v.mask) EXPECT_EQ(value, orvex_test::kUntouched) << c.name;
    }
    RegularizedSlice s(4, 3);
    Volume v({s}, 1.0);
    orvex_separate_regularized_volume(&v.im, &v.slices[0].algo, nullptr, nullptr, &v.out);
    EXPECT_NE(std::string(orvex_last_error()).find("null volume"), std::string::npos);
}

TEST(R2starNeighbourhood, DarkVoxelsBorrowAndBrightEdgesKeepTheirOwn) {
    // 6 x 5 voxels of equal energy with an edge between columns 0-2 and 3-5 (R2* 40 | 250 1/s, or a field
    // step of 60 | 190 Hz), except a dark voxel (0.1 % of the energy) at (1, 2) whose own estimate is noise.
    using namespace orvex::regularized;
    struct Case {
        const char *name;
        double left, right, dark_own, strength;
    };
    const Case cases[] = {{"R2*", 40.0, 250.0, 400.0, kR2NeighbourhoodStrength},
                          {"field", 60.0, 190.0, -35.0, kFieldNeighbourhoodStrength}};
    VoxelGrid grid{6, 5};
    const int64_t dark = 1 + 6 * 2;
    for (const Case &c : cases) {
        std::vector<int64_t> voxel;
        std::vector<double> own, energy;
        for (int64_t p = 0; p < grid.size(); ++p) {
            voxel.push_back(p);
            own.push_back(p == dark ? c.dark_own : grid.coordinate(p, 0) < 3 ? c.left : c.right);
            energy.push_back(p == dark ? 1e-3 : 1.0);
        }
        const std::vector<double> value = Neighbourhood(grid, voxel, energy).borrow(own, c.strength);
        // (1e-3 own + strength * left) / (1e-3 + strength): the dark voxel keeps 1 % (R2*) or 3 % (field) of
        // its own; the tolerance covers the rounding of these few operations.
        EXPECT_NEAR(value[dark], (1e-3 * c.dark_own + c.strength * c.left) / (1e-3 + c.strength), 1e-9) << c.name;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (static_cast<int64_t>(i) != dark) {
                EXPECT_NEAR(value[i], own[i], 1e-9 * std::abs(own[i])) << c.name << " " << i;  // the median is their own side
            }
        }
    }
}

}  // namespace

TEST(R2starNeighbourhood, AFieldKnownModuloAPeriodIsDrawnTowardsItsNeighboursModuloThatPeriod) {
    // 5 x 5 voxels whose unwrapped field is 10 + P Hz in rows 0-1 and the left of row 2, 10 Hz elsewhere
    // (the same field modulo P = 325 Hz: the two sides of a half-period jump may be unwrapped a period
    // apart), and a dark voxel (0.1 % of the energy) at (2, 2) whose own estimate is 150 Hz, noise. Read
    // plainly, its neighbourhood holds four values at each side and its median is the dark voxel's own
    // noise; modulo P every neighbour says 10 Hz.
    using namespace orvex::regularized;
    constexpr double kPeriod325 = 325.0;
    VoxelGrid grid{5, 5};
    const int64_t dark = 2 + 5 * 2;
    std::vector<int64_t> voxel;
    std::vector<double> own, energy;
    for (int64_t p = 0; p < grid.size(); ++p) {
        voxel.push_back(p);
        const int64_t x = grid.coordinate(p, 0), y = grid.coordinate(p, 1);
        own.push_back(p == dark ? 150.0 : y < 2 || (y == 2 && x < 2) ? 10.0 + kPeriod325 : 10.0);
        energy.push_back(p == dark ? 1e-3 : 1.0);
    }
    const Neighbourhood neighbourhood(grid, voxel, energy);
    const double strength = kFieldNeighbourhoodStrength;
    const std::vector<double> periodic = neighbourhood.borrow(own, strength, nullptr, kPeriod325);
    // 10 Hz moved to within P/2 of the own 150 Hz is 10 Hz; the weighted mean then follows (1e-9: rounding).
    EXPECT_NEAR(periodic[dark], (1e-3 * 150.0 + strength * 10.0) / (1e-3 + strength), 1e-9);
    const std::vector<double> plain = neighbourhood.borrow(own, strength);
    EXPECT_GT(std::fabs(std::remainder(plain[dark] - 10.0, kPeriod325)), 100.0);  // the fault without the period
    for (std::size_t i = 0; i < periodic.size(); ++i)
        if (static_cast<int64_t>(i) != dark) EXPECT_NEAR(periodic[i], own[i], 1e-9 * own[i]) << i;
}
