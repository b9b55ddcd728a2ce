// The forward pass's path switches the detection benchmarks compare (BM_DetectBeforeAfter, BM_DetectMedians): each
// sets the old path (true) or the new one (false).
#pragma once

using DetectSwitch = void (*)(bool old_path);

extern const DetectSwitch kDetectSwitches[];
extern const int kDetectSwitchCount;
