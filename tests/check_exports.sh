#!/usr/bin/env bash
# The shared library must export exactly the functions its public headers declare with QX_API:
# nothing internal leaks out (hidden visibility) and nothing declared is missing; and those must include the
# library's whole documented interface, so that dropping an export (or a declaration) from a header fails here.
set -euo pipefail
lib="$1"
include_dir="$2"
declared=$(grep -h -A2 '^QX_API' "$include_dir"/quillax/*.h | tr '\n' ' ' | grep -oE 'QX_API[^;(]*\(' |
  sed -E 's/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\($/\1/' | sort -u)
# Weak instantiations of standard-library templates (_ZNSt..., _ZSt..., their statics _ZZNSt...) are the
# compiler's, not ours; so is the type information of function types (_ZTIF..., _ZTSF...) that clang's function
# sanitizer emits, and so are the dispatchers clang 14 emits with default visibility for multi-versioned
# (target_clones) functions of anonymous namespaces (_ZN12_GLOBAL__N_1....resolver: no caller can name them).
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRVi]$/ {print $3}' |
  grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' | grep -vE '^_ZZ?(T[ISV])?(NK?)?(St|S[abdios]|9__gnu_cxx)' |
  grep -vE '^_ZT[IS]F' | grep -vE '^_ZN12_GLOBAL__N_1.*\.resolver$' |
  sed 's/@.*//' | sort -u)
# The exported C++ classes (class QX_API Name in include/quillax/*.hpp) export their members: every symbol that
# demangles to Name::... is theirs, and each such class must export at least its constructor.
classes=$(grep -ohE 'class QX_API [A-Za-z_][A-Za-z0-9_]*' "$include_dir"/quillax/*.hpp 2>/dev/null | awk '{print $3}' | sort -u)
status=0
for cls in $classes; do
  members=$(paste <(echo "$exported") <(echo "$exported" | c++filt) | awk -F'\t' -v c="$cls::" 'index($2, c) == 1 {print $1}')
  if ! grep -q "^$cls::$cls(" <<<"$(echo "$exported" | c++filt)"; then
    echo "class $cls is declared exported but its constructor is not"; status=1
  fi
  exported=$(comm -23 <(echo "$exported") <(echo "$members" | sort -u))
done
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
[ -n "$missing" ] && { echo "declared but not exported:"; echo "$missing"; status=1; }

# The library's documented interface: every entry must be exported, from whichever public header declares it. The
# plain entry points, the network, post-processing, image and data, core, application, stream and tracking
# functions, with C linkage (unmangled names):
required=(
  init detect_image detect_mat dispose get_device_count get_device_name built_with_cuda built_with_cudnn
  built_with_opencv
  load_network load_network_custom free_network free_network_ptr network_predict network_predict_ptr
  network_predict_image network_predict_image_letterbox network_predict_batch network_width network_height
  get_network_layer get_network_boxes make_network_boxes free_detections free_batch_detections reset_rnn
  fuse_conv_batchnorm calculate_binary_weights free_layer free_layer_custom get_base_args detection_to_json
  do_nms_sort do_nms_obj diounms_sort
  make_image free_image load_image_color resize_image letterbox_image crop_image resize_min rgbgr_image
  copy_image_from_bytes quantize_image make_attention_image make_image_red load_data load_data_in_thread
  load_thread free_data free_load_threads
  get_metadata read_tree find_replace top_k free_ptrs init_cpu cuda_set_device cuda_get_context cuda_pull_array
  cuda_pull_array_async cuda_default_device
  train_detector test_detector validate_detector_map optimize_picture
  send_json_custom delete_json_sender set_track_id get_time_point
)
# The Detector class: its constructor, destructor and every member function of its interface.
required_members=(Detector::Detector Detector::~Detector Detector::detect Detector::detectBatch Detector::tracking_id
  Detector::load_image Detector::free_image Detector::get_net_width Detector::get_net_height
  Detector::get_net_color_depth Detector::get_cuda_context)
all_exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWi]$/ {print $3}' | sed 's/@.*//' | sort -u)
for name in "${required[@]}"; do
  grep -qx -- "$name" <<<"$all_exported" || { echo "not exported with C linkage: $name"; status=1; }
done
demangled=$(c++filt <<<"$all_exported")
for member in "${required_members[@]}"; do
  grep -qF -- "$member(" <<<"$demangled" || { echo "not exported: $member"; status=1; }
done
[ -n "$extra" ] && { echo "exported but not declared in a public header:"; echo "$extra"; status=1; }
[ $status -eq 0 ] && echo "exports match the public headers ($(echo "$declared" | wc -l) functions) and cover the documented interface"
exit $status
