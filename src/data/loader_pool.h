// The loader pool's internal services (the exported entry points are in quillax/data.h).
#pragma once

#include "quillax/network.h"

// Test hook: a routine each pool thread calls with its part's job just before loading it (null: none).
void set_load_job_probe(void (*probe)(const load_args &));
