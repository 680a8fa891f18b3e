// expected_output.hpp - builds the text a fitter is expected to print, with the C library's own
// formatting (so %f, %g and %p render exactly as the fitter's printf renders them), from a table of lines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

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

// The text of printed lines: each line followed by a newline, byte for byte.
inline std::string printed_lines(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

}  // namespace orvex_test
