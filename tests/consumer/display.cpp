// Shows an image for a moment when an X display is available; says so and succeeds when none is.
#include <unistd.h>

#include <cstdio>

#include "core/lasterror.h"
#include "display/screenio.h"
#include "io/imagefile.h"

int main(int argc, char **argv) {
    using namespace greylib;
    const char *path = argc > 1 ? argv[1] : "camera.pgm";
    OwnedImage<GrayImage> image(static_cast<GrayImage>(imLoadPath(IMAGE_GRAY, path)));
    if (!image) {
        std::fprintf(stderr, "cannot read %s: %s\n", path, greyLastError());
        return 1;
    }
    if (!xOpenDisplay()) {
        std::printf("no X display: nothing shown\n");
        return 0;
    }
    if (!xAllocateGreyColorMap()) return 1;
    ScreenWindow window = xShowImage(image.get(), "consumer", 0, 0);
    if (!window.id) return 1;
    usleep(100000);
    xKillWindow(window);
    xCloseDisplay();
    std::printf("shown\n");
    return 0;
}
