// label_optimizer.hpp - the choice of one field-map candidate per voxel as a global labelling problem.
//
// Energy of a labelling x (one candidate index per voxel):
//     E(x) = sum_v U_v(x_v) + sum_{(u,v) 4-neighbours} w_uv (1 - cos(2 pi (f_u(x_u) - f_v(x_v)) / P)),
// U_v the voxel's residual excess over its best candidate, w_uv = weight * min(E_u, E_v) (E the voxels'
// signal energies), both divided by one robust energy scale so that the numbers are O(1) (the scale cancels
// from the minimiser). The pair term is periodic in the field difference with the aliasing period P: a wrap
// of the field map costs nothing, so no unwrapping is needed before the labelling. Scaling w by the darker
// voxel's energy lets the labelling cut where the signal is dark: real field maps jump at tissue-air
// boundaries, and a constant weight would move such a jump onto a straight line through tissue.
//
// The optimiser is sequential tree-reweighted message passing (TRW-S, Kolmogorov, IEEE TPAMI 2006;28:1568)
// over the raster order: forward and backward sweeps of min-sum messages, each node weighted by
// 1 / max(#earlier neighbours, #later neighbours), a labelling decoded in every forward sweep, and the
// lowest-energy labelling seen is kept. The pair term is not a metric, so graph-cut expansion moves would not
// be exact; TRW-S needs no such property and handles each voxel's own number of candidates.
//
// Arithmetic: every pair cost, message and energy is formed by the fused operations written out in
// label_optimizer.cpp (not left to the compiler's contraction), so the labelling is the same bit for bit
// whatever code path computes it.
//
// Order and threads: a sweep must visit node v after its earlier neighbours (forward) or its later ones
// (backward), and reads nothing else written in that sweep, so any order that keeps to this gives the
// sweep in node order bit for bit. When the problem gives its lines' rows, the lines of a row are swept one
// after the other (for a volume, a row of voxels and the same row in the next slice, whose links back to
// it are then still in the caches); when it gives its nodes' columns, every row is cut at the same columns
// into one band per thread, a node's earlier neighbours then lie in its own band or, along its line, in
// the band next to it, and each thread sweeps its band through all rows, waiting only for the neighbouring
// band to finish each row. The labelling is bit-identical for every thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "core/solve_stop.hpp"

namespace orvex {
class ThreadPool;
}

namespace orvex::regularized {

// Most candidates per node the solver takes (its sweeps are compiled for each count up to this).
inline constexpr int kMaxLabels = 8;

// A 4-connected labelling problem on the voxels of a mask. Nodes are numbered in raster order.
struct LabelProblem {
    int max_labels = 0;                    // 1..kMaxLabels
    double period_hz = 0.0;
    std::vector<int32_t> n_labels;         // per node, 1..max_labels
    std::vector<double> unary;             // n_nodes x max_labels (entries past n_labels unused)
    std::vector<double> label_fieldmap_hz;       // n_nodes x max_labels, the candidates' field values
    std::vector<double> label_cos, label_sin;  // cos and sin of 2 pi f / P, filled by prepare_pair_terms
    struct Edge {
        int32_t u, v;   // u < v
        double weight;  // of the periodic pair term
    };
    std::vector<Edge> edges;
    // First node of every image line (the voxels of one row along x), increasing from 0; empty means one
    // line.
    std::vector<int32_t> line_start;
    // Per node, its column (x for image rows): columns rise along every line, and links between two lines
    // join nodes of one column (as the links along y and z of an image do). They let the solver split the
    // lines between threads; empty: the sweeps run on one thread.
    std::vector<int32_t> column;
    // Per line, its row (y for the image rows of a volume's slices): the lines of one row are swept one
    // after the other, rows in increasing order, and no link may go from a later row to an earlier one.
    // Empty: every line is a row of its own, in node order.
    std::vector<int32_t> line_row;

    int n_nodes() const { return static_cast<int>(n_labels.size()); }
    // Fills label_cos and label_sin from label_fieldmap_hz (over `pool` when one is given; the same values on any
    // number of threads); needed before pair_cost, energy and solve.
    void prepare_pair_terms(ThreadPool *pool = nullptr);
    double pair_cost(const Edge &e, int label_u, int label_v) const;
    // E(x); its pair terms are formed over `pool` when one is given, with the same total on any number of threads.
    double energy(const std::vector<int32_t> &labels, ThreadPool *pool = nullptr) const;
    // The same, with the pair terms of a block of edges held in `shapes`: a caller that sums many
    // labellings, as the solver does after every sweep that changed one, sizes that storage once.
    double energy(const std::vector<int32_t> &labels, ThreadPool *pool, std::vector<double> &shapes) const;
};

struct SolveReport {
    double energy = 0.0;          // of the returned labelling
    int sweeps = 0;               // forward-backward sweeps run
    double initial_energy = 0.0;  // of the starting labelling (every node's first candidate)
    SolveStop stop = SolveStop::not_run;  // converged: the labelling settled (SettledLabelling); else the cap
};

// When the labelling has converged. TRW-S decodes a labelling in every forward sweep; once the messages
// have settled, a sweep changes the labels of a few nodes on flat stretches of the energy (ties between
// candidates a hair apart), which moves the energy by far less than the noise does. A sweep is settled
// when its labelling differs from the previous sweep's at no more than `changed_share` of the nodes and
// its energy from the previous one by no more than `relative_energy_change` of the energy's magnitude;
// the solver stops after `settled_sweeps` settled sweeps in a row (one settled sweep can be a pause of a
// change that is still crossing the image). Values and how they were chosen: docs/swapfree.md.
struct SettledLabelling {
    double changed_share = 1e-4;
    double relative_energy_change = 1e-4;
    int settled_sweeps = 3;
};

// TRW-S with at most max_sweeps forward-backward sweeps, stopping earlier when the labelling has settled
// (`settled`). Returns the lowest-energy labelling decoded. With a pool of more than one thread and the
// nodes' columns given, the sweeps run over bands of columns in parallel (same result). Lines that do not
// rise from node 0, or columns and rows that break their rules, throw std::invalid_argument.
std::vector<int32_t> solve_labelling(const LabelProblem &problem, int max_sweeps, const SettledLabelling &settled,
                                     SolveReport *report = nullptr, ThreadPool *pool = nullptr);

// The chosen field values made continuous: starting from the node of largest `priority` in every connected
// component, each node is reached over the heaviest available edge and its field value moved by whole
// periods to within P/2 of its neighbour's (ties between edges of equal weight go to the higher edge index).
// Only meaningful when the residual is exactly periodic. Weights and priorities must not be NaN.
std::vector<double> unwrap_chosen_field(const LabelProblem &problem, const std::vector<int32_t> &labels,
                                        const std::vector<double> &priority);

}  // namespace orvex::regularized
