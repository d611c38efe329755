/*
 * Draws the program's 103 x 100 logo, a meter dial with its scale, needle
 * and a lightning flash, and writes it as a C array of RGB bytes (and, when
 * a second file is named, as a binary PPM to look at; when a third is
 * named, the dial alone as a square PNG icon with a transparent
 * surround, for the desktop). Run at build time.
 */
#include <cmath>
#include <cstdio>
#include <png.h>

namespace
{
// Renders the logo by supersampling. sample() returns the colour at any point in logo coordinates
// (y grows downward, dial centred on CX, CY). Outside radius 38 it returns the background, halo or
// bezel at once. Inside, it paints face, scale band, ticks, flash, needle and hub in turn, each
// later layer overwriting the earlier ones. main() averages SUPER x SUPER samples per pixel into
// an RGB array and writes the header, then the optional PPM, then, through write_icon(), the
// optional PNG, stopping at the first file that fails.
const int WIDTH = 103;
const int HEIGHT = 100;
const int SUPER = 4; /* samples per pixel along each axis */
const double CX = 51.5;
const double CY = 52.0;

struct rgb
{
    double r, g, b;
};

// Linear blend: t = 0 gives a, t = 1 gives b, 0.5 the midpoint of each channel.
rgb mix(rgb a, rgb b, double t)
{
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

double segment_distance(double px, double py, double ax, double ay, double bx, double by)
{
    double dx = bx - ax, dy = by - ay;
    // Projects the point onto the line through a and b; clamping t to 0..1 makes points past
    // either end measure to that endpoint. Both ends must differ, or the division is by zero.
    double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    double ex = ax + t * dx - px, ey = ay + t * dy - py;
    return std::sqrt(ex * ex + ey * ey);
}

bool inside_polygon(double px, double py, const double (*pt)[2], int n)
{
    bool in = false;
    // Even-odd rule: toggles once for each edge that straddles the point's height and crosses that
    // height to the right of px. The straddle test keeps the edge's y difference nonzero in the
    // division.
    for (int i = 0, j = n - 1; i < n; j = i++)
        if ((pt[i][1] > py) != (pt[j][1] > py)
            && px < (pt[j][0] - pt[i][0]) * (py - pt[i][1]) / (pt[j][1] - pt[i][1]) + pt[i][0])
            in = !in;
    return in;
}

/* Scale angles in degrees, counter-clockwise from the right, 210 down to -30. */
const double SCALE_START = 210.0;
const double SCALE_END = -30.0;
// Needle angle on the same scale: (210 - 62) / 240 is about 0.62, so it points into the amber
// band.
const double NEEDLE = 62.0;

rgb sample(double x, double y)
{
    const rgb top = {0.10, 0.17, 0.32}, bottom = {0.05, 0.38, 0.45};
    rgb c = mix(top, bottom, y / HEIGHT);
    // dy is flipped so angles run counter-clockwise with y up, as the scale angles are defined.
    double dx = x - CX, dy = CY - y;
    double r = std::sqrt(dx * dx + dy * dy);
    double a = std::atan2(dy, dx) * 180.0 / M_PI;
    // Shifts angles to -90..270 so the scale from 210 down to -30 is one unbroken range. A point
    // down and to the left, at -150, becomes 210, the scale's start.
    if (a < -90.0)
        a += 360.0;

    // The halo test comes before the r > 44 return, or the halo ring would never be drawn.
    if (r > 44.0 && r <= 47.0)
        return mix(c, {0.75, 0.80, 0.86}, 0.35); /* faint halo */
    if (r > 38.0 && r <= 44.0)
        return mix({0.22, 0.26, 0.31}, {0.55, 0.60, 0.66}, (44.0 - r) / 6.0); /* bezel */
    if (r > 44.0)
        return c;

    c = {0.96, 0.94, 0.88}; /* dial face */
    if (r > 29.0 && r <= 34.0 && a <= SCALE_START && a >= SCALE_END)
    {
        // t is the fraction along the scale. Example: a = 90 gives (210 - 90) / 240 = 0.5, in the
        // green part below 0.6; amber runs to 0.82 and red after.
        double t = (SCALE_START - a) / (SCALE_START - SCALE_END);
        rgb band = t < 0.6 ? rgb{0.18, 0.62, 0.30} : (t < 0.82 ? rgb{0.95, 0.74, 0.12} : rgb{0.80, 0.20, 0.16});
        c = band;
    }
    for (int i = 0; i <= 10; i++)
    {
        // Eleven ticks, 24 degrees apart, from 210 to -30. Ticks 0, 5 and 10 start at radius 23
        // instead of 26, so they are longer.
        double ta = (SCALE_START + (SCALE_END - SCALE_START) * i / 10.0) * M_PI / 180.0;
        double inner = (i % 5 == 0) ? 23.0 : 26.0;
        if (segment_distance(x, y, CX + inner * std::cos(ta), CY - inner * std::sin(ta), CX + 35.0 * std::cos(ta),
                             CY - 35.0 * std::sin(ta))
            < 0.8)
            c = {0.15, 0.15, 0.18};
    }

    static const double flash[][2] = {{55.0, 60.0}, {44.0, 75.0}, {51.0, 75.0}, {47.0, 88.0},
                                      {60.0, 71.0}, {53.0, 71.0}, {58.0, 60.0}};
    if (inside_polygon(x, y, flash, 7))
        c = {0.98, 0.76, 0.08};

    double na = NEEDLE * M_PI / 180.0;
    double tipx = CX + 30.0 * std::cos(na), tipy = CY - 30.0 * std::sin(na);
    // The tail extends 6 units behind the centre, opposite the tip.
    double tailx = CX - 6.0 * std::cos(na), taily = CY + 6.0 * std::sin(na);
    if (segment_distance(x, y, tailx, taily, tipx, tipy) < 1.3)
        c = {0.75, 0.10, 0.10};
    if (r < 4.0)
        c = {0.20, 0.22, 0.26};
    return c;
}
/* The dial, bezel included, fills the icon: outside it the icon is
   transparent, so the icon is round on any background. */
const int ICON_SIZE = 128;
const double DIAL_RADIUS = 44.0;

bool write_icon(const char *path)
{
    static unsigned char icon[ICON_SIZE][ICON_SIZE][4];
    // Maps the icon's half-width, less one pixel, onto the dial radius. 44 / 63 is about 0.70 logo
    // units per icon pixel, so the bezel edge lands just inside the icon border.
    const double scale = DIAL_RADIUS / (ICON_SIZE / 2.0 - 1.0); /* logo units per icon pixel */
    for (int y = 0; y < ICON_SIZE; y++)
        for (int x = 0; x < ICON_SIZE; x++)
        {
            rgb sum = {0, 0, 0};
            int covered = 0;
            for (int sy = 0; sy < SUPER; sy++)
                for (int sx = 0; sx < SUPER; sx++)
                {
                    double lx = CX + (x + (sx + 0.5) / SUPER - ICON_SIZE / 2.0) * scale;
                    double ly = CY + (y + (sy + 0.5) / SUPER - ICON_SIZE / 2.0) * scale;
                    // Subsamples beyond the bezel, halo included, are dropped and count as
                    // transparent.
                    if (std::hypot(lx - CX, ly - CY) > DIAL_RADIUS)
                        continue;
                    rgb c = sample(lx, ly);
                    sum.r += c.r;
                    sum.g += c.g;
                    sum.b += c.b;
                    covered++;
                }
            unsigned char *p = icon[y][x];
            if (covered == 0)
            {
                p[0] = p[1] = p[2] = p[3] = 0;
                continue;
            }
            // Colour is averaged over covered subsamples only, and coverage becomes alpha. A pixel
            // with 8 of 16 covered gets alpha lround(127.5) = 128 and full dial colour.
            p[0] = (unsigned char) std::lround(sum.r / covered * 255.0);
            p[1] = (unsigned char) std::lround(sum.g / covered * 255.0);
            p[2] = (unsigned char) std::lround(sum.b / covered * 255.0);
            p[3] = (unsigned char) std::lround(255.0 * covered / (SUPER * SUPER));
        }

    FILE *f = fopen(path, "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by longjmp back to this setjmp, which frees the structs, closes the
    // file and reports failure.
    if (!info || setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, ICON_SIZE, ICON_SIZE, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < ICON_SIZE; y++)
        png_write_row(png, &icon[y][0][0]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // The fclose result is returned so that a failure to flush buffered data counts as a failed
    // write.
    return fclose(f) == 0;
}
} // namespace

int main(int argc, char **argv)
{
    // Exit status 2 for wrong usage, 1 for a file that cannot be written, 0 otherwise.
    if (argc < 2)
    {
        fprintf(stderr, "usage: make-logo <header> [ppm [png icon]]\n");
        return 2;
    }
    static unsigned char pixels[HEIGHT][WIDTH][3];
    for (int y = 0; y < HEIGHT; y++)
        for (int x = 0; x < WIDTH; x++)
        {
            rgb sum = {0, 0, 0};
            for (int sy = 0; sy < SUPER; sy++)
                for (int sx = 0; sx < SUPER; sx++)
                {
                    // Subsample offsets are 0.125, 0.375, 0.625 and 0.875 of a pixel on each axis.
                    rgb s = sample(x + (sx + 0.5) / SUPER, y + (sy + 0.5) / SUPER);
                    sum.r += s.r;
                    sum.g += s.g;
                    sum.b += s.b;
                }
            const double n = SUPER * SUPER;
            pixels[y][x][0] = (unsigned char) std::lround(sum.r / n * 255.0);
            pixels[y][x][1] = (unsigned char) std::lround(sum.g / n * 255.0);
            pixels[y][x][2] = (unsigned char) std::lround(sum.b / n * 255.0);
        }

    FILE *h = fopen(argv[1], "w");
    if (!h)
    {
        perror(argv[1]);
        return 1;
    }
    fprintf(h, "/* Written by make-logo at build time. */\n");
    fprintf(h, "#define LOGO_WIDTH %d\n#define LOGO_HEIGHT %d\n", WIDTH, HEIGHT);
    // 103 x 100 x 3 = 30900 bytes, written 18 values (6 pixels) per line.
    fprintf(h, "static const unsigned char logo_pixels[%d] = {", WIDTH * HEIGHT * 3);
    const unsigned char *p = &pixels[0][0][0];
    for (int i = 0; i < WIDTH * HEIGHT * 3; i++)
        fprintf(h, "%s%u,", i % 18 == 0 ? "\n  " : "", p[i]);
    fprintf(h, "\n};\n");
    if (fclose(h) != 0)
    {
        perror(argv[1]);
        return 1;
    }
    if (argc > 2)
    {
        FILE *f = fopen(argv[2], "wb");
        if (!f)
        {
            perror(argv[2]);
            return 1;
        }
        // Binary PPM: the text header, then the rows top to bottom as raw RGB, matching the
        // array's layout.
        fprintf(f, "P6\n%d %d\n255\n", WIDTH, HEIGHT);
        fwrite(pixels, 1, sizeof(pixels), f);
        fclose(f);
    }
    if (argc > 3 && !write_icon(argv[3]))
    {
        perror(argv[3]);
        return 1;
    }
    return 0;
}
