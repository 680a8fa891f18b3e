// region_evidence.cpp - regions of the labelling re-labelled on their own evidence with a truncated
// boundary (method in region_evidence.hpp).
#include "regularized/region_evidence.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "core/constants.hpp"

namespace orvex::regularized {
namespace {

// A link joins a region when its darker voxel holds at least this share of the brightest energy within
// kLevelReach links of either end (a magnitude of half the surrounding tissue's): a band below half the
// tissue's magnitude, up to 2 kLevelReach - 1 voxels wide, parts regions, whatever the tissue's own level
// (muscle beside fat of three times its energy stays joined).
constexpr double kBandContrast = 0.25;
constexpr int kLevelReach = 3;
// A link joins a region only where its two voxels' labelled fields agree within P/16: a jump of a fraction
// of a period parts regions even across a band too bright to part them (half the tissue's magnitude or
// more), where an organ's truth lies half a period from the body and its swap 0.1 to 0.2 periods. Within
// tissue a smooth field changes by a few Hz from voxel to voxel, far below P/16 (20 Hz at P = 325 Hz).
const double kContinuousShape = 1.0 - std::cos(kTwoPi / 16.0);
// Fewer voxels make no organ: their summed data are noise.
constexpr int kMinRegionNodes = 16;
// Jumps beyond P/8 cost the same on a region's boundary.
const double kTruncatedShape = 1.0 - std::cos(kTwoPi / 8.0);

int find_root(std::vector<int32_t> &parent, int32_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
}

double shape(const LabelProblem &p, int32_t u, int a, int32_t v, int b) {
    const std::size_t iu = std::size_t(u) * p.max_labels + a, iv = std::size_t(v) * p.max_labels + b;
    return 1.0 - std::fma(p.label_cos[iu], p.label_cos[iv], p.label_sin[iu] * p.label_sin[iv]);
}

// Region index per node: the groups joined by links within a slice between voxels bright against the
// tissue around them whose labelled fields agree, of at least kMinRegionNodes voxels; -1 for every other
// node (bands, dark fringes, specks).
std::vector<int32_t> split_slice_regions(const LabelProblem &p, const std::vector<double> &relative_energy,
                                         const std::vector<int32_t> &slice, const std::vector<int32_t> &labels) {
    const int32_t n = p.n_nodes();
    auto in_slice = [&](const LabelProblem::Edge &e) { return slice[e.u] == slice[e.v]; };
    // The surrounding tissue's level: the largest energy within kLevelReach in-slice links.
    std::vector<double> level(relative_energy), reached(relative_energy);
    for (int step = 0; step < kLevelReach; ++step) {
        for (const auto &e : p.edges)
            if (in_slice(e)) {
                reached[e.u] = std::max(reached[e.u], level[e.v]);
                reached[e.v] = std::max(reached[e.v], level[e.u]);
            }
        level = reached;
    }
    std::vector<int32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    for (const auto &e : p.edges)
        if (in_slice(e) &&
            std::min(relative_energy[e.u], relative_energy[e.v]) >= kBandContrast * std::max(level[e.u], level[e.v]) &&
            shape(p, e.u, labels[e.u], e.v, labels[e.v]) <= kContinuousShape)
            parent[find_root(parent, e.u)] = find_root(parent, e.v);
    std::vector<int32_t> size(n, 0), id(n, -1), region(n, -1);
    for (int32_t v = 0; v < n; ++v) ++size[find_root(parent, v)];
    int32_t regions = 0;
    for (int32_t v = 0; v < n; ++v) {
        const int32_t root = find_root(parent, v);
        if (size[root] < kMinRegionNodes) continue;
        if (id[root] < 0) id[root] = regions++;
        region[v] = id[root];
    }
    return region;
}

// Per node, the indices of its edges (CSR).
struct EdgesOfNodes {
    std::vector<int32_t> start, edge;
};

EdgesOfNodes edges_of_nodes(const LabelProblem &p) {
    EdgesOfNodes inc;
    inc.start.assign(std::size_t(p.n_nodes()) + 1, 0);
    for (const auto &e : p.edges) ++inc.start[e.u + 1], ++inc.start[e.v + 1];
    std::partial_sum(inc.start.begin(), inc.start.end(), inc.start.begin());
    inc.edge.resize(2 * p.edges.size());
    std::vector<int32_t> fill(inc.start.begin(), inc.start.end() - 1);
    for (std::size_t i = 0; i < p.edges.size(); ++i)
        inc.edge[fill[p.edges[i].u]++] = inc.edge[fill[p.edges[i].v]++] = static_cast<int32_t>(i);
    return inc;
}

// The problem of a set of nodes (in increasing order, `local` their index there, -1 for nodes outside):
// their residual excess plus the penalty of every link that leaves the set against the other end's label,
// truncated at kTruncatedShape where that end is `truncated` (every end when null), and the links among
// them (in the order of their first node, then of the problem's edges).
LabelProblem own_problem(const LabelProblem &p, const EdgesOfNodes &inc, const std::vector<int32_t> &nodes,
                         const std::vector<int32_t> &local, const std::vector<uint8_t> *truncated,
                         const std::vector<int32_t> &labels) {
    const int K = p.max_labels;
    LabelProblem own;
    own.max_labels = K;
    own.period_hz = p.period_hz;
    own.n_labels.resize(nodes.size());
    own.unary.resize(nodes.size() * K);
    own.label_fieldmap_hz.resize(nodes.size() * K);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const int32_t v = nodes[i];
        own.n_labels[i] = p.n_labels[v];
        for (int a = 0; a < K; ++a) {
            own.unary[i * K + a] = p.unary[std::size_t(v) * K + a];
            own.label_fieldmap_hz[i * K + a] = p.label_fieldmap_hz[std::size_t(v) * K + a];
        }
        for (int32_t j = inc.start[v]; j < inc.start[v + 1]; ++j) {
            const auto &e = p.edges[inc.edge[j]];
            const int32_t other = e.u == v ? e.v : e.u;
            if (local[other] >= 0) {
                if (e.u == v) own.edges.push_back({local[e.u], local[e.v], e.weight});
                continue;
            }
            const double cap = !truncated || (*truncated)[other] ? kTruncatedShape : 2.0;  // 1 - cos <= 2
            for (int a = 0; a < p.n_labels[v]; ++a)
                own.unary[i * K + a] += e.weight * std::min(shape(p, v, a, other, labels[other]), cap);
        }
    }
    own.prepare_pair_terms();
    return own;
}

// The voxels outside every region (bands, dark fringes), labelled again against the regions' labels. In a
// slice where a region changed, with the truncated penalty towards the regions that changed (whose jump is
// then placed at their edge) and the ordinary one elsewhere, so that a band follows the region it does not
// part from. In a slice where none changed, with the truncated penalty towards every region: a band between
// an organ half a period from the body and the body otherwise splits the jump into two cheaper ones over
// its swapped candidate (0.2 P from the organ, 0.3 P from the body), which its own data, at a third of the
// tissue's magnitude, barely tell from the truth. There a change is kept only in a connected group of at
// least kMinRegionNodes voxels that change: a single dark voxel freed from its neighbours follows its noise.
void relabel_fringes(const LabelProblem &p, const EdgesOfNodes &inc, const std::vector<int32_t> &region,
                     const std::vector<int32_t> &slice, const std::vector<uint8_t> &changed,
                     const std::vector<uint8_t> &slice_changed, int max_sweeps, const SettledLabelling &settled,
                     std::vector<int32_t> &labels) {
    std::vector<int32_t> nodes, local(std::size_t(p.n_nodes()), -1);
    std::vector<uint8_t> truncated(std::size_t(p.n_nodes()), 0);
    for (int32_t v = 0; v < p.n_nodes(); ++v) {
        if (region[v] < 0)
            local[v] = static_cast<int32_t>(nodes.size()), nodes.push_back(v);
        else
            truncated[v] = changed[region[v]] || !slice_changed[std::size_t(slice[v])];
    }
    if (nodes.empty()) return;
    const std::vector<int32_t> fringe =
        solve_labelling(own_problem(p, inc, nodes, local, &truncated, labels), max_sweeps, settled);
    // Groups of changing voxels of slices where no region changed, joined by their links.
    std::vector<int32_t> parent(std::size_t(p.n_nodes()));
    std::iota(parent.begin(), parent.end(), 0);
    auto moves = [&](int32_t v) {
        return local[v] >= 0 && !slice_changed[std::size_t(slice[v])] && fringe[std::size_t(local[v])] != labels[v];
    };
    for (const auto &e : p.edges)
        if (moves(e.u) && moves(e.v)) parent[find_root(parent, e.u)] = find_root(parent, e.v);
    std::vector<int32_t> group_size(std::size_t(p.n_nodes()), 0);
    for (int32_t v : nodes)
        if (moves(v)) ++group_size[find_root(parent, v)];
    std::vector<int32_t> relabelled(labels);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (!moves(nodes[i]) || group_size[find_root(parent, nodes[i])] >= kMinRegionNodes)
            relabelled[nodes[i]] = fringe[i];
    labels.swap(relabelled);
}

// The region of largest energy of every slice (indexed by slice; -1 for a slice without regions) and the
// nodes of every region, in increasing order.
struct RegionMembers {
    std::vector<int32_t> frame_of_slice, slice_of_region;
    std::vector<std::vector<int32_t>> nodes;
};

RegionMembers region_members(const std::vector<int32_t> &region, int32_t n_regions,
                             const std::vector<double> &relative_energy, const std::vector<int32_t> &slice) {
    RegionMembers m;
    std::vector<double> energy(n_regions, 0.0);
    m.slice_of_region.assign(n_regions, 0);
    m.nodes.resize(n_regions);
    for (std::size_t v = 0; v < region.size(); ++v)
        if (region[v] >= 0) {
            energy[region[v]] += relative_energy[v];
            m.slice_of_region[region[v]] = slice[v];
            m.nodes[region[v]].push_back(static_cast<int32_t>(v));
        }
    for (int32_t r = 0; r < n_regions; ++r) {
        const std::size_t s = std::size_t(m.slice_of_region[r]);
        if (s >= m.frame_of_slice.size()) m.frame_of_slice.resize(s + 1, -1);
        int32_t &frame = m.frame_of_slice[s];
        if (frame < 0 || energy[r] > energy[frame]) frame = r;
    }
    return m;
}

// The summed residual excess of `nodes` under their labels `of_nodes`.
double data_term(const LabelProblem &p, const std::vector<int32_t> &nodes, const std::vector<int32_t> &of_nodes) {
    double sum = 0.0;
    for (std::size_t i = 0; i < nodes.size(); ++i) sum += p.unary[std::size_t(nodes[i]) * p.max_labels + of_nodes[i]];
    return sum;
}

// One region labelled again on its own problem (all links leaving it truncated); the new labels are kept
// when they lower both that problem's energy and the region's data term. `local` is -1 everywhere on entry
// and on return. Returns whether the labels changed.
bool relabel_region(const LabelProblem &p, const EdgesOfNodes &inc, const std::vector<int32_t> &nodes,
                    int max_sweeps, const SettledLabelling &settled, std::vector<int32_t> &local,
                    std::vector<int32_t> &labels) {
    for (std::size_t i = 0; i < nodes.size(); ++i) local[nodes[i]] = static_cast<int32_t>(i);
    const LabelProblem own = own_problem(p, inc, nodes, local, nullptr, labels);
    for (int32_t v : nodes) local[v] = -1;
    std::vector<int32_t> current(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) current[i] = labels[nodes[i]];
    const std::vector<int32_t> proposed = solve_labelling(own, max_sweeps, settled);
    const double now = own.energy(current), then = own.energy(proposed);
    if (proposed == current || !(then < now - 1e-9 * std::fabs(now)) ||
        !(data_term(p, nodes, proposed) < data_term(p, nodes, current)))
        return false;
    for (std::size_t i = 0; i < nodes.size(); ++i) labels[nodes[i]] = proposed[i];
    return true;
}

}  // namespace

int relabel_regions_on_own_evidence(const LabelProblem &p, const std::vector<double> &relative_energy,
                                    const std::vector<int32_t> &slice, int max_sweeps, const SettledLabelling &settled,
                                    std::vector<int32_t> &labels) {
    if (p.n_nodes() == 0) return 0;
    const std::vector<int32_t> region = split_slice_regions(p, relative_energy, slice, labels);
    const int32_t n_regions = 1 + *std::max_element(region.begin(), region.end());
    if (n_regions < 2) return 0;
    const RegionMembers members = region_members(region, n_regions, relative_energy, slice);
    const EdgesOfNodes inc = edges_of_nodes(p);
    std::vector<int32_t> local(std::size_t(p.n_nodes()), -1);
    std::vector<uint8_t> changed(n_regions, 0);
    for (int32_t r = 0; r < n_regions; ++r)
        if (members.frame_of_slice[std::size_t(members.slice_of_region[r])] != r)
            changed[r] = relabel_region(p, inc, members.nodes[r], max_sweeps, settled, local, labels);
    std::vector<uint8_t> slice_changed(std::size_t(1 + *std::max_element(slice.begin(), slice.end())), 0);
    for (int32_t r = 0; r < n_regions; ++r) slice_changed[std::size_t(members.slice_of_region[r])] |= changed[r];
    relabel_fringes(p, inc, region, slice, changed, slice_changed, max_sweeps, settled, labels);
    return static_cast<int>(std::count(changed.begin(), changed.end(), 1));
}

}  // namespace orvex::regularized
