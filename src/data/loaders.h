// The loaders a loading job can select, by data kind. Each takes the fields it needs as plain arguments and
// returns a new record; none knows the job record.
#pragma once

#include "quillax/core.h"
#include "quillax/network.h"
#include "quillax/types.h"
#include "data/data_classification.h"
#include "data/data_detection.h"
#include "data/data_pairs.h"
#include "data/data_region.h"

// Refuses, on the calling thread and before anything is loaded, a job that cannot run: a detection job with a
// mixing code the detector cannot load, or a classification job whose class tree does not match its class count.
// Ends the process with the reason; returns for every job that can run (codes that load nothing included).
void refuse_unrunnable_job(const load_args &args);
