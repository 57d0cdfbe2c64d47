// What the service binary sets up in its process before it serves, wherever it is started: under
// its unit, from a shell, or as PID 1 of a container.
#pragma once

// Raises the soft limit on open files to the hard limit: every connection holds a descriptor,
// and the usual soft limit of 1024 (containers, login shells) would cap the service near a
// thousand clients. Silent; on failure the limit stays as it was.
void raise_open_files_limit();

// As PID 1 of a PID namespace (a container's init), the kernel drops every signal whose action is
// the default, so SIGTERM and SIGINT would be ignored and a container stop would wait out its
// grace period. There they end the process at once with status 128 + the signal number, what a
// shell reports for a process killed by that signal. Elsewhere the default actions stay.
void end_on_stop_signals_as_init();

// Both, before any thread or socket exists.
void prepare_process();
