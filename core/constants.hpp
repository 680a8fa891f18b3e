// constants.hpp - the physical and numerical constants every layer shares, each defined once.
//
// 2 pi appears in three spellings, and the spelling is part of the results: the per-pixel complex and
// magnitude fits form every angle with 2 pi rounded to eight significant digits, everything else with 2 pi
// to full double precision, and the table-driven method's fat basis uses 2 pi times the gyromagnetic ratio
// folded into one rounded constant. Noise-free data made with the same constant are fitted exactly, and a
// caller's maps from earlier runs of a method stay reproducible to the bit, so none of them may be
// replaced by another.
#pragma once

namespace orvex {

// The proton gyromagnetic ratio over 2 pi, MHz/T: a fat peak offset of ppm at B0 tesla lies
// kGammaMHzPerTesla * B0 * ppm Hz from water.
inline constexpr double kGammaMHzPerTesla = 42.58;

// 2 pi to eight significant digits: the angle factor of the complex and magnitude per-pixel fits.
inline constexpr double kTwoPiEightDigits = 6.2831853;

// 2 pi to full double precision: the mixed and variable-projection fits and every whole-image method.
inline constexpr double kTwoPi = 6.283185307179586;

// 2 pi * 42.58 MHz/T as one rounded constant (rad/s per tesla per ppm): the table-driven method's fat
// basis forms each peak's angular frequency with it.
inline constexpr double kTwoPiGammaRadPerSecondPerTesla = 267.53803037970675;

// The least change of the fat share |F| / (|W| + |F|) that counts as a water-fat swap: the swap margins
// and the residual of the other species hold the other explanation at least this far from the chosen one.
inline constexpr double kSwapShareChange = 0.4;

}  // namespace orvex
