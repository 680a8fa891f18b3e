// region_evidence.hpp - every region of the labelling re-labelled on its own evidence, its boundary telling
// only "continuous" from "not".
//
// The pair term 1 - cos(2 pi (f_u - f_v) / P) grows with the size of a field jump up to half a period. Across
// a band of moderate signal (thin tissue, partial volume) whose links still carry weight, it therefore
// prefers a small jump to a large one: an organ whose true field lies half a period from the body around it
// (a real jump, as next to gas) and whose swapped candidate lies a fifth of a period from it is swapped, even
// where its own data prefer the truth two to one. That is the energy's choice, not the optimiser's: the
// swapped labelling has the lower energy, so a better optimiser (a coarse-to-fine one included) picks it as
// well. A smooth field says that neighbours agree; it says nothing about how large a jump is once they do
// not. So the boundary of a region is given the truncated penalty
//     w_uv min(1 - cos(2 pi (f_u - f_v) / P), 1 - cos(2 pi / 8)),
// which is the ordinary one for jumps within P/8 and the same for every larger jump: a continuous boundary
// still wins over a broken one (an organ whose data prefer the swap but whose truth joins the body keeps
// its truth), but between two broken ones the data decide.
//
// Regions: the voxels joined by links within a slice whose darker voxel holds at least a quarter of the
// energy of the tissue around the link (a band of moderate signal cuts them apart) and whose labelled
// fields agree within P/16 (a jump of the labelling cuts them apart, also across a bright band), in groups
// of at least kMinRegionNodes; the other voxels (the bands themselves, dark fringes) belong to no region. In every
// slice the region of largest energy is the frame the others are held against and is left as it is; every
// other region is labelled again by the labelling's optimiser on its own problem: its voxels' residual
// excess and the links among them as they are, every link leaving it (into a band, or to a neighbouring
// slice) with the truncated penalty against the other end's current label. The new labelling is kept when
// it lowers that energy and the region's summed data term: the region's voxels together prefer it, and
// its boundary does not hold it. The voxels outside every region are then labelled again against the
// regions, truncated towards those that changed, so that a band follows the side it does not part from; in
// a slice where none changed, truncated towards every region, so that a band does not split an organ's
// jump over its own swapped candidate, a change kept only in a group of at least kMinRegionNodes voxels.
// A region of one slice is thereby not flipped from another slice when its own evidence is clear, since
// the links to the other slice count as boundary.
#pragma once

#include <cstdint>
#include <vector>

#include "regularized/label_optimizer.hpp"

namespace orvex::regularized {

// Returns the number of regions whose labels changed. `relative_energy` is each node's signal energy over
// the problem's energy scale (its median), `slice` each node's slice (0 for a single slice; links between
// nodes of different slices never join a region). Regions are taken one after the other in the order of
// their first node, each seeing the labels the ones before it chose; the result does not depend on threads.
int relabel_regions_on_own_evidence(const LabelProblem &problem, const std::vector<double> &relative_energy,
                                    const std::vector<int32_t> &slice, int max_sweeps, const SettledLabelling &settled,
                                    std::vector<int32_t> &labels);

}  // namespace orvex::regularized
