// label_sweeps_bench.cpp - the labelling's sweeps on 1 and 2 threads, on a slice and a 3-slice volume.
//
// Workload: the voxels of an elliptical body (about half of a 256 x 256 plane, 33,000 per slice as on the
// phantom slice) with three candidates each, linked along x and y, and along z in the volume, laid out as
// the regularised method lays out its problems (label_problems.hpp); ten forward-backward sweeps (the
// early stop switched off, so every run does the same work). Wall-clock time (UseRealTime), since the
// second thread is what is measured; the two thread counts give the same labelling bit for bit.
#include <benchmark/benchmark.h>

#include "label_problems.hpp"
#include "core/thread_pool.hpp"

namespace {

constexpr int kSweeps = 10;

bool inside_body(int x, int y, int) {
    const double ex = (x - 128.0) / 118.0, ey = (y - 128.0) / 90.0;
    return ex * ex + ey * ey < 1.0;
}

void BM_LabelSweeps(benchmark::State &state) {
    const int slices = static_cast<int>(state.range(0));
    const orvex::regularized::LabelProblem problem = orvex_test::masked_grid(256, 256, slices, 3, 1, inside_body);
    orvex::ThreadPool pool(static_cast<int>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(orvex::regularized::solve_labelling(problem, kSweeps, orvex_test::never_settled(), nullptr, &pool).data());
    state.counters["nodes"] = problem.n_nodes();
    state.counters["per_node_sweep"] = benchmark::Counter(
        static_cast<double>(problem.n_nodes()) * kSweeps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LabelSweeps)->ArgsProduct({{1, 3}, {1, 2}})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
