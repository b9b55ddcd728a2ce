// The run-time switches the library keeps, in one table: every `set_*(bool)` of src/. Each stays because a user or
// a test needs to turn it at run time; experiment switches that only compared two paths of the same result are
// retired once one path won (the CPU convolution engine chooses its kernels in math/conv/conv_dispatch.h).
//
//   switch                          declared in            why it is turned at run time
//   gpu_host::set_race_check        gpu/host/testing.h     the host GPU back end's shared-memory race check: the
//                                                          GPU tests rerun under it (tests/CMakeLists.txt's
//                                                          GpuChecks), and its own tests turn it on and off
//   gpu_host::set_insufficient_driver  gpu/host/testing.h  makes every host back-end call fail as on a machine
//                                                          whose driver is too old, so that the tests reach the
//                                                          clear error a user there gets
//
// Both are controls of the emulating host back end for tests; the library that applications link has no boolean
// switch of its own. A new switch is listed here, with the reason it cannot be decided once in the code.
#pragma once
