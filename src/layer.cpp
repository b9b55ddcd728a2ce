// Layer freeing.
#include "layer.h"

#include <type_traits>

// Stops the build unless layer and network records can be copied bytewise and keep a standard
// layout.
static_assert(std::is_trivially_copyable_v<layer>, "layer records are copied freely and share their arrays");
static_assert(std::is_trivially_copyable_v<network>, "network records are copied freely and share their cells");
static_assert(std::is_standard_layout_v<layer> && std::is_standard_layout_v<network>);
