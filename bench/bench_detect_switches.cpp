// The forward pass's path switches, in the order the detection benchmarks number them (their third argument):
// append new ones at the end, so that numbers quoted in notes and commit messages keep their meaning.
#include "bench_detect_switches.h"

#include "core/parallel.h"
#include "layers/convolutional_forward.h"
#include "layers/maxpool_vector.h"
#include "math/activations.h"
#include "math/conv_columns.h"
#include "math/conv_direct.h"
#include "math/conv_stride2_panels.h"
#include "math/gemm_fused.h"
#include "math/gemm_fused_plan.h"
#include "math/streamed_sum.h"
#include "math/winograd.h"

const DetectSwitch kDetectSwitches[] = {
    set_convolution_scalar_activations,
    set_gemm_fused_shared_pack_only,
    // Every change at once: the forward pass as it was against as it is.
    [](bool old_path) {
        set_convolution_scalar_activations(old_path);
        set_gemm_fused_shared_pack_only(old_path);
        set_convolution_direct(!old_path);
        set_gemm_fused_in_place(!old_path);
        set_convolution_forward_cache(!old_path);
        set_winograd_fused(!old_path);
        set_gemm_fused_panel_pack(old_path);
    },
    // The direct convolution of few-channel and stride-2 layers against packing their columns.
    [](bool old_path) { set_convolution_direct(!old_path); },
    // Small matrices read in place on several threads (the 1x1 layers of small maps) against packing them.
    [](bool old_path) { set_gemm_fused_in_place(!old_path); },
    // The fused multiply's packing of B row by row into line-aligned scratch against panel by panel.
    set_gemm_fused_panel_pack,
    // Winograd on few-tile maps through items that multiply and finish their products, with filters and folded
    // statistics kept per layer (new), or plane by plane with both made on every call (old).
    [](bool old_path) {
        set_convolution_forward_cache(!old_path);
        set_winograd_fused(!old_path);
    },
    // Each of the two alone: filters and statistics kept per layer; fused items on few-tile maps.
    [](bool old_path) { set_convolution_forward_cache(!old_path); },
    [](bool old_path) { set_winograd_fused(!old_path); },
    // The fused multiply's tiles chosen for an even share per thread against halved until four per thread.
    [](bool old_path) { set_gemm_fused_balanced_tiles(!old_path); },
    // The direct path's stride-2 kernels over weights packed per block of filters against read in place.
    [](bool old_path) { set_conv_direct_stride2_packed(!old_path); },
    // The fused multiply fetching the lines of C its next register tile writes first (new) or not (old).
    [](bool old_path) { set_gemm_fused_fetch_c(!old_path); },
    // A custom activation in the fused multiply taking whole rows of each tile at once (new) or the row of each
    // register tile (old).
    [](bool old_path) { set_gemm_fused_group_apply(!old_path); },
    // The epilogue's vector activations looked up once per pass against once per row segment.
    [](bool old_path) { set_convolution_vector_lookup_per_pass(!old_path); },
    // Few-channel layers with a custom activation: filters in blocks of eight along whole rows against all
    // filters per column block.
    [](bool old_path) { set_conv_direct_filter_rows(old_path ? 0 : 8); },
    // The worker pool: items taken in runs and sleepers woken by a polling worker, against one item at a time and
    // sleepers woken by the caller.
    [](bool old_path) { set_parallel_lean_rounds(!old_path); },
    // Winograd's output transform asking for the next output lines ahead of its stores, against not.
    [](bool old_path) { set_winograd_output_prefetch(!old_path); },
    // Few-tile Winograd's fused items transforming their own input against a round of threads of its own.
    [](bool old_path) { set_winograd_item_input(!old_path); },
    // Deep column layers multiplying their weights kept in the fused multiply's order (new) or read in place.
    [](bool old_path) { set_gemm_fused_pack_a(!old_path); },
    // The fused multiply's last panel, one or two vectors wide, on a register tile of its width (new) or the full one.
    [](bool old_path) { set_gemm_fused_narrow_panels(!old_path); },
    // Few-tile Winograd on several threads: filters too large for a core's cache read once by items of one plane
    // each, and kept for 13x13 maps too (new), against the fused items and 13x13 filters transformed on the call.
    [](bool old_path) { set_winograd_plane_items(!old_path); },
    // Few-tile Winograd's fused items copying the image rows of their tiles themselves against a round of its own.
    [](bool old_path) { set_winograd_item_copy(!old_path); },
    // The two above at once: few-tile Winograd on several threads as it is against as it was before them.
    [](bool old_path) {
        set_winograd_plane_items(!old_path);
        set_winograd_item_copy(!old_path);
    },
    // Stride-2 layers on the fused multiply packing their columns a whole output row at a time (new) or piece by
    // piece as the panels cut the rows (old).
    [](bool old_path) { set_convolution_stride2_rows(!old_path); },
    // Stride-2 direct layers copying each input row once into both column phases (new) or once per phase (old).
    [](bool old_path) { set_conv_direct_stride2_split_copy(!old_path); },
    // Stride-2 direct layers of 32-64 filters on the filter-lane kernel (new) or the column-lane kernels (old).
    [](bool old_path) { set_conv_direct_filter_lanes(!old_path); },
    // The filter-lane kernel reading the image in place (new) or from the phase-split row buffer (old).
    [](bool old_path) { set_conv_direct_lanes_in_place(!old_path); },
    // Stride-2 layers of 16-31 filters on the filter-lane kernel (new) or the column-lane kernels (old).
    [](bool old_path) { set_conv_direct_lanes_one_vector(!old_path); },
    // Mish layers on the fused multiply computing mish in its register tiles (new) or through the row callback (old).
    [](bool old_path) { set_gemm_fused_mish_in_registers(!old_path); },
    // Deep 1x1 layers multiplying their weights kept in the fused multiply's order (new) or read in place (old).
    [](bool old_path) { set_gemm_fused_packed_matrix(!old_path); },
    // Many-tile Winograd blocks copying the pixels of their own tiles (new) or reading a whole-image copy made in a
    // round of its own (old).
    [](bool old_path) { set_winograd_block_copy(!old_path); },
    // Winograd's output transform taking four tiles of a row at once and storing whole 16-pixel rows (new) or tile by
    // tile in 4-pixel pieces (old).
    [](bool old_path) { set_winograd_row_outputs(!old_path); },
    // The two above at once.
    [](bool old_path) {
        set_winograd_block_copy(!old_path);
        set_winograd_row_outputs(!old_path);
    },
    // The filter-lane kernel asking each output row's lines into the cache before its multiply-adds (new) or not.
    [](bool old_path) { set_conv_direct_lanes_fetch_output(!old_path); },
    // The column-lane kernels over weights in place: rows in blocks of three vectors and a narrower last one (new) or
    // blocks of one width (old).
    [](bool old_path) { set_conv_direct_tail_blocks(!old_path); },
    // The filter-lane kernel taking a single border column straight from the image (new) or from a copy (old).
    [](bool old_path) { set_conv_direct_lanes_border_in_place(!old_path); },
    // Max-pools a whole plane per vector routine, rows bordered by vector stores (new), or a call per row or per
    // sixteen outputs, rows bordered value by value (old).
    [](bool old_path) { set_maxpool_whole_planes(!old_path); },
    // Stride-2 layers of rows a multiple of 16 wide gathering their columns straight into the fused multiply's panels,
    // the next channel's rows fetched ahead (new), or a row at a time into scratch and copied (old).
    [](bool old_path) { set_stride2_panels(!old_path); },
    // The fused multiply on one thread fetching the kept weights of its next tile into L2 while a tile runs (new) or
    // not (old).
    [](bool old_path) { set_gemm_fused_fetch_a(!old_path); },
    // Full register tiles of the fused multiply over whole packed panels on a kernel of that shape alone (new) or of
    // any width (old).
    [](bool old_path) { set_gemm_fused_full_tiles(!old_path); },
    // The gather into the panels taking the three taps of a 3x3 row from one load of the input (new) or each on its
    // own (old).
    [](bool old_path) { set_stride2_panels_three_taps(!old_path); },
    // The four above at once.
    [](bool old_path) {
        set_stride2_panels(!old_path);
        set_stride2_panels_three_taps(!old_path);
        set_gemm_fused_fetch_a(!old_path);
        set_gemm_fused_full_tiles(!old_path);
    },
    // Winograd blocks of wide maps transforming their outputs into a staging array and copying each filter's rows
    // out, a kCustom activation on them in cache (new), or straight into the output planes, the activation a pass
    // of its own (old).
    [](bool old_path) { set_winograd_staged_outputs(!old_path); },
    // The staged output's copy storing past the caches (new) or through them (old).
    [](bool old_path) { set_winograd_stream_outputs(!old_path); },
    // Winograd products on 16-filter panels over 16 or 32 channels on their own register tile (new) or the fused
    // multiply's generic 24-row tile (old).
    [](bool old_path) { set_winograd_register_16(!old_path); },
    // Winograd blocks of staged maps holding whole tile rows (new) or the block size as it comes (old).
    [](bool old_path) { set_winograd_row_blocks(!old_path); },
    // Mish in the fused multiply's register tiles at every depth, the kept lines fetched ahead in the last depth
    // block (new), or up to 64 deep and through the row callback beyond (old).
    [](bool old_path) {
        set_gemm_fused_deep_mish(!old_path);
        set_gemm_fused_fetch_keep(!old_path);
    },
    // Idle pool threads (workers, and a caller waiting for its loop's last workers) yielding their cores for a
    // while before they sleep (new) against sleeping once their polling time is up (old).
    [](bool old_path) { set_parallel_yield_polling(!old_path); },
    // The filter-lane kernel computing mish as it transposes each row into the output (new) or calling the
    // activation on each finished row (old).
    [](bool old_path) { set_conv_direct_lanes_mish(!old_path); },
    // The filter-lane kernel storing each row in column groups that start on cache lines (the kept input's under
    // mish, else the output's) (new) or in groups of 16 from column 0 (old).
    [](bool old_path) { set_conv_direct_lanes_line_groups(!old_path); },
    // The filter-lane kernel under a kMish epilogue writing the kept input's whole lines past the cache (new) or
    // through it (old).
    [](bool old_path) { set_conv_direct_lanes_stream_keep(!old_path); },
    // The three above at once.
    [](bool old_path) {
        set_conv_direct_lanes_mish(!old_path);
        set_conv_direct_lanes_line_groups(!old_path);
        set_conv_direct_lanes_stream_keep(!old_path);
    },
    // Stride-2 layers of many channels and more than 64 filters on the fused multiply (new) or the direct
    // convolution's column-lane kernels (old).
    [](bool old_path) { set_convolution_stride2_fused_many_filters(!old_path); },
    // The pool's runs of items shrinking with the items left (new) or of one size for the whole loop (old).
    [](bool old_path) { set_parallel_shrinking_runs(!old_path); },
    // The fused multiply cutting the last round of its tiles into pieces dealt after the whole tiles (new) or every
    // tile whole (old).
    [](bool old_path) { set_gemm_fused_split_last_round(!old_path); },
    // Winograd's plane-by-plane paths copying and transforming their input in one round and activating their
    // output planes in the output round (new), or the copy, the transform and the activation each a round (old).
    [](bool old_path) { set_winograd_plane_rounds(!old_path); },
    // Winograd blocks of many-tile maps on several threads as small as leave no thread more register tiles of the
    // multiply (new), or as one thread's cut makes them (old).
    [](bool old_path) { set_winograd_even_blocks(!old_path); },
    // The two above at once.
    [](bool old_path) {
        set_winograd_plane_rounds(!old_path);
        set_winograd_even_blocks(!old_path);
    },
    // The fused multiply under a kMish epilogue writing a kept input of 4 MB or more past the caches in whole lines
    // (and the output, where one depth block writes it), its columns shifted onto those lines (new), or both through
    // the caches (old).
    [](bool old_path) { set_gemm_fused_stream_mish(!old_path); },
    // A linear shortcut's sum of a large map stored past the caches (new), or through them (old).
    [](bool old_path) { set_streamed_sums(!old_path); },
    // The fused multiply packing a matrix B a vector at a time (new) or with a library copy per panel row (old).
    [](bool old_path) { set_gemm_fused_vector_pack(!old_path); },
    // Winograd loops on several threads dealing their last round in pieces (blocks by groups of filter panels, the
    // streamed multiply's panels by rows of the transformed filter) after the whole items (new), or every item
    // whole (old).
    [](bool old_path) { set_winograd_split_tails(!old_path); },
    // Few-tile Winograd's plane items over row blocks of equal whole register tiles (new), or of the largest whole
    // register tiles up to 64 and the rest (old).
    [](bool old_path) { set_winograd_even_row_blocks(!old_path); },
    // The two above at once.
    [](bool old_path) {
        set_winograd_split_tails(!old_path);
        set_winograd_even_row_blocks(!old_path);
    },
    // Deep stride-2 layers on several threads: each tile of the fused multiply gathering its own blocks of the
    // column matrix (new) or the whole matrix packed once before the tiles run (old).
    [](bool old_path) { set_stride2_panels_tile_gather(!old_path); },
    // The stride-2 gather into the panels on code compiled for one tap or three (new) or taking the count at run
    // time (old).
    [](bool old_path) { set_stride2_panels_fixed_rows(!old_path); },
    // Columns packed piece by piece for the fused multiply following each piece's panel, whole runs of panel rows
    // copied a vector at a time (new), or dividing for each piece's panel and copying piece by piece (old).
    [](bool old_path) { set_conv_columns_running_panels(!old_path); },
    // The fused multiply cutting the last round of a matrix product's tiles (two whole depth blocks deep or more:
    // the deep 1x1 layers here) from 1.5e6 multiply-adds a tile (new) or from 4e6 as other products (old).
    [](bool old_path) { set_gemm_fused_split_small_matrix(!old_path); },
    // Stride-2 layers on the filter-lane kernel reading their weights packed once until they change (new) or packed
    // on every call (old).
    [](bool old_path) { set_convolution_kept_lanes_weights(!old_path); },
    // Products reading B in place on several threads (small maps' 1x1 layers) with their row tiles cut to four tiles
    // a thread, the columns as planned (new), or as planned (old).
    [](bool old_path) { set_gemm_fused_in_place_row_cut(!old_path); },
    // The direct convolution's blocks of output rows going first to the thread whose share of the rows holds them
    // (new), or each to the next free thread (old).
    [](bool old_path) { set_conv_direct_rows_by_shares(!old_path); },
    // The fused multiply's tiles of a product of one row tile going first to the thread whose share of the columns
    // holds them (new), or each to the next free thread (old).
    [](bool old_path) { set_gemm_fused_tiles_by_shares(!old_path); },
    // The fused multiply's tiles of a product reading B in place dealt column tile after column tile by shares (new),
    // or row tile after row tile to the next free thread (old).
    [](bool old_path) { set_gemm_fused_in_place_by_columns(!old_path); },
    // The five above at once: kept filter-lane weights, the in-place row cut, rows and tiles dealt by shares, in-place
    // tiles by columns.
    [](bool old_path) {
        set_convolution_kept_lanes_weights(!old_path);
        set_gemm_fused_in_place_row_cut(!old_path);
        set_conv_direct_rows_by_shares(!old_path);
        set_gemm_fused_tiles_by_shares(!old_path);
        set_gemm_fused_in_place_by_columns(!old_path);
    },
    // The few-tile Winograd plane items on several threads as one loop of items that wait for the ones they read
    // (new), or three rounds: input, products, output (old).
    [](bool old_path) { set_winograd_chained_planes(!old_path); },
};
const int kDetectSwitchCount = static_cast<int>(sizeof kDetectSwitches / sizeof kDetectSwitches[0]);
