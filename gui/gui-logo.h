/* The program's logo, shown in the mass-calibration window. */
#ifndef CALBENCH_GUI_LOGO_H
#define CALBENCH_GUI_LOGO_H

class Fl_Image;

/* The 103 x 100 RGB logo; the same image on every call. */
Fl_Image *calbench_logo(void);

#endif
