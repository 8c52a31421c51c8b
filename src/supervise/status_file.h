// --status-file: a small file, rewritten at every change of the service,
// that tells anyone, not only root, how the service is: one key=value a
// line, the keys in a fixed order (see status_file.cc).
#pragma once

#include "config/state.h"

// Before detaching, once the pidfiles are held: reaches the status file's
// directory (held for the run, so the file is found there after -c too)
// and makes sure a file can be put there.  A refusal or a failure removes
// the pidfiles again and ends the start with the output-file status.
void open_status_file(struct kestul_state *state);

// Writes the record's view of the service to a temporary file in the same
// directory, mode 0644, and renames it over the status file.  A planted
// file in either place is refused; every failure is a warning.  Does
// nothing without --status-file.
void write_status_file(struct kestul_state *state);

// The text of the status file, as write_status_file writes it; returns its
// length (at most size - 1), the text cut there when longer.
std::size_t status_file_text(const struct kestul_state *state, char *buf, std::size_t size);
