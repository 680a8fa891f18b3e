// echo_cache.hpp - the transcendental part of the model at the parameters of the latest evaluation.
//
// Eigen's Levenberg-Marquardt minimiser evaluates the residual at a trial point and, once it accepts the
// point, asks for the Jacobian there. Both need exp(-R2* t) and the cosine and sine of the precession angle
// at every echo, which depend on the parameters only, not on the pixel's data. The cache keeps those of
// the latest parameter vector, so that a Jacobian at the same point (equal bit for bit) reuses them instead
// of calling exp and sincos again. Only these library results are cached: every product and sum built
// from them is computed where it is used, exactly as without the cache (the compiler's fused
// multiply-adds depend on the surrounding expression), so no result changes. Holds up to
// ORVEX_MAX_ECHOES echoes; allocates nothing.
#pragma once

#include <Eigen/Core>
#include <cstring>

#include "orvex.h"
#include "core/signal_model.hpp"

namespace orvex {

template <class Echo, int MaxParameters>
class EchoCache {
public:
    // The values of echoes 0..n_echoes-1 at x: evaluate(k) for every echo unless x is the cached point.
    template <class Evaluate>
    const Echo *at(const Eigen::VectorXd &x, int n_echoes, Evaluate evaluate) {
        if (!holds(x, n_echoes)) {
            const bool storable = x.size() <= MaxParameters;  // a longer vector is evaluated every time
            size_ = storable ? static_cast<int>(x.size()) : -1;
            n_echoes_ = n_echoes;
            if (storable) std::memcpy(x_, x.data(), sizeof(double) * x.size());
            for (int k = 0; k < n_echoes; ++k) echoes_[k] = evaluate(k);
        }
        return echoes_;
    }

private:
    bool holds(const Eigen::VectorXd &x, int n_echoes) const {
        return size_ >= 0 && size_ == x.size() && n_echoes_ == n_echoes &&
               std::memcmp(x_, x.data(), sizeof(double) * size_) == 0;
    }

    double x_[MaxParameters] = {};
    int size_ = -1, n_echoes_ = -1;
    Echo echoes_[ORVEX_MAX_ECHOES] = {};
};

}  // namespace orvex
