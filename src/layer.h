// Layer freeing and the per-kind tables of a layer's parameter arrays.
#pragma once

#include "quillax/network.h"

// Releases an inner layer's arrays and then the heap record itself; a null pointer is ignored.
void free_sublayer(layer *l);
