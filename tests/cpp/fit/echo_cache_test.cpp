// The functors keep exp and sin/cos of their latest parameters for the Jacobian (core/echo_cache.hpp).
// A stale entry would give the Jacobian, or the residual, of an earlier point: each functor is driven through
// a history of other points and compared, bit for bit, with a fresh functor at the same point (the cached
// values are the ones a fresh evaluation computes, so equality is exact).
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <vector>

#include "records/complex_ls.hpp"
#include "records/magnitude_ls.hpp"
#include "records/mixed_ls.hpp"
#include "records/varpro_ls.hpp"
#include "tests/cpp/fit/synthetic_pixels.hpp"

namespace {

using orvex_test::SyntheticSlice;

// Residual and Jacobian at x of a functor that has just evaluated `history` (residuals only).
template <class Functor>
std::pair<Eigen::VectorXd, Eigen::MatrixXd> evaluate_after(const Functor &f, const std::vector<Eigen::VectorXd> &history,
                                                           const Eigen::VectorXd &x, bool residual_first) {
    Eigen::VectorXd fvec(f.values());
    Eigen::MatrixXd fjac(f.values(), f.inputs());
    for (const Eigen::VectorXd &point : history) f(point, fvec);
    if (residual_first) f(x, fvec);
    f.df(x, fjac);
    if (!residual_first) f(x, fvec);
    return {fvec, fjac};
}

// Points that differ from x in one parameter each, so a cache keyed on part of the vector is caught.
std::vector<Eigen::VectorXd> neighbours(const Eigen::VectorXd &x) {
    std::vector<Eigen::VectorXd> points;
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        Eigen::VectorXd p = x;
        p[i] += 0.37 + 0.1 * i;
        points.push_back(p);
    }
    return points;
}

// residual_first = false: the Jacobian is asked for at a point whose residual was not evaluated last (the
// minimiser never does this for the variable-projection functor, which documents that it needs the residual
// first).
template <class MakeFunctor>
void expect_history_independent(MakeFunctor make, const Eigen::VectorXd &x, bool residual_first, const char *name) {
    const auto fresh = evaluate_after(make(), {}, x, residual_first);
    const auto used = evaluate_after(make(), neighbours(x), x, residual_first);
    EXPECT_EQ(used.first, fresh.first) << name;
    EXPECT_EQ(used.second, fresh.second) << name;
}

TEST(EchoCache, ResidualAndJacobianDoNotDependOnEarlierPoints) {
    SyntheticSlice s(1, 1, orvex_test::echo_times_s(6));
    s.set_signal(0, {{40.0, 5.0}, {20.0, -3.0}, 45.0, 30.0}, 6.2831853);

    fwFit_ComplexLS_1r2star complex_fitter;
    complex_fitter.initialize_te(&s.im, &s.algo, &s.init);
    for (int k = 0; k < 6; ++k) complex_fitter.data_r[k] = s.images_r[k], complex_fitter.data_i[k] = s.images_i[k];
    const orvex::PixelEchoes complex_data = complex_fitter.fit_data();
    Eigen::VectorXd complex_x(6);
    complex_x << 38.0, 4.0, 22.0, -2.0, 50.0, 25.0;
    for (bool residual_first : {true, false})
        expect_history_independent([&] { return ParabolicErrorFunctor(complex_data); }, complex_x, residual_first,
                                   "complex");

    fwFit_MixedLS_1r2star mixed_fitter;
    mixed_fitter.initialize_te(&s.im, &s.algo, &s.init);
    for (int k = 0; k < 6; ++k) mixed_fitter.data_r[k] = s.images_r[k], mixed_fitter.data_i[k] = s.images_i[k];
    const orvex::PixelEchoes mixed_data = mixed_fitter.fit_data();
    Eigen::VectorXd mixed_x(5);
    mixed_x << 38.0, 22.0, 0.1, 50.0, 25.0;
    for (bool residual_first : {true, false})
        expect_history_independent([&] { return MixedFitFunctorEigen(mixed_data); }, mixed_x, residual_first, "mixed");

    fwFit_MagnLS_1r2star magnitude_fitter;
    magnitude_fitter.initialize_te(&s.im, &s.algo, &s.init);
    for (int k = 0; k < 6; ++k) magnitude_fitter.cursr[k] = std::abs(s.echo(0, k));
    const orvex::PixelEchoes magnitude_data = magnitude_fitter.fit_data();
    Eigen::VectorXd magnitude_x(6);
    magnitude_x << 38.0, 0.0, 22.0, 0.0, 50.0, 0.0;
    for (bool residual_first : {true, false})
        expect_history_independent([&] { return MagnFitFunctorEigen(magnitude_data); }, magnitude_x, residual_first,
                                   "magnitude");

    fwFit_VarproLS_1r2star varpro_fitter;
    varpro_fitter.initialize_te(&s.im, &s.algo, &s.init);
    for (int k = 0; k < 6; ++k) varpro_fitter.data_r[k] = s.images_r[k], varpro_fitter.data_i[k] = s.images_i[k];
    const VarproFitData varpro_data = varpro_fitter.fit_data();
    Eigen::VectorXd varpro_x(2);
    varpro_x << 0.5, 25.0;
    expect_history_independent([&] { return VarproFunctor(&varpro_data, 6); }, varpro_x, true, "varpro");
}

}  // namespace
