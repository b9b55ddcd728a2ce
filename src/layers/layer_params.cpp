// References from a section to earlier layers.
#include "layers/layer_params.h"

#include "core/fatal.h"

// Turns a relative or absolute layer number into an index: in layer 10, -3 gives 7, while 10 or
// -11 ends the process.
int resolve_layer_reference(size_params params, int value, const char *key) {
    int index = value < 0 ? params.index + value : value;
    if (index < 0 || index >= params.index)
        config_error("%s = %d in layer %d names layer %d, but only layers 0 to %d are built before it", key, value,
                     params.index, index, params.index - 1);
    return index;
}
