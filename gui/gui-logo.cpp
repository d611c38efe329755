/* The logo: RGB pixels drawn by make-logo at build time, held in the program. */
#include "gui/gui-logo.h"

#include <FL/Fl_RGB_Image.H>

#include "gui/gui-logo-data.h"

Fl_Image *calbench_logo(void)
{
    static Fl_RGB_Image logo(logo_pixels, LOGO_WIDTH, LOGO_HEIGHT, 3);
    return &logo;
}
