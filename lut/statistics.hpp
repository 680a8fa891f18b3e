// statistics.hpp - robust centre and spread of a list of field-map estimates.
//
// median and percentile use selection (std::nth_element, average linear time) instead of sorting and may
// reorder the list they are given; std_dev is the sample standard deviation (divisor n - 1). The record
// interface exports them under the same names in the global namespace (records/exported_helpers.cpp).
#pragma once

#include <vector>

namespace orvex::lut {

// Median of the list; 0.0 for an empty list. For an even count, the mean of the two middle order
// statistics. Reorders the list.
double median(std::vector<double> &values);

// Sample quantile at fraction p (0 = minimum, 1 = maximum) by linear interpolation between order
// statistics (the definition commonly numbered type 7). p is clamped to [0, 1] and a NaN p counts as 0;
// 0.0 for an empty list. Reorders the list.
double percentile(std::vector<double> &values, double p);

// Sample standard deviation sqrt(sum (v - mean)^2 / (n - 1)); 0.0 for fewer than two values.
double std_dev(const std::vector<double> &values);

}  // namespace orvex::lut
