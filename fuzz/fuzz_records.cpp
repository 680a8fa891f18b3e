// fuzz_records.cpp - records from fuzzer bytes and the promises checked after each call (see
// fuzz_records.hpp).
//
// Input layout, read front to back (missing bytes read as 0, so every input decodes):
//   flags, nx, ny, nTE, n_fat_peaks, echo times, field strength, precession flag, images (real then
//   imaginary), water amplitude, fat peaks, grids, mu, mask threshold, downsampling factor, the seven
//   initial planes (also the maps of the swap-risk margins), the regularised settings (the margins' noise
//   sd and thread count), and for a spoiled input the spoil and its value.
#include "fuzz_records.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "orvex.h"

namespace orvex_fuzz {
namespace {

constexpr int kMaxSide = 4;  // nx and ny of a well-formed record: 0..4
// Outputs are filled with this quiet NaN before the call. The reader never produces it (or its negation)
// as an input, and arithmetic only passes on the payloads of NaN operands, so an output that still holds
// it was not written.
constexpr uint64_t kSentinelBits = 0x7ff8deadbeef0badULL;
constexpr uint64_t kSignBit = 0x8000000000000000ULL;

uint64_t bits_of(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

double from_bits(uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

bool is_sentinel(double v) { return (bits_of(v) & ~kSignBit) == kSentinelBits; }

[[noreturn]] void broken_promise(EntryPoint entry, const std::string &what) {
    std::fprintf(stderr, "BROKEN PROMISE in %s: %s\n", entry_point_name(entry), what.c_str());
    std::abort();
}

class ByteReader {
public:
    ByteReader(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }

    uint64_t raw64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        return v;
    }

    int32_t below(int32_t n) { return static_cast<int32_t>(byte() % n); }

    template <class T, std::size_t N>
    T pick(const T (&table)[N]) {
        return table[byte() % N];
    }

    // Any double: special values, raw bit patterns, or a 16-bit integer times a power of ten from 1e-8 to
    // 1e3, which covers echo times (ms), fields (T), ppm, Hz, 1/s and signal amplitudes.
    double value() {
        static const double kSpecial[] = {std::numeric_limits<double>::quiet_NaN(),
                                          -std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          0.0,
                                          -0.0,
                                          std::numeric_limits<double>::max(),
                                          -std::numeric_limits<double>::max(),
                                          std::numeric_limits<double>::min(),
                                          std::numeric_limits<double>::denorm_min(),
                                          -std::numeric_limits<double>::denorm_min(),
                                          std::numeric_limits<double>::epsilon(),
                                          1e-300,
                                          1e300,
                                          1.0,
                                          -1.0,
                                          0.1,
                                          std::nextafter(0.1, 1.0),
                                          1e-3,
                                          3.0};
        static const double kPowersOfTen[] = {1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3,
                                              1e-2, 1e-1, 1.0,  1e1,  1e2,  1e3};
        const uint8_t tag = byte();
        double v;
        switch (tag % 4) {
            case 0: v = pick(kSpecial); break;
            case 1: v = from_bits(raw64()); break;
            default: {
                const int16_t n = static_cast<int16_t>((byte() << 8) | byte());
                v = n * kPowersOfTen[(tag / 4) % 12];
            }
        }
        return is_sentinel(v) ? std::numeric_limits<double>::quiet_NaN() : v;
    }

private:
    const uint8_t *data_;
    std::size_t size_;
};

// A caller-owned array of exactly `size` doubles. new double[0] is a unique non-null pointer to nothing,
// so even an empty array is a valid pointer whose every access AddressSanitizer reports.
struct Buffer {
    std::unique_ptr<double[]> values;
    std::size_t size;
    explicit Buffer(std::size_t n) : values(new double[n]), size(n) {}
    double *data() const { return values.get(); }
};

enum class Spoil : int {
    none,
    echo_count,   // nTE negative or beyond 32 (or too few for a whole-image method)
    peak_count,   // n_fat_peaks negative or beyond 32
    negative_side,
    both_sides_negative,  // nx * ny positive although neither side is
    beyond_32_bits,       // nx * ny * nTE beyond 2^31 - 1
    empty_grid,           // fm_grid_n or r2_grid_n below 1 (table-driven method)
    null_pointer,         // an image or output pointer that the entry point checks
    bad_settings,         // regularised settings (the swap-risk margins' and uncertainty maps' noise sd, the
                          // margin sums' radius and jump) out of range
    bad_model,            // a model number orvex_fit, orvex_cramer_rao_sd or orvex_model_residuals does not know
    too_many_threads,     // a thread count beyond the pool's limit (table-driven method)
    bad_volume,           // volume geometry out of range, or no geometry record
    bad_fit,              // a final-fit amplitude model orvex_separate_regularized_fit does not know
};

bool is_regularized(EntryPoint e) {
    return e == EntryPoint::regularized || e == EntryPoint::regularized_volume || e == EntryPoint::regularized_fit;
}

// The entry points that take a volume's geometry (orvex_separate_regularized_fit: or none, for a slice).
bool takes_volume(EntryPoint e) { return e == EntryPoint::regularized_volume || e == EntryPoint::regularized_fit; }

// The entry points that read a reconstruction's maps (the initial planes stand in for them).
bool reads_maps(EntryPoint e) {
    return e == EntryPoint::swap_margins || e == EntryPoint::cramer_rao_sd || e == EntryPoint::model_residuals;
}

// The entry points whose noise sd is a setting.
bool takes_noise_sd(EntryPoint e) { return e == EntryPoint::swap_margins || e == EntryPoint::cramer_rao_sd; }

bool is_whole_image(EntryPoint e) {
    return e == EntryPoint::varpro_lut || e == EntryPoint::varpro_lut_c || e == EntryPoint::lut_silent ||
           is_regularized(e) || reads_maps(e) || e == EntryPoint::margin_sums;
}

// The spoils only this entry point has, beside the common and the whole-image ones.
Spoil own_spoil(ByteReader &in, EntryPoint entry) {
    switch (entry) {
        case EntryPoint::regularized: return Spoil::bad_settings;
        case EntryPoint::regularized_volume: return in.byte() % 2 ? Spoil::bad_settings : Spoil::bad_volume;
        case EntryPoint::regularized_fit: {
            static const Spoil kOwn[] = {Spoil::bad_settings, Spoil::bad_volume, Spoil::bad_fit};
            return kOwn[in.below(3)];
        }
        case EntryPoint::lut_silent: return in.byte() % 2 ? Spoil::empty_grid : Spoil::too_many_threads;
        case EntryPoint::swap_margins: return in.byte() % 2 ? Spoil::bad_settings : Spoil::too_many_threads;
        case EntryPoint::cramer_rao_sd: {
            static const Spoil kOwn[] = {Spoil::bad_settings, Spoil::too_many_threads, Spoil::bad_model};
            return kOwn[in.below(3)];
        }
        case EntryPoint::model_residuals: return in.byte() % 2 ? Spoil::bad_model : Spoil::too_many_threads;
        case EntryPoint::margin_sums: return in.byte() % 2 ? Spoil::bad_settings : Spoil::too_many_threads;
        default: return Spoil::empty_grid;
    }
}

// The spoils an entry point must refuse.
Spoil pick_spoil(ByteReader &in, EntryPoint entry) {
    static const Spoil kCommon[] = {Spoil::echo_count, Spoil::peak_count, Spoil::negative_side,
                                    Spoil::both_sides_negative, Spoil::beyond_32_bits};
    const int n_common = sizeof kCommon / sizeof kCommon[0];
    if (entry == EntryPoint::fit_silent) {
        const int extra = in.below(n_common + 1);
        return extra < n_common ? kCommon[extra] : Spoil::bad_model;
    }
    if (!is_whole_image(entry)) return kCommon[in.below(n_common)];
    if (entry == EntryPoint::margin_sums) {  // reads no acquisition: its own spoils and the plane's sides
        static const Spoil kSums[] = {Spoil::negative_side, Spoil::both_sides_negative, Spoil::beyond_32_bits,
                                      Spoil::null_pointer};
        const int extra = in.below(5);
        return extra < 4 ? kSums[extra] : own_spoil(in, entry);
    }
    const int extra = in.below(n_common + 2);
    if (extra < n_common) return kCommon[extra];
    if (extra == n_common) return Spoil::null_pointer;
    return own_spoil(in, entry);
}

constexpr uint8_t kStatusSentinel = 0xEE;  // no ORVEX_FIT_* code has this value

struct Call {
    EntryPoint entry;
    Spoil spoil = Spoil::none;
    imDataParams_str im{};
    algoParams_str algo{};
    initParams_str init{};
    regularizedParams_str settings{};
    bool default_settings = false;  // pass a null settings pointer
    volumeParams_str volume{};
    bool null_volume = false;
    regularizedFitParams_str fit{};  // orvex_separate_regularized_fit
    bool null_fit = false;
    int32_t model = ORVEX_MODEL_COMPLEX;  // orvex_fit
    int32_t threads = 1;                  // orvex_fit, orvex_separate_lut
    std::vector<uint8_t> status;          // orvex_fit's codes; empty: a null status pointer
    outParams_str out{};
    lutOutParams_str lut_out{};
    // orvex_swap_margins, orvex_cramer_rao_sd and orvex_model_residuals: the initial planes as a
    // reconstruction's maps, its noise sd and the output planes.
    lutOutParams_str maps{};
    double noise_sigma = 0.0;
    double *margins = nullptr;                    // also orvex_margin_sums' sums
    double *sd[3] = {nullptr, nullptr, nullptr};  // pdff_sd, r2star_sd, fieldmap_sd; misfit, fit_view, other_species
    // orvex_margin_sums: margins, field map and mask are the initial water_r, fm and mask planes.
    int32_t radius = 0;
    double jump_hz = 0.0;
    std::vector<Buffer> inputs, outputs;
};

double *add_input(Call &c, std::size_t n, ByteReader &in) {
    c.inputs.emplace_back(n);
    double *v = c.inputs.back().data();
    for (std::size_t i = 0; i < n; ++i) v[i] = in.value();
    return v;
}

double *add_output(Call &c, std::size_t n) {
    c.outputs.emplace_back(n);
    double *v = c.outputs.back().data();
    for (std::size_t i = 0; i < n; ++i) v[i] = from_bits(kSentinelBits);
    return v;
}

void read_acquisition(Call &c, ByteReader &in, std::size_t plane) {
    c.im.nTE = in.below(ORVEX_MAX_ECHOES + 1);
    // Slots beyond the counts hold NaN: the library must not read them.
    for (double &t : c.im.te) t = std::numeric_limits<double>::quiet_NaN();
    for (int k = 0; k < c.im.nTE; ++k) c.im.te[k] = in.value();
    c.im.field_strength = in.value();
    c.im.precession_clockwise = in.value();
    const std::size_t stack = plane * static_cast<std::size_t>(c.im.nTE);
    c.im.images_r = add_input(c, stack, in);
    c.im.images_i = add_input(c, stack, in);
}

void read_model_and_grids(Call &c, ByteReader &in) {
    static const int32_t kFactors[] = {INT_MIN, -1, 0, 1, 1, 2, 2, 3, 4, 5, 8, INT_MAX};
    algoParams_str &a = c.algo;
    for (double *block : {a.water_amp, a.reserved_block, a.fat_amp, a.fat_freq_ppm})
        for (int i = 0; i < 32; ++i) block[i] = std::numeric_limits<double>::quiet_NaN();
    a.reserved_count = static_cast<int32_t>(in.raw64());
    a.water_amp[0] = in.value();
    a.n_fat_peaks = in.below(ORVEX_MAX_FAT_PEAKS + 1);
    for (int p = 0; p < a.n_fat_peaks; ++p) {
        a.fat_amp[p] = in.value();
        a.fat_freq_ppm[p] = in.value();
    }
    // Grids small enough for one call to take milliseconds; their sizes are not what is being tested.
    a.fm_grid_min = in.value();
    a.fm_grid_max = in.value();
    a.fm_grid_n = 1 + in.below(64);
    a.r2_grid_min = in.value();
    a.r2_grid_max = in.value();
    a.r2_grid_n = 1 + in.below(32);
    a.mu = in.value();
    a.mask_threshold = in.value();
    a.downsample_factor = in.pick(kFactors);
}

void read_settings(Call &c, ByteReader &in) {
    static const int32_t kSamples[] = {0, 1, 2, 3, 4, 7, 16, 64, 256};
    const uint8_t choice = in.byte() % 3;
    c.default_settings = choice == 0;
    if (choice == 1) {
        orvex_regularized_defaults(&c.settings);
    } else {
        c.settings.smoothness_weight = std::fabs(in.value());
        c.settings.fm_samples = in.pick(kSamples);
        c.settings.max_candidates = 1 + in.below(8);
        c.settings.max_sweeps = 1 + in.below(64);
        // Thread counts beyond the limit are refused; below 1 they mean one thread.
        c.settings.threads = static_cast<int32_t>(in.raw64() % 6) - 1;
    }
}

// A volume of 1 to 3 slices with voxel spacings that are mostly plausible (any double at all sometimes).
void read_volume(Call &c, ByteReader &in) {
    c.volume.nz = 1 + in.below(3);
    c.volume.slice_spacing_unknown = static_cast<int32_t>(in.raw64());
    for (double &size : c.volume.voxel_size_mm) size = in.byte() % 4 ? 0.5 + in.below(8) : in.value();
}

// orvex_fit's model and thread count (values below 1 count as 1), and a status array or none.
void read_fit_choices(Call &c, ByteReader &in, std::size_t plane) {
    c.model = in.below(5);  // the five ORVEX_MODEL_* fits
    c.threads = static_cast<int32_t>(in.raw64() % 6) - 1;
    if (in.byte() % 4) c.status.assign(plane, kStatusSentinel);
}

void apply_spoil(Call &c, ByteReader &in) {
    static const int32_t kBadCounts[] = {-1, -2, INT_MIN, ORVEX_MAX_ECHOES + 1, INT_MAX};
    static const int32_t kNegative[] = {-1, -2, -3, INT_MIN};
    switch (c.spoil) {
        case Spoil::none: break;
        case Spoil::echo_count: {
            const int32_t too_few = is_regularized(c.entry) || c.entry == EntryPoint::swap_margins ? 1 : 0;
            c.im.nTE = in.byte() % 2 && is_whole_image(c.entry) ? too_few : in.pick(kBadCounts);
            break;
        }
        case Spoil::peak_count: c.algo.n_fat_peaks = in.pick(kBadCounts); break;
        case Spoil::negative_side: (in.byte() % 2 ? c.im.nx : c.im.ny) = in.pick(kNegative); break;
        case Spoil::both_sides_negative:
            c.im.nx = in.pick(kNegative);
            c.im.ny = in.pick(kNegative);
            break;
        case Spoil::beyond_32_bits:
            // 65536^2 = 2^32 pixels; 46341^2 * 1 echo just exceeds 2^31 - 1; INT_MAX * 2.
            switch (in.byte() % 3) {
                case 0: c.im.nx = c.im.ny = 65536; break;
                case 1: c.im.nx = c.im.ny = 46341; c.im.nTE = std::max(c.im.nTE, 1); break;
                default: c.im.nx = INT_MAX; c.im.ny = 2;
            }
            break;
        case Spoil::empty_grid: (in.byte() % 2 ? c.algo.fm_grid_n : c.algo.r2_grid_n) = in.pick(kNegative) + 1; break;
        case Spoil::null_pointer:
            if (c.entry == EntryPoint::cramer_rao_sd) {  // reads no images: a map or an output
                (in.byte() % 2 ? c.maps.fm : c.sd[in.below(3)]) = nullptr;
                break;
            }
            if (c.entry == EntryPoint::margin_sums) {  // an input plane or the sums
                double **pointers[] = {&c.init.water_r_init, &c.init.fm_init, &c.init.mask, &c.margins};
                *pointers[in.below(4)] = nullptr;
                break;
            }
            switch (in.byte() % 3) {
                case 0: c.im.images_r = nullptr; break;
                case 1: c.im.images_i = nullptr; break;
                default:
                    if (c.entry == EntryPoint::model_residuals) {  // a map or an output
                        (in.byte() % 2 ? c.maps.wat_i : c.sd[in.below(3)]) = nullptr;
                    } else {
                        (c.entry == EntryPoint::swap_margins ? c.margins : c.lut_out.fat_i) = nullptr;
                    }
            }
            break;
        case Spoil::bad_settings:
            if (c.entry == EntryPoint::margin_sums) {
                if (in.byte() % 2) {
                    c.radius = in.pick(kNegative);
                } else {
                    c.jump_hz = std::numeric_limits<double>::quiet_NaN();
                }
                break;
            }
            if (takes_noise_sd(c.entry)) {
                static const double kBadSigma[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                                                   std::numeric_limits<double>::infinity()};
                c.noise_sigma = in.pick(kBadSigma);
                break;
            }
            c.default_settings = false;
            switch (in.byte() % 5) {
                case 0: c.settings.smoothness_weight = -1.0; break;
                case 1: c.settings.smoothness_weight = std::numeric_limits<double>::quiet_NaN(); break;
                case 2: c.settings.fm_samples = in.byte() % 2 ? -1 : 65537; break;
                case 3: c.settings.max_candidates = in.byte() % 2 ? 0 : 9; break;
                default: c.settings.max_sweeps = in.byte() % 2 ? 0 : INT_MIN;
            }
            break;
        case Spoil::bad_model: {
            static const int32_t kBadModels[] = {-1, 5, INT_MIN, INT_MAX};
            c.model = in.pick(kBadModels);
            break;
        }
        case Spoil::too_many_threads: c.threads = in.byte() % 2 ? 257 : INT_MAX; break;
        case Spoil::bad_volume:
            // orvex_separate_regularized_fit takes a null volume as a slice: its geometry is spoiled instead
            if (c.entry == EntryPoint::regularized_fit) c.null_volume = false;
            switch (in.byte() % (c.entry == EntryPoint::regularized_fit ? 3 : 4)) {
                case 0: c.volume.nz = in.pick(kNegative) + 1; break;
                case 1: c.volume.voxel_size_mm[in.below(3)] = in.byte() % 2 ? 0.0 : -1.0; break;
                case 2: c.volume.voxel_size_mm[in.below(3)] = std::numeric_limits<double>::quiet_NaN(); break;
                default: c.null_volume = true;
            }
            break;
        case Spoil::bad_fit: {
            static const int32_t kBadAmplitudes[] = {-1, 2, INT_MIN, INT_MAX};
            c.null_fit = false;
            c.fit.amplitudes = in.pick(kBadAmplitudes);
            break;
        }
    }
}

Call build_call(EntryPoint entry, ByteReader &in) {
    Call c;
    c.entry = entry;
    const bool spoiled = in.byte() % 8 == 0;
    c.im.nx = in.below(kMaxSide + 1);
    c.im.ny = in.below(kMaxSide + 1);
    if (entry == EntryPoint::regularized_fit) {
        c.null_volume = in.byte() % 2 == 0;  // a slice
        c.null_fit = in.byte() % 4 == 0;     // the free fit of orvex_separate_regularized
        c.fit.amplitudes = in.below(2);
        c.fit.reserved = static_cast<int32_t>(in.raw64());
    }
    if (takes_volume(entry) && !c.null_volume) read_volume(c, in);
    // A volume's voxels: the stacks and the output planes hold nx*ny*nz values per echo.
    const std::size_t slices = takes_volume(entry) && !c.null_volume ? std::size_t(c.volume.nz) : 1;
    const std::size_t plane = std::size_t(c.im.nx) * std::size_t(c.im.ny) * slices;
    read_acquisition(c, in, plane);
    read_model_and_grids(c, in);
    double **planes[] = {&c.init.water_r_init, &c.init.fat_r_init, &c.init.water_i_init, &c.init.fat_i_init,
                         &c.init.r2s_init, &c.init.fm_init, &c.init.mask};
    for (double **p : planes) *p = add_input(c, plane, in);
    if (is_regularized(entry)) read_settings(c, in);
    if (entry == EntryPoint::fit_silent) read_fit_choices(c, in, plane);
    if (entry == EntryPoint::lut_silent) c.threads = static_cast<int32_t>(in.raw64() % 6) - 1;
    if (reads_maps(entry)) {
        c.maps = {c.init.r2s_init, c.init.fm_init, c.init.mask, c.init.water_r_init, c.init.fat_r_init,
                  c.init.water_i_init, c.init.fat_i_init};
        if (takes_noise_sd(entry)) c.noise_sigma = in.value();
        c.threads = static_cast<int32_t>(in.raw64() % 6) - 1;
        // the four fits, and the regularised method's common phase (ORVEX_MODEL_COMMON_PHASE)
        if (entry != EntryPoint::swap_margins) c.model = in.below(5);
    }
    if (entry == EntryPoint::margin_sums) {
        // Radii past the plane's sides too (the window is clipped to the plane); jumps of any value.
        static const int32_t kRadii[] = {0, 1, 2, 3, 7, INT_MAX};
        c.radius = in.pick(kRadii);
        c.jump_hz = in.value();
        c.threads = static_cast<int32_t>(in.raw64() % 6) - 1;
    }

    const std::size_t stack = plane * static_cast<std::size_t>(c.im.nTE);
    double **fitter_planes[] = {&c.out.r2starmap, &c.out.fm, &c.out.wat_r, &c.out.fat_r, &c.out.wat_i, &c.out.fat_i};
    double **lut_planes[] = {&c.lut_out.r2starmap, &c.lut_out.fm,    &c.lut_out.mask, &c.lut_out.wat_r,
                             &c.lut_out.fat_r,     &c.lut_out.wat_i, &c.lut_out.fat_i};
    if (entry == EntryPoint::swap_margins || entry == EntryPoint::margin_sums) {
        c.margins = add_output(c, plane);
    } else if (entry == EntryPoint::cramer_rao_sd || entry == EntryPoint::model_residuals) {
        for (double *&sd : c.sd) sd = add_output(c, plane);
    } else if (is_whole_image(entry)) {
        for (double **p : lut_planes) *p = add_output(c, plane);
    } else {
        for (double **p : fitter_planes) *p = add_output(c, plane);
        c.out.fit_r = add_output(c, stack);
        c.out.fit_i = add_output(c, stack);
    }
    if (spoiled) {
        c.spoil = pick_spoil(in, entry);
        apply_spoil(c, in);
    }
    return c;
}

void call_entry_point(Call &c) {
    switch (c.entry) {
        case EntryPoint::complex_ls: fwFit_ComplexLS_1r2star_c(&c.im, &c.algo, &c.init, &c.out); break;
        case EntryPoint::magnitude_ls: fwFit_MagnLS_1r2star_c(&c.im, &c.algo, &c.init, &c.out); break;
        case EntryPoint::mixed_ls: fwFit_MixedLS_1r2star_c(&c.im, &c.algo, &c.init, &c.out); break;
        case EntryPoint::varpro_ls: fwFit_VarproLS_1r2star_c(&c.im, &c.algo, &c.init, &c.out); break;
        case EntryPoint::varpro_lut: VARPRO_LUT(&c.im, &c.algo, &c.lut_out); break;
        case EntryPoint::varpro_lut_c: VARPRO_LUT_c(&c.im, &c.algo, &c.lut_out); break;
        case EntryPoint::regularized:
            orvex_separate_regularized(&c.im, &c.algo, c.default_settings ? nullptr : &c.settings, &c.lut_out);
            break;
        case EntryPoint::fit_silent:
            orvex_fit(c.model, &c.im, &c.algo, &c.init, &c.out, c.status.empty() ? nullptr : c.status.data(),
                      c.threads);
            break;
        case EntryPoint::lut_silent: orvex_separate_lut(&c.im, &c.algo, &c.lut_out, c.threads); break;
        case EntryPoint::regularized_volume:
            orvex_separate_regularized_volume(&c.im, &c.algo, c.default_settings ? nullptr : &c.settings,
                                              c.null_volume ? nullptr : &c.volume, &c.lut_out);
            break;
        case EntryPoint::swap_margins:
            orvex_swap_margins(&c.im, &c.algo, &c.maps, c.noise_sigma, c.margins, c.threads);
            break;
        case EntryPoint::cramer_rao_sd:
            orvex_cramer_rao_sd(c.model, &c.im, &c.algo, &c.maps, c.noise_sigma, c.sd[0], c.sd[1], c.sd[2], c.threads);
            break;
        case EntryPoint::model_residuals:
            orvex_model_residuals(c.model, &c.im, &c.algo, &c.maps, c.sd[0], c.sd[1], c.sd[2], c.threads);
            break;
        case EntryPoint::margin_sums:
            orvex_margin_sums(c.im.nx, c.im.ny, c.init.water_r_init, c.init.fm_init, c.init.mask, c.radius, c.jump_hz,
                              c.margins, c.threads);
            break;
        case EntryPoint::regularized_fit:
            orvex_separate_regularized_fit(&c.im, &c.algo, c.default_settings ? nullptr : &c.settings,
                                           c.null_fit ? nullptr : &c.fit, c.null_volume ? nullptr : &c.volume,
                                           &c.lut_out);
            break;
        case EntryPoint::count: break;
    }
}

// Bytes of the records and of every input array, to compare after the call.
std::vector<unsigned char> snapshot_inputs(const Call &c) {
    std::vector<unsigned char> bytes;
    auto append = [&](const void *p, std::size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        bytes.insert(bytes.end(), b, b + n);
    };
    append(&c.im, sizeof c.im);
    append(&c.algo, sizeof c.algo);
    append(&c.init, sizeof c.init);
    append(&c.settings, sizeof c.settings);
    append(&c.volume, sizeof c.volume);
    append(&c.fit, sizeof c.fit);
    for (const Buffer &b : c.inputs) append(b.data(), b.size * sizeof(double));
    return bytes;
}

void check_outputs(const Call &c, bool failed) {
    for (std::size_t a = 0; a < c.outputs.size(); ++a) {
        const Buffer &b = c.outputs[a];
        for (std::size_t i = 0; i < b.size; ++i) {
            if (failed && !is_sentinel(b.data()[i]))
                broken_promise(c.entry, "a failed call wrote output array " + std::to_string(a));
            if (!failed && is_sentinel(b.data()[i]))
                broken_promise(c.entry, "a successful call left element " + std::to_string(i) +
                                            " of output array " + std::to_string(a) + " unwritten");
        }
    }
    for (std::size_t i = 0; i < c.status.size(); ++i) {
        const uint8_t code = c.status[i];
        if (failed && code != kStatusSentinel) broken_promise(c.entry, "a failed call wrote the status array");
        if (!failed && code > ORVEX_FIT_REFUSED)
            broken_promise(c.entry, "pixel " + std::to_string(i) + " has no valid status code (" +
                                        std::to_string(code) + ")");
    }
}

// The settings helper: fills a record, refuses a null pointer.
void check_settings_helper(EntryPoint entry) {
    orvex_regularized_defaults(nullptr);
    if (orvex_last_error()[0] == '\0') broken_promise(entry, "orvex_regularized_defaults accepted a null pointer");
    regularizedParams_str settings{};
    orvex_regularized_defaults(&settings);
    if (orvex_last_error()[0] != '\0' || settings.max_candidates < 1)
        broken_promise(entry, "orvex_regularized_defaults failed");
}

}  // namespace

const char *entry_point_name(EntryPoint entry) {
    static const char *const names[] = {"fwFit_ComplexLS_1r2star_c", "fwFit_MagnLS_1r2star_c",
                                        "fwFit_MixedLS_1r2star_c",   "fwFit_VarproLS_1r2star_c",
                                        "VARPRO_LUT",                "VARPRO_LUT_c",
                                        "orvex_separate_regularized", "orvex_fit",
                                        "orvex_separate_lut",        "orvex_separate_regularized_volume",
                                        "orvex_swap_margins",        "orvex_cramer_rao_sd",
                                        "orvex_model_residuals",     "orvex_margin_sums",
                                        "orvex_separate_regularized_fit"};
    const int i = static_cast<int>(entry);
    return i >= 0 && i < static_cast<int>(EntryPoint::count) ? names[i] : "unknown";
}

void run_one_input(EntryPoint entry, const uint8_t *data, std::size_t size) {
    ByteReader in(data, size);
    Call c = build_call(entry, in);
    const std::vector<unsigned char> before = snapshot_inputs(c);
    call_entry_point(c);
    const std::string error = orvex_last_error();
    const bool failed = !error.empty();

    if (snapshot_inputs(c) != before) broken_promise(entry, "an input record or array was modified");
    if (c.spoil != Spoil::none && !failed)
        broken_promise(entry, "spoiled record (kind " + std::to_string(static_cast<int>(c.spoil)) + ") accepted");
    // VARPRO_LUT_c reports its failures under the name of VARPRO_LUT, which it calls.
    const std::string reporter = entry == EntryPoint::varpro_lut_c ? "VARPRO_LUT" : entry_point_name(entry);
    if (failed && error.rfind(reporter + ": ", 0) != 0)
        broken_promise(entry, "failure text does not name the entry point: " + error);
    check_outputs(c, failed);
    if (is_regularized(entry)) check_settings_helper(entry);
}

}  // namespace orvex_fuzz
