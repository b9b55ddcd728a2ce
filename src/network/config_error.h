// Configuration errors: what a bad cfg value or a network used against its build ends with.
#pragma once

// Ends the process (exit status 1) with "Config file error: <message>" on standard error.
[[noreturn]] void config_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
