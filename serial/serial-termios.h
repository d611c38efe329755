/* The termios form of the line settings, kept apart so it can be checked
   without a device that honours every flag (a pseudo-terminal drops parity). */
#ifndef CALBENCH_SERIAL_TERMIOS_H
#define CALBENCH_SERIAL_TERMIOS_H

#include <termios.h>

/* Binary mode, no flow control, one stop bit, the parity code (0 none, 1 odd,
   2 even; any other code turns checking on and leaves the odd/even field as
   it was) and the data bits. */
void serial_line_settings(struct termios *t, int parity, int data_bits);

#endif
