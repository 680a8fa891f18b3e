// exported_helpers.cpp - the statistics and the median filter of the record interface, exported with C++
// linkage under their own names.
//
// They are the table-driven method's own functions (lut/statistics.hpp, lut/image_filters.hpp), which the
// reconstruction calls inside its namespace; callers linked against the global names reach the same code.
#include <vector>

#include "lut/image_filters.hpp"
#include "lut/statistics.hpp"
#include "orvex.h"

ORVEX_API double median(std::vector<double> &values) { return orvex::lut::median(values); }

ORVEX_API double percentile(std::vector<double> &values, double p) { return orvex::lut::percentile(values, p); }

ORVEX_API double std_dev(const std::vector<double> &values) { return orvex::lut::std_dev(values); }

ORVEX_API std::vector<double> median_filter_3x3(const std::vector<double> &plane, int nx, int ny) {
    return orvex::lut::median_filter_3x3(plane, nx, ny, nullptr);
}
