/* screenio: X windows, a grey ramp, pens, line drawing, image display, button polling and image views */
#ifndef GREYLIB_DISPLAY_SCREENIO_H
#define GREYLIB_DISPLAY_SCREENIO_H

#include <stdint.h>

#include "args/keyword.h"
#include "core/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One X display connection per process, opened by xOpenDisplay from the
 * DISPLAY environment variable.  Call xOpenDisplay first and
 * xAllocateGreyColorMap before showing images.  While no display is open
 * (never opened, the open failed, or after xCloseDisplay) every other routine
 * returns at once: it draws nothing and gives 0, -1 or a null handle.
 *
 * Not reentrant: the module state is process-wide and unlocked; call it from
 * one thread.  X protocol errors (for instance a window id that was already
 * destroyed) go to Xlib's error handler, which by default ends the program.
 *
 * Coordinates and sizes travel as 16-bit numbers in the X protocol.  Drawing
 * keeps them from wrapping around: lines are clipped to -32768..32767,
 * rectangle edges are clamped to that range, and points and text placed
 * outside it are not drawn.
 *
 * Nothing is flushed unless stated: call xFlushDisplay when drawing should
 * appear.
 */

/* Handles, passed and returned by value. */
typedef struct ScreenWindow {
    unsigned long id;
} ScreenWindow; /* id 0: no window */
typedef struct ScreenPen {
    void *gc;
} ScreenPen; /* gc null: no pen (an Xlib GC) */
typedef struct ScreenColor {
    unsigned long pixel;
} ScreenColor; /* pixel 0: failure */

/*
 * X pixel value for each grey level 0..255, filled by xAllocateGreyColorMap
 * (four consecutive levels share one colour).  All zero before that.
 */
extern unsigned long GrayMap[256];

/* Display. */

/*
 * Opens the display named by the environment and records its default screen,
 * colour map, root visual, root window, depth and black and white pixels.
 * Returns 1, also when the display is open already (the connection is kept),
 * or 0 when no display can be opened (DISPLAY unset, server unreachable).
 */
int xOpenDisplay(void);

/* Ends the connection; windows, pens and colours made on it become invalid.
 * Images shown before keep their cached X images and can be shown again after
 * a new xOpenDisplay. */
void xCloseDisplay(void);

/* Sends all buffered requests to the server. */
void xFlushDisplay(void);

/* The open connection as an Xlib `Display *`, for programs that make Xlib
 * calls of their own on it; null when no display is open. */
void *xGetDisplay(void);

/* Colours. */

/*
 * Allocates 64 greys in the default colour map, level g = 0, 4, ..., 252 with
 * intensity g * 256, and stores each pixel in GrayMap[g .. g+3].  Returns 1,
 * or 0 at the first allocation that fails; the levels done before keep their
 * new entries, the rest keep what they held.
 */
int xAllocateGreyColorMap(void);

/* Allocates the colour with each channel the byte times 256.  Returns its
 * pixel, or 0 when the allocation fails (a real pixel 0 cannot be told apart). */
ScreenColor xAllocateColor(ColorPixel rgb);

/* Allocates a colour by its X name ("red", "#ff8000").  Returns its pixel, or
 * 0 when the name is null or unknown or the allocation fails. */
ScreenColor xAllocateNamedColor(const char *name);

/* Windows. */

/*
 * Opens a top-level window of width x height at (x, y) with a 2-pixel black
 * border and a white background, named `title` (null is shown as ""), and maps
 * it.  Returns the window, or a null window when width or height is outside
 * 1..65535 or x or y outside -32768..32767.  Does not flush.
 */
ScreenWindow xNewWindow(const char *title, int width, int height, int x, int y);

/* Clears the window to its background and flushes. */
void xClearWindow(ScreenWindow window);

/* Destroys the window.  Does not flush. */
void xKillWindow(ScreenWindow window);

/* Drawing: the pen gives colour, function, line width and styles.  A null
 * window or pen draws nothing. */

void xDrawPoint(ScreenWindow window, ScreenPen pen, int x, int y);
void xDrawLine(ScreenWindow window, ScreenPen pen, int x1, int y1, int x2, int y2);

/* Outline of the rectangle from (x, y) to (x + width, y + height); a negative
 * width or height draws nothing. */
void xDrawRectangle(ScreenWindow window, ScreenPen pen, int x, int y, int width, int height);

/*
 * Arrow from (x, y) to the tip (x + dx, y + dy): the shaft, and two head lines
 * from the tip to (bx + dy/4, by - dx/4) and (bx - dy/4, by + dx/4), where
 * (bx, by) = (x + 3*dx/4, y + 3*dy/4) and every division truncates toward zero.
 * The arithmetic is done in 64 bits, so no argument values overflow.
 */
void xDrawVector(ScreenWindow window, ScreenPen pen, int x, int y, int dx, int dy);

/* Draws `text` with its baseline starting at (x, y) in the X font "fixed",
 * in the pen's foreground colour (the pen's font is set to "fixed").  A null
 * text draws nothing. */
void xDrawString(ScreenWindow window, ScreenPen pen, int x, int y, const char *text);

/* Pens. */

/*
 * Keyword block of xMakePen_; call it through the xMakePen macro, which
 * records the keyword text:
 *     ScreenPen pen = xMakePen(.fg = GrayMap[255], .width = 2);
 * Absent keywords take the defaults: fg the display's black pixel, bg its white
 * pixel, func 3 (GXcopy), width 1, style 0 (LineSolid), fill 0 (FillSolid).
 * In C++ the items must come in the block's field order.  The colour fields
 * are unsigned long, the type of X pixel values, so that GrayMap entries go in
 * without a narrowing conversion.
 */
typedef struct PenKeywords {
    const char *text;
    unsigned long fg; /* foreground pixel, as in GrayMap and ScreenColor */
    unsigned long bg; /* background pixel */
    int32_t func;     /* raster function, 0..15 */
    int32_t width;    /* line width in pixels, 0..65535 (0: thin lines) */
    int32_t style;    /* 0 LineSolid, 1 LineOnOffDash, 2 LineDoubleDash */
    int32_t fill;     /* 0 FillSolid, 1 FillTiled, 2 FillStippled, 3 FillOpaqueStippled */
} PenKeywords;

/*
 * Makes a pen (an X graphics context on the root window) with all six fields
 * set from the keywords given in the block and the defaults above.  A null
 * keyword text counts as no keywords.  Returns the pen, owned by the caller
 * until xFreePen or xCloseDisplay, or a null pen when a value is out of the
 * range shown above or the text is malformed keyword text.
 */
ScreenPen xMakePen_(PenKeywords keywords);
#define xMakePen(...) xMakePen_(GREYLIB_KEYWORDS(PenKeywords, __VA_ARGS__))

/* Releases a pen made by xMakePen_.  A null pen is ignored. */
void xFreePen(ScreenPen pen);

/* Images. */

/*
 * Shows a GrayImage in `window` at (0, 0) and flushes.  Returns 0, or -1 when
 * the image is null or not a GrayImage, larger than 65535 in either direction,
 * the window is null, or memory runs out.  An empty image shows nothing and
 * returns 0.
 *
 * On a display of depth 8 nothing is copied: an X image that addresses the
 * image's own pixels is made on the first call and kept in the image's display
 * cache, and every call first remaps the image's bytes in place through the
 * low eight bits of GrayMap.  Afterwards the image holds display pixel values,
 * not grey levels; write fresh grey levels into it before showing it again.
 *
 * On a display of any other depth the image is left unchanged: an X image of
 * the display's own depth is kept in the display cache and refilled from
 * GrayMap on every call.
 *
 * Freeing the image releases its cached X image and never its pixels twice.
 */
int xShowImageIn(GrayImage image, ScreenWindow window);

/*
 * Opens a window exactly the size of the image at (x, y) with xNewWindow and
 * shows the image in it.  Returns the window, or a null window (and no window
 * left open) when the image cannot be shown as described for xShowImageIn or
 * the window cannot be made.
 */
ScreenWindow xShowImage(GrayImage image, const char *title, int x, int y);

/* Input. */

/*
 * Returns the button number (1..5) of the oldest button press waiting for the
 * window, or 0 when none waits; never waits.  Each call selects button presses
 * (only) as the window's events, so presses are collected from the first call
 * on.  Other events pending for the window stay queued.
 */
int xGetButton(ScreenWindow window);

/*
 * Views: an image in a window that behaves as users expect of a viewer.
 *
 * xShowImage shows an image as it is and leaves the rest to the program: the
 * window is not repainted after being covered, an image larger than the
 * screen gives a window larger than the screen, and a window manager's close
 * button cuts the connection (Xlib then ends the program with "X connection
 * ... broken").  A view does all three right:
 *   - the picture (image and everything drawn on it) is kept on the server as
 *     the window's background, so the server repaints any exposed part by
 *     itself, even while the program is busy computing;
 *   - an image that does not fit on the screen is shrunk to the largest size,
 *     keeping its proportions, at which the window and its 2-pixel border fit
 *     on the screen (each window pixel is the rounded mean of the image
 *     pixels that fall into it); smaller images are shown pixel for pixel;
 *   - the window takes part in the window manager's close protocol
 *     (WM_DELETE_WINDOW), so closing it is an event like a key or a click.
 * Lines and arrows are given in the image's own (absolute) coordinates and
 * drawn scaled with it; text is placed in window pixels, unscaled.
 *
 * Typical use, after xOpenDisplay and xAllocateGreyColorMap:
 *
 *     ScreenView *view = xViewOpen(grey, "edges", 0, 0);
 *     ScreenPen red = xMakePen(fg: xAllocateNamedColor("red").pixel);
 *     for (int i = 0; i < n; ++i)
 *         xViewLine(view, red, seg[i].x0, seg[i].y0, seg[i].x1, seg[i].y1);
 *     int why = xViewWait(view, -1);   // X_VIEW_KEY, _BUTTON or _CLOSED
 *     xViewClose(view);
 *     xFreePen(red);
 *
 * Drawing into a view does not show at once: xViewWait and xViewRefresh
 * repaint the window from the picture.  Do not call xGetButton on a view's
 * window: it would replace the events the view listens to.  A view belongs
 * to the connection it was opened on: after xCloseDisplay its routines do
 * nothing (xViewWait gives -1) and xViewClose only releases its memory.
 */
typedef struct ScreenView ScreenView; /* opaque; made by xViewOpen */

/* What ended xViewWait. */
enum {
    X_VIEW_TIMEOUT = 0, /* the time given passed */
    X_VIEW_KEY = 1,     /* a key was pressed in the window */
    X_VIEW_BUTTON = 2,  /* a mouse button was pressed in the window */
    X_VIEW_CLOSED = 3   /* the window manager asked to close the window (its
                           close button), or the window was destroyed */
};

/*
 * Opens a top-level window at (x, y) showing a GrayImage, shrunk to fit the
 * screen as described above, titled `title` (null shows as ""), and maps it.
 * The caller's image is read, never changed, and may be freed at once: the
 * view keeps its own picture on the server (at most the screen's size).
 * Returns the view, owned by the caller until xViewClose, or null when no
 * display is open, the image is null, not a GrayImage or empty, x or y is
 * outside -32768..32767, or memory runs out (nothing is left open then).
 * Flushes.
 */
ScreenView *xViewOpen(GrayImage image, const char *title, int x, int y);

/* Window pixels per image pixel: 1 for images shown as they are, below 1 for
 * shrunk ones (the smaller of the horizontal and vertical factors, which
 * differ only by the rounding of the window's size).  0 for a null view. */
double xViewScale(const ScreenView *view);

/* The view's window, for Xlib calls of the program's own; a null window for
 * a null view, a closed display or a window destroyed by someone else. */
ScreenWindow xViewWindow(const ScreenView *view);

/* Draws a line from (x0, y0) to (x1, y1) in absolute image coordinates onto
 * the picture, scaled with the image (pixel centres map to pixel centres),
 * with the pen's colour and width (the width is not scaled).  Far
 * coordinates are clipped as for xDrawLine. */
void xViewLine(ScreenView *view, ScreenPen pen, double x0, double y0, double x1, double y1);

/* The arrow of xDrawVector, computed in image coordinates and drawn scaled. */
void xViewVector(ScreenView *view, ScreenPen pen, int x, int y, int dx, int dy);

/* Draws text at window pixel (x, y) onto the picture, as xDrawString. */
void xViewText(ScreenView *view, ScreenPen pen, int x, int y, const char *text);

/* Repaints the window from the picture (to show what was drawn) and flushes. */
void xViewRefresh(ScreenView *view);

/*
 * Repaints the window, then waits until a key or mouse button is pressed in
 * it, the window manager asks to close it, it is destroyed, or `seconds` have
 * passed (a negative or NaN `seconds` waits without limit).  Returns the
 * X_VIEW_ code of what happened, or -1 for a null or stale view or when the
 * connection can no longer be read.  Only the view's window's events are
 * taken; those of other windows stay queued for them.  The window stays
 * open: call again to wait for the next event, or xViewClose.
 */
int xViewWait(ScreenView *view, double seconds);

/* Destroys the window (unless someone else did) and the picture, flushes and
 * releases the view.  A null view is ignored. */
void xViewClose(ScreenView *view);

#ifdef __cplusplus
}
#endif

#endif
