// statistics.cpp - median, percentile and sample standard deviation of field-map estimates.
//
// The range determination of the reconstruction calls these on a few thousand estimates per iteration.
// Order statistics are found by selection: after std::nth_element(first, first + h, last) the element at h
// holds the value a full ascending sort would put there. A second order statistic is selected over the
// whole list again; the first one is read before that, because the second selection may move it.
#include "lut/statistics.hpp"

#include <algorithm>
#include <cmath>

namespace orvex::lut {
namespace {

// The value a full ascending sort would place at index `rank`.
double order_statistic(std::vector<double> &values, std::size_t rank) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
    return values[rank];
}

}  // namespace

double median(std::vector<double> &values) {
    if (values.empty()) return 0.0;
    const std::size_t n = values.size(), h = n / 2;
    const double upper = order_statistic(values, h);
    if (n % 2 == 1) return upper;
    const double lower = order_statistic(values, h - 1);
    return (upper + lower) * 0.5;
}

double percentile(std::vector<double> &values, double p) {
    if (values.empty()) return 0.0;
    // Written as comparisons that are false for NaN, so a NaN fraction becomes 0 (std::max would keep it).
    p = p > 0.0 ? p : 0.0;
    p = p < 1.0 ? p : 1.0;
    if (values.size() == 1) return values[0];
    const double position = static_cast<double>(values.size() - 1) * p;
    const double lo = std::floor(position);
    const double frac = position - lo;
    const double v_lo = order_statistic(values, static_cast<std::size_t>(lo));
    if (frac == 0.0) return v_lo;
    const double v_hi = order_statistic(values, static_cast<std::size_t>(std::ceil(position)));
    return std::fma(v_hi - v_lo, frac, v_lo);
}

double std_dev(const std::vector<double> &values) {
    const std::size_t n = values.size();
    if (n < 2) return 0.0;
    double sum = 0.0;
    for (double v : values) sum += v;
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (double v : values) squares += (v - mean) * (v - mean);
    return std::sqrt(squares / static_cast<double>(n - 1));
}

}  // namespace orvex::lut
