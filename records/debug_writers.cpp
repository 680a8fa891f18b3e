// debug_writers.cpp - exported placeholders for dumping intermediate vectors and matrices.
//
// They are part of liborvex's exported symbols so that callers linked against them keep loading, but they
// accept their data and return at once: no file is opened or written, and nothing in the library calls
// them.
#include <Eigen/Core>
#include <string>

#include "orvex.h"

ORVEX_API void write_vector_to_file(const Eigen::VectorXd &, const std::string &) {}
ORVEX_API void write_complex_matrix_to_file(const Eigen::MatrixXcd &, const std::string &) {}
ORVEX_API void write_complex_vector_to_file(const Eigen::VectorXcd &, const std::string &) {}
