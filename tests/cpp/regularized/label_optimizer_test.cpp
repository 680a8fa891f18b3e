// Tests of the labelling: the periodic pair term, TRW-S against exhaustive search on small problems, the
// solver against a plain transcription of its arithmetic (bit for bit, on one thread and on bands of columns on
// several), and the unwrapping of the chosen field.
#include "regularized/label_optimizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <string>

#include "label_problems.hpp"
#include "core/thread_pool.hpp"

namespace {

using namespace orvex::regularized;
using orvex_test::masked_grid;
using orvex_test::never_settled;

// A grid problem of nx x ny nodes, every pair of 4-neighbours linked, random unaries and field values.
LabelProblem random_grid(int nx, int ny, int labels, double weight, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    LabelProblem p;
    p.max_labels = labels;
    p.period_hz = 300.0;
    const int n = nx * ny;
    p.n_labels.assign(n, labels);
    p.unary.resize(std::size_t(n) * labels);
    p.label_fieldmap_hz.resize(std::size_t(n) * labels);
    for (int v = 0; v < n; ++v) {
        if (v % 5 == 2) p.n_labels[v] = 1;  // some voxels have a single candidate
        for (int a = 0; a < labels; ++a) {
            p.unary[v * labels + a] = a == 0 ? 0.0 : unit(rng);
            p.label_fieldmap_hz[v * labels + a] = 300.0 * (unit(rng) - 0.5);
        }
    }
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const int v = x + nx * y;
            if (x + 1 < nx) p.edges.push_back({v, v + 1, weight * (0.2 + unit(rng))});
            if (y + 1 < ny) p.edges.push_back({v, v + nx, weight * (0.2 + unit(rng))});
        }
    p.prepare_pair_terms();
    return p;
}

double brute_force_minimum(const LabelProblem &p) {
    std::vector<int32_t> labels(p.n_nodes(), 0);
    double best = INFINITY;
    while (true) {
        best = std::min(best, p.energy(labels));
        int v = 0;
        while (v < p.n_nodes() && ++labels[v] == p.n_labels[v]) labels[v++] = 0;
        if (v == p.n_nodes()) return best;
    }
}

TEST(PairCost, IsPeriodicInTheFieldDifference) {
    LabelProblem p;
    p.max_labels = 1;
    p.period_hz = 312.5;
    p.n_labels = {1, 1};
    p.unary = {0.0, 0.0};
    const LabelProblem::Edge e{0, 1, 2.0};
    auto cost = [&](double fu, double fv) {
        p.label_fieldmap_hz = {fu, fv};
        p.prepare_pair_terms();
        return p.pair_cost(e, 0, 0);
    };
    // Values of 2 (1 - cos) are exact to a few roundings of the cosine: 1e-12 absolute.
    EXPECT_NEAR(cost(40.0, 40.0), 0.0, 1e-12);
    EXPECT_NEAR(cost(40.0, 40.0 + 312.5), 0.0, 1e-12);
    EXPECT_NEAR(cost(-100.0, -100.0 + 3 * 312.5), 0.0, 1e-12);
    EXPECT_NEAR(cost(0.0, 312.5 / 2), 4.0, 1e-12);
    for (double d : {10.0, 150.0, 250.0})
        for (int wraps : {-2, 1, 3})
            EXPECT_NEAR(cost(20.0, 20.0 + d + wraps * 312.5), cost(20.0, 20.0 + d), 1e-12) << d;
}

TEST(SolveLabelling, ReachesTheExactOptimumOfAChain) {
    // On a chain (a tree) TRW-S is exact: the decoded labelling is a global minimum.
    for (unsigned seed = 1; seed <= 5; ++seed) {
        const LabelProblem p = random_grid(9, 1, 3, 0.8, seed);
        SolveReport report;
        const std::vector<int32_t> labels = solve_labelling(p, 50, SettledLabelling{}, &report);
        EXPECT_NEAR(report.energy, brute_force_minimum(p), 1e-12) << seed;
        EXPECT_NEAR(p.energy(labels), report.energy, 1e-12) << seed;
    }
}

TEST(SolveLabelling, ReportsWhyItStopped) {
    // A chain settles in a few sweeps: two sweeps in a row that change no label end it well before the cap.
    // One sweep allowed: the cap ends it. The start is every node's first candidate (unary 0 on a random
    // grid's first label is not guaranteed, so the initial energy is summed here and compared).
    const LabelProblem p = random_grid(9, 1, 3, 0.8, 3);
    SolveReport settled, capped;
    solve_labelling(p, 200, SettledLabelling{}, &settled);
    EXPECT_EQ(settled.stop, orvex::SolveStop::converged);
    EXPECT_LT(settled.sweeps, 200);
    EXPECT_LE(settled.energy, settled.initial_energy);
    solve_labelling(p, 1, SettledLabelling{}, &capped);
    EXPECT_EQ(capped.stop, orvex::SolveStop::iteration_cap);
    EXPECT_EQ(capped.sweeps, 1);
    const std::vector<int32_t> first(p.n_nodes(), 0);
    EXPECT_NEAR(capped.initial_energy, p.energy(first), 1e-12 * std::fabs(p.energy(first)));
}

TEST(SolveLabelling, FindsTheOptimumOfSmallLoopyGrids) {
    // 3 x 3 grids with loops: 3^9 labellings enumerated. Weights from weak to dominant.
    for (double weight : {0.1, 1.0, 5.0})
        for (unsigned seed = 1; seed <= 4; ++seed) {
            const LabelProblem p = random_grid(3, 3, 3, weight, seed);
            SolveReport report;
            solve_labelling(p, 100, SettledLabelling{}, &report);
            EXPECT_NEAR(report.energy, brute_force_minimum(p), 1e-9) << weight << " " << seed;
        }
}

// The solver transcribed plainly: per node, its edges found by scanning the edge list; loops over each
// node's own labels; the fused operations as the solver's header states them. Messages, unary terms and
// phases are stored as `Message`: float as the solver stores them, or double to see what that rounding
// changes.
template <class Message = float>
class ReferenceTrws {
public:
    explicit ReferenceTrws(const LabelProblem &p)
        : p_(p), msg_(2 * p.edges.size() * p.max_labels, 0.0), labels_(p.n_nodes(), 0) {}

    std::vector<int32_t> solve(int max_sweeps, const SettledLabelling &rule, SolveReport &report) {
        std::vector<int32_t> best(p_.n_nodes(), 0), previous = best;
        double best_energy = p_.energy(best), previous_energy = best_energy;
        const double initial_energy = best_energy;
        int sweeps = 0, settled = 0;
        while (sweeps < max_sweeps && settled < rule.settled_sweeps) {
            for (int v = 0; v < p_.n_nodes(); ++v) visit(v, true);
            for (int v = p_.n_nodes() - 1; v >= 0; --v) visit(v, false);
            ++sweeps;
            const double e = p_.energy(labels_);
            int changed = 0;
            for (int v = 0; v < p_.n_nodes(); ++v) changed += labels_[v] != previous[v];
            const bool calm = changed <= rule.changed_share * p_.n_nodes() &&
                              std::fabs(e - previous_energy) <= rule.relative_energy_change * std::fabs(e);
            settled = calm ? settled + 1 : 0;
            previous = labels_, previous_energy = e;
            if (e < best_energy) best_energy = e, best = labels_;
        }
        report = {best_energy, sweeps, initial_energy,
                  settled >= rule.settled_sweeps ? orvex::SolveStop::converged : orvex::SolveStop::iteration_cap};
        return best;
    }

private:
    static double stored(double value) { return static_cast<Message>(value); }
    double shape(int u, int a, int v, int b) const {
        const std::size_t iu = std::size_t(u) * p_.max_labels + a, iv = std::size_t(v) * p_.max_labels + b;
        return 1.0 - std::fma(stored(p_.label_cos[iu]), stored(p_.label_cos[iv]),
                              stored(p_.label_sin[iu]) * stored(p_.label_sin[iv]));
    }
    // Message over edge e arriving at its end u (at_u) or v.
    Message *into(std::size_t e, bool at_u) { return &msg_[(2 * e + (at_u ? 1 : 0)) * p_.max_labels]; }

    void visit(int v, bool forward) {
        const int nv = p_.n_labels[v];
        std::vector<std::size_t> mine;
        for (std::size_t e = 0; e < p_.edges.size(); ++e)
            if (p_.edges[e].u == v || p_.edges[e].v == v) mine.push_back(e);
        int earlier = 0, later = 0;
        for (std::size_t e : mine) (p_.edges[e].v == v ? earlier : later) += 1;
        const double gamma = std::max(earlier, later) > 0 ? 1.0 / std::max(earlier, later) : 0.0;
        std::vector<double> belief(nv);
        for (int a = 0; a < nv; ++a) belief[a] = stored(p_.unary[std::size_t(v) * p_.max_labels + a]);
        for (std::size_t e : mine)
            for (int a = 0; a < nv; ++a) belief[a] += into(e, p_.edges[e].u == v)[a];
        if (forward) {
            int best = 0;
            double best_cost = INFINITY;
            for (int a = 0; a < nv; ++a) {
                double cost = stored(p_.unary[std::size_t(v) * p_.max_labels + a]);
                for (std::size_t e : mine) {
                    const LabelProblem::Edge &edge = p_.edges[e];
                    cost = edge.u == v ? cost + into(e, true)[a]
                                       : std::fma(edge.weight, shape(edge.u, labels_[edge.u], v, a), cost);
                }
                if (cost < best_cost) best_cost = cost, best = a;
            }
            labels_[v] = best;
        }
        for (std::size_t e : mine) {
            const LabelProblem::Edge &edge = p_.edges[e];
            if ((edge.u == v) != forward) continue;  // forward: to later nodes only
            const int other = edge.u == v ? edge.v : edge.u, no = p_.n_labels[other];
            const Message *reverse = into(e, edge.u == v);
            std::vector<double> sent(no);
            double lowest = INFINITY;
            for (int b = 0; b < no; ++b) {
                double m = INFINITY;
                for (int a = 0; a < nv; ++a)
                    m = std::min(m, std::fma(edge.weight, shape(v, a, other, b),
                                             std::fma(gamma, belief[a], -double(reverse[a]))));
                sent[b] = m;
                lowest = std::min(lowest, m);
            }
            Message *out = into(e, edge.u != v);
            for (int b = 0; b < no; ++b) out[b] = static_cast<Message>(sent[b] - lowest);
        }
    }

    const LabelProblem &p_;
    std::vector<Message> msg_;
    std::vector<int32_t> labels_;
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct BandCase {
    const char *name;
    int nx, ny, nz, max_labels;
    std::function<bool(int, int, int)> inside;
};

// Two discs per slice with holes punched in them (several connected components, lines broken into runs,
// rows with no voxel at all), a full grid, and a volume whose slices are linked.
const std::vector<BandCase> &band_cases() {
    static const std::vector<BandCase> cases{
        {"full grid", 23, 17, 1, 3, [](int, int, int) { return true; }},
        {"discs with holes", 40, 30, 1, 3,
         [](int x, int y, int) {
             const bool disc = (x - 10) * (x - 10) + (y - 12) * (y - 12) < 81 ||
                               (x - 29) * (x - 29) + (y - 17) * (y - 17) < 100;
             return disc && (x * 7 + y * 3) % 11 != 0;
         }},
        {"linked slices", 21, 13, 4, 3, [](int x, int y, int z) { return (x + 2 * y + 5 * z) % 9 != 0 && y != 6; }},
        {"five labels", 19, 11, 2, 5, [](int x, int y, int) { return (x * y) % 7 != 3; }},
    };
    return cases;
}

TEST(SolveLabelling, EqualsThePlainTranscriptionAndIsTheSameOnAnyNumberOfThreads) {
    // The solver runs the transcription's messages whatever its storage and loop order: the same labelling
    // and sweeps, and its energy (signal-energy units, O(1) per node) to a relative 1e-12, far below the
    // 1e-4 relative energy change the stopping rule counts. On more threads every number is the one-thread
    // solver's, bit for bit.
    for (const BandCase &c : band_cases())
        for (unsigned seed : {1u, 2u}) {
            const LabelProblem p = masked_grid(c.nx, c.ny, c.nz, c.max_labels, seed, c.inside);
            SolveReport expected_report;
            const std::vector<int32_t> expected = ReferenceTrws<>(p).solve(30, SettledLabelling{}, expected_report);
            const std::string what = std::string(c.name) + ", seed " + std::to_string(seed);
            SolveReport one_report;
            const std::vector<int32_t> one = solve_labelling(p, 30, SettledLabelling{}, &one_report);
            EXPECT_EQ(one, expected) << what;
            EXPECT_NEAR(one_report.energy, expected_report.energy, 1e-12 * std::fabs(expected_report.energy)) << what;
            EXPECT_EQ(one_report.sweeps, expected_report.sweeps) << what;
            EXPECT_EQ(one_report.stop, expected_report.stop) << what;
            EXPECT_NEAR(one_report.initial_energy, expected_report.initial_energy,
                        1e-12 * std::fabs(expected_report.initial_energy)) << what;
            for (int threads : {2, 3, 5}) {
                orvex::ThreadPool pool(threads);
                SolveReport report;
                EXPECT_EQ(solve_labelling(p, 30, SettledLabelling{}, &report, &pool), one) << what << ", " << threads << " threads";
                EXPECT_TRUE(same_bits(report.energy, one_report.energy)) << what << ", " << threads << " threads";
                EXPECT_EQ(report.sweeps, one_report.sweeps) << what << ", " << threads << " threads";
            }
        }
}

TEST(SolveLabelling, BandsOnALargeProblemGiveTheLabellingOfOneThread) {
    // 200 x 150 voxels with holes: many rows per band, so the threads run side by side for most of
    // every sweep and wait on each other at row starts. After one or two sweeps the labelling still
    // depends on every message, so a node that ran ahead of a neighbour would show; after many it has
    // settled, and what counts is the energy's last bit.
    const LabelProblem p = masked_grid(200, 150, 1, 3, 7, [](int x, int y, int) {
        return (x - 100) * (x - 100) + (y - 75) * (y - 75) < 70 * 70 && (x / 9 + y / 13) % 5 != 0;
    });
    for (int sweeps : {1, 2, 25}) {
        SolveReport one_report;
        const std::vector<int32_t> one = solve_labelling(p, sweeps, never_settled(), &one_report);
        for (int threads : {2, 3, 5}) {
            orvex::ThreadPool pool(threads);
            SolveReport report;
            EXPECT_EQ(solve_labelling(p, sweeps, never_settled(), &report, &pool), one) << threads << " threads, " << sweeps;
            EXPECT_TRUE(same_bits(report.energy, one_report.energy)) << threads << " threads, " << sweeps;
        }
    }
}

TEST(SolveLabelling, SinglePrecisionLanesReachTheEnergyOfDoubleOnes) {
    // Messages, unary terms and phases rounded to single precision perturb each sweep by a relative 6e-8;
    // after the same sweeps the labellings' energies (signal-energy units, O(1) per node) agree far inside
    // the stopping rule's 1e-4.
    for (const BandCase &c : band_cases()) {
        const LabelProblem p = masked_grid(c.nx, c.ny, c.nz, c.max_labels, 3, c.inside);
        SolveReport single, twice;
        solve_labelling(p, 25, never_settled(), &single);
        ReferenceTrws<double>(p).solve(25, never_settled(), twice);
        EXPECT_NEAR(single.energy, twice.energy, 1e-7 * std::fabs(twice.energy)) << c.name;
    }
}

TEST(SolveLabelling, StopsOnceSettledWithTheEnergyOfManyMoreSweeps) {
    // A volume of linked slices whose candidates compete (weights near the unary terms): the labelling
    // counts as settled well before the cap, and 150 sweeps more lower its energy by less than the rule's
    // relative 1e-4 per sweep allows over the settled sweeps.
    const LabelProblem p = masked_grid(60, 40, 6, 3, 11, [](int x, int y, int) {
        return (x - 30) * (x - 30) + (y - 20) * (y - 20) < 19 * 19;
    });
    SolveReport settled, long_run;
    const std::vector<int32_t> labels = solve_labelling(p, 200, SettledLabelling{}, &settled);
    solve_labelling(p, 200, never_settled(), &long_run);
    EXPECT_EQ(settled.stop, orvex::SolveStop::converged);
    EXPECT_LT(settled.sweeps, 60);
    EXPECT_EQ(long_run.sweeps, 200);
    EXPECT_LE(settled.energy - long_run.energy, 1e-4 * std::fabs(long_run.energy));
    EXPECT_NEAR(p.energy(labels), settled.energy, 1e-12 * std::fabs(settled.energy));
}

TEST(SolveLabelling, RefusesLinesThatDoNotRiseFromTheFirstNode) {
    LabelProblem p = random_grid(4, 3, 2, 1.0, 1);
    for (const std::vector<int32_t> &starts : {std::vector<int32_t>{1, 4}, {0, 4, 4, 8}, {0, 8, 4}, {0, 12}}) {
        p.line_start = starts;
        EXPECT_THROW(solve_labelling(p, 5, SettledLabelling{}), std::invalid_argument) << starts.size();
    }
}

TEST(SolveLabelling, RefusesColumnsAndRowsThatWouldVisitANodeBeforeItsNeighbour) {
    // 4 x 3 grid, one line per row: x is a valid column and y a valid row; each broken variant would let a
    // sweep (or a thread's band) visit a node before an earlier neighbour it reads from, so it is refused
    // on any number of threads.
    LabelProblem p = random_grid(4, 3, 2, 1.0, 1);
    p.line_start = {0, 4, 8};
    const std::vector<int32_t> x{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}, y{0, 1, 2};
    const struct {
        const char *name;
        std::vector<int32_t> column, line_row;
    } broken[] = {
        {"one column short", {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2}, y},
        {"negative column", {-1, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}, y},
        {"columns falling along a line", {0, 2, 1, 3, 0, 1, 2, 3, 0, 1, 2, 3}, y},
        {"a link across lines between columns", {0, 1, 2, 3, 0, 1, 2, 4, 0, 1, 2, 3}, y},
        {"one row short", x, {0, 1}},
        {"a link from a later row to an earlier one", x, {1, 0, 2}},
    };
    for (int threads : {1, 2}) {
        orvex::ThreadPool pool(threads);
        for (const std::vector<int32_t> &rows : {y, std::vector<int32_t>{0, 0, 0}, std::vector<int32_t>{}}) {
            p.column = x;  // rows may also be shared: the three lines are then swept together
            p.line_row = rows;
            EXPECT_NO_THROW(solve_labelling(p, 5, SettledLabelling{}, nullptr, &pool)) << threads << ", " << rows.size();
        }
        for (const auto &c : broken) {
            p.column = c.column;
            p.line_row = c.line_row;
            EXPECT_THROW(solve_labelling(p, 5, SettledLabelling{}, nullptr, &pool), std::invalid_argument) << c.name << ", " << threads;
        }
    }
}

TEST(UnwrapChosenField, RestoresAWrappedRampUpToWholePeriods) {
    // A ramp over four periods, wrapped into [-P/2, P/2), one candidate per node.
    const int nx = 40, ny = 3;
    LabelProblem p;
    p.max_labels = 1;
    p.period_hz = 100.0;
    std::vector<double> ramp;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            ramp.push_back(-150.0 + 10.0 * x + 3.0 * y);
            p.label_fieldmap_hz.push_back(std::remainder(ramp.back(), p.period_hz));
            p.n_labels.push_back(1);
            p.unary.push_back(0.0);
        }
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const int v = x + nx * y;
            if (x + 1 < nx) p.edges.push_back({v, v + 1, 1.0});
            if (y + 1 < ny) p.edges.push_back({v, v + nx, 1.0});
        }
    std::vector<double> priority(ramp.size(), 1.0);
    priority[57] = 2.0;  // the seed
    const std::vector<double> field = unwrap_chosen_field(p, std::vector<int32_t>(ramp.size(), 0), priority);
    const double shift = field[57] - ramp[57];
    EXPECT_NEAR(std::remainder(shift, p.period_hz), 0.0, 1e-9);
    // Sums of a few doubles of size ~1e2: 1e-9 absolute.
    for (std::size_t v = 0; v < ramp.size(); ++v) EXPECT_NEAR(field[v] - ramp[v], shift, 1e-9) << v;
}

// The unwrapping as a walk: from each component's seed (largest priority, lowest index among equals; the
// components taken from node 0 up), the heaviest edge leaving the reached nodes is taken next (ties to the
// higher edge index), by a priority queue.
std::vector<double> walked_field(const LabelProblem &p, const std::vector<int32_t> &labels,
                                 const std::vector<double> &priority) {
    const int n = p.n_nodes();
    std::vector<double> field(n);
    for (int v = 0; v < n; ++v) field[v] = p.label_fieldmap_hz[std::size_t(v) * p.max_labels + labels[v]];
    std::vector<std::vector<int32_t>> incident(n);
    for (int32_t i = 0; i < static_cast<int32_t>(p.edges.size()); ++i) {
        incident[p.edges[i].u].push_back(i);
        incident[p.edges[i].v].push_back(i);
    }
    std::vector<int> component(n, -1), seeds;
    for (int first = 0; first < n; ++first) {
        if (component[first] >= 0) continue;
        std::vector<int> stack{first};
        component[first] = static_cast<int>(seeds.size());
        int seed = first;
        while (!stack.empty()) {
            const int v = stack.back();
            stack.pop_back();
            if (priority[v] > priority[seed] || (priority[v] == priority[seed] && v < seed)) seed = v;
            for (int32_t i : incident[v])
                for (int w : {p.edges[i].u, p.edges[i].v})
                    if (component[w] < 0) component[w] = component[first], stack.push_back(w);
        }
        seeds.push_back(seed);
    }
    std::vector<uint8_t> reached(n, 0);
    std::priority_queue<std::pair<double, int32_t>> frontier;
    auto reach = [&](int v) {
        reached[v] = 1;
        for (int32_t i : incident[v]) frontier.push({p.edges[i].weight, i});
    };
    for (int seed : seeds) {
        reach(seed);
        while (!frontier.empty()) {
            const LabelProblem::Edge &e = p.edges[frontier.top().second];
            frontier.pop();
            if (reached[e.u] && reached[e.v]) continue;
            const int from = reached[e.u] ? e.u : e.v, to = reached[e.u] ? e.v : e.u;
            field[to] = field[from] + std::remainder(field[to] - field[from], p.period_hz);
            reach(to);
        }
    }
    return field;
}

TEST(UnwrapChosenField, TakesTheTreeOfTheHeaviestEdgeWalkBitForBit) {
    // The tree decides every value's roundings; it must be the walk's, also where weights tie (quantised
    // weights, zeros, infinities), where priorities tie and where the mask splits the grid into components.
    auto holes = [](int x, int y, int z) { return (x * 7 + y * 3 + z * 5) % 11 != 0 && !(x == 9 && z == 0); };
    struct Case {
        const char *what;
        int nx, ny, nz;
        std::function<double(double)> weight;  // from the grid's random weight in [0.06, 1.2)
        std::function<double(int)> priority;   // by node
    };
    const Case cases[] = {
        {"continuous weights", 23, 17, 1, [](double w) { return w; }, [](int v) { return std::sin(0.37 * v); }},
        {"weights in four levels", 23, 17, 2, [](double w) { return std::floor(4.0 * w); },
         [](int v) { return double(v % 3); }},
        {"zero, infinite and tiny weights", 19, 13, 3,
         [](double w) { return w < 0.4 ? 0.0 : w > 1.0 ? INFINITY : 1e-300 * w; }, [](int) { return 1.0; }},
        {"negative weights", 15, 11, 1, [](double w) { return w - 0.6; }, [](int v) { return -double(v % 7); }},
    };
    for (const Case &c : cases) {
        LabelProblem p = masked_grid(c.nx, c.ny, c.nz, 3, 5, holes);
        for (auto &e : p.edges) e.weight = c.weight(e.weight);
        std::mt19937 rng(2);
        std::vector<int32_t> labels(p.n_nodes());
        for (int v = 0; v < p.n_nodes(); ++v) labels[v] = static_cast<int32_t>(rng() % p.n_labels[v]);
        std::vector<double> priority(p.n_nodes());
        for (int v = 0; v < p.n_nodes(); ++v) priority[v] = c.priority(v);
        const std::vector<double> expected = walked_field(p, labels, priority);
        const std::vector<double> field = unwrap_chosen_field(p, labels, priority);
        ASSERT_EQ(field.size(), expected.size());
        // Whole periods moved onto values of tens of Hz: the walk agrees to rounding, 1e-9 Hz.
        for (std::size_t v = 0; v < field.size(); ++v) ASSERT_NEAR(field[v], expected[v], 1e-9) << c.what << " " << v;
    }
}

}  // namespace
