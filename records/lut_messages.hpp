// lut_messages.hpp - the console lines of the table-driven reconstruction in the record interface.
//
// VARPRO_LUT's callers read its progress on standard output, one line per step of the reconstruction, each
// ended with a newline and a flush (stage banners at column 0, sub-steps indented by two spaces, details by
// four, warnings beginning "  WARNING: "), and its error line on standard error. The stages themselves
// only report steps (lut/progress.hpp); this is where the steps become those lines.
#pragma once

#include "lut/progress.hpp"

namespace orvex {

// The text of the error line (after "ERROR: ") and of the failure kept for orvex_last_error() when an
// output plane is null.
inline constexpr const char *kOutputsMissing = "Output pointers NULL before final upsampling!";

// A Progress that writes every step's line to std::cout and the missing-output error to std::cerr.
lut::Progress lut_console_progress();

}  // namespace orvex
