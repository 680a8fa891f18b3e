// messages.hpp - where the table-driven reconstruction's progress lines go.
//
// The stages compute; whether their progress is shown is the entry point's decision. VARPRO_LUT hands every
// stage Messages::console() (its callers read the lines on standard output, each ended with a newline and a
// flush, errors on standard error); orvex_separate_lut and every stage called without one use the default,
// Messages::silent(), which drops them. A Messages is two stream pointers and is passed by reference.
#pragma once

#include <iostream>
#include <ostream>

namespace orvex::lut {

class Messages {
public:
    static Messages silent() { return Messages(nullptr, nullptr); }
    static Messages console() { return Messages(&std::cout, &std::cerr); }

    // One progress line made of `parts`, written with the stream's default formatting.
    template <class... Parts>
    void line(const Parts &...parts) const {
        if (out_) (*out_ << ... << parts) << std::endl;
    }
    // One error line "ERROR: <what>".
    void error(const char *what) const {
        if (err_) *err_ << "ERROR: " << what << std::endl;
    }

private:
    Messages(std::ostream *out, std::ostream *err) : out_(out), err_(err) {}
    std::ostream *out_, *err_;
};

}  // namespace orvex::lut
