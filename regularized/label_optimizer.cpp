// label_optimizer.cpp - tree-reweighted min-sum message passing (TRW-S) for the field-map labelling, swept
// in raster order by one thread or by bands of columns on several, and the unwrapping of the chosen field
// along the maximum spanning forest of the links (energy and references in label_optimizer.hpp).
//
// Messages live on the edges, one vector per direction: msg(e, towards v) is indexed by v's labels and
// msg(e, towards u) by u's labels. Every message is normalised to minimum 0, so their values stay bounded
// over any number of sweeps. The messages and the nodes' lanes (unary terms, cosines and sines of the
// labels' phases) are stored in single precision: they are the working storage of the sweeps and their
// memory traffic, and the terms they hold matter at the level of the noise, far above the relative 6e-8
// of their rounding (a message's minimum lane stays exactly 0). Every sum, minimum and decision is formed
// in double precision from them; the energies that decide which labelling is kept are the problem's own,
// in double precision. The sweeps are compiled for the problem's label count K (1..kMaxLabels): every
// node carries its labels in the lanes of one AVX2 register (K <= 4) or two, those past its own count with
// an infinite unary term (so they never win a minimum) and zero messages, which leaves the minima over its
// real labels exactly as they are. A message is formed for all labels of the receiving node at once, lane
// by lane with the same operations as one label at a time; the sweeps are bound by the instructions per
// node, not by memory (a 256 x 256 slice's messages fit the last-level cache). Working storage is sized once
// per call; a visit allocates nothing and cannot throw, which the bands' waiting relies on
// (core/thread_pool.hpp).
//
// The fixed arithmetic (std::fma where a product is fused; the compiler may not contract it differently):
//     pair shape    y = 1 - fma(cos_u, cos_v, sin_u sin_v)              (= 1 - cos(p_u - p_v))
//     pair cost     w y, and w y + x is fma(w, y, x) wherever it is added
//     message term  h_a = fma(gamma_v, belief_a, -reverse_a)
#include "regularized/label_optimizer.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "core/cache_line_allocator.hpp"
#include "core/echo_model.hpp"
#include "core/thread_pool.hpp"

namespace orvex::regularized {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr float kFloatInfinity = std::numeric_limits<float>::infinity();

// 1 - cos(p_u - p_v) from the cosines and sines of the two phases; symmetric in u and v.
inline double pair_shape(double cos_u, double sin_u, double cos_v, double sin_v) {
    return 1.0 - std::fma(cos_u, cos_v, sin_u * sin_v);
}

}  // namespace

void LabelProblem::prepare_pair_terms(ThreadPool *pool) {
    label_cos.resize(label_fieldmap_hz.size());
    label_sin.resize(label_fieldmap_hz.size());
    // Labels per range handed to a thread: a cosine and a sine each, tens of microseconds in all.
    constexpr int64_t kLabelsPerRange = 2048;
    parallel_for(pool, static_cast<int64_t>(label_fieldmap_hz.size()), kLabelsPerRange, [&](int64_t first, int64_t last, int) {
        for (int64_t i = first; i < last; ++i) {
            const double phase = kTwoPi * (label_fieldmap_hz[i] / period_hz);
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
    std::vector<double> shapes;
    return energy(labels, pool, shapes);
}

double LabelProblem::energy(const std::vector<int32_t> &labels, ThreadPool *pool, std::vector<double> &shapes) const {
    // The pair shapes are independent and shared out over the pool, a block of edges at a time (the block's
    // shapes stay in the caches and take no storage per edge); the sum runs in one fixed order, each pair
    // term fused into it, so the total is the same on any number of threads.
    constexpr int64_t kEdgesPerRange = 8192;
    constexpr int64_t kEdgesPerBlock = 16 * kEdgesPerRange;
    const int64_t n_edges = static_cast<int64_t>(edges.size());
    shapes.resize(static_cast<std::size_t>(std::min(n_edges, kEdgesPerBlock)));
    double total = 0.0;
    for (int v = 0; v < n_nodes(); ++v) total += unary[std::size_t(v) * max_labels + labels[v]];
    for (int64_t block = 0; block < n_edges; block += kEdgesPerBlock) {
        const int64_t size = std::min(kEdgesPerBlock, n_edges - block);
        parallel_for(pool, size, kEdgesPerRange, [&](int64_t first, int64_t last, int) {
            for (int64_t i = first; i < last; ++i) {
                const Edge &e = edges[std::size_t(block + i)];
                const std::size_t iu = std::size_t(e.u) * max_labels + labels[e.u];
                const std::size_t iv = std::size_t(e.v) * max_labels + labels[e.v];
                shapes[std::size_t(i)] = pair_shape(label_cos[iu], label_sin[iu], label_cos[iv], label_sin[iv]);
            }
        });
        for (int64_t i = 0; i < size; ++i)
            total = std::fma(edges[std::size_t(block + i)].weight, shapes[std::size_t(i)], total);
    }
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

// Incidence lists in compressed form, in the solver's own numbering of the nodes (positions) and edges:
// the links of the node at position q are links[start[q] .. start[q+1]), in the order of the problem's edge
// list (the order in which a node sums its incoming messages).
struct Incidence {
    std::vector<int32_t> start;
    std::vector<Link> links;
    std::vector<double> gamma;  // 1 / max(#earlier, #later)
};

// `position` of every node, `edge_id` of every edge of the problem.
Incidence build_incidence(const LabelProblem &p, const std::vector<int32_t> &position,
                          const std::vector<uint32_t> &edge_id) {
    const int n = p.n_nodes();
    Incidence inc;
    std::vector<int32_t> n_earlier(n, 0), n_later(n, 0);  // by position
    for (const auto &e : p.edges) {
        ++n_later[position[e.u]];
        ++n_earlier[position[e.v]];
    }
    inc.start.assign(n + 1, 0);
    for (int q = 0; q < n; ++q) inc.start[q + 1] = inc.start[q] + n_earlier[q] + n_later[q];
    inc.links.resize(inc.start[n]);
    std::vector<int32_t> fill(inc.start.begin(), inc.start.end() - 1);
    for (std::size_t i = 0; i < p.edges.size(); ++i) {
        const auto &e = p.edges[i];
        const int32_t qu = position[e.u], qv = position[e.v];
        inc.links[fill[qu]++] = {e.weight, qv, 2u * edge_id[i] + 1u};
        inc.links[fill[qv]++] = {e.weight, qu, 2u * edge_id[i]};
    }
    inc.gamma.resize(n);
    for (int q = 0; q < n; ++q) {
        const int most = std::max(n_earlier[q], n_later[q]);
        inc.gamma[q] = most > 0 ? 1.0 / most : 0.0;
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

// Each line's row (its own index when the problem gives no rows), after checking that sweeping the lines
// of a row together, and cutting rows into bands of columns, keeps every node after its earlier
// neighbours: columns rise along every line, and a link between two lines never goes from a later row to
// an earlier one and, where columns are given, joins nodes of one column.
std::vector<int32_t> line_rows(const LabelProblem &p, const std::vector<int32_t> &lines) {
    const int32_t n = p.n_nodes(), n_lines = static_cast<int32_t>(lines.size()) - 1;
    if (!p.column.empty() && p.column.size() != std::size_t(n))
        throw std::invalid_argument("label problem: one column per node");
    if (!p.line_row.empty() && p.line_row.size() != std::size_t(n_lines))
        throw std::invalid_argument("label problem: one row per line");
    std::vector<int32_t> line_of(static_cast<std::size_t>(n)), row_of_line(static_cast<std::size_t>(n_lines));
    for (int32_t line = 0; line < n_lines; ++line) {
        row_of_line[line] = p.line_row.empty() ? line : p.line_row[line];
        for (int32_t v = lines[line]; v < lines[line + 1]; ++v) {
            line_of[v] = line;
            if (!p.column.empty() && (p.column[v] < 0 || (v > lines[line] && p.column[v] <= p.column[v - 1])))
                throw std::invalid_argument("label problem: columns must be >= 0 and rise along every line");
        }
    }
    for (const auto &e : p.edges) {
        const int32_t lu = line_of[e.u], lv = line_of[e.v];
        if (lu != lv && (row_of_line[lu] > row_of_line[lv] || (!p.column.empty() && p.column[e.u] != p.column[e.v])))
            throw std::invalid_argument("label problem: links between lines must join one column, never to an earlier row");
    }
    return row_of_line;
}

// The order in which a forward sweep visits the nodes: row by row, each row's lines one after the other,
// and with several bands, each band through all rows, the band's part of each line. A node's position is
// its place in this order, band after band, and the solver stores everything per node in that order, so
// that each thread streams through memory of its own. Band b's part of row r is at positions
// start[b * (n_rows + 1) + r] .. start[b * (n_rows + 1) + r + 1]. The lines of a row are swept together:
// for a volume, a row of voxels is followed by the same row in the next slice, whose links back to it are
// then still in the caches, instead of a slice later. Every node comes after its earlier neighbours
// (line_rows), so every node sees the inputs of the sweep in node order, and the sweeps give its bits.
struct SweepOrder {
    int bands = 0;
    int32_t n_rows = 0;
    std::vector<int32_t> node, start;  // node at each position; band and row starts
};

SweepOrder sweep_order(const LabelProblem &p, const std::vector<int32_t> &lines,
                       const std::vector<int32_t> &row_of_line, int bands) {
    const int32_t n = p.n_nodes(), n_lines = static_cast<int32_t>(lines.size()) - 1;
    // Band of each column, so that the bands of the whole problem hold about as many nodes each.
    std::vector<int> band_of_column;
    if (bands > 1) {
        const int32_t columns = *std::max_element(p.column.begin(), p.column.end()) + 1;
        std::vector<int64_t> before(std::size_t(columns) + 1, 0);  // nodes in the columns before each
        for (int32_t c : p.column) ++before[std::size_t(c) + 1];
        std::partial_sum(before.begin(), before.end(), before.begin());
        band_of_column.resize(std::size_t(columns));
        for (int32_t c = 0, b = 0; c < columns; ++c) {
            while (b + 1 < bands && before[c] * bands >= int64_t(b + 1) * n) ++b;
            band_of_column[c] = b;
        }
    }
    std::vector<int32_t> by_row(static_cast<std::size_t>(n_lines));
    std::iota(by_row.begin(), by_row.end(), 0);
    std::stable_sort(by_row.begin(), by_row.end(), [&](int32_t a, int32_t b) { return row_of_line[a] < row_of_line[b]; });
    std::vector<int32_t> row_first;  // by_row index where each row begins
    for (int32_t i = 0; i < n_lines; ++i)
        if (i == 0 || row_of_line[by_row[i]] != row_of_line[by_row[i - 1]]) row_first.push_back(i);
    row_first.push_back(n_lines);
    SweepOrder s;
    s.bands = bands;
    s.n_rows = static_cast<int32_t>(row_first.size()) - 1;
    s.node.reserve(std::size_t(n));
    std::vector<int32_t> next(lines.begin(), lines.end() - 1);  // each line's first node not yet placed
    for (int b = 0; b < bands; ++b) {
        for (int32_t r = 0; r < s.n_rows; ++r) {
            s.start.push_back(static_cast<int32_t>(s.node.size()));
            for (int32_t i = row_first[r]; i < row_first[r + 1]; ++i) {
                const int32_t line = by_row[i];
                int32_t &v = next[line];
                for (; v < lines[line + 1] && (bands == 1 || band_of_column[p.column[v]] == b); ++v) s.node.push_back(v);
            }
        }
        s.start.push_back(static_cast<int32_t>(s.node.size()));
    }
    return s;
}

// A node's K labels in the lanes of kRegisters AVX2 registers (one for up to four labels, two for up to
// eight); every per-node array is stored with kWidth entries per node.
constexpr int lane_width(int labels) { return 4 * ((labels + 3) / 4); }

template <int K>
struct Lanes {
    static constexpr int kWidth = lane_width(K);
    static constexpr int kRegisters = kWidth / 4;
};

// Numbers on 64-byte boundaries, so that a node's lanes never straddle two cache lines, left uninitialised:
// each band's thread fills its own part, which its first touch places in that thread's caches.
template <class T>
class Aligned {
public:
    void allocate(std::size_t n) { data_.reset(CacheLineAllocator<T>().allocate(n)); }
    T &operator[](std::size_t i) { return data_[i]; }
    const T &operator[](std::size_t i) const { return data_[i]; }
    T *data() { return data_.get(); }

private:
    struct Free {
        void operator()(T *p) const { CacheLineAllocator<T>().deallocate(p, 0); }
    };
    std::unique_ptr<T[], Free> data_;
};

// Four lanes: single-precision values widened to doubles, and doubles rounded to them.
inline __m256d load_lanes(const float *m) { return _mm256_cvtps_pd(_mm_load_ps(m)); }
inline void store_lanes(float *m, __m256d values) { _mm_store_ps(m, _mm256_cvtpd_ps(values)); }

class Trws {
public:
    explicit Trws(const LabelProblem &p)
        : p_(p), K_(p.max_labels), width_(lane_width(K_)), n_(p.n_nodes()), lines_(line_bounds(p)),
          row_of_line_(line_rows(p, lines_)), labels_by_node_(n_, 0) {
        if (K_ < 1 || K_ > kMaxLabels) throw std::invalid_argument("label problem: max_labels must be 1..8");
        for (int n = 0; n <= 8; ++n)
            for (int r = 0; r < 2; ++r)
                first_lanes_[n][r] = _mm256_castsi256_pd(
                    _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_setr_epi64x(4 * r, 4 * r + 1, 4 * r + 2, 4 * r + 3)));
    }

    // One forward sweep (decoding a labelling on the way) and one backward sweep; the labelling by node.
    // The storage is laid out for the band count of the first sweep, which later sweeps keep.
    const std::vector<int32_t> &sweep(ThreadPool *pool) {
        if (sweep_.bands == 0) lay_out(pool, pool == nullptr || p_.column.empty() ? 1 : pool->size());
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
        return labels_by_node_;
    }

private:
    // The count of rows a band has swept in the current direction, alone on its cache line.
    struct alignas(64) Progress {
        std::atomic<int32_t> rows_done{0};
    };

    // Positions for `bands` bands, and everything the sweeps read and write in that order: a node's
    // lanes, its links, and the messages of its edges to later nodes, numbered by the position of the
    // edge's earlier end. Each band's thread fills the band's part.
    void lay_out(ThreadPool *pool, int bands) {
        sweep_ = sweep_order(p_, lines_, row_of_line_, bands);
        const std::vector<uint32_t> edge_start = link_in_sweep_order();
        const std::size_t n_edges = p_.edges.size();
        unary_.allocate(std::size_t(n_) * width_);
        cos_.allocate(std::size_t(n_) * width_);
        sin_.allocate(std::size_t(n_) * width_);
        msg_.allocate(2 * n_edges * width_);
        n_labels_.resize(std::size_t(n_));
        labels_.assign(std::size_t(n_), 0);
        auto fill_band = [&](int band) {
            const int32_t first = sweep_.start[std::size_t(band) * (sweep_.n_rows + 1)];
            const int32_t last = sweep_.start[std::size_t(band) * (sweep_.n_rows + 1) + sweep_.n_rows];
            for (int32_t q = first; q < last; ++q) {
                const int32_t v = sweep_.node[q];
                n_labels_[q] = p_.n_labels[v];
                for (int a = 0; a < width_; ++a) {
                    const std::size_t i = std::size_t(q) * width_ + a, given = std::size_t(v) * K_ + a;
                    const bool real = a < p_.n_labels[v];  // `given` is read only for a node's own labels
                    unary_[i] = real ? static_cast<float>(p_.unary[given]) : kFloatInfinity;
                    cos_[i] = real ? static_cast<float>(p_.label_cos[given]) : 1.0f;
                    sin_[i] = real ? static_cast<float>(p_.label_sin[given]) : 0.0f;
                }
            }
            std::fill(msg_.data() + 2 * std::size_t(edge_start[first]) * width_,
                      msg_.data() + 2 * std::size_t(edge_start[last]) * width_, 0.0f);
        };
        run_in_bands(pool, bands, fill_band);
        progress_ = std::vector<Progress>(std::size_t(bands));
    }

    // The incidence lists by position (build_incidence), each edge numbered by the position of its earlier
    // end; returns where each position's edges begin in that numbering. The positions and numbers are
    // released on return, before the sweeps' storage, the call's largest, is allocated.
    std::vector<uint32_t> link_in_sweep_order() {
        std::vector<int32_t> position(std::size_t(n_), 0);
        for (int32_t q = 0; q < n_; ++q) position[sweep_.node[q]] = q;
        std::vector<uint32_t> edge_id(p_.edges.size()), edge_start(std::size_t(n_) + 1, 0);
        for (const auto &e : p_.edges) ++edge_start[std::size_t(position[e.u]) + 1];
        std::partial_sum(edge_start.begin(), edge_start.end(), edge_start.begin());
        std::vector<uint32_t> next_edge(edge_start.begin(), edge_start.end() - 1);
        for (std::size_t i = 0; i < p_.edges.size(); ++i) edge_id[i] = next_edge[position[p_.edges[i].u]]++;
        inc_ = build_incidence(p_, position, edge_id);
        return edge_start;
    }

    // With threads, every row is cut at the same columns into one band per thread, and each thread sweeps
    // its band through all rows. A node's earlier neighbours (in sweep order) lie in its own band, swept
    // before it by the same thread, or along its line in the neighbouring band swept before it: so a thread
    // only waits, at the start of each row, for the neighbouring band to have finished that row. Threads
    // exchange one progress count per row instead of messages at every node, and each keeps its band's
    // messages in its own cache.
    template <int K>
    void sweep_fixed(ThreadPool *pool) {
        const int bands = sweep_.bands;
        if (bands == 1) {
            for (int32_t q = 0; q < n_; ++q) visit<K>(q, /*forward=*/true);
            for (int32_t q = n_ - 1; q >= 0; --q) visit<K>(q, /*forward=*/false);
            return;
        }
        // Each thread sweeps the band of its index in both directions, so the band's data stay in its
        // caches; every band has a thread of its own, so every wait ends.
        for (bool forward : {true, false}) {
            for (Progress &p : progress_) p.rows_done.store(0, std::memory_order_relaxed);
            pool->run_on_each_thread([&](int band) { sweep_band<K>(band, forward); });
        }
    }

    template <int K>
    void sweep_band(int band, bool forward) {
        const int bands = sweep_.bands;
        const int32_t n_rows = sweep_.n_rows;
        const int32_t *start = &sweep_.start[std::size_t(band) * (n_rows + 1)];
        const int before = forward ? band - 1 : band + 1;  // the band whose nodes come earlier along a line
        const bool waits = before >= 0 && before < bands;
        for (int32_t i = 0; i < n_rows; ++i) {
            const int32_t row = forward ? i : n_rows - 1 - i;
            if (waits) wait_until_reached(progress_[before].rows_done, i + 1);  // also when empty: progress passes on in order
            if (forward)
                for (int32_t q = start[row]; q < start[row + 1]; ++q) visit<K>(q, true);
            else
                for (int32_t q = start[row + 1] - 1; q >= start[row]; --q) visit<K>(q, false);
            progress_[band].rows_done.store(i + 1, std::memory_order_release);
        }
    }

    // Message arriving at the link's node, and the one it sends to the other end.
    template <int K>
    const float *incoming(const Link &l) const { return &msg_[std::size_t(l.arriving) * Lanes<K>::kWidth]; }
    template <int K>
    float *outgoing(const Link &l) { return &msg_[std::size_t(l.arriving ^ 1u) * Lanes<K>::kWidth]; }

    // The node's lanes of a per-node array.
    template <int K>
    static const float *lanes(const Aligned<float> &values, int32_t v) {
        return &values[std::size_t(v) * Lanes<K>::kWidth];
    }

    template <int K>
    void visit(int32_t v, bool forward) {
        constexpr int R = Lanes<K>::kRegisters;
        const Link *first = inc_.links.data() + inc_.start[v], *last = inc_.links.data() + inc_.start[v + 1];
        const float *unary = lanes<K>(unary_, v);
        __m256d belief[R];
        for (int r = 0; r < R; ++r) belief[r] = load_lanes(unary + 4 * r);
        for (const Link *l = first; l != last; ++l) {
            const float *m = incoming<K>(*l);
            for (int r = 0; r < R; ++r) belief[r] = _mm256_add_pd(belief[r], load_lanes(m + 4 * r));
        }
        if (forward) decode<K>(v, first, last);
        for (const Link *l = first; l != last; ++l)
            if (l->to_later() == forward) send<K>(v, *l, belief);
    }

    // Label of v given the labels already fixed at its earlier neighbours and the messages of later ones.
    template <int K>
    void decode(int32_t v, const Link *first, const Link *last) {
        constexpr int R = Lanes<K>::kRegisters;
        const float *unary = lanes<K>(unary_, v), *cos_v = lanes<K>(cos_, v), *sin_v = lanes<K>(sin_, v);
        __m256d cost[R];
        for (int r = 0; r < R; ++r) cost[r] = load_lanes(unary + 4 * r);
        for (const Link *l = first; l != last; ++l) {
            if (l->to_later()) {
                const float *m = incoming<K>(*l);
                for (int r = 0; r < R; ++r) cost[r] = _mm256_add_pd(cost[r], load_lanes(m + 4 * r));
            } else {
                const std::size_t fixed = std::size_t(l->other) * Lanes<K>::kWidth + labels_[l->other];
                const __m256d cos_u = _mm256_set1_pd(double(cos_[fixed])), sin_u = _mm256_set1_pd(double(sin_[fixed]));
                const __m256d weight = _mm256_set1_pd(l->weight);
                for (int r = 0; r < R; ++r) {
                    const __m256d shape = pair_shape(cos_u, sin_u, load_lanes(cos_v + 4 * r), load_lanes(sin_v + 4 * r));
                    cost[r] = _mm256_fmadd_pd(weight, shape, cost[r]);
                }
            }
        }
        alignas(32) double costs[Lanes<K>::kWidth];
        for (int r = 0; r < R; ++r) _mm256_store_pd(costs + 4 * r, cost[r]);
        int best = 0;
        double best_cost = kInfinity;
        for (int a = 0; a < K; ++a)
            if (costs[a] < best_cost) best_cost = costs[a], best = a;
        labels_[v] = best;
        labels_by_node_[sweep_.node[v]] = best;
    }

    // New message from v over a link: min over v's labels a of (gamma * belief - reverse message + pair
    // term), one lane per label b of the other end, normalised to minimum 0 over the other end's labels.
    // The minimum over lanes is taken as a tree: no value here is NaN or -0 (pair terms and messages are
    // sums of non-negative terms and differences that round to +0), and the minimum of such values does
    // not depend on the order in which they are compared.
    template <int K>
    void send(int32_t v, const Link &l, const __m256d *belief) {
        constexpr int R = Lanes<K>::kRegisters;
        const float *reverse = incoming<K>(l);
        const __m256d gamma = _mm256_set1_pd(inc_.gamma[v]);
        alignas(32) double h[Lanes<K>::kWidth];
        for (int r = 0; r < R; ++r)
            _mm256_store_pd(h + 4 * r, _mm256_fmsub_pd(gamma, belief[r], load_lanes(reverse + 4 * r)));
        const float *cos_v = lanes<K>(cos_, v), *sin_v = lanes<K>(sin_, v);
        const float *cos_o = lanes<K>(cos_, l.other), *sin_o = lanes<K>(sin_, l.other);
        const __m256d weight = _mm256_set1_pd(l.weight);
        __m256d m[R];
        for (int r = 0; r < R; ++r) m[r] = _mm256_set1_pd(kInfinity);
        for (int a = 0; a < K; ++a) {
            const __m256d cos_a = _mm256_set1_pd(double(cos_v[a])), sin_a = _mm256_set1_pd(double(sin_v[a]));
            const __m256d h_a = _mm256_set1_pd(h[a]);
            for (int r = 0; r < R; ++r) {
                const __m256d shape =
                    pair_shape(cos_a, sin_a, load_lanes(cos_o + 4 * r), load_lanes(sin_o + 4 * r));
                m[r] = _mm256_min_pd(_mm256_fmadd_pd(weight, shape, h_a), m[r]);  // (new < m) ? new : m
            }
        }
        const __m256d *real = first_lanes_[n_labels_[l.other]];
        __m256d lowest = _mm256_set1_pd(kInfinity);
        for (int r = 0; r < R; ++r) lowest = _mm256_min_pd(lowest, _mm256_blendv_pd(lowest, m[r], real[r]));
        lowest = _mm256_min_pd(lowest, _mm256_permute_pd(lowest, 0b0101));
        lowest = _mm256_min_pd(lowest, _mm256_permute2f128_pd(lowest, lowest, 1));
        float *out = outgoing<K>(l);
        for (int r = 0; r < R; ++r) store_lanes(out + 4 * r, _mm256_and_pd(_mm256_sub_pd(m[r], lowest), real[r]));
    }

    // 1 - cos(p_u - p_v) lane by lane, as pair_shape above: 1 - fma(cos_u, cos_v, sin_u sin_v).
    static __m256d pair_shape(__m256d cos_u, __m256d sin_u, __m256d cos_v, __m256d sin_v) {
        return _mm256_sub_pd(_mm256_set1_pd(1.0), _mm256_fmadd_pd(cos_u, cos_v, _mm256_mul_pd(sin_u, sin_v)));
    }

    const LabelProblem &p_;
    const int K_, width_;
    const int32_t n_;
    const std::vector<int32_t> lines_, row_of_line_;
    // Everything below is by position (lay_out).
    SweepOrder sweep_;
    Incidence inc_;
    Aligned<float> unary_, cos_, sin_;  // n x width; labels past a node's count: unary +inf, phase 0
    Aligned<float> msg_;                // 2 x edges x width; lanes past the receiving node's count are 0
    std::vector<int32_t> n_labels_, labels_, labels_by_node_;
    __m256d first_lanes_[kMaxLabels + 1][2];  // all bits set in the lanes below the index
    std::vector<Progress> progress_;          // per band, with threads
};

}  // namespace

namespace {

// Nodes whose labels differ between two labellings.
int64_t changed_labels(const std::vector<int32_t> &a, const std::vector<int32_t> &b) {
    int64_t changed = 0;
    for (std::size_t v = 0; v < a.size(); ++v) changed += a[v] != b[v];
    return changed;
}

}  // namespace

std::vector<int32_t> solve_labelling(const LabelProblem &problem, int max_sweeps, const SettledLabelling &settled,
                                     SolveReport *report, ThreadPool *pool) {
    std::vector<int32_t> best(problem.n_nodes(), 0);
    std::vector<double> shapes;  // the pair terms of every energy summed here
    double best_energy = problem.energy(best, pool, shapes);
    const double initial_energy = best_energy;
    const double changes_allowed = settled.changed_share * problem.n_nodes();
    Trws trws(problem);
    // The energy depends on the labelling alone: once the labelling settles, it is not summed again.
    std::vector<int32_t> previous = best;
    double previous_energy = best_energy;
    int sweeps = 0, settled_in_a_row = 0;
    while (sweeps < max_sweeps && settled_in_a_row < settled.settled_sweeps) {
        const std::vector<int32_t> &labels = trws.sweep(pool);
        ++sweeps;
        const int64_t changed = changed_labels(labels, previous);
        double e = previous_energy;
        if (changed > 0) {
            previous = labels;
            e = problem.energy(labels, pool, shapes);
        }
        const bool calm = static_cast<double>(changed) <= changes_allowed &&
                          std::fabs(e - previous_energy) <= settled.relative_energy_change * std::fabs(e);
        settled_in_a_row = calm ? settled_in_a_row + 1 : 0;
        previous_energy = e;
        if (e < best_energy) {
            best_energy = e;
            best = labels;
        }
    }
    if (report)
        *report = {best_energy, sweeps, initial_energy,
                   settled_in_a_row >= settled.settled_sweeps ? SolveStop::converged : SolveStop::iteration_cap};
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
// enter any value, nor does which node of a component the union-find keeps as its root.
std::vector<double> unwrap_chosen_field(const LabelProblem &p, const std::vector<int32_t> &labels,
                                        const std::vector<double> &priority) {
    const int32_t n = p.n_nodes();
    std::vector<double> field(n);
    for (int32_t v = 0; v < n; ++v) field[v] = p.label_fieldmap_hz[std::size_t(v) * p.max_labels + labels[v]];
    std::vector<int32_t> parent(n), size(n, 1), tree_start(std::size_t(n) + 1, 0);
    std::iota(parent.begin(), parent.end(), 0);
    std::vector<int32_t> tree_edges;
    tree_edges.reserve(std::size_t(n));
    for (int32_t i : heaviest_first(p)) {
        int32_t ru = find_root(parent, p.edges[i].u), rv = find_root(parent, p.edges[i].v);
        if (ru == rv) continue;
        if (size[ru] > size[rv]) std::swap(ru, rv);  // the smaller tree below the larger keeps finds short
        parent[ru] = rv;
        size[rv] += size[ru];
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
