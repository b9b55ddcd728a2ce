// The display back end is compiled out: windows and key waits do nothing and report no key.
#pragma once

void show_display_backend_info();
void create_display_window_stub(const char *window_name, int width, int height);
void close_display_windows_stub();
int wait_key_stub(int delay_ms);
int wait_until_key_stub();

// Waits for the operator to press Enter, but only when standard input is a terminal: a run fed from a pipe,
// a file or nothing never blocks here.
void wait_for_operator();
