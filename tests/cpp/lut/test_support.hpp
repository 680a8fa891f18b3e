// test_support.hpp - capturing and reading the reconstruction's messages in the lut tests.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvex_test {

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs `body` with both streams captured; returns {stdout, stderr}.
template <class Body>
std::pair<std::string, std::string> capture_output(Body body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {out, err};
}

// True when `text` is a double exactly as an output stream prints it in its default format.
inline bool is_default_formatted_double(const std::string &text) {
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception &) {
        return false;
    }
    std::ostringstream printed;
    printed << value;
    return used == text.size() && printed.str() == text;
}

}  // namespace orvex_test
