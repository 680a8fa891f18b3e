// coupling_solve_bench.cpp - the coupling system's conjugate-gradient solve on 1 and 2 threads.
//
// Workload: the system of the table-driven method on the 256 x 256 x 6 phantom slice of the tests (field
// map centred at 350 Hz, light noise), at downsampling factor 1 (the default of `orvex.separate`, about
// 65,000 unknowns) and 2, mu = 10. The solve runs up to 100 iterations; per iteration one sparse product,
// three reductions and four vector updates, all of them memory traffic. Wall-clock time (UseRealTime), since
// the second thread is what is measured.
#include <benchmark/benchmark.h>

#include "lut/basis_tables.hpp"
#include "lut/downsample.hpp"
#include "lut/fieldmap_range.hpp"
#include "lut/spatial_coupling.hpp"
#include "core/thread_pool.hpp"
#include "synthetic_slice.hpp"

namespace {

orvex::lut::CouplingSystem phantom_system(int factor) {
    orvex_test::LutRecords rec(256, 256, 6);
    rec.algo.downsample_factor = factor;
    orvex_test::make_phantom(rec, 350.0, 0.01);
    orvex::lut::DownsampledLevels stage;
    build_levels(stage, orvex::lut::EchoImages(rec.im), rec.algo, orvex::lut::Progress{});
    const orvex::lut::BasisTables tables = orvex::lut::build_basis_tables(rec.im, rec.algo);
    const orvex::lut::PlannedEstimates est = determine_fieldmap_range(
        stage.planned, stage.fast(), rec.nx, rec.algo, tables, orvex::lut::Progress{});
    return assemble_coupling_system(est.fm, est.weight, stage.planned, 10.0);
}

void BM_CouplingSolve(benchmark::State &state) {
    const orvex::lut::CouplingSystem system = phantom_system(static_cast<int>(state.range(0)));
    orvex::ThreadPool pool(static_cast<int>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(orvex::lut::solve_coupling_system(system, &pool).data());
    state.counters["unknowns"] = static_cast<double>(system.A.cols());
}
BENCHMARK(BM_CouplingSolve)->ArgsProduct({{1, 2}, {1, 2}})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
