// mixed_ls.cpp - mixed magnitude/complex fitter, its functor, complexPhase and the C entry point.
//
// For echo k (t = te[k], w = w_k, c_k = fr + i fi):
//     A = W w + F c_k:  Re A = W w + F fr,  Im A = F fi;   E = exp(-R2* t);
//     phi = (2 pi fm) t + phi0 (one fused multiply-add);   M = A E (cos phi + i sin phi).
// Magnitude rows differentiate |A| E (with G = E / (|A| + 1e-12), finite where A = 0):
//     dW = G w Re A,  dF = G (Re A fr + Im A fi),  dR2* = -t E |A|,  dphi0 = dfm = 0.
// Complex rows are the exact derivatives of M: dW = E w e^{i phi}, dF = E c_k e^{i phi}, dphi0 = i M,
// dR2* = -t M, dfm = i 2 pi t M.
#include "mixed_ls.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "../boundary/c_boundary.hpp"

namespace {

constexpr double kTwoPi = orvex::kTwoPi;
constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;

// One echo of the model: the amplitude A before decay and precession, the decay E and the signal M.
struct MixedEcho {
    double a_re, a_im, decay, cos_phi, sin_phi, m_re, m_im;
    double magnitude() const { return std::sqrt(a_re * a_re + a_im * a_im) * decay; }
};

inline orvex::EchoRotation echo_rotation(const MixedFitData &d, const Eigen::VectorXd &x, int k) {
    // The common phase enters the angle with one fused multiply-add: phi = (2 pi fm) t + phi0.
    const double t = d.te[k];
    const double phi = std::fma(kTwoPi * x[4], t, x[2]);
    return {std::exp(-(x[3] * t)), std::cos(phi), std::sin(phi)};
}

inline MixedEcho mixed_echo(const MixedFitData &d, const Eigen::VectorXd &x, int k, const orvex::EchoRotation &r) {
    const double a_re = x[0] * d.water_basis_r[k] + x[1] * d.fat_basis_r[k];
    const double a_im = x[1] * d.fat_basis_i[k];
    const double decay = r.decay, c = r.cos_phase, s = r.sin_phase;
    return {a_re, a_im, decay, c, s, decay * (a_re * c - a_im * s), decay * (a_re * s + a_im * c)};
}

// Writes the model of x at every echo of pixel p: the magnitude at the magnitude echoes, the complex signal
// after them.
void write_mixed_signal(const MixedFitData &d, int nm, const Eigen::VectorXd &x, int64_t p, int64_t plane,
                         orvex::FitResults &r) {
    for (int k = 0; k < nm; ++k) {
        r.fitSr[k * plane + p] = mixed_echo(d, x, k, echo_rotation(d, x, k)).magnitude();
        r.fitSi[k * plane + p] = 0.0;
    }
    for (int k = nm; k < d.n_echoes; ++k) {
        const MixedEcho e = mixed_echo(d, x, k, echo_rotation(d, x, k));
        r.fitSr[k * plane + p] = e.m_re;
        r.fitSi[k * plane + p] = e.m_im;
    }
}

}  // namespace

const orvex::EchoRotation *MixedFitFunctorEigen::rotations_at(const Eigen::VectorXd &x) const {
    return factors_at(x, [&](int k) { return echo_rotation(fit, x, k); });
}

double complexPhase(double re, double im) {
    if (re > 0.0) return std::atan(im / re);
    if (re < 0.0) return im >= 0.0 ? std::atan(im / re) + kPi : std::atan(im / re) - kPi;
    return im >= 0.0 ? kHalfPi : -kHalfPi;  // the imaginary axis, the origin and a NaN real part
}

int MixedFitFunctorEigen::operator()(const Eigen::VectorXd &x, Eigen::VectorXd &fvec) const {
    const int nm = n_magn_echoes;
    const orvex::EchoRotation *rotations = rotations_at(x);
    for (int k = 0; k < nm; ++k) {
        const double measured = std::sqrt(fit.data_r[k] * fit.data_r[k] + fit.data_i[k] * fit.data_i[k]);
        fvec[k] = mixed_echo(fit, x, k, rotations[k]).magnitude() - measured;
    }
    for (int k = nm; k < fit.n_echoes; ++k) {
        const MixedEcho e = mixed_echo(fit, x, k, rotations[k]);
        fvec[k] = e.m_re - fit.data_r[k];
        fvec[fit.n_echoes - nm + k] = e.m_im - fit.data_i[k];
    }
    return 0;
}

int MixedFitFunctorEigen::df(const Eigen::VectorXd &x, Eigen::MatrixXd &fjac) const {
    const int nm = n_magn_echoes;
    const orvex::EchoRotation *rotations = rotations_at(x);
    for (int k = 0; k < nm; ++k) {
        const MixedEcho e = mixed_echo(fit, x, k, rotations[k]);
        const double modulus = std::sqrt(e.a_re * e.a_re + e.a_im * e.a_im);
        const double g = e.decay / (modulus + 1e-12);
        fjac(k, 0) = g * fit.water_basis_r[k] * e.a_re;
        fjac(k, 1) = g * (e.a_re * fit.fat_basis_r[k] + e.a_im * fit.fat_basis_i[k]);
        fjac(k, 2) = 0.0;  // written on every call: the minimiser factorises fjac in place
        fjac(k, 3) = -fit.te[k] * e.decay * modulus;
        fjac(k, 4) = 0.0;
    }
    for (int k = nm; k < fit.n_echoes; ++k) {
        const MixedEcho e = mixed_echo(fit, x, k, rotations[k]);
        const double t = fit.te[k], w = fit.water_basis_r[k];
        const double fr = fit.fat_basis_r[k], fi = fit.fat_basis_i[k];
        const int re = k, im = fit.n_echoes - nm + k;
        fjac(re, 0) = e.decay * w * e.cos_phi;
        fjac(im, 0) = e.decay * w * e.sin_phi;
        fjac(re, 1) = e.decay * (fr * e.cos_phi - fi * e.sin_phi);
        fjac(im, 1) = e.decay * (fr * e.sin_phi + fi * e.cos_phi);
        fjac(re, 2) = -e.m_im;
        fjac(im, 2) = e.m_re;
        fjac(re, 3) = -t * e.m_re;
        fjac(im, 3) = -t * e.m_im;
        fjac(re, 4) = -kTwoPi * t * e.m_im;
        fjac(im, 4) = kTwoPi * t * e.m_re;
    }
    return 0;
}

void fwFit_MixedLS_1r2star::initialize_te(imDataParams_str *imData, algoParams_str *algo,
                                          initParams_str *init) {
    orvex::set_up_fitter(*this, imData, algo, init, kTwoPi, {&data_r, &data_i});
    // Without echoes there is no first echo to fit by magnitude (and nothing to read for it).
    n_magn_echoes = std::min(1, model.nTE);
}

MixedFitData fwFit_MixedLS_1r2star::fit_data() const { return orvex::complex_pixel_echoes(*this); }

void fwFit_MixedLS_1r2star::get_fitted_line(const Eigen::VectorXd &x, Eigen::VectorXd &mag,
                                            Eigen::MatrixXcd &sig) const {
    const MixedFitData d = fit_data();
    mag.resize(n_magn_echoes);
    sig.resize(model.nTE - n_magn_echoes, 1);
    for (int k = 0; k < n_magn_echoes; ++k) mag[k] = mixed_echo(d, x, k, echo_rotation(d, x, k)).magnitude();
    for (int k = n_magn_echoes; k < model.nTE; ++k) {
        const MixedEcho e = mixed_echo(d, x, k, echo_rotation(d, x, k));
        sig(k - n_magn_echoes, 0) = {e.m_re, e.m_im};
    }
}

void fwFit_MixedLS_1r2star::fit_all() {
    std::puts("Starting fit_all() with Eigen LM...");
    std::puts("Starting pixel loop...");
    orvex::fit_pixels(orvex::MixedPixels(*this), results, nullptr);
    std::puts("...Pixel loop complete.");
}

namespace orvex {

// Start from the magnitudes of the initial amplitudes on the phase of their sum.
void MixedPixels::start(int64_t p, Eigen::VectorXd &x) const {
    const initParams_str &in = init();
    const double wr = in.water_r_init[p], wi = in.water_i_init[p];
    const double fr = in.fat_r_init[p], fi = in.fat_i_init[p];
    x << std::sqrt(wr * wr + wi * wi), std::sqrt(fr * fr + fi * fi), complexPhase(wr + fr, wi + fi),
        in.r2s_init[p], in.fm_init[p];
}

void MixedPixels::write_fit(int64_t p, const Eigen::VectorXd &x, Functor &f, Eigen::VectorXd &,
                            FitResults &r) const {
    const double c = std::cos(x[2]), s = std::sin(x[2]);
    r.outWr[p] = x[0] * c;
    r.outWi[p] = x[0] * s;
    r.outFr[p] = x[1] * c;
    r.outFi[p] = x[1] * s;
    r.outR2[p] = x[3];
    r.outFieldmap[p] = x[4];
    write_mixed_signal(f.fit, f.n_magn_echoes, x, p, plane(), r);
}

}  // namespace orvex

namespace {

void print_first_element(const char *name, const std::vector<double> &values) {
    if (values.empty())
        std::printf("    %s is NULL!\n", name);
    else
        std::printf("    %s[0] = %g\n", name, values[0]);
}

// Copies one result array unless the caller passed no array for it.
void copy_or_warn(const char *name, double *destination, const std::vector<double> &source) {
    if (destination != nullptr && !source.empty())
        std::copy(source.begin(), source.end(), destination);
    else
        std::printf("WARN: Skipping %s memcpy (dst:%p, src:%p)\n", name, static_cast<void *>(destination),
                    static_cast<const void *>(source.data()));
}

void print_received_pointers(const imDataParams_str *imData, const algoParams_str *algo,
                             const initParams_str *init, const outParams_str *out) {
    std::puts("  Received input pointers:");
    std::printf("    imDataParams: %p (images_r: %p)\n", static_cast<const void *>(imData),
                static_cast<const void *>(imData->images_r));
    std::printf("    algoParams: %p (fat_amp: %p)\n", static_cast<const void *>(algo),
                static_cast<const void *>(algo->fat_amp));
    std::printf("    initParams: %p (water_r_init: %p, r2s_init: %p)\n", static_cast<const void *>(init),
                static_cast<const void *>(init->water_r_init), static_cast<const void *>(init->r2s_init));
    std::puts("  Received output pointers:");
    std::printf("    outParams: %p (r2starmap: %p, fm: %p, wat_r: %p, fit_r: %p)\n",
                static_cast<const void *>(out), static_cast<const void *>(out->r2starmap),
                static_cast<const void *>(out->fm), static_cast<const void *>(out->wat_r),
                static_cast<const void *>(out->fit_r));
}

void print_result_check(const orvex::FitResults &r, const orvex::EchoModel &model) {
    std::puts("  Result check (first pixel):");
    print_first_element("outR2", r.outR2);
    print_first_element("outFieldmap", r.outFieldmap);
    print_first_element("outWr", r.outWr);
    print_first_element("fitSr", r.fitSr);
    print_first_element("fitSi", r.fitSi);
    if (model.plane_size() != 0 && model.nTE > 0 && !r.fitSr.empty())
        std::printf("    fitSr[last_element] = %g\n", r.fitSr[r.fitSr.size() - 1]);
}

}  // namespace

extern "C" ORVEX_API void fwFit_MixedLS_1r2star_c(imDataParams_str *imData, algoParams_str *algo,
                                                  initParams_str *init, outParams_str *out) {
    constexpr const char *kEntryPoint = "fwFit_MixedLS_1r2star_c";
    orvex::run_guarded(kEntryPoint, [&] {
        std::puts("\n--- Entered fwFit_MixedLS_1r2star_c ---");
        print_received_pointers(imData, algo, init, out);
        std::puts("  Initializing MixedLS...");
        fwFit_MixedLS_1r2star fitter;
        fitter.initialize_te(imData, algo, init);
        const orvex::EchoModel &m = fitter.model;
        std::printf("  ...MixedLS initialized (nx=%d, ny=%d, nTE=%d)\n", m.nx, m.ny, m.nTE);
        if (m.nx <= 0 || m.ny <= 0 || m.nTE <= 0) {
            std::puts("ERROR: Invalid dimensions after initialize_te!");
            std::fflush(stdout);
            const std::string what = "invalid dimensions after initialize_te (nx=" + std::to_string(m.nx) +
                                     ", ny=" + std::to_string(m.ny) + ", nTE=" + std::to_string(m.nTE) + ")";
            orvex::record_failure(kEntryPoint, what.c_str());
            return;
        }
        std::puts("  Calling MixedLS fit_all...");
        fitter.fit_all();
        std::puts("  ...MixedLS fit_all complete.");
        print_result_check(fitter.results, m);

        std::puts("  Performing memcpy to output pointers...");
        const orvex::FitResults &r = fitter.results;
        copy_or_warn("r2starmap", out->r2starmap, r.outR2);
        copy_or_warn("fm", out->fm, r.outFieldmap);
        copy_or_warn("wat_r", out->wat_r, r.outWr);
        copy_or_warn("fat_r", out->fat_r, r.outFr);
        copy_or_warn("wat_i", out->wat_i, r.outWi);
        copy_or_warn("fat_i", out->fat_i, r.outFi);
        copy_or_warn("fit_r", out->fit_r, r.fitSr);
        copy_or_warn("fit_i", out->fit_i, r.fitSi);
        std::puts("--- Exiting fwFit_MixedLS_1r2star_c ---");
        std::fflush(stdout);
    });
}
