// field_regions.cpp - regions of the labelling checked against a smooth large-scale field, and the centring
// of the field map on whole periods (method in field_regions.hpp).
#include "regularized/field_regions.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <vector>

#include "core/echo_model.hpp"
#include "core/thread_pool.hpp"

namespace orvex::regularized {
namespace {

constexpr double kStrongEnergy = 0.05;  // of the median energy: a link of two voxels above it is reliable
constexpr int kMinCoreNodes = 8;        // fewer strongly linked voxels are noise, not a region
constexpr int kRobustIterations = 3;
constexpr double kRobustScaleOfPeriod = 0.125;  // Cauchy scale of the model fit, P/8
// A region is led by the model only when the model-led labelling lies on the large-scale field (mean offset
// within P/16) and its own labelling does not (beyond P/4). A real field jump along a dark boundary of a
// fraction of P that is not the water-fat shift leaves the led labelling off the model too, and stays. The
// swapped candidate of a water voxel lies about 0.3 P from its truth (101 Hz at P = 325 Hz), so an organ whose
// true field lies 0.4 P from the body (next to gas) has a swap 0.1 P from the model: P/16 lies between that
// and the offset of a region whose truth the model fits (measured at 0.005 P on the island organs).
constexpr double kOnModel = 0.0625, kOffModel = 0.25;
constexpr int64_t kNodesPerRange = 2048;  // voxels per range handed to a thread: a few cosines each
constexpr int64_t kLinksPerRange = 8192;  // links per range handed to a thread: a remainder each

double chosen_field(const LabelProblem &p, int v, int label) { return p.label_fieldmap_hz[std::size_t(v) * p.max_labels + label]; }

bool continuous(const LabelProblem &p, const LabelProblem::Edge &e, const std::vector<int32_t> &labels) {
    return std::fabs(std::remainder(chosen_field(p, e.u, labels[e.u]) - chosen_field(p, e.v, labels[e.v]),
                                    p.period_hz)) < 0.25 * p.period_hz;
}

int find_root(std::vector<int32_t> &parent, int v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
}

// Region index per node (-1: not attached to any region). With fewer than two regions every node is
// returned as unattached: no region is then tested against another.
std::vector<int32_t> split_regions(const LabelProblem &p, const std::vector<double> &relative_energy,
                                   const std::vector<int32_t> &labels, ThreadPool *pool) {
    const int n = p.n_nodes();
    std::vector<int32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    // Whether each link is field-continuous (a remainder each) is decided over the pool.
    std::vector<uint8_t> joins(p.edges.size());
    parallel_for(pool, static_cast<int64_t>(p.edges.size()), kLinksPerRange, [&](int64_t first, int64_t last, int) {
        for (int64_t i = first; i < last; ++i) joins[i] = continuous(p, p.edges[i], labels);
    });
    for (std::size_t i = 0; i < p.edges.size(); ++i) {
        const auto &e = p.edges[i];
        if (joins[i] && std::min(relative_energy[e.u], relative_energy[e.v]) >= kStrongEnergy)
            parent[find_root(parent, e.u)] = find_root(parent, e.v);
    }
    std::vector<int32_t> size(n, 0), region(n, -1), id(n, -1);
    for (int v = 0; v < n; ++v) ++size[find_root(parent, v)];
    int regions = 0;
    std::vector<int32_t> queue;
    for (int v = 0; v < n; ++v) {
        const int root = find_root(parent, v);
        if (size[root] < kMinCoreNodes) continue;
        if (id[root] < 0) id[root] = regions++;
        region[v] = id[root];
        queue.push_back(v);
    }
    if (regions < 2) return std::vector<int32_t>(n, -1);
    // The remaining (dark or isolated) voxels join the nearest region over field-continuous links.
    std::vector<int32_t> start(n + 1, 0), other(2 * p.edges.size());
    for (const auto &e : p.edges) ++start[e.u + 1], ++start[e.v + 1];
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<int32_t> fill(start.begin(), start.end() - 1), edge_of(other.size());
    for (std::size_t i = 0; i < p.edges.size(); ++i) {
        const auto &e = p.edges[i];
        edge_of[fill[e.u]] = edge_of[fill[e.v]] = static_cast<int32_t>(i);
        other[fill[e.u]++] = e.v;
        other[fill[e.v]++] = e.u;
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const int u = queue[head];
        for (int32_t j = start[u]; j < start[u + 1]; ++j)
            if (region[other[j]] < 0 && joins[edge_of[j]]) {
                region[other[j]] = region[u];
                queue.push_back(other[j]);
            }
    }
    return region;
}

// g(x) = c^T phi(x), phi the monomials of degree <= 2 of the centred, scaled coordinates of the axes along
// which the region extends.
class QuadraticField {
public:
    QuadraticField(const std::vector<std::array<double, 3>> &position, const std::vector<int> &nodes) {
        std::array<double, 3> lo{}, hi{};
        lo.fill(INFINITY);
        hi.fill(-INFINITY);
        for (int v : nodes)
            for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], position[v][a]), hi[a] = std::max(hi[a], position[v][a]);
        for (int a = 0; a < 3; ++a) {
            centre_[a] = 0.5 * (lo[a] + hi[a]);
            half_width_[a] = 0.5 * (hi[a] - lo[a]);
            if (half_width_[a] > 0.0) axes_.push_back(a);
        }
        const int d = static_cast<int>(axes_.size());
        coefficients_ = Eigen::VectorXd::Zero(1 + d + d * (d + 1) / 2);
    }

    int n_terms() const { return static_cast<int>(coefficients_.size()); }

    // Inside the bounding box of the fitted voxels: where the model interpolates rather than extrapolates.
    bool covers(const std::array<double, 3> &x) const {
        for (int a = 0; a < 3; ++a)
            if (std::fabs(x[a] - centre_[a]) > half_width_[a]) return false;
        return true;
    }

    void features(const std::array<double, 3> &x, double *phi) const {
        double u[3];
        const int d = static_cast<int>(axes_.size());
        for (int i = 0; i < d; ++i) u[i] = (x[axes_[i]] - centre_[axes_[i]]) / half_width_[axes_[i]];
        int t = 0;
        phi[t++] = 1.0;
        for (int i = 0; i < d; ++i) phi[t++] = u[i];
        for (int i = 0; i < d; ++i)
            for (int j = i; j < d; ++j) phi[t++] = u[i] * u[j];
    }

    double operator()(const std::array<double, 3> &x) const {
        double phi[10];
        features(x, phi);
        return Eigen::Map<const Eigen::VectorXd>(phi, n_terms()).dot(coefficients_);
    }

    // Weighted least squares with Cauchy weights on the residuals (scale `robust_scale`), which keeps a few
    // swapped or wrapped voxels of the region from bending the model.
    void fit(const std::vector<std::array<double, 3>> &position, const std::vector<int> &nodes,
             const std::vector<double> &field, const std::vector<double> &weight, double robust_scale) {
        const int m = n_terms();
        std::vector<double> robust(nodes.size(), 1.0);
        double phi[10];
        for (int it = 0; it < kRobustIterations; ++it) {
            Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(m, m);
            Eigen::VectorXd rhs = Eigen::VectorXd::Zero(m);
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                features(position[nodes[i]], phi);
                const Eigen::Map<const Eigen::VectorXd> f(phi, m);
                const double w = weight[nodes[i]] * robust[i];
                normal.selfadjointView<Eigen::Lower>().rankUpdate(f, w);
                rhs += (w * field[nodes[i]]) * f;
            }
            normal = normal.selfadjointView<Eigen::Lower>();
            normal.diagonal().array() += 1e-12 * (normal.trace() + 1e-300);
            coefficients_ = normal.ldlt().solve(rhs);
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                const double r = (field[nodes[i]] - (*this)(position[nodes[i]])) / robust_scale;
                robust[i] = 1.0 / (1.0 + r * r);
            }
        }
    }

private:
    std::array<double, 3> centre_{}, half_width_{};
    std::vector<int> axes_;
    Eigen::VectorXd coefficients_;
};

}  // namespace

int follow_large_scale_field(const LabelProblem &p, const std::vector<double> &relative_energy,
                             const std::vector<std::array<double, 3>> &position_mm, const std::vector<double> &field,
                             double model_weight, std::vector<int32_t> &labels, ThreadPool *pool) {
    const int n = p.n_nodes();
    if (n == 0 || !(model_weight > 0.0)) return 0;
    const std::vector<int32_t> region = split_regions(p, relative_energy, labels, pool);
    const int n_regions = region.empty() ? 0 : 1 + *std::max_element(region.begin(), region.end());
    if (n_regions < 2) return 0;
    std::vector<double> region_energy(n_regions, 0.0);
    for (int v = 0; v < n; ++v)
        if (region[v] >= 0) region_energy[region[v]] += relative_energy[v];
    const int main = static_cast<int>(std::max_element(region_energy.begin(), region_energy.end()) - region_energy.begin());
    std::vector<int> main_nodes;
    for (int v = 0; v < n; ++v)
        if (region[v] == main) main_nodes.push_back(v);
    QuadraticField model(position_mm, main_nodes);
    model.fit(position_mm, main_nodes, field, relative_energy, kRobustScaleOfPeriod * p.period_hz);

    // Energies of every other region under its own labelling and under the model-led one; a link to a voxel
    // outside the region is evaluated with that voxel's current label.
    std::vector<uint8_t> enclosed(n_regions, 1);
    for (int v = 0; v < n; ++v)
        if (region[v] >= 0 && !model.covers(position_mm[v])) enclosed[region[v]] = 0;
    auto testable = [&](int r) { return r >= 0 && r != main && enclosed[r]; };
    // Each voxel's terms (the model, a cosine per candidate, two phasors) over the pool; their sums per region
    // then in the order of the voxels, the same on any number of threads.
    struct Terms {
        double current, proposed;
        std::complex<double> current_offset, proposed_offset;
    };
    std::vector<Terms> terms(static_cast<std::size_t>(n));
    std::vector<int32_t> led(labels);
    parallel_for(pool, n, kNodesPerRange, [&](int64_t first, int64_t last, int) {
        for (int v = static_cast<int>(first); v < last; ++v) {
            if (!testable(region[v])) continue;
            const double g = model(position_mm[v]);
            auto cost = [&](int c) {
                const double mismatch = 1.0 - std::cos(kTwoPi * ((chosen_field(p, v, c) - g) / p.period_hz));
                return p.unary[std::size_t(v) * p.max_labels + c] + model_weight * relative_energy[v] * mismatch;
            };
            double best = cost(0);
            led[v] = 0;
            for (int c = 1; c < p.n_labels[v]; ++c)
                if (cost(c) < best) best = cost(c), led[v] = c;
            auto phasor = [&](int c) {
                return std::polar(relative_energy[v], kTwoPi * ((chosen_field(p, v, c) - g) / p.period_hz));
            };
            terms[v] = {cost(labels[v]), best, phasor(labels[v]), phasor(led[v])};
        }
    });
    std::vector<double> current(n_regions, 0.0), proposed(n_regions, 0.0);
    std::vector<std::complex<double>> current_offset(n_regions, 0.0), proposed_offset(n_regions, 0.0);
    for (int v = 0; v < n; ++v) {
        if (!testable(region[v])) continue;
        current[region[v]] += terms[v].current;
        proposed[region[v]] += terms[v].proposed;
        current_offset[region[v]] += terms[v].current_offset;
        proposed_offset[region[v]] += terms[v].proposed_offset;
    }
    for (const auto &e : p.edges) {
        const int ru = region[e.u], rv = region[e.v];
        const double now = p.pair_cost(e, labels[e.u], labels[e.v]);
        if (ru == rv) {
            if (!testable(ru)) continue;
            current[ru] += now;
            proposed[ru] += p.pair_cost(e, led[e.u], led[e.v]);
            continue;
        }
        if (testable(ru)) current[ru] += now, proposed[ru] += p.pair_cost(e, led[e.u], labels[e.v]);
        if (testable(rv)) current[rv] += now, proposed[rv] += p.pair_cost(e, labels[e.u], led[e.v]);
    }
    std::vector<uint8_t> follow(n_regions, 0);
    auto periods_off = [](std::complex<double> mean) { return std::fabs(std::arg(mean)) / kTwoPi; };
    for (int r = 0; r < n_regions; ++r)
        follow[r] = testable(r) && proposed[r] < current[r] - 1e-9 * std::fabs(current[r]) &&
                    periods_off(proposed_offset[r]) < kOnModel && periods_off(current_offset[r]) > kOffModel;
    std::vector<uint8_t> changed(n_regions, 0);
    for (int v = 0; v < n; ++v)
        if (region[v] >= 0 && follow[region[v]] && labels[v] != led[v]) {
            labels[v] = led[v];
            changed[region[v]] = 1;
        }
    return static_cast<int>(std::count(changed.begin(), changed.end(), 1));
}

namespace {

// The smallest of the finite `periods` (whole numbers of periods) up to which, in increasing order, at least
// `half` of their `weight` lies; the largest when none reaches it.
double weighted_median_period_by_sorting(const std::vector<double> &periods, const std::vector<double> &weight,
                                         double half) {
    struct Weighted {
        double period, weight;
    };
    std::vector<Weighted> order;
    for (std::size_t v = 0; v < periods.size(); ++v)
        if (std::isfinite(periods[v])) order.push_back({periods[v], weight[v]});
    std::sort(order.begin(), order.end(), [](const Weighted &a, const Weighted &b) { return a.period < b.period; });
    double below = 0.0;
    for (const Weighted &w : order)
        if ((below += w.weight) >= half) return w.period;
    return order.back().period;
}

}  // namespace

void centre_on_whole_periods(std::vector<double> &field, const std::vector<double> &weight, double period_hz) {
    if (field.empty() || !(period_hz > 0.0)) return;
    // The shift is k P with k = ceil((m - P/2) / P) for the energy-weighted median m of the field. k never
    // decreases as a value grows, so it is the first k, counting up, at which the weight of every value with
    // that k or a smaller one reaches half the total: the weights are summed per period (a field map spans
    // a few periods) in one linear pass instead of sorting the values.
    // Only the rounding of the weights' sums differs from summing them in the values' order, and it could
    // move k only where half the weight lies exactly at a period's edge.
    std::vector<double> periods(field.size());
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (std::size_t v = 0; v < field.size(); ++v) {
        periods[v] = std::ceil((field[v] - 0.5 * period_hz) / period_hz);
        if (!std::isfinite(periods[v])) continue;  // a NaN or infinite value counts for nothing
        lowest = std::min(lowest, periods[v]);
        highest = std::max(highest, periods[v]);
    }
    if (!(lowest <= highest)) return;  // no finite value
    const double half = 0.5 * std::accumulate(weight.begin(), weight.end(), 0.0);
    double k = highest;
    if (highest - lowest < static_cast<double>(field.size())) {
        std::vector<double> weight_of(static_cast<std::size_t>(highest - lowest) + 1, 0.0);
        for (std::size_t v = 0; v < field.size(); ++v)
            if (std::isfinite(periods[v])) weight_of[static_cast<std::size_t>(periods[v] - lowest)] += weight[v];
        double below = 0.0;
        for (std::size_t b = 0; b < weight_of.size(); ++b)
            if ((below += weight_of[b]) >= half) {
                k = lowest + static_cast<double>(b);
                break;
            }
    } else {  // values spread over more periods than there are values: not a field map, but defined
        k = weighted_median_period_by_sorting(periods, weight, half);
    }
    const double shift = period_hz * k;
    if (shift == 0.0 || !std::isfinite(shift)) return;
    for (double &f : field) f -= shift;
}

}  // namespace orvex::regularized
