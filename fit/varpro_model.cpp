// varpro_model.cpp - the variable-projection functor and its model for the pixel loop (varpro_model.hpp).
//
// Per evaluation: one exponential and one sine/cosine pair per echo build A(x); the 4x4 normal equations
// G c = A^T y are solved by LDL^T with symmetric pivoting. G is singular when a basis vanishes (no fat
// peaks, water_amp[0] = 0) or when there are fewer than two echoes; a pivot not above the smallest normal
// double then gives a zero component instead of a division (Eigen's LDLT pseudo-inverse of D), so the
// amplitudes of a vanishing basis come out as exactly 0 and the others as their least-squares values.
#include "fit/varpro_model.hpp"

#include <cmath>

namespace {

constexpr double kTwoPi = orvex::VarproPixels::kTwoPi;

using NormalFactor = Eigen::LDLT<Eigen::Matrix4d, Eigen::Lower>;

using orvex::EchoRotation;
using orvex::echo_rotation;

}  // namespace

orvex::VarproResidual::VarproResidual(const orvex::PixelEchoes *fit_data, int32_t nTE)
    : data(fit_data),
      r2s_scale(100.0),
      n_inputs(2),
      n_values(2 * nTE),
      design(2 * nTE, 4),
      linear_params(Eigen::Vector4d::Zero()),
      signal(2 * nTE),
      normal_matrix(Eigen::Matrix4d::Zero()),
      model_derivative(2 * nTE, 2),
      design_t_derivative(Matrix42::Zero()),
      normal_solution(Matrix42::Zero()) {}

const EchoRotation *orvex::VarproResidual::rotations_at(const Eigen::VectorXd &x) const {
    const double relax_rate = r2s_scale * x[0];
    const double omega = x[1] * kTwoPi;
    return rotations.at(x, data->n_echoes, [&](int k) { return echo_rotation(data->te[k], relax_rate, omega); });
}

void orvex::VarproResidual::solve_linear_params(const Eigen::VectorXd &x) const {
    const orvex::PixelEchoes &d = *data;
    const int n = d.n_echoes;
    const EchoRotation *echoes = rotations_at(x);
    for (int k = 0; k < n; ++k) {
        const EchoRotation &r = echoes[k];
        // z_w = decay * e^{i theta} * w_k and z_f likewise: the signal of a unit water or fat amplitude.
        const orvex::RotatedBasis zw = orvex::rotate_basis(r, d.water_basis_r[k], d.water_basis_i[k]);
        const orvex::RotatedBasis zf = orvex::rotate_basis(r, d.fat_basis_r[k], d.fat_basis_i[k]);
        // (Wr + i Wi) z_w has real part Wr Re z_w - Wi Im z_w and imaginary part Wr Im z_w + Wi Re z_w.
        design(k, 0) = zw.re;
        design(k, 1) = -zw.im;
        design(k, 2) = zf.re;
        design(k, 3) = -zf.im;
        design(n + k, 0) = zw.im;
        design(n + k, 1) = zw.re;
        design(n + k, 2) = zf.im;
        design(n + k, 3) = zf.re;
        signal[k] = d.data_r[k];
        signal[n + k] = d.data_i[k];
    }
    // Coefficient-wise products into fixed-size results: no temporaries, no allocation. No damping is
    // added to G; a singular G is handled by the pivot rule of the factorisation.
    normal_matrix.noalias() = design.transpose().lazyProduct(design);
    const Eigen::Vector4d rhs = design.transpose().lazyProduct(signal);
    linear_params = NormalFactor(normal_matrix).solve(rhs);
}

int orvex::VarproResidual::operator()(const Eigen::VectorXd &x, Eigen::VectorXd &fvec) const {
    solve_linear_params(x);
    fvec.resize(n_values);
    fvec.noalias() = design.lazyProduct(linear_params) - signal;
    return 0;
}

int orvex::VarproResidual::df(const Eigen::VectorXd &x, Eigen::MatrixXd &fjac) const {
    const orvex::PixelEchoes &d = *data;
    const int n = d.n_echoes;
    const EchoRotation *echoes = rotations_at(x);
    const Eigen::Vector4d &c = linear_params;
    for (int k = 0; k < n; ++k) {
        const double t = d.te[k];
        // d/dx0 of exp(-100 x0 t) is -100 t exp(-100 x0 t): the model itself scaled by -100 t.
        const double model_re = design.row(k).dot(c);
        const double model_im = design.row(n + k).dot(c);
        model_derivative(k, 0) = -t * model_re * r2s_scale;
        model_derivative(n + k, 0) = -(t * r2s_scale * model_im);
        // d/dfm of exp(i 2 pi fm t) g_k is i 2 pi t S_k: real part -2 pi t Im S_k, imaginary 2 pi t Re S_k.
        const EchoRotation &r = echoes[k];
        const double g_re = c[0] * d.water_basis_r[k] - c[1] * d.water_basis_i[k] + c[2] * d.fat_basis_r[k] -
                            c[3] * d.fat_basis_i[k];
        const double g_im = c[1] * d.water_basis_r[k] + c[0] * d.water_basis_i[k] + c[3] * d.fat_basis_r[k] +
                            c[2] * d.fat_basis_i[k];
        const double sd = r.sin_phase * r.decay, qd = r.cos_phase * r.decay;
        model_derivative(k, 1) = (sd * g_re + qd * g_im) * t * (-kTwoPi);
        model_derivative(n + k, 1) = kTwoPi * t * (g_re * qd - sd * g_im);
    }
    // Remove the part of D that the amplitudes can absorb: J = D - A G^-1 A^T D = P_perp D.
    design_t_derivative.noalias() = design.transpose().lazyProduct(model_derivative);
    normal_solution = NormalFactor(normal_matrix).solve(design_t_derivative);
    fjac.resize(n_values, 2);
    fjac.noalias() = model_derivative - design.lazyProduct(normal_solution);
    return 0;
}

namespace orvex {

// A background pixel keeps its initial R2* and field map (the initial one, not 0), with no amplitudes and
// no fitted signal.
void VarproPixels::write_background(int64_t p, FitResults &r) const {
    r.outR2[p] = init().r2s_init[p];
    r.outFieldmap[p] = init().fm_init[p];
    r.outWr[p] = r.outWi[p] = r.outFr[p] = r.outFi[p] = 0.0;
    clear_fitted_echoes(r, p, plane(), n_echoes());
}

void VarproPixels::start(int64_t p, Eigen::VectorXd &x) const {
    x << init().r2s_init[p] / 100.0, init().fm_init[p];  // 100: the functor's r2s_scale
}

void VarproPixels::write_fit(int64_t p, const Eigen::VectorXd &x, Functor &f, Eigen::VectorXd &fitted,
                             FitResults &r) const {
    // The last evaluation may have been a rejected trial point: solve the amplitudes at the x kept.
    f.solve_linear_params(x);
    const Eigen::Vector4d &c = f.linear_params;
    r.outR2[p] = x[0] * f.r2s_scale;
    r.outFieldmap[p] = x[1];
    r.outWr[p] = c[0];
    r.outWi[p] = c[1];
    r.outFr[p] = c[2];
    r.outFi[p] = c[3];
    fitted.noalias() = f.design.lazyProduct(c);
    write_fitted_signal(r, p, plane(), n_echoes(), fitted.data(), fitted.data() + n_echoes());
}

}  // namespace orvex
