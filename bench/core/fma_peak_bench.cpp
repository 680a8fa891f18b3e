// fma_peak_bench.cpp - the machine's single-core peak rate of fused multiply-adds on doubles.
//
// The reference against which the candidate search's arithmetic rate is reported. The kernel keeps
// `Chains` independent accumulators of four doubles (one AVX2 register each) and updates every one with
// acc = acc * a + b per step. An FMA has a latency of about four cycles and current x86 cores issue two
// per cycle, so at least eight independent chains are needed to keep both units busy; 8, 12 and 14 are
// timed and the best is the peak (more than 14 would not fit in the 16 vector registers). The update
// converges to b / (1 - a), so no value overflows or becomes subnormal.
//
// Counter "flops/s": 2 flops (one multiply, one add) x 4 lanes x Chains per step. The library is built for
// AVX2, so this is the peak it can reach; a core with 512-bit FMA units would double it for AVX-512 code.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>

namespace {

constexpr int64_t kStepsPerIteration = 1 << 20;

template <int Chains>
__attribute__((noinline)) double fma_chains(int64_t steps, double a_value, double b_value) {
    __m256d acc[Chains];
    for (int c = 0; c < Chains; ++c) acc[c] = _mm256_set1_pd(1.0 + c);
    const __m256d a = _mm256_set1_pd(a_value), b = _mm256_set1_pd(b_value);
    for (int64_t s = 0; s < steps; ++s)
        for (int c = 0; c < Chains; ++c) acc[c] = _mm256_fmadd_pd(acc[c], a, b);
    __m256d sum = acc[0];
    for (int c = 1; c < Chains; ++c) sum = _mm256_add_pd(sum, acc[c]);
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, sum);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

template <int Chains>
void BM_FmaPeak(benchmark::State &state) {
    double a = 0.999999, b = 1e-6;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);  // unknown to the compiler: the loop cannot be folded
        benchmark::DoNotOptimize(fma_chains<Chains>(kStepsPerIteration, a, b));
    }
    const double flops_per_iteration = 2.0 * 4.0 * Chains * double(kStepsPerIteration);
    state.counters["flops/s"] = benchmark::Counter(flops_per_iteration, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_TEMPLATE(BM_FmaPeak, 8);
BENCHMARK_TEMPLATE(BM_FmaPeak, 12);
BENCHMARK_TEMPLATE(BM_FmaPeak, 14);

}  // namespace
