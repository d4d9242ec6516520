/* huemodel: single colours between RGB and HSV (hexcone model) */
#ifndef GREYLIB_COLOUR_HUEMODEL_H
#define GREYLIB_COLOUR_HUEMODEL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RGB {
    unsigned char r, g, b;
} RGB;

/* Components nominally in 0 ... 1. */
typedef struct RGBF {
    float r, g, b;
} RGBF;

/* h in degrees, 0 <= h < 360, or -1 when the hue is undefined (every colour of
 * saturation 0: greys, black, white); s and v nominally in 0 ... 1. */
typedef struct HSV {
    float h, s, v;
} HSV;

/*
 * The routines keep no state and allocate nothing; any thread may call them.
 * Results are bit-exact: the steps named below are computed in double
 * precision and rounded to float, everything else in float.
 */

/*
 * v = max(r, g, b); s = (max - min) / max, 0 when max is 0; s == 0 gives
 * h = -1.  Otherwise the sector value is (g - b)/d when r is the maximum, else
 * 2 + (b - r)/d when g is, else 4 + (r - g)/d (d = max - min; ties go to red,
 * then green), and h = 60 * sector, brought into 0 ... 360 by steps of 360.
 * The additions of 2 and 4, the product with 60 and each step of 360 are in
 * double precision.  Components outside 0 ... 1 are converted by the same
 * formulas; non-finite components may give NaN in the result.
 */
HSV RGBFtoHSV(RGBF c);

/* Each byte divided by 255 (in double precision, rounded to float), then
 * RGBFtoHSV. */
HSV RGBtoHSV(RGB c);

/*
 * The colour of hue h, saturation s and value v.  With s == 0 the result is
 * (v, v, v) when h == -1 and the invalid colour (-1, -1, -1) for any other h.
 * A non-finite h also gives (-1, -1, -1).  Otherwise h is brought into
 * 0 <= h < 360 by steps of 360 (each in double precision, rounded to float);
 * a hue of magnitude above 2^33, where such steps no longer change a float,
 * is first reduced with fmod(h, 360).
 */
RGBF HSVtoRGBF(HSV c);

/*
 * HSVtoRGBF, then each component c becomes the integer part of
 * c * 255 + 0.5 (double precision) stored as a byte.  There is no clamping:
 * a component outside 0 ... 1 gives the low eight bits of that integer (two's
 * complement), so the invalid colour -1 becomes 2 (from -254).  A component
 * that is not finite (from a non-finite s or v) gives 0.
 */
RGB HSVtoRGB(HSV c);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
