// expected_output.hpp - builds the text a fitter is expected to print, with the C library's own
// formatting (so %f, %g and %p render exactly as the fitter's printf renders them).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace orvex_test {

inline std::string format_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string format_line(const char *format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace orvex_test
