// Many threads calling every entry point at once, each on its own records and arrays, get results
// bit-identical to the same calls made one after another, and each thread sees only its own failure text.
//
// The library promises no shared state between calls (working storage per call, failure text per thread);
// a hidden static buffer, a cache or a non-reentrant routine would show here as differing results, and as a
// data race under ThreadSanitizer. The magnitude fitter's debug log file is shared by design (one name in
// the working directory); its content is not compared here, only the results.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvex.h"
#include "tests/cpp/fit/synthetic_pixels.hpp"

namespace {

constexpr int kSlices = 4;   // distinct inputs
constexpr int kThreads = 8;  // two threads per input, each with its own copy
constexpr int kRounds = 2;

// One input slice (6 x 5 pixels, 6 echoes at 3 T, noisy, starting maps off the truth) with the settings
// of the whole-image methods.
std::unique_ptr<orvex_test::SyntheticSlice> make_slice(unsigned seed) {
    auto s = std::make_unique<orvex_test::SyntheticSlice>(6, 5, orvex_test::echo_times_s(6));
    const std::vector<orvex_test::PixelTruth> truths = orvex_test::random_truths(s->plane_size(), seed);
    for (std::size_t p = 0; p < s->plane_size(); ++p) {
        s->set_signal(p, truths[p], 6.283185307179586);
        orvex_test::PixelTruth start = truths[p];
        start.fieldmap_hz += 15.0;
        start.r2star_per_s *= 0.7;
        s->set_init(p, start);
    }
    s->add_noise(1.0, seed);
    s->mask[seed % s->plane_size()] = 0.0;  // one background pixel
    algoParams_str &a = s->algo;
    a.fm_grid_min = -300.0;
    a.fm_grid_max = 300.0;
    a.fm_grid_n = 61;
    a.r2_grid_min = 0.0;
    a.r2_grid_max = 150.0;
    a.r2_grid_n = 16;
    a.mu = 1.0;
    a.mask_threshold = 0.05;
    a.downsample_factor = 1;
    return s;
}

// Every output of one call, in one vector, plus the failure text the calling thread saw.
struct Outcome {
    std::vector<double> values;
    std::string error;
    bool operator==(const Outcome &o) const {
        // Bitwise, so that NaN results compare too (memcmp only on storage that exists).
        return error == o.error && values.size() == o.values.size() &&
               (values.empty() || std::memcmp(values.data(), o.values.data(), values.size() * sizeof(double)) == 0);
    }
};

using Fitter = void (*)(imDataParams_str *, algoParams_str *, initParams_str *, outParams_str *);
using WholeImage = void (*)(imDataParams_str *, algoParams_str *, lutOutParams_str *);

Outcome run_fitter(Fitter fitter, orvex_test::SyntheticSlice &s) {
    const std::size_t plane = s.plane_size(), stack = plane * s.nTE;
    Outcome o;
    o.values.assign(6 * plane + 2 * stack, 0.0);
    double *v = o.values.data();
    outParams_str out{v, v + plane, v + 2 * plane, v + 3 * plane, v + 4 * plane, v + 5 * plane,
                      v + 6 * plane, v + 6 * plane + stack};
    fitter(&s.im, &s.algo, &s.init, &out);
    o.error = orvex_last_error();
    return o;
}

Outcome run_whole_image(const std::function<void(lutOutParams_str *)> &call, std::size_t plane) {
    Outcome o;
    o.values.assign(7 * plane, 0.0);
    double *v = o.values.data();
    lutOutParams_str out{v, v + plane, v + 2 * plane, v + 3 * plane, v + 4 * plane, v + 5 * plane, v + 6 * plane};
    call(&out);
    o.error = orvex_last_error();
    return o;
}

// The calls of one round on one slice, in a fixed order: the seven entry points, then a refused record
// (whose failure text must stay in the calling thread).
std::vector<Outcome> every_entry_point(orvex_test::SyntheticSlice &s, int rotation) {
    const std::size_t plane = s.plane_size();
    const std::vector<std::function<Outcome()>> calls = {
        [&] { return run_fitter(fwFit_ComplexLS_1r2star_c, s); },
        [&] { return run_fitter(fwFit_MagnLS_1r2star_c, s); },
        [&] { return run_fitter(fwFit_MixedLS_1r2star_c, s); },
        [&] { return run_fitter(fwFit_VarproLS_1r2star_c, s); },
        [&] { return run_whole_image([&](lutOutParams_str *o) { VARPRO_LUT(&s.im, &s.algo, o); }, plane); },
        [&] { return run_whole_image([&](lutOutParams_str *o) { VARPRO_LUT_c(&s.im, &s.algo, o); }, plane); },
        [&] {
            return run_whole_image(
                [&](lutOutParams_str *o) { orvex_separate_regularized(&s.im, &s.algo, nullptr, o); }, plane);
        },
        [&] {
            imDataParams_str refused = s.im;
            refused.nTE = ORVEX_MAX_ECHOES + 1;
            Outcome o;
            fwFit_VarproLS_1r2star_c(&refused, &s.algo, &s.init, &s.out);
            o.error = orvex_last_error();
            return o;
        },
    };
    // Threads start at different calls, so different entry points overlap in time; results are stored by
    // call so that every thread's list compares with the serial one.
    std::vector<Outcome> outcomes(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::size_t c = (i + rotation) % calls.size();
        outcomes[c] = calls[c]();
    }
    return outcomes;
}

TEST(Concurrency, EveryEntryPointFromManyThreadsGivesTheSerialResults) {
    testing::internal::CaptureStdout();
    std::vector<std::vector<Outcome>> serial;
    for (int i = 0; i < kSlices; ++i) serial.push_back(every_entry_point(*make_slice(100 + i), 0));

    std::vector<std::unique_ptr<orvex_test::SyntheticSlice>> own_slices;
    for (int t = 0; t < kThreads; ++t) own_slices.push_back(make_slice(100 + t % kSlices));
    std::vector<std::vector<std::vector<Outcome>>> parallel(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
                parallel[t].push_back(every_entry_point(*own_slices[t], t + round));
        });
    for (std::thread &thread : threads) thread.join();
    testing::internal::GetCapturedStdout();

    for (const auto &outcomes : serial) {
        for (std::size_t c = 0; c + 1 < outcomes.size(); ++c) EXPECT_EQ(outcomes[c].error, "") << "call " << c;
        EXPECT_NE(outcomes.back().error, "");
    }
    for (int t = 0; t < kThreads; ++t)
        for (int round = 0; round < kRounds; ++round)
            for (std::size_t c = 0; c < serial[0].size(); ++c)
                EXPECT_TRUE(parallel[t][round][c] == serial[t % kSlices][c])
                    << "thread " << t << ", round " << round << ", call " << c;
}

}  // namespace
