// exported_helpers.hpp - the record interface's statistics and median filter in the global namespace.
//
// median and percentile use selection and may reorder the list they are given; std_dev is the sample
// standard deviation (divisor n - 1); median_filter_3x3 is the clamped-border 3x3 median of a plane (x
// fastest). Their definitions are those of lut/statistics.hpp and lut/image_filters.hpp.
#pragma once

#include <vector>

#include "orvex.h"

ORVEX_API double median(std::vector<double> &values);
ORVEX_API double percentile(std::vector<double> &values, double p);
ORVEX_API double std_dev(const std::vector<double> &values);
ORVEX_API std::vector<double> median_filter_3x3(const std::vector<double> &plane, int nx, int ny);
