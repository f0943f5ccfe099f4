#include "export/gif_command.h"

#include <cstdint>
#include <cstdio>

#include "core/settings.h"
#include "display/layout.h"
#include "display/line_input.h"
#include "display/palette.h"
#include "display/text.h"
#include "display/vesa.h"
#include "dos/dosrt.h"
#include "export/gif_writer.h"

namespace {

// The whole screen with the palette at 8 bits per primary, from which the
// DAC's 6-bit values come, so the file shows the screen's colours. The file
// is closed whenever it was created; the writer removes it when a step failed.
int16_t write_screen(const char* name) {
    int16_t result = gif_create(name, 800, 600, 256, 8);
    if (result != kGifOk) return result;
    PaletteTable table;
    make_palette(&table, settings.palette);
    for (int16_t i = 0; i < 256; ++i)
        gif_set_colour(i, table.rgb[i][0], table.rgb[i][1], table.rgb[i][2]);
    result = gif_write_image(0, 0, -1, -1, get_pixel);
    const int16_t closed = gif_close();
    return result != kGifOk ? result : closed;
}

}  // namespace

void save_screen_as_gif() {
    char name[20] = "";
    draw_text(284, 65, 1, "Filename? ");
    read_line(name, 20, 364, 65);
    clear_prompt_line();
    if (!name[0]) return;

    if (write_screen(name) == kGifOk) {
        char message[40];
        std::snprintf(message, sizeof message, "GIF image saved in %s", name);
        show_prompt_message(260, message);
    } else {
        show_prompt_message(300, "Error writing file");
    }
}
