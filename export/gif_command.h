// The 'G' command: asks for a file name on the prompt line and saves the
// whole 800 x 600 screen under it as a GIF file in the current palette's
// colours.
#pragma once

void save_screen_as_gif();
