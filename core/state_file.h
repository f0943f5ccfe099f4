/*
 * Loads the settings from a text file and saves them.
 */
#pragma once

void read_state_file();
void save_state_file();
