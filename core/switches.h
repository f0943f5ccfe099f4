/*
 * Applies the command-line arguments to the shared settings.
 */
#pragma once

void parse_switches(int argc, char** argv, char** envp);
