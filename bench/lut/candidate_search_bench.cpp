// candidate_search_bench.cpp - throughput of the grid search and of a whole VARPRO_LUT call.
//
// Workload: a 256 x 256 slice (the synthetic phantom of the tests, field map centred at 350 Hz, light
// noise) with 6, 12 or 32 echoes. The counter "samples/s" is grid pairs x voxels x echoes per second, the
// unit in which the search's cost grows; "pairs*voxels/s" leaves out the echoes. BM_CandidateSearchDirect
// times the same search written directly as dense products over all voxels: the ratio of the rates is the
// speed-up of the tiled kernel.
//
// Counter "flops/s": the floating-point operations the kernel performs and needs, an FMA counting as two.
// The phantom's echo times lie on a common step, so the search runs in the lag domain (lut/lag_domain.hpp):
// per voxel and grid pair 4 (nTE - 1) for the trigonometric polynomial and 1 to join its two chains, per
// voxel and R2* value 4 nTE (nTE - 1) + 2 nTE for the coefficients, per voxel 3 nTE^2 for the pair
// products. (The demodulated kernel, for other echo trains, needs per voxel and grid pair 8 nTE + 18 and
// per voxel and field-map value 12 nTE.) Padding voxels of the last tile, comparisons, blends and the
// per-run set-up are not counted. Divided by BM_FmaPeak's "flops/s" (bench/core) this is the fraction of
// the machine's FMA peak.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <limits>

#include "lut/basis_tables.hpp"
#include "lut/candidate_search.hpp"
#include "lut/downsample.hpp"
#include "synthetic_slice.hpp"

namespace {

using orvex_test::LutRecords;

// Sends file descriptor 1 to /dev/null for its lifetime, so the reconstruction's progress lines cost what
// they cost in a real call without flooding the benchmark report.
struct DiscardStdout {
    int saved;
    DiscardStdout() {
        std::fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~DiscardStdout() {
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

void configure(LutRecords &rec, int fm_n, int r2_n, int factor) {
    rec.algo.fm_grid_n = fm_n;
    rec.algo.r2_grid_n = r2_n;
    rec.algo.downsample_factor = factor;
    orvex_test::make_phantom(rec, 350.0, 0.01);
}

void set_counters(benchmark::State &state, double pairs_times_voxels, int nTE) {
    state.counters["pairs*voxels/s"] =
        benchmark::Counter(pairs_times_voxels, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["samples/s"] =
        benchmark::Counter(pairs_times_voxels * nTE, benchmark::Counter::kIsIterationInvariantRate);
}

// Operations of one search run over n voxels (see the file header).
double search_flops(const orvex::lut::CandidateSearch &search, double n, int nFm, int nR2, int nTE) {
    if (!search.uses_lag_domain()) return n * nFm * (double(nR2) * (8.0 * nTE + 18.0) + 12.0 * nTE);
    return n * (double(nFm) * nR2 * (4.0 * (nTE - 1) + 1.0) + nR2 * (4.0 * nTE * (nTE - 1) + 2.0 * nTE) +
                3.0 * nTE * nTE);
}

// One search run over the planned level (factor = range(2)) with range(0) x range(1) grid pairs and
// range(3) echoes.
void BM_CandidateSearch(benchmark::State &state) {
    LutRecords rec(256, 256, static_cast<int>(state.range(3)));
    configure(rec, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
              static_cast<int>(state.range(2)));
    const orvex::lut::EchoImages images(rec.im);
    orvex::lut::Level level;
    orvex::lut::create_downsampled_data(level, images, rec.algo.downsample_factor, rec.algo.mask_threshold);
    const orvex::lut::BasisTables tables = orvex::lut::build_basis_tables(rec.im, rec.algo);
    orvex::lut::CandidateSearch search(tables);
    Eigen::VectorXd fm(level.count), weight(level.count), r2(level.count);
    for (auto _ : state) {
        search.generate_candidates(fm, weight, r2, level.signals, level.count, 350.0);
        benchmark::DoNotOptimize(weight.data());
    }
    const int nFm = static_cast<int>(state.range(0)), nR2 = static_cast<int>(state.range(1));
    set_counters(state, double(nFm) * nR2 * double(level.count), rec.nTE);
    state.counters["flops/s"] = benchmark::Counter(search_flops(search, double(level.count), nFm, nR2, rec.nTE),
                                                   benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::to_string(level.count) + " voxels");
}
BENCHMARK(BM_CandidateSearch)
    ->Args({101, 21, 1, 6})
    ->Args({101, 21, 2, 6})
    ->Args({201, 41, 2, 6})
    ->Args({101, 21, 2, 12})
    ->Args({101, 21, 2, 32})
    ->Unit(benchmark::kMillisecond);

// Baseline for the figures above: the search written directly from its definition, as dense products of
// the dependency over all voxels per grid pair (two complex matrix-vector products, then the 2x2 solve and
// the residual element by element). Same workload as BM_CandidateSearch; only the best residual is kept.
void BM_CandidateSearchDirect(benchmark::State &state) {
    LutRecords rec(256, 256, static_cast<int>(state.range(3)));
    configure(rec, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
              static_cast<int>(state.range(2)));
    const orvex::lut::EchoImages images(rec.im);
    orvex::lut::Level level;
    orvex::lut::create_downsampled_data(level, images, rec.algo.downsample_factor, rec.algo.mask_threshold);
    const orvex::lut::BasisTables t = orvex::lut::build_basis_tables(rec.im, rec.algo);
    const Eigen::Index n = level.count;
    const Eigen::ArrayXd energy = level.signals.cwiseAbs2().rowwise().sum().array();
    Eigen::ArrayXd best(n);
    Eigen::VectorXcd pw(n), pf(n);
    for (auto _ : state) {
        best.setConstant(std::numeric_limits<double>::infinity());
        for (Eigen::Index j = 0; j < t.fm_grid.size(); ++j)
            for (Eigen::Index k = 0; k < t.r2_grid.size(); ++k) {
                const auto decay = t.decay_lut.col(k).cast<std::complex<double>>();
                const Eigen::VectorXcd w = t.phase_lut.col(j).cwiseProduct(decay);
                const Eigen::VectorXcd f = t.fat_phase_lut.col(j).cwiseProduct(decay);
                const double a = t.decay_sq_lut.col(k).sum(), b = t.decay_sq_lut.col(k).dot(t.fat_lut_sq);
                const std::complex<double> c = t.decay_sq_lut.col(k).cast<std::complex<double>>().dot(t.fat_lut);
                const double det = a * b - std::norm(c);
                pw.noalias() = level.signals * w.conjugate();
                pf.noalias() = level.signals * f.conjugate();
                const Eigen::ArrayXcd rho_w = (b * pw.array() - c * pf.array()) / det;
                const Eigen::ArrayXcd rho_f = (a * pf.array() - std::conj(c) * pw.array()) / det;
                const Eigen::ArrayXd explained =
                    (rho_w * pw.array().conjugate()).real() + (rho_f * pf.array().conjugate()).real();
                best = best.min((energy - explained).max(0.0));
            }
        benchmark::DoNotOptimize(best.data());
    }
    set_counters(state, double(state.range(0)) * double(state.range(1)) * double(n), rec.nTE);
    state.SetLabel(std::to_string(n) + " voxels");
}
BENCHMARK(BM_CandidateSearchDirect)->Args({101, 21, 2, 6})->Unit(benchmark::kMillisecond);

// A whole reconstruction (all stages, messages to a discarded standard output).
void BM_VarproLut(benchmark::State &state) {
    LutRecords rec(256, 256, 6);
    configure(rec, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
              static_cast<int>(state.range(2)));
    {
        const DiscardStdout quiet;
        for (auto _ : state) rec.run();
    }
    state.SetLabel("factor " + std::to_string(state.range(2)));
}
BENCHMARK(BM_VarproLut)->Args({101, 21, 1})->Args({101, 21, 2})->Unit(benchmark::kMillisecond);

}  // namespace
