// Tests of the residual energies at a reconstruction's estimate through orvex_model_residuals: each form of
// the fit's view of the echoes, the other species' explanation against a scan of its fat shares, the
// precession sense read from the record, the mask, and a refused call that writes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <string>
#include <vector>

#include "core/echo_model.hpp"
#include "core/model_residuals.hpp"
#include "orvex.h"

namespace {

using cplx = std::complex<double>;
constexpr double kUntouched = -12345.0;

// Three voxels of a 6-echo 3 T acquisition with one fat peak (so that c_k is easy to write down): the model
// of their maps, the second voxel's first echo turned by 0.3 rad (a phase error that a magnitude view does
// not see), the third outside the mask.
struct Slice {
    static constexpr int kVoxels = 3, kEchoes = 6;
    imDataParams_str im{};
    algoParams_str algo{};
    std::vector<double> re, im_part, planes[7], out[3];
    lutOutParams_str maps{};
    const cplx water{0.8, 0.3}, fat{0.25, 0.1};
    const double r2star = 35.0, fieldmap = -40.0;

    cplx model(int k) const {
        const double t = im.te[k];
        const cplx c = std::polar(1.0, orvex::kTwoPi * (orvex::kGammaMHzPerTesla * 3.0 * -3.4) * t);
        return (water + fat * c) * std::exp(-r2star * t) * std::polar(1.0, orvex::kTwoPi * fieldmap * t);
    }

    Slice() : re(kVoxels * kEchoes), im_part(kVoxels * kEchoes) {
        im.nTE = kEchoes;
        for (int k = 0; k < kEchoes; ++k) im.te[k] = 1.2e-3 + 1.0e-3 * k;
        im.field_strength = 3.0;
        im.precession_clockwise = 1.0;
        im.nx = kVoxels;
        im.ny = 1;
        algo.water_amp[0] = 1.0;
        algo.n_fat_peaks = 1;
        algo.fat_amp[0] = 1.0;
        algo.fat_freq_ppm[0] = -3.4;
        for (int p = 0; p < kVoxels; ++p)
            for (int k = 0; k < kEchoes; ++k) {
                const cplx s = model(k) * (p == 1 && k == 0 ? std::polar(1.0, 0.3) : cplx(1.0));
                re[p + kVoxels * k] = s.real();
                im_part[p + kVoxels * k] = s.imag();
            }
        im.images_r = re.data();
        im.images_i = im_part.data();
        const double values[7] = {r2star, fieldmap, 1.0, water.real(), fat.real(), water.imag(), fat.imag()};
        for (int i = 0; i < 7; ++i) planes[i].assign(kVoxels, values[i]);
        planes[2][2] = 0.0;  // the mask
        maps = {planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data(),
                planes[4].data(), planes[5].data(), planes[6].data()};
        for (std::vector<double> &o : out) o.assign(kVoxels, kUntouched);
    }

    double energy(int p) const {
        double e = 0.0;
        for (int k = 0; k < kEchoes; ++k) e += re[p + kVoxels * k] * re[p + kVoxels * k] + im_part[p + kVoxels * k] * im_part[p + kVoxels * k];
        return e;
    }

    std::string run(int32_t model_number, int32_t threads = 1) {
        orvex_model_residuals(model_number, &im, &algo, &maps, out[0].data(), out[1].data(), out[2].data(), threads);
        return orvex_last_error();
    }
};

TEST(ModelResiduals, EachFitSeesTheFirstEchosPhaseErrorAsItsViewDoes) {
    // Rounding: sums of 6 products of the size of the voxel's energy E, 1e-13 E is a hundred times it.
    struct Case {
        int32_t model;
        bool sees_phase;  // does the view of echo 0 include its phase?
    };
    for (const Case c : {Case{ORVEX_MODEL_COMPLEX, true}, Case{ORVEX_MODEL_VARPRO, true},
                         Case{ORVEX_MODEL_MIXED, false}, Case{ORVEX_MODEL_MAGNITUDE, false}}) {
        SCOPED_TRACE(c.model);
        Slice s;
        ASSERT_EQ(s.run(c.model), "");
        const double tolerance = 1e-13 * s.energy(1);
        EXPECT_NEAR(s.out[0][0], 0.0, tolerance);  // the maps' own model
        EXPECT_NEAR(s.out[1][0], 0.0, tolerance);
        // |s_0|^2 |1 - exp(0.3 i)|^2 = |s_0|^2 (2 - 2 cos 0.3)
        const double turned = std::norm(s.model(0)) * (2.0 - 2.0 * std::cos(0.3));
        EXPECT_NEAR(s.out[0][1], turned, tolerance);
        EXPECT_NEAR(s.out[1][1], c.sees_phase ? turned : 0.0, tolerance);
        for (const std::vector<double> &o : s.out) EXPECT_TRUE(std::isnan(o[2]));  // outside the mask
    }
}

TEST(ModelResiduals, OtherSpeciesIsTheBestFitOfItsFatSharesAndNoBetterThanAnyScanned) {
    // The maps' fat share s is 0.24 (water-dominant): the other species' shares are those from s + 0.4 up.
    // A scan of them 0.001 apart from that edge, each at relative phases 0.05 degree apart, never fits
    // better than the closed form (to rounding, 1e-12 E), and at the edge comes within 1e-5 E of it (half a
    // phase step off the best costs about 1e-7 of the explained energy).
    Slice s;
    ASSERT_EQ(s.run(ORVEX_MODEL_COMPLEX), "");
    orvex::ResidualModel m;
    for (int k = 0; k < Slice::kEchoes; ++k) {
        m.te_s.push_back(s.im.te[k]);
        m.fat_basis.push_back(std::polar(1.0, orvex::kTwoPi * (orvex::kGammaMHzPerTesla * 3.0 * -3.4) * s.im.te[k]));
    }
    cplx y[Slice::kEchoes], w[Slice::kEchoes];
    double y_energy = 0.0;
    for (int k = 0; k < Slice::kEchoes; ++k) {
        y[k] = s.model(k);
        y_energy += std::norm(y[k]);
        w[k] = std::exp(-s.r2star * m.te_s[k]) * std::polar(1.0, orvex::kTwoPi * s.fieldmap * m.te_s[k]);
    }
    const double closed_form = orvex::model_residuals(m, y, s.water, s.fat, s.r2star, s.fieldmap).other_species;
    EXPECT_EQ(closed_form, s.out[2][0]);  // the entry point's voxel is this one
    double scanned = INFINITY;
    const double edge = std::abs(s.fat) / (std::abs(s.water) + std::abs(s.fat)) + orvex::kSwapShareChange;
    for (double t = edge; t <= 1.0; t += 0.001)
        for (double degrees = 0.0; degrees < 360.0; degrees += 0.05) {
            const cplx v = std::polar(1.0, degrees * M_PI / 180.0);
            cplx gy = 0.0;
            double gg = 0.0;
            for (int k = 0; k < Slice::kEchoes; ++k) {
                const cplx g = (1.0 - t) * v * w[k] + t * w[k] * m.fat_basis[k];
                gy += std::conj(g) * y[k];
                gg += std::norm(g);
            }
            scanned = std::min(scanned, y_energy - std::norm(gy) / gg);
        }
    EXPECT_LE(closed_form, scanned + 1e-12 * y_energy);
    EXPECT_NEAR(closed_form, scanned, 1e-5 * y_energy);
    EXPECT_GT(closed_form, 1e-3 * y_energy);  // the other species does not explain the voxel
}

TEST(ModelResiduals, OppositePrecessionConjugatesTheDataOnReadBitForBit) {
    Slice clockwise, conjugated;
    for (double &v : conjugated.im_part) v = -v;
    conjugated.im.precession_clockwise = 0.0;
    ASSERT_EQ(clockwise.run(ORVEX_MODEL_MIXED), "");
    ASSERT_EQ(conjugated.run(ORVEX_MODEL_MIXED, 2), "");
    for (int i = 0; i < 3; ++i)
        for (int p = 0; p < 2; ++p) EXPECT_EQ(clockwise.out[i][p], conjugated.out[i][p]);
}

TEST(ModelResiduals, RefusedRecordsWriteNothing) {
    struct Refusal {
        const char *what;
        void (*spoil)(Slice &, int32_t &model, int32_t &threads);
    };
    const Refusal refusals[] = {
        {"unknown model", [](Slice &, int32_t &model, int32_t &) { model = 5; }},
        {"no echoes", [](Slice &s, int32_t &, int32_t &) { s.im.nTE = 0; }},
        {"non-finite echo time", [](Slice &s, int32_t &, int32_t &) { s.im.te[3] = NAN; }},
        {"null map plane", [](Slice &s, int32_t &, int32_t &) { s.maps.fat_i = nullptr; }},
        {"null image", [](Slice &s, int32_t &, int32_t &) { s.im.images_i = nullptr; }},
        {"too many threads", [](Slice &, int32_t &, int32_t &threads) { threads = 257; }},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        Slice s;
        int32_t model = ORVEX_MODEL_COMPLEX, threads = 1;
        r.spoil(s, model, threads);
        const std::string error = s.run(model, threads);
        EXPECT_EQ(error.rfind("orvex_model_residuals: ", 0), 0u) << error;
        for (const std::vector<double> &o : s.out)
            for (double v : o) EXPECT_EQ(v, kUntouched);
    }
}

}  // namespace
