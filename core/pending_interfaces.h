// Temporary: interfaces of modules whose headers have not landed yet. Each
// block goes away as soon as the real header exists.
#pragma once

#include <cstdint>

#if __has_include("analysis/window.h")
#include "analysis/window.h"
#else
extern int16_t* window_table;
void build_window_table();
const char* window_name(int16_t index);
#endif

#if __has_include("analysis/fft.h")
#include "analysis/fft.h"
#else
extern int16_t fft_points;
void build_fft_tables(int16_t length);
void free_fft_tables();
void real_fft(int16_t* buffer);
extern void (*fft_fatal_hook)(const char* message);
void reset_fft_state();
#endif

#if __has_include("display/palette.h")
#include "display/palette.h"
#else
void load_palette(int16_t palette);
const char* palette_name(int16_t palette);
#endif

#if __has_include("export/gif_command.h")
#include "export/gif_command.h"
#else
void save_screen_as_gif();
#endif

#if !defined(FREQTIDE_PAS)
#if __has_include("capture/sb/blaster.h")
#include "capture/sb/blaster.h"
#else
void read_blaster_variable(char** envp);
#endif
#if __has_include("capture/sb/dma.h")
#include "capture/sb/dma.h"
#else
uint16_t place_block(uint16_t offset, uint16_t n);
#endif
#endif
