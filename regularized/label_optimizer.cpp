// label_optimizer.cpp - sequential tree-reweighted min-sum message passing (TRW-S) for the field-map
// labelling and the unwrapping of the chosen field (energy and references in label_optimizer.hpp).
//
// Messages live on the edges, one vector per direction: msg(e, towards v) is indexed by v's labels and
// msg(e, towards u) by u's labels. Every message is normalised to minimum 0, so their values stay bounded
// over any number of sweeps. Working storage is sized once per call.
#include "label_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>

#include "../model/echo_model.hpp"

namespace orvex::regularized {

void LabelProblem::prepare_pair_terms() {
    label_cos.resize(label_fm_hz.size());
    label_sin.resize(label_fm_hz.size());
    for (std::size_t i = 0; i < label_fm_hz.size(); ++i) {
        const double phase = kTwoPi * (label_fm_hz[i] / period_hz);
        label_cos[i] = std::cos(phase);
        label_sin[i] = std::sin(phase);
    }
}

double LabelProblem::pair_cost(const Edge &e, int a, int b) const {
    // 1 - cos(pu - pv) = 1 - (cos pu cos pv + sin pu sin pv): no trigonometric call per evaluation.
    const std::size_t iu = std::size_t(e.u) * max_labels + a, iv = std::size_t(e.v) * max_labels + b;
    return e.weight * (1.0 - (label_cos[iu] * label_cos[iv] + label_sin[iu] * label_sin[iv]));
}

double LabelProblem::energy(const std::vector<int32_t> &labels) const {
    double total = 0.0;
    for (int v = 0; v < n_nodes(); ++v) total += unary[std::size_t(v) * max_labels + labels[v]];
    for (const Edge &e : edges) total += pair_cost(e, labels[e.u], labels[e.v]);
    return total;
}

namespace {

// Incidence lists in compressed form: for node v, entries [start[v], start[v+1]) hold (edge, later?).
struct Incidence {
    std::vector<int32_t> start, edge;
    std::vector<uint8_t> to_later;  // 1 when the other end comes later in the raster order
    std::vector<double> gamma;      // 1 / max(#earlier, #later)
};

Incidence build_incidence(const LabelProblem &p) {
    const int n = p.n_nodes();
    Incidence inc;
    std::vector<int32_t> n_earlier(n, 0), n_later(n, 0);
    for (const auto &e : p.edges) {
        ++n_later[e.u];
        ++n_earlier[e.v];
    }
    inc.start.assign(n + 1, 0);
    for (int v = 0; v < n; ++v) inc.start[v + 1] = inc.start[v] + n_earlier[v] + n_later[v];
    inc.edge.resize(inc.start[n]);
    inc.to_later.resize(inc.start[n]);
    std::vector<int32_t> fill(inc.start.begin(), inc.start.end() - 1);
    for (int32_t i = 0; i < static_cast<int32_t>(p.edges.size()); ++i) {
        const auto &e = p.edges[i];
        inc.edge[fill[e.u]] = i;
        inc.to_later[fill[e.u]++] = 1;
        inc.edge[fill[e.v]] = i;
        inc.to_later[fill[e.v]++] = 0;
    }
    inc.gamma.resize(n);
    for (int v = 0; v < n; ++v) {
        const int most = std::max(n_earlier[v], n_later[v]);
        inc.gamma[v] = most > 0 ? 1.0 / most : 0.0;
    }
    return inc;
}

class Trws {
public:
    explicit Trws(const LabelProblem &p)
        : p_(p), inc_(build_incidence(p)), K_(p.max_labels),
          msg_(std::size_t(2) * p.edges.size() * p.max_labels, 0.0), belief_(K_), outgoing_(K_),
          labels_(p.n_nodes(), 0) {}

    // One forward sweep (decoding a labelling on the way) and one backward sweep.
    const std::vector<int32_t> &sweep() {
        for (int v = 0; v < p_.n_nodes(); ++v) visit(v, /*forward=*/true);
        for (int v = p_.n_nodes() - 1; v >= 0; --v) visit(v, /*forward=*/false);
        return labels_;
    }

private:
    // Message on edge e arriving at node `at` (indexed by at's labels).
    double *message_into(int32_t e, bool at_is_v) { return &msg_[(std::size_t(2) * e + (at_is_v ? 0 : 1)) * K_]; }

    void visit(int v, bool forward) {
        const int nv = p_.n_labels[v];
        const double *unary = &p_.unary[std::size_t(v) * K_];
        for (int a = 0; a < nv; ++a) belief_[a] = unary[a];
        for (int32_t i = inc_.start[v]; i < inc_.start[v + 1]; ++i) {
            const double *m = message_into(inc_.edge[i], /*at_is_v=*/!inc_.to_later[i]);
            for (int a = 0; a < nv; ++a) belief_[a] += m[a];
        }
        if (forward) decode(v, unary);
        for (int32_t i = inc_.start[v]; i < inc_.start[v + 1]; ++i)
            if (bool(inc_.to_later[i]) == forward) send(v, inc_.edge[i], bool(inc_.to_later[i]));
    }

    // Label of v given the labels already fixed at its earlier neighbours and the messages of later ones.
    void decode(int v, const double *unary) {
        const int nv = p_.n_labels[v];
        int best = 0;
        double best_cost = std::numeric_limits<double>::infinity();
        for (int a = 0; a < nv; ++a) {
            double cost = unary[a];
            for (int32_t i = inc_.start[v]; i < inc_.start[v + 1]; ++i) {
                const auto &e = p_.edges[inc_.edge[i]];
                cost += inc_.to_later[i] ? message_into(inc_.edge[i], false)[a] : p_.pair_cost(e, labels_[e.u], a);
            }
            if (cost < best_cost) best_cost = cost, best = a;
        }
        labels_[v] = best;
    }

    // New message from v over edge e: min over v's labels of (gamma * belief - reverse message + pair term).
    void send(int v, int32_t e_index, bool v_is_u) {
        const auto &e = p_.edges[e_index];
        const int other = v_is_u ? e.v : e.u;
        const int nv = p_.n_labels[v], no = p_.n_labels[other];
        const double *reverse = message_into(e_index, /*at_is_v=*/!v_is_u);  // arrives at v
        double *out = message_into(e_index, /*at_is_v=*/v_is_u);            // arrives at the other end
        double *h = outgoing_.data();
        for (int a = 0; a < nv; ++a) h[a] = inc_.gamma[v] * belief_[a] - reverse[a];
        double lowest = std::numeric_limits<double>::infinity();
        for (int b = 0; b < no; ++b) {
            double m = std::numeric_limits<double>::infinity();
            for (int a = 0; a < nv; ++a)
                m = std::min(m, h[a] + (v_is_u ? p_.pair_cost(e, a, b) : p_.pair_cost(e, b, a)));
            out[b] = m;
            lowest = std::min(lowest, m);
        }
        for (int b = 0; b < no; ++b) out[b] -= lowest;
    }

    const LabelProblem &p_;
    Incidence inc_;
    int K_;
    std::vector<double> msg_, belief_, outgoing_;
    std::vector<int32_t> labels_;
};

}  // namespace

std::vector<int32_t> solve_labelling(const LabelProblem &problem, int max_sweeps, int patience,
                                     SolveReport *report) {
    std::vector<int32_t> best(problem.n_nodes(), 0);
    double best_energy = problem.energy(best);
    Trws trws(problem);
    int sweeps = 0, since_improvement = 0;
    while (sweeps < max_sweeps && since_improvement < patience) {
        const std::vector<int32_t> &labels = trws.sweep();
        ++sweeps;
        const double e = problem.energy(labels);
        if (e < best_energy - 1e-9 * std::fabs(best_energy)) {
            since_improvement = 0;
        } else {
            ++since_improvement;
        }
        if (e < best_energy) {
            best_energy = e;
            best = labels;
        }
    }
    if (report) *report = {best_energy, sweeps};
    return best;
}

std::vector<double> unwrap_chosen_field(const LabelProblem &p, const std::vector<int32_t> &labels,
                                        const std::vector<double> &priority) {
    const int n = p.n_nodes();
    std::vector<double> field(n);
    for (int v = 0; v < n; ++v) field[v] = p.label_fm_hz[std::size_t(v) * p.max_labels + labels[v]];
    const Incidence inc = build_incidence(p);
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return priority[a] > priority[b]; });
    std::vector<uint8_t> reached(n, 0);
    std::priority_queue<std::pair<double, int32_t>> frontier;  // (weight, edge): heaviest edge first
    auto reach = [&](int32_t v) {
        reached[v] = 1;
        for (int32_t i = inc.start[v]; i < inc.start[v + 1]; ++i)
            frontier.push({p.edges[inc.edge[i]].weight, inc.edge[i]});
    };
    for (int32_t seed : order) {
        if (reached[seed]) continue;
        reach(seed);
        while (!frontier.empty()) {
            const LabelProblem::Edge &e = p.edges[frontier.top().second];
            frontier.pop();
            if (reached[e.u] && reached[e.v]) continue;
            const int32_t from = reached[e.u] ? e.u : e.v, to = reached[e.u] ? e.v : e.u;
            field[to] = field[from] + std::remainder(field[to] - field[from], p.period_hz);
            reach(to);
        }
    }
    return field;
}

}  // namespace orvex::regularized
