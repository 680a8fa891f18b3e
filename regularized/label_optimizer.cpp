// label_optimizer.cpp - tree-reweighted min-sum message passing (TRW-S) for the field-map labelling, swept
// in raster order by one thread or as a wavefront over image lines, and the unwrapping of the chosen field
// along the maximum spanning forest of the links (energy and references in label_optimizer.hpp).
//
// Messages live on the edges, one vector per direction: msg(e, towards v) is indexed by v's labels and
// msg(e, towards u) by u's labels. Every message is normalised to minimum 0, so their values stay bounded
// over any number of sweeps. The sweeps are compiled for the problem's label count K (1..kMaxLabels): every
// node carries K labels, those past its own count with an infinite unary term (so they never win a minimum)
// and zero messages, which leaves the minima over its real labels exactly as they are. Working storage is
// sized once per call; a visit allocates nothing and cannot throw, which the wavefront's waiting relies on
// (model/thread_pool.hpp).
//
// The fixed arithmetic (std::fma where a product is fused; the compiler may not contract it differently):
//     pair shape    y = 1 - fma(cos_u, cos_v, sin_u sin_v)              (= 1 - cos(p_u - p_v))
//     pair cost     w y, and w y + x is fma(w, y, x) wherever it is added
//     message term  h_a = fma(gamma_v, belief_a, -reverse_a)
#include "label_optimizer.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "../model/echo_model.hpp"
#include "../model/thread_pool.hpp"

namespace orvex::regularized {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// 1 - cos(p_u - p_v) from the cosines and sines of the two phases; symmetric in u and v.
inline double pair_shape(double cos_u, double sin_u, double cos_v, double sin_v) {
    return 1.0 - std::fma(cos_u, cos_v, sin_u * sin_v);
}

}  // namespace

void LabelProblem::prepare_pair_terms(ThreadPool *pool) {
    label_cos.resize(label_fm_hz.size());
    label_sin.resize(label_fm_hz.size());
    // Labels per range handed to a thread: a cosine and a sine each, tens of microseconds in all.
    constexpr int64_t kLabelsPerRange = 2048;
    parallel_for(pool, static_cast<int64_t>(label_fm_hz.size()), kLabelsPerRange, [&](int64_t first, int64_t last, int) {
        for (int64_t i = first; i < last; ++i) {
            const double phase = kTwoPi * (label_fm_hz[i] / period_hz);
            label_cos[i] = std::cos(phase);
            label_sin[i] = std::sin(phase);
        }
    });
}

double LabelProblem::pair_cost(const Edge &e, int a, int b) const {
    const std::size_t iu = std::size_t(e.u) * max_labels + a, iv = std::size_t(e.v) * max_labels + b;
    return e.weight * pair_shape(label_cos[iu], label_sin[iu], label_cos[iv], label_sin[iv]);
}

double LabelProblem::energy(const std::vector<int32_t> &labels, ThreadPool *pool) const {
    // The pair shapes are independent and shared out over the pool; the sum runs in one fixed order, each
    // pair term fused into it, so the total is the same on any number of threads.
    constexpr int64_t kEdgesPerRange = 8192;
    std::vector<double> shape(edges.size());
    parallel_for(pool, static_cast<int64_t>(edges.size()), kEdgesPerRange, [&](int64_t first, int64_t last, int) {
        for (int64_t i = first; i < last; ++i) {
            const std::size_t iu = std::size_t(edges[i].u) * max_labels + labels[edges[i].u];
            const std::size_t iv = std::size_t(edges[i].v) * max_labels + labels[edges[i].v];
            shape[i] = pair_shape(label_cos[iu], label_sin[iu], label_cos[iv], label_sin[iv]);
        }
    });
    double total = 0.0;
    for (int v = 0; v < n_nodes(); ++v) total += unary[std::size_t(v) * max_labels + labels[v]];
    for (std::size_t i = 0; i < edges.size(); ++i) total = std::fma(edges[i].weight, shape[i], total);
    return total;
}

namespace {

// One end of an edge as seen from a node, in 16 bytes: a sweep reads every link of every node, and the
// sweeps are bound by memory traffic. The messages of edge e are msg[(2 e + 0 or 1) K ...]; `arriving` is
// 2 e + 1 when `other` comes later in the raster order (the message from the later end arrives at odd
// places), 2 e otherwise, and the message sent back is at arriving ^ 1. Edge indices are below 2^31, so
// these fit 32 unsigned bits.
struct Link {
    double weight;      // of the pair term
    int32_t other;      // the node at the other end
    uint32_t arriving;  // place of the message arriving from `other`, in units of K

    bool to_later() const { return arriving & 1u; }
};

// Incidence lists in compressed form: node v's links are links[start[v] .. start[v+1]), in the order of the
// edge list (the order in which a node sums its incoming messages).
struct Incidence {
    std::vector<int32_t> start;
    std::vector<Link> links;
    std::vector<double> gamma;  // 1 / max(#earlier, #later)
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
    inc.links.resize(inc.start[n]);
    std::vector<int32_t> fill(inc.start.begin(), inc.start.end() - 1);
    for (int32_t i = 0; i < static_cast<int32_t>(p.edges.size()); ++i) {
        const auto &e = p.edges[i];
        inc.links[fill[e.u]++] = {e.weight, e.v, 2u * static_cast<uint32_t>(i) + 1u};
        inc.links[fill[e.v]++] = {e.weight, e.u, 2u * static_cast<uint32_t>(i)};
    }
    inc.gamma.resize(n);
    for (int v = 0; v < n; ++v) {
        const int most = std::max(n_earlier[v], n_later[v]);
        inc.gamma[v] = most > 0 ? 1.0 / most : 0.0;
    }
    return inc;
}

// The problem's lines as n_lines + 1 boundaries ending at n_nodes.
std::vector<int32_t> line_bounds(const LabelProblem &p) {
    std::vector<int32_t> bounds = p.line_start.empty() ? std::vector<int32_t>{0} : p.line_start;
    bounds.push_back(p.n_nodes());
    const bool rising =
        std::adjacent_find(bounds.begin(), bounds.end(), std::greater_equal<int32_t>()) == bounds.end();
    if (bounds.front() != 0 || (!rising && p.n_nodes() > 0))
        throw std::invalid_argument("label problem: line starts must rise from 0 within the nodes");
    return bounds;
}

// How far a wavefront thread waits: until the line it follows is this many nodes ahead of what it needs
// (or finished), so that the two threads do not trade the progress counter's cache line at every node.
constexpr int32_t kWaveSlack = 16;
// Busy-wait rounds before a waiting thread yields its core (the machine is often shared).
constexpr int kSpinsBeforeYield = 64;

class Trws {
public:
    explicit Trws(const LabelProblem &p)
        : p_(p), K_(p.max_labels), n_(p.n_nodes()), inc_(build_incidence(p)), lines_(line_bounds(p)),
          msg_(std::size_t(2) * p.edges.size() * K_, 0.0), labels_(n_, 0) {
        if (K_ < 1 || K_ > kMaxLabels) throw std::invalid_argument("label problem: max_labels must be 1..8");
        const std::size_t size = std::size_t(n_) * K_;
        unary_.assign(size, kInfinity);
        cos_.assign(size, 1.0);
        sin_.assign(size, 0.0);
        for (int32_t v = 0; v < n_; ++v)
            for (int a = 0; a < p.n_labels[v]; ++a) {
                const std::size_t i = std::size_t(v) * K_ + a;
                unary_[i] = p.unary[i];
                cos_[i] = p.label_cos[i];
                sin_[i] = p.label_sin[i];
            }
    }

    // One forward sweep (decoding a labelling on the way) and one backward sweep.
    const std::vector<int32_t> &sweep(ThreadPool *pool) {
        switch (K_) {
            case 1: sweep_fixed<1>(pool); break;
            case 2: sweep_fixed<2>(pool); break;
            case 3: sweep_fixed<3>(pool); break;
            case 4: sweep_fixed<4>(pool); break;
            case 5: sweep_fixed<5>(pool); break;
            case 6: sweep_fixed<6>(pool); break;
            case 7: sweep_fixed<7>(pool); break;
            default: sweep_fixed<8>(pool); break;
        }
        return labels_;
    }

private:
    // A line's count of nodes finished in the current sweep, alone on its cache line.
    struct alignas(64) Progress {
        std::atomic<int32_t> done{0};
    };
    // The counts a thread has last read, by line (a few slots: a line follows one to three others).
    struct KnownProgress {
        int32_t line[4] = {-1, -1, -1, -1};
        int32_t done[4] = {0, 0, 0, 0};
    };

    template <int K>
    void sweep_fixed(ThreadPool *pool) {
        const int32_t n_lines = static_cast<int32_t>(lines_.size()) - 1;
        if (pool == nullptr || pool->size() == 1 || n_lines < 2) {
            for (int32_t v = 0; v < n_; ++v) visit<K>(v, /*forward=*/true);
            for (int32_t v = n_ - 1; v >= 0; --v) visit<K>(v, /*forward=*/false);
            return;
        }
        if (progress_.empty()) prepare_wavefront();
        for (bool forward : {true, false}) {
            for (Progress &p : progress_) p.done.store(0, std::memory_order_relaxed);
            // Lines are handed out in increasing order, so every line a thread waits for is already being
            // swept by a running thread: the wait always ends.
            pool->parallel_for(n_lines, 1, [&](int64_t begin, int64_t end, int) {
                for (int64_t r = begin; r < end; ++r)
                    sweep_line<K>(static_cast<int32_t>(forward ? r : n_lines - 1 - r), forward);
            });
        }
    }

    void prepare_wavefront() {
        const int32_t n_lines = static_cast<int32_t>(lines_.size()) - 1;
        progress_ = std::vector<Progress>(std::size_t(n_lines));
        line_of_.resize(std::size_t(n_));
        for (int32_t line = 0; line < n_lines; ++line)
            std::fill(line_of_.begin() + lines_[line], line_of_.begin() + lines_[line + 1], line);
    }

    // The nodes of one line in sweep order, each after the neighbours it reads from other lines are done.
    template <int K>
    void sweep_line(int32_t line, bool forward) {
        const int32_t first = lines_[line], count = lines_[line + 1] - first;
        KnownProgress known;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t v = forward ? first + i : first + count - 1 - i;
            for (int32_t j = inc_.start[v]; j < inc_.start[v + 1]; ++j) {
                const Link &l = inc_.links[j];
                if (l.to_later() != forward && line_of_[l.other] != line) wait_until_done(l.other, forward, known);
            }
            visit<K>(v, forward);
            progress_[line].done.store(i + 1, std::memory_order_release);
        }
    }

    void wait_until_done(int32_t node, bool forward, KnownProgress &known) {
        const int32_t line = line_of_[node], first = lines_[line], count = lines_[line + 1] - first;
        const int32_t needed = (forward ? node - first : first + count - 1 - node) + 1;
        const int slot = line & 3;
        if (known.line[slot] == line && known.done[slot] >= needed) return;
        int32_t done = progress_[line].done.load(std::memory_order_acquire);
        if (done < needed) {
            const int32_t target = std::min(needed + kWaveSlack, count);
            for (int spins = 0; (done = progress_[line].done.load(std::memory_order_acquire)) < target; ++spins) {
                if (spins < kSpinsBeforeYield)
                    _mm_pause();
                else
                    std::this_thread::yield();
            }
        }
        known.line[slot] = line;
        known.done[slot] = done;
    }

    // Message arriving at the link's node, and the one it sends to the other end.
    double *incoming(const Link &l, int K) { return &msg_[std::size_t(l.arriving) * K]; }
    double *outgoing(const Link &l, int K) { return &msg_[std::size_t(l.arriving ^ 1u) * K]; }

    template <int K>
    void visit(int32_t v, bool forward) {
        const Link *first = inc_.links.data() + inc_.start[v], *last = inc_.links.data() + inc_.start[v + 1];
        const double *unary = &unary_[std::size_t(v) * K];
        double belief[K];
        for (int a = 0; a < K; ++a) belief[a] = unary[a];
        for (const Link *l = first; l != last; ++l) {
            const double *m = incoming(*l, K);
            for (int a = 0; a < K; ++a) belief[a] += m[a];
        }
        if (forward) decode<K>(v, first, last);
        for (const Link *l = first; l != last; ++l)
            if (l->to_later() == forward) send<K>(v, *l, belief);
    }

    // Label of v given the labels already fixed at its earlier neighbours and the messages of later ones.
    template <int K>
    void decode(int32_t v, const Link *first, const Link *last) {
        const double *cos_v = &cos_[std::size_t(v) * K], *sin_v = &sin_[std::size_t(v) * K];
        double cost[K];
        for (int a = 0; a < K; ++a) cost[a] = unary_[std::size_t(v) * K + a];
        for (const Link *l = first; l != last; ++l) {
            if (l->to_later()) {
                const double *m = incoming(*l, K);
                for (int a = 0; a < K; ++a) cost[a] += m[a];
            } else {
                const std::size_t fixed = std::size_t(l->other) * K + labels_[l->other];
                for (int a = 0; a < K; ++a)
                    cost[a] = std::fma(l->weight, pair_shape(cos_[fixed], sin_[fixed], cos_v[a], sin_v[a]), cost[a]);
            }
        }
        int best = 0;
        double best_cost = kInfinity;
        for (int a = 0; a < K; ++a)
            if (cost[a] < best_cost) best_cost = cost[a], best = a;
        labels_[v] = best;
    }

    // New message from v over a link: min over v's labels of (gamma * belief - reverse message + pair term),
    // normalised to minimum 0 over the other end's labels.
    template <int K>
    void send(int32_t v, const Link &l, const double *belief) {
        const double gamma = inc_.gamma[v];
        const double *reverse = incoming(l, K);
        double h[K];
        for (int a = 0; a < K; ++a) h[a] = std::fma(gamma, belief[a], -reverse[a]);
        const double *cos_v = &cos_[std::size_t(v) * K], *sin_v = &sin_[std::size_t(v) * K];
        const double *cos_o = &cos_[std::size_t(l.other) * K], *sin_o = &sin_[std::size_t(l.other) * K];
        const int n_other = p_.n_labels[l.other];
        double m[K];
        double lowest = kInfinity;
        for (int b = 0; b < K; ++b) {
            m[b] = kInfinity;
            for (int a = 0; a < K; ++a)
                m[b] = std::min(m[b], std::fma(l.weight, pair_shape(cos_v[a], sin_v[a], cos_o[b], sin_o[b]), h[a]));
            if (b < n_other) lowest = std::min(lowest, m[b]);
        }
        double *out = outgoing(l, K);
        for (int b = 0; b < K; ++b) out[b] = b < n_other ? m[b] - lowest : 0.0;
    }

    const LabelProblem &p_;
    const int K_;
    const int32_t n_;
    const Incidence inc_;
    const std::vector<int32_t> lines_;
    std::vector<double> unary_, cos_, sin_;  // n x K; labels past a node's count: unary +inf, phase 0
    std::vector<double> msg_;
    std::vector<int32_t> labels_;
    std::vector<Progress> progress_;  // per line, for the wavefront
    std::vector<int32_t> line_of_;
};

}  // namespace

std::vector<int32_t> solve_labelling(const LabelProblem &problem, int max_sweeps, int patience,
                                     SolveReport *report, ThreadPool *pool) {
    std::vector<int32_t> best(problem.n_nodes(), 0);
    double best_energy = problem.energy(best, pool);
    Trws trws(problem);
    // The energy depends on the labelling alone: once the labelling settles, it is not summed again.
    std::vector<int32_t> previous;
    double previous_energy = 0.0;
    int sweeps = 0, since_improvement = 0;
    while (sweeps < max_sweeps && since_improvement < patience) {
        const std::vector<int32_t> &labels = trws.sweep(pool);
        ++sweeps;
        if (labels != previous) {
            previous = labels;
            previous_energy = problem.energy(labels, pool);
        }
        const double e = previous_energy;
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

namespace {

// A key whose unsigned order is the order of the double: negative values have every bit flipped, the others
// only the sign bit; -0 counts as +0, as it does in a comparison.
uint64_t ordered_key(double value) {
    if (value == 0.0) value = 0.0;
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
}

// The edges in the order of the walk: heaviest first, ties to the higher edge index. A stable radix sort of
// the keys (eleven bits per pass, a pass skipped where every key has the same digit) over the edges listed
// from the highest index down; linear in the number of edges, where a priority queue costs a logarithm
// and a cache miss per operation.
std::vector<int32_t> heaviest_first(const LabelProblem &p) {
    constexpr int kDigitBits = 11;
    constexpr uint64_t kDigits = uint64_t{1} << kDigitBits;
    const std::size_t m = p.edges.size();
    std::vector<uint64_t> key(m), key_next(m);
    std::vector<int32_t> order(m), order_next(m);
    for (std::size_t i = 0; i < m; ++i) {
        order[i] = static_cast<int32_t>(m - 1 - i);
        key[i] = ~ordered_key(p.edges[m - 1 - i].weight);  // descending weight as ascending key
    }
    std::vector<std::size_t> count(kDigits + 1);
    for (int shift = 0; shift < 64; shift += kDigitBits) {
        std::fill(count.begin(), count.end(), 0);
        for (uint64_t k : key) ++count[((k >> shift) & (kDigits - 1)) + 1];
        if (std::find(count.begin(), count.end(), m) != count.end()) continue;
        std::partial_sum(count.begin(), count.end(), count.begin());
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t at = count[(key[i] >> shift) & (kDigits - 1)]++;
            key_next[at] = key[i];
            order_next[at] = order[i];
        }
        key.swap(key_next);
        order.swap(order_next);
    }
    return order;
}

int32_t find_root(std::vector<int32_t> &parent, int32_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
}

}  // namespace

// The walk from a seed always takes the heaviest edge leaving the reached nodes (Prim's algorithm), so the
// edges it takes are those of the maximum spanning forest under the order of heaviest_first, which is strict
// (no two edges tie) and therefore has exactly one such forest whatever algorithm finds it. Kruskal's finds
// it here: the edges in that order, each kept when it joins two trees. Each node's value then follows from
// its parent's in the tree grown from its component's seed (its node of largest priority, the lowest index
// among equals), by the same operation as in the walk; the order in which the tree is traversed does not
// enter any value.
std::vector<double> unwrap_chosen_field(const LabelProblem &p, const std::vector<int32_t> &labels,
                                        const std::vector<double> &priority) {
    const int32_t n = p.n_nodes();
    std::vector<double> field(n);
    for (int32_t v = 0; v < n; ++v) field[v] = p.label_fm_hz[std::size_t(v) * p.max_labels + labels[v]];
    std::vector<int32_t> parent(n), tree_start(std::size_t(n) + 1, 0);
    std::iota(parent.begin(), parent.end(), 0);
    std::vector<int32_t> tree_edges;
    tree_edges.reserve(std::size_t(n));
    for (int32_t i : heaviest_first(p)) {
        const int32_t ru = find_root(parent, p.edges[i].u), rv = find_root(parent, p.edges[i].v);
        if (ru == rv) continue;
        parent[ru] = rv;
        tree_edges.push_back(i);
        ++tree_start[p.edges[i].u + 1];
        ++tree_start[p.edges[i].v + 1];
    }
    std::partial_sum(tree_start.begin(), tree_start.end(), tree_start.begin());
    std::vector<int32_t> neighbour(static_cast<std::size_t>(tree_start[n])), fill(tree_start.begin(), tree_start.end() - 1);
    for (int32_t i : tree_edges) {
        neighbour[fill[p.edges[i].u]++] = p.edges[i].v;
        neighbour[fill[p.edges[i].v]++] = p.edges[i].u;
    }
    std::vector<int32_t> seed(n, -1);
    for (int32_t v = 0; v < n; ++v) {
        int32_t &s = seed[find_root(parent, v)];
        if (s < 0 || priority[v] > priority[s]) s = v;
    }
    std::vector<uint8_t> reached(n, 0);
    std::vector<int32_t> pending;
    for (int32_t s : seed) {
        if (s < 0) continue;
        reached[s] = 1;
        pending.push_back(s);
        while (!pending.empty()) {
            const int32_t from = pending.back();
            pending.pop_back();
            for (int32_t j = tree_start[from]; j < tree_start[from + 1]; ++j) {
                const int32_t to = neighbour[j];
                if (reached[to]) continue;
                field[to] = field[from] + std::remainder(field[to] - field[from], p.period_hz);
                reached[to] = 1;
                pending.push_back(to);
            }
        }
    }
    return field;
}

}  // namespace orvex::regularized
