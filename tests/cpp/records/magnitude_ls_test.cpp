// Tests of the magnitude fitter: its functor's derivatives, the fit of real runs, the rules for
// background, imaginary amplitudes and the precession flag, the messages and the first-pixel debug log.
#include "records/magnitude_ls.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "tests/cpp/support/allocation_counter.hpp"
#include "tests/cpp/records/expected_output.hpp"
#include "tests/cpp/fit/finite_differences.hpp"
#include "core/echo_model.hpp"
#include "tests/cpp/fit/synthetic_pixels.hpp"

namespace {

using orvex_test::cplx;
using orvex_test::PixelTruth;
using orvex_test::SyntheticSlice;
constexpr double kTwoPi = orvex::kTwoPiEightDigits;

// The order is fixed: x = (Re W, Im W, Re F, Im F, R2*, field map). Indices 0, 2 and 4 are the
// parameters the magnitude fit moves, while 1, 3 and 5 are held at their start. The column lists
// and closed forms in the tests below rely on these positions.
Eigen::VectorXd params(const PixelTruth &t) {
    Eigen::VectorXd x(6);
    x << t.water.real(), t.water.imag(), t.fat.real(), t.fat.imag(), t.r2star_per_s, t.fieldmap_hz;
    return x;
}

using orvex_test::format_line;

// ---- functor ----

struct JacobianCase {
    const char *name;
    // Goes into the synthetic slice's set-up. The closed forms at the end of the Jacobian test
    // apply only when it is exactly 1.
    double water_amp;
    PixelTruth at;
};
// GoogleTest picks this overload up by argument-dependent lookup, so a failing case is reported by
// its name instead of a dump of the struct's bytes.
void PrintTo(const JacobianCase &c, std::ostream *os) { *os << c.name; }

class MagnitudeJacobian : public ::testing::TestWithParam<JacobianCase> {};

// The analytic Jacobian is compared with central differences of the functor's own residual, so the
// check needs no second copy of the model.
TEST_P(MagnitudeJacobian, FittedColumnsAreExactDerivativesAndTheOthersZero) {
    const JacobianCase &c = GetParam();
    SyntheticSlice s(1, 1, orvex_test::echo_times_s(6), 3.0, orvex_test::six_peak_fat(), c.water_amp);
    fwFit_MagnLS_1r2star fitter;
    fitter.initialize_te(&s.im, &s.algo, &s.init);
    for (int k = 0; k < 6; ++k) fitter.cursr[k] = 30.0 + k;  // the data do not enter the Jacobian
    const orvex::PixelEchoes data = fitter.fit_data();
    MagnFitFunctorEigen f(data);
    const Eigen::VectorXd x = params(c.at);

    // Stale values must not survive: the minimiser hands df the matrix its QR factor overwrote.
    Eigen::MatrixXd jac = Eigen::MatrixXd::Constant(6, 6, std::numeric_limits<double>::quiet_NaN());
    ASSERT_EQ(f.df(x, jac), 0);
    auto residual = [&](const Eigen::VectorXd &xx, Eigen::VectorXd &out) { f(xx, out); };
    const Eigen::MatrixXd numeric = orvex_test::central_difference_jacobian(residual, x, 6);
    // The error is measured relative to the norm of the whole column, because amplitude and R2*
    // derivatives have different scales. The comparison is strict, so a numeric column of zeros
    // would fail here instead of passing unnoticed.
    for (int col : {0, 2, 4}) {
        const double scale = numeric.col(col).norm();
        EXPECT_LT((jac.col(col) - numeric.col(col)).norm(), 1e-6 * scale) << "column " << col;
    }
    // Exact equality is intended. A column that df leaves unwritten still holds NaN, which equals
    // nothing, so these columns must be set to zero explicitly.
    for (int col : {1, 3, 5}) EXPECT_EQ(jac.col(col), Eigen::VectorXd::Zero(6)) << "column " << col;

    // Of the four cases listed below, only RealAmplitudesUnitWaterBasis meets this condition; the
    // others have an imaginary amplitude, a water basis of 0.8, or both.
    if (c.water_amp == 1.0 && c.at.water.imag() == 0.0 && c.at.fat.imag() == 0.0) {
        // Real amplitudes and a unit water basis: the familiar closed forms, to rounding.
        const double wr = x[0], fr_amp = x[2];
        for (int k = 0; k < 6; ++k) {
            const double fr = fitter.model.fat_basis_r[k], fi = fitter.model.fat_basis_i[k];
            // Modulus of W + F (fr + i fi) before decay, with W and F real.
            const double mod = std::hypot(wr + fr * fr_amp, fi * fr_amp);
            // Decay over modulus is the factor shared by the three derivatives. The 1e-12 cannot
            // be dropped from the expected value: at a modulus of 60 it shifts the quotient by
            // about 1.7e-14, which is more than the relative tolerance of the first check.
            const double d = std::exp(-x[4] * fitter.model.te[k]) / (mod + 1e-12);
            EXPECT_NEAR(jac(k, 0), (wr + fr * fr_amp) * d, 1e-14 * std::abs(jac(k, 0)) + 1e-300);
            EXPECT_NEAR(jac(k, 2), (fr_amp * (fr * fr + fi * fi) + wr * fr) * d, 1e-13 * std::abs(jac(k, 2)));
            // This is the square of the modulus, expanded. Multiplied by d it gives back modulus
            // times decay, so the expected column is -te times the model magnitude, the derivative
            // of an exponential decay with respect to its rate.
            const double sq = wr * wr + 2 * wr * fr_amp * fr + fr_amp * fr_amp * (fr * fr + fi * fi);
            EXPECT_NEAR(jac(k, 4), -fitter.model.te[k] * sq * d, 1e-13 * std::abs(jac(k, 4)));
        }
    }
}

// NegativeFat also makes fat the larger component (-45+5i against a water of 10), so the
// derivatives are checked where the signed fat amplitude dominates. The case names become part of
// the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Points, MagnitudeJacobian,
    ::testing::Values(JacobianCase{"RealAmplitudesUnitWaterBasis", 1.0, {{60, 0}, {25, 0}, 40, 10}},
                      JacobianCase{"ImaginaryAmplitudes", 1.0, {{60, -20}, {25, 15}, 40, 10}},
                      JacobianCase{"WaterBasisNotOne", 0.8, {{60, -20}, {25, 15}, 40, 10}},
                      JacobianCase{"NegativeFat", 1.0, {{10, 0}, {-45, 5}, 90, -30}}),
    [](const auto &info) { return std::string(info.param.name); });

// With water and fat both zero the modulus is zero and its derivative would be 0/0. The small term
// in the Jacobian's denominator turns that into 0, so the minimiser never receives a NaN from a
// signal-free point.
TEST(MagnitudeFunctor, ZeroSignalKeepsTheJacobianFinite) {
    SyntheticSlice s(1, 1, orvex_test::echo_times_s(6));
    fwFit_MagnLS_1r2star fitter;
    fitter.initialize_te(&s.im, &s.algo, &s.init);
    std::fill(fitter.cursr.begin(), fitter.cursr.end(), 2.0);
    const orvex::PixelEchoes data = fitter.fit_data();
    MagnFitFunctorEigen f(data);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(6), r(6);
    x[4] = 30.0;
    Eigen::MatrixXd jac(6, 6);
    f(x, r);
    f.df(x, jac);
    EXPECT_EQ(r, Eigen::VectorXd::Constant(6, -2.0));  // the residual has no epsilon: model 0 minus data
    EXPECT_TRUE(jac.allFinite());
    EXPECT_EQ(jac, Eigen::MatrixXd::Zero(6, 6));
}

TEST(MagnitudeDebugLog, StatusLabelsNameWhatTheMinimiserReports) {
    // The labels include their parentheses and the closing newline, because the log test below
    // appends them directly to the status number. Values outside 0 to 9, negative ones included,
    // fall back to printing the number itself; INT_MIN covers the extreme.
    const std::pair<int, const char *> labels[] = {
        {0, "(ImproperInputParameters)\n"},
        {1, "(RelativeReductionTooSmall)\n"},
        {2, "(RelativeErrorTooSmall)\n"},
        {3, "(RelativeErrorAndReductionTooSmall)\n"},
        {4, "(CosinusTooSmall)\n"},
        {5, "(TooManyFunctionEvaluation)\n"},
        {6, "(FtolTooSmall)\n"},
        {7, "(XtolTooSmall)\n"},
        {8, "(GtolTooSmall)\n"},
        {9, "(UserAsked)\n"},
        {10, "(Unknown Status: 10)\n"},
        {-1, "(Unknown Status: -1)\n"},
        {-2, "(Unknown Status: -2)\n"},
        {INT_MIN, "(Unknown Status: -2147483648)\n"},
    };
    for (const auto &[status, label] : labels) EXPECT_EQ(orvex::minimiser_status_label(status), label);
}

// ---- real runs ----

// A fat-water pixel with real amplitudes, its data the model magnitudes (imaginary parts zero).
void set_magnitude_data(SyntheticSlice &s, std::size_t p, const PixelTruth &t) {
    for (int k = 0; k < s.nTE; ++k) {
        // The modulus discards any phase common to water and fat, so the field map of the truth
        // leaves no trace in the data. That is why truths here can use 0 while the starts use
        // other values.
        s.images_r[s.at(p, k)] = std::abs(s.model_signal(t, k, kTwoPi));
        s.images_i[s.at(p, k)] = 0.0;
    }
}

TEST(MagnitudeFitter, DataEqualToTheStartingModelReturnTheStartUnchanged) {
    // Data computed by the fitter's own model at the start: the first residual is exactly zero and the
    // minimiser stops without a step.
    SyntheticSlice s(2, 1, orvex_test::echo_times_s(6));
    const PixelTruth start[2] = {{{60, -5}, {25, 3}, 40, 17}, {{0, 0}, {70, 0}, 80, -9}};
    // The data come from the fitter's own get_fitted_line_magn and not from set_magnitude_data: a
    // separately written model could differ in the last bit, and then the first residual would not
    // be exactly zero.
    fwFit_MagnLS_1r2star model_fitter;
    model_fitter.initialize_te(&s.im, &s.algo, &s.init);
    for (int p = 0; p < 2; ++p) {
        Eigen::VectorXd m;
        model_fitter.get_fitted_line_magn(params(start[p]), m);
        for (int k = 0; k < 6; ++k) s.images_r[s.at(p, k)] = m[k];
        s.set_init(p, start[p]);
    }
    // Capturing keeps the fitter's messages out of the test output. GoogleTest allows one stdout
    // capture at a time, so each capture must be collected before the next one starts.
    testing::internal::CaptureStdout();
    fwFit_MagnLS_1r2star_c(&s.im, &s.algo, &s.init, &s.out);
    testing::internal::GetCapturedStdout();
    for (int p = 0; p < 2; ++p) {
        // Equality is exact in this loop because no step is taken: any difference means that a
        // parameter was changed on its way through the fitter.
        EXPECT_EQ(s.wat_r[p], start[p].water.real());
        EXPECT_EQ(s.wat_i[p], start[p].water.imag());
        EXPECT_EQ(s.fat_r[p], start[p].fat.real());
        EXPECT_EQ(s.fat_i[p], start[p].fat.imag());
        EXPECT_EQ(s.r2starmap[p], start[p].r2star_per_s);
        EXPECT_EQ(s.fm[p], start[p].fieldmap_hz);
        for (int k = 0; k < 6; ++k) {
            // The fitted magnitude is returned in the real channel and the imaginary channel is
            // filled with zeros.
            EXPECT_EQ(s.fit_r[s.at(p, k)], s.images_r[s.at(p, k)]);
            EXPECT_EQ(s.fit_i[s.at(p, k)], 0.0);
        }
    }
}

TEST(MagnitudeFitter, RecoversRealAmplitudesAndR2StarKeepingTheUnfittedParameters) {
    const PixelTruth truths[] = {{{60, 0}, {25, 0}, 40, 0}, {{80, 0}, {5, 0}, 25, 0}, {{10, 0}, {70, 0}, 60, 0}};
    const int n = std::size(truths);
    SyntheticSlice s(n + 1, 1, orvex_test::echo_times_s(6));
    for (int p = 0; p < n; ++p) {
        set_magnitude_data(s, p, truths[p]);
        // 10 % off in the amplitudes and 10 1/s off in R2*; any field map (a magnitude cannot see it).
        s.set_init(p, {{truths[p].water.real() * 1.1, 0}, {truths[p].fat.real() * 0.9, 0}, truths[p].r2star_per_s + 10,
                       42.0 + p});
    }
    // The last pixel starts with imaginary amplitudes, which are never fitted.
    set_magnitude_data(s, n, truths[0]);
    // The real parts and R2* already equal the truth, but the held imaginary parts 3 and -2 do
    // not, so the fit may settle away from the truth. The loop below therefore checks this pixel
    // only for its held parameters and zero imaginary fit, and skips the recovery checks.
    s.set_init(n, {{60, 3.0}, {25, -2.0}, 40, -7.0});
    testing::internal::CaptureStdout();
    fwFit_MagnLS_1r2star_c(&s.im, &s.algo, &s.init, &s.out);
    testing::internal::GetCapturedStdout();
    for (int p = 0; p <= n; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(s.wat_i[p], s.water_i_init[p]);
        EXPECT_EQ(s.fat_i[p], s.fat_i_init[p]);
        EXPECT_EQ(s.fm[p], s.fm_init[p]);
        for (int k = 0; k < s.nTE; ++k) EXPECT_EQ(s.fit_i[s.at(p, k)], 0.0);
        if (p == n) continue;
        // Zero-residual data converge quadratically, far inside the minimiser's relative 1e-4 stops.
        EXPECT_NEAR(s.wat_r[p], truths[p].water.real(), 1e-3);
        EXPECT_NEAR(s.fat_r[p], truths[p].fat.real(), 1e-3);
        EXPECT_NEAR(s.r2starmap[p], truths[p].r2star_per_s, 1e-3);
    }
}

// ---- messages and the debug log ----

// Runs body in a child process whose working directory is dir, so the debug log it writes is private to
// the test even when tests run in parallel in one directory. The child exits with 3 if the working
// directory changed during body. Returns the child's exit code.
int run_in_directory(const std::string &dir, const std::function<void()> &body) {
    // Text still buffered at the fork would exist in both processes and be written twice.
    std::fflush(stdout);
    // The child works on a copy of the memory, so whatever body stores in captured objects is lost
    // to the parent. Only the exit code, files and text written to the inherited stdout come back.
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(2);
        body();
        // _exit does not flush stdio buffers, so without this line the fitter's last messages
        // could be lost. _exit is still the right call, since a normal exit would run the parent's
        // exit handlers in the child.
        std::fflush(stdout);
        // current_path returns a path with symbolic links resolved, so dir must be canonical too
        // or an unmoved child would be reported as moved.
        const bool moved = std::filesystem::current_path() != std::filesystem::path(dir);
        _exit(moved ? 3 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal, for example by a crash, has no exit code and is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own temporary directory, in which the forked fitter writes its debug log.
class MagnitudeLog : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orvex_magn_log_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = std::filesystem::canonical(pattern).string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path log_path() const { return std::filesystem::path(dir_) / "magn_debug_log.txt"; }
    // A log that does not exist reads as an empty string, so a test expecting content fails on the
    // comparison.
    std::string read_log() const {
        std::ifstream in(log_path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Runs the fitter on s in the private directory and returns what it printed.
    std::string fit_in_private_directory(SyntheticSlice &s) {
        // The capture redirects the stdout descriptor before the fork. The child inherits it, so
        // the child's messages end up in the parent's capture.
        testing::internal::CaptureStdout();
        const int code = run_in_directory(dir_, [&] { fwFit_MagnLS_1r2star_c(&s.im, &s.algo, &s.init, &s.out); });
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, 0) << "child failed or changed its working directory";
        return printed;
    }

    std::string dir_;
};

// Default stream formatting keeps six significant digits and drops trailing zeros, as the log
// does: 22.5 stays "22.5" and 66.0 becomes "66".
std::string stream_format(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// {66, 1.5} gives "[ 66 1.5 ]" and a newline. The closing bracket and the newline come with the
// last value, so an empty vector gives only "[ ", which is also what the log holds for a pixel
// without echoes.
std::string bracketed(const std::vector<double> &values) {
    std::string line = "[ ";
    for (std::size_t i = 0; i < values.size(); ++i) line += stream_format(values[i]) + (i + 1 < values.size() ? " " : " ]\n");
    return line;
}

TEST_F(MagnitudeLog, FittedFirstPixelWritesTheLogAndTheMessages) {
    SyntheticSlice s(2, 1, orvex_test::echo_times_s(6));
    const PixelTruth truth{{60, 0}, {25, 0}, 40, 0};
    set_magnitude_data(s, 0, truth);
    set_magnitude_data(s, 1, truth);
    s.set_init(0, {{66, 1.5}, {22.5, -0.5}, 50, 12.0});
    s.set_init(1, {{66, 0}, {22.5, 0}, 50, 0});
    const std::string printed = fit_in_private_directory(s);

    // The child's outputs are not visible here; the fit is deterministic, so repeat it in this process.
    testing::internal::CaptureStdout();
    fwFit_MagnLS_1r2star_c(&s.im, &s.algo, &s.init, &s.out);
    // The comparison includes the printed output pointers: a forked child keeps the parent's
    // addresses, so they match as well.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), printed);

    const std::vector<std::string> expected_lines = {
        "--- Entered fwFit_MagnLS_1r2star_c ---",
        format_line("  Input check: images_r[0]=%f, images_i[0]=%g", s.images_r[0], s.images_i[0]),
        "  MagnLS initialized (nx=2, ny=1, nTE=6)",
        "  Calling MagnLS fit_all...",
        "Starting fit_all() for Magnitude Fit with Eigen LM...",
        "Starting pixel loop...",
        format_line("outWr, outWi, R2s, fm = %f, %f, %f, %f", s.wat_r[0], s.wat_i[0], s.r2starmap[0], s.fm[0]),
        "...Pixel loop complete.",
        "  ...MagnLS fit_all complete.",
        format_line("  Result check: wat_r_amp[0]=%f, wat_i_amp[0]=%f", s.wat_r[0], s.wat_i[0]),
        format_line("  Output pointers: r2starmap=%p, fit_r_amp=%p", static_cast<void *>(s.r2starmap.data()),
                    static_cast<void *>(s.fit_r.data())),
    };
    EXPECT_EQ(printed, orvex_test::printed_lines(expected_lines));

    std::vector<double> cursr(6), final_params{s.wat_r[0], s.wat_i[0], s.fat_r[0], s.fat_i[0], s.r2starmap[0], s.fm[0]};
    double residual_sq = 0.0;
    for (int k = 0; k < 6; ++k) {
        cursr[k] = s.images_r[s.at(0, k)];
        residual_sq += std::pow(s.fit_r[s.at(0, k)] - cursr[k], 2);
    }
    std::istringstream log(read_log());
    std::string line;
    // getline strips the newline, so it is added back for comparison with the expected strings.
    // The bare text stays in line for the failure messages and for parsing a line a second time.
    const auto next = [&] { std::getline(log, line); return line + "\n"; };
    EXPECT_EQ(next(), "Input Data (cursr):\n");
    EXPECT_EQ(next(), bracketed(cursr));
    EXPECT_EQ(next(), "Initial Guess:\n");
    EXPECT_EQ(next(), bracketed({66, 1.5, 22.5, -0.5, 50, 12}));
    int status = -1;
    ASSERT_EQ(std::sscanf(next().c_str(), "Status: %d ", &status), 1) << line;
    EXPECT_EQ(line + "\n", "Status: " + std::to_string(status) + " " + orvex::minimiser_status_label(status));
    // Status 0 is the improper-input refusal, and negative values would mean that no run took
    // place.
    EXPECT_GE(status, 1) << "a converged or stopped run, not a refusal";
    long iterations = 0, fevals = 0, jevals = 0;
    EXPECT_EQ(std::sscanf(next().c_str(), "Iterations: %ld", &iterations), 1) << line;
    EXPECT_EQ(std::sscanf(next().c_str(), "Func Evals: %ld", &fevals), 1) << line;
    EXPECT_EQ(std::sscanf(next().c_str(), "Jac Evals: %ld", &jevals), 1) << line;
    EXPECT_GE(iterations, 1);
    // The minimiser evaluates the residual once at the start and at least once more for each
    // Jacobian, so this count cannot be the smaller one.
    EXPECT_GE(fevals, jevals);
    EXPECT_GE(jevals, 1);
    double fnorm = 0.0, param_norm = 0.0;
    ASSERT_EQ(std::sscanf(next().c_str(), "Final Fnorm (Residual Norm): %lf", &fnorm), 1) << line;
    // Six significant digits in the log.
    EXPECT_NEAR(fnorm, std::sqrt(residual_sq), 1e-5 * std::sqrt(residual_sq) + 1e-300);
    next();
    ASSERT_EQ(line.rfind("Final Param Norm:            ", 0), 0u) << line;
    // The prefix checked above is 29 characters long, padding included, so the number starts at
    // index 29.
    param_norm = std::stod(line.substr(29));
    double sq = 0.0;
    for (double v : final_params) sq += v * v;
    // Rounding to six significant digits changes a value by at most 5 parts in a million, half of
    // this tolerance.
    EXPECT_NEAR(param_norm, std::sqrt(sq), 1e-5 * std::sqrt(sq));
    EXPECT_EQ(next(), "Final Params:\n");
    EXPECT_EQ(next(), bracketed(final_params));
    // Reading past the parameters must fail: the second pixel is fitted too but adds nothing to
    // the log.
    EXPECT_FALSE(std::getline(log, line)) << "unexpected trailing line: " << line;
}

// Both rounds use the same directory and compare the whole file, so the second also shows that a
// new run replaces the old log instead of appending to it.
TEST_F(MagnitudeLog, RefusedStartIsLoggedAsImproperInputWithNothingCounted) {
    // Fewer echoes than the six parameters: the minimiser refuses, the start is returned as it is.
    for (const int nTE : {5, 0}) {
        SCOPED_TRACE(nTE);
        SyntheticSlice s(1, 1, orvex_test::echo_times_s(nTE));
        const PixelTruth start{{50, 2}, {20, -1}, 35, 14};
        for (int k = 0; k < nTE; ++k) s.images_r[s.at(0, k)] = 40.0 - k;
        s.set_init(0, start);
        fit_in_private_directory(s);
        // Without echoes the bracket is never closed and no newline follows, so "Initial Guess:"
        // continues on the same line.
        const std::string input = nTE == 0 ? "[ " : bracketed({40, 39, 38, 37, 36});
        const std::string expected = "Input Data (cursr):\n" + input + "Initial Guess:\n" +
                                     bracketed({50, 2, 20, -1, 35, 14}) +
                                     "Status: 0 (ImproperInputParameters)\n"
                                     "Iterations: 0\nFunc Evals: 0\nJac Evals: 0\n"
                                     "Final Fnorm (Residual Norm): 0\n"
                                     "Final Param Norm:            " +
                                     stream_format(params(start).norm()) + "\nFinal Params:\n" +
                                     bracketed({50, 2, 20, -1, 35, 14});
        EXPECT_EQ(read_log(), expected);

        // The fit above ran in the child and left this process's output arrays untouched, so it is
        // repeated here before they are checked.
        testing::internal::CaptureStdout();
        fwFit_MagnLS_1r2star_c(&s.im, &s.algo, &s.init, &s.out);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.fm[0], 14.0);  // a fitted pixel keeps fm_init, even unfitted
        EXPECT_EQ(s.r2starmap[0], 35.0);
        fwFit_MagnLS_1r2star model;
        model.initialize_te(&s.im, &s.algo, &s.init);
        Eigen::VectorXd m;
        model.get_fitted_line_magn(params(start), m);
        // Even after a refusal the fitted line is filled in, with the model evaluated at the
        // start. With no echoes there is nothing to compare.
        for (int k = 0; k < nTE; ++k) EXPECT_EQ(s.fit_r[s.at(0, k)], m[k]);
    }
}

// The log belongs to pixel 0 and not to the first pixel that gets fitted: pixel 1 is fitted here,
// yet the old file must stay as it was.
TEST_F(MagnitudeLog, BackgroundFirstPixelLeavesAnExistingLogAlone) {
    SyntheticSlice s(2, 1, orvex_test::echo_times_s(6));
    set_magnitude_data(s, 1, {{60, 0}, {25, 0}, 40, 0});
    s.set_init(1, {{60, 0}, {25, 0}, 45, 0});
    s.mask[0] = 0.0;
    { std::ofstream(log_path()) << "previous run\n"; }
    fit_in_private_directory(s);
    EXPECT_EQ(read_log(), "previous run\n");
}

TEST_F(MagnitudeLog, UnwritableLogDoesNotStopTheFit) {
    // Opening a directory for writing fails for every user, whereas removed write permission would
    // not stop a run as root.
    std::filesystem::create_directory(log_path());  // a directory where the file would go
    SyntheticSlice s(1, 1, orvex_test::echo_times_s(6));
    set_magnitude_data(s, 0, {{60, 0}, {25, 0}, 40, 0});
    s.set_init(0, {{60, 0}, {25, 0}, 45, 0});
    const std::string printed = fit_in_private_directory(s);
    EXPECT_NE(printed.find("  ...MagnLS fit_all complete."), std::string::npos) << printed;
    EXPECT_NE(printed.find("  Output pointers:"), std::string::npos) << printed;
}

TEST(MagnitudeFitter, EmptySlicePrintsNoFirstElementAndCopiesNothing) {
    // No pixel: there is no element 0 to show, and nothing to fit or copy.
    SyntheticSlice s(0, 3, orvex_test::echo_times_s(6));
    testing::internal::CaptureStdout();
    fwFit_MagnLS_1r2star_c(&s.im, &s.algo, &s.init, &s.out);
    const std::string printed = testing::internal::GetCapturedStdout();
    // An empty slice counts as a successful call, so no error may be left behind.
    EXPECT_STREQ(orvex_last_error(), "");
    EXPECT_EQ(printed.find("Input check"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Result check"), std::string::npos) << printed;
    EXPECT_NE(printed.find("...Pixel loop complete.\n"), std::string::npos) << printed;
}

}  // namespace
