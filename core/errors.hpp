// errors.hpp - the one error type of the library's own checks.
//
// A computation that is handed records it cannot describe (a negative size, an echo count beyond the
// records' arrays, an empty grid) throws InvalidRecord before it reads or allocates anything. The entry
// points (api/) catch it and report it as an invalid argument; allocation failures remain std::bad_alloc
// and std::length_error, and anything else counts as an internal error.
#pragma once

#include <stdexcept>

namespace orvex {

struct InvalidRecord : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

}  // namespace orvex
