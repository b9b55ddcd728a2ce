// Which convolutions the one-thread inference pass runs band by band, and the banded run itself.
#include "network/network_bands.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/parallel.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/line_aligned.h"
#include "network/network_inference.h"

namespace {

// A layer's output at least this large goes band by band into the next layer: layer by layer, a map of half a
// core's L2 (1 MB here) or more is pushed out of L2 by the next layer's own output before that layer is done with it.
constexpr long kLargeOutputBytes = 512 * 1024;
// A chain whose least band (see band_bytes) holds more than this is left layer by layer: more than half of L2 leaves
// too little beside the kernels' own arrays (the large detector's maps of 64-128 channels, bands of 4 rows of 1.1-1.5
// MB: measured 1.05x-1.2x slower in bands on one thread).
constexpr long kLeastBandBytes = 512 * 1024;
// Bands grow while they hold at most this (L2): taller bands mean fewer calls and Winograd blocks of more tiles (the
// residual and small detectors' chains in bands of 8 rows, 0.84 MB and 0.89 MB, 1.02x-1.04x faster than of 4 in
// medians of interleaved runs, 12 and 16 rows no faster).
constexpr long kBandBytes = 1024 * 1024;

long row_bytes(int w, int c) { return static_cast<long>(w) * c * static_cast<long>(sizeof(float)); }

// Whether layer i's bands may feed layer i + 1 (both plain inference convolutions of a batch of one):
//   layer i                                      layer i + 1              why
//   a row form (convolution_band_rows) of        a row form               the kernels run any band of rows with the
//     single rows: the direct kernels, the                                  bits of the whole layer; Winograd's
//     in-place 1x1 multiply                                                 staged output streams past the caches,
//                                                                           so it only ends a chain
//   an output of kLargeOutputBytes or more                                smaller maps stay in L2 layer by layer
//   no shortcut joined into it                                            the joined sum ends a chain (it comes
//                                                                           with its last layer)
bool feeds_next_in_bands(const network &net, int i) {
    if (i < 0 || i + 1 >= net.n) return false;
    const layer &a = net.layers[i], &b = net.layers[i + 1];
    // The size first: it rules out most layers of a network at once, on every pass.
    if (a.type != LAYER_CONVOLUTIONAL || row_bytes(a.out_w, a.out_c) * a.out_h < kLargeOutputBytes) return false;
    if (convolution_band_rows(a) != 1 || convolution_band_rows(b) == 0) return false;
    return !shortcut_joins_convolution(net, i) && b.c == a.out_c && b.h == a.out_h && b.w == a.out_w;
}

// The bytes a band of `rows` output rows of the chain's last layer keeps in cache for a second read: each earlier
// layer's rows of the band with the rows its next layer's window reaches back over (the first layer's input and the
// last layer's output pass once), and Winograd's 36 planes of transformed input and products for the band's tiles.
long band_bytes(const network &net, const BandChain &c, int rows) {
    const layer &last = net.layers[c.last];
    long bytes = 0;
    if (convolution_band_rows(last) == 4) {
        const long tiles = static_cast<long>((last.out_w + 3) / 4) * ((rows + 3) / 4);
        bytes += 36 * tiles * row_bytes(1, last.c + last.n);
    }
    long r = rows;
    for (int k = c.last; k > c.first; --k) {
        const layer &l = net.layers[k];
        r = r * l.stride_y + std::max(0, l.size - l.stride_y);
        bytes += r * row_bytes(l.w, l.c);
    }
    return bytes;
}

// The most rows of the last layer (whole steps of its row form) whose band stays under kBandBytes, one step at least.
int band_rows(const network &net, const BandChain &c) {
    const layer &last = net.layers[c.last];
    const int step = convolution_band_rows(last);
    int rows = step;
    while (rows + step < last.out_h && band_bytes(net, c, rows + step) <= kBandBytes) rows += step;
    return rows;
}

}  // namespace

std::vector<BandChain> band_chains(const network &net) {
    std::vector<BandChain> chains;
    if (parallel_threads() != 1) return chains;
    for (int i = 0; i + 1 < net.n; ++i) {
        if (!feeds_next_in_bands(net, i)) continue;
        BandChain c;
        c.first = i;
        c.last = i + 1;
        while (feeds_next_in_bands(net, c.last)) ++c.last;
        c.rows = band_rows(net, c);
        if (band_bytes(net, c, convolution_band_rows(net.layers[c.last])) > kLeastBandBytes) {
            i = c.last;
            continue;
        }
        chains.push_back(c);
        i = c.last;
    }
    return chains;
}

bool band_output_windowed(const network &net, const BandChain &c, int i) {
    if (i < c.first || i >= c.last) return false;
    const int joined = shortcut_joins_convolution(net, c.last) ? c.last + 1 : -1;
    return output_read_by_next_and(net, i, joined) && convolution_band_output_window(net.layers[i]);
}

namespace {

// The rows of layer k's output each band completes, band after band: the last layer's `rows` more, and before it the
// input rows each layer's new rows read (its window's last row), all of them at the end (rows no window reaches are
// still part of the output); a joined sum reads the addend's rows of the band.
std::vector<std::vector<int>> band_schedule(const network &net, const BandChain &c) {
    const int n = c.last - c.first + 1;
    const layer &last = net.layers[c.last];
    int addend = -1;
    if (shortcut_joins_convolution(net, c.last) && net.layers[c.last + 1].index >= c.first)
        addend = net.layers[c.last + 1].index - c.first;
    std::vector<std::vector<int>> bands;
    std::vector<int> need(n, 0);
    for (int t = 0; t < last.out_h;) {
        t = std::min(last.out_h, t + c.rows);
        need[n - 1] = t;
        for (int k = n - 1; k >= 0; --k) {
            if (k == addend) need[k] = std::max(need[k], t);
            if (k == 0) break;
            const layer &l = net.layers[c.first + k];
            const int reach = (need[k] - 1) * l.stride_y - l.pad + l.size;
            need[k - 1] = t == last.out_h ? l.h : std::clamp(reach, need[k - 1], l.h);
        }
        bands.push_back(need);
    }
    return bands;
}

// The first input row that `next` reads for its output rows from `done` on.
int first_row_read(const layer &next, int done) { return std::clamp(done * next.stride_y - next.pad, 0, next.h); }

// The first of chain layer k's output rows that a later band still reads, `done` holding the rows each layer has
// written: the next layer's window, and the joined sum's rows when k is its addend.
int first_row_kept(const network &net, const BandChain &c, int k, int addend, const std::vector<int> &done) {
    const int n = c.last - c.first + 1;
    const int from = std::min(done[k], first_row_read(net.layers[c.first + k + 1], done[k + 1]));
    return k == addend ? std::min(from, done[n - 1]) : from;
}

// Layer k's output rows while the chain runs: its whole array, or a window of a few rows a channel (plane floats
// apart) holding rows from `base` on (the rows later bands still read and the band's new ones).
struct BandRows {
    float *data = nullptr;
    long plane = 0;
    int width = 0, base = 0;
    bool window = false;
    float *row0() const { return data - static_cast<long>(base) * width; }  // where row 0 would lie
};

// The windows' arrays, kept from one pass to the next (the chains run on one thread).
thread_local std::vector<std::vector<float>> window_arrays;

}  // namespace

int forward_band_chain(const network &net, network_state &state, const BandChain &c) {
    const int n = c.last - c.first + 1;
    const bool joined = shortcut_joins_convolution(net, c.last);
    const layer &last = net.layers[c.last];
    ConvolutionJoin join{};
    int addend = -1;  // the joined sum's addend as a layer of the chain
    if (joined) {
        const layer &s = net.layers[c.last + 1];
        join = {net.layers[s.index].output, s.output, (ACTIVATION)s.activation};
        if (s.index >= c.first) addend = s.index - c.first;
    }
    const std::vector<std::vector<int>> schedule = band_schedule(net, c);
    std::vector<std::unique_ptr<ConvolutionBands>> bands;
    std::vector<BandRows> out(n);
    if (window_arrays.size() < static_cast<size_t>(n)) window_arrays.resize(n);
    const float *input = state.input;
    for (int k = 0; k < n; ++k) {
        const int i = c.first + k;
        const layer &l = net.layers[i];
        state.index = i;
        bands.push_back(std::make_unique<ConvolutionBands>(l, input, i == c.last && joined ? &join : nullptr));
        input = l.output;
        BandRows &o = out[k];
        o.width = l.out_w;
        o.data = l.output;
        o.plane = static_cast<long>(l.out_h) * l.out_w;
        if (!band_output_windowed(net, c, i)) continue;
        // The most rows the window holds at once: from the first row a later band still reads to the band's last.
        int most = 0;
        std::vector<int> done(n, 0);
        for (const std::vector<int> &need : schedule) {
            most = std::max(most, need[k] - first_row_kept(net, c, k, addend, done));
            done = need;
        }
        o.window = true;
        o.plane = static_cast<long>(most) * l.out_w;
        o.data = line_aligned(window_arrays[k], static_cast<size_t>(o.plane) * l.out_c);
    }
    std::vector<int> done(n, 0);
    for (const std::vector<int> &need : schedule)
        for (int k = 0; k < n; ++k) {
            if (need[k] <= done[k]) continue;
            BandRows &o = out[k];
            if (o.window) {
                // Rows no later band reads leave the window; the others move to its top.
                const int from = first_row_kept(net, c, k, addend, done);
                if (from > o.base) {
                    const long keep = static_cast<long>(done[k] - from) * o.width;
                    const long shift = static_cast<long>(from - o.base) * o.width;
                    for (int f = 0; f < net.layers[c.first + k].out_c; ++f)
                        std::memmove(o.data + f * o.plane, o.data + f * o.plane + shift, sizeof(float) * keep);
                    o.base = from;
                }
            }
            const float *in = k == 0 ? state.input : out[k - 1].row0();
            const layer &l = net.layers[c.first + k];
            const long in_plane = k == 0 ? static_cast<long>(l.h) * l.w : out[k - 1].plane;
            if (k == n - 1 && addend >= 0 && out[addend].window) {
                join.addend = out[addend].row0();
                join.addend_plane = out[addend].plane;
            }
            bands[k]->rows(done[k], need[k], in, in_plane, o.row0(), o.plane);
            done[k] = need[k];
        }
    state.input = joined ? net.layers[c.last + 1].output : last.output;
    return n + (joined ? 1 : 0);
}
