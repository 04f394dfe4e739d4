#pragma once
// Whether a remote screen shows a real picture: the end-to-end suites look across its middle.
#include <QColor>
#include <QImage>

#include "app/screen/remote_screen.h"

namespace apptest {

// How many of nine points across the middle row of the screen's picture are not black.
inline int litColumns(quenlaris::app::RemoteScreen* screen) {
    const QImage shot = screen->view()->grab().toImage();
    const QRectF r = screen->view()->pictureRect();
    int lit = 0;
    for (int i = 1; i < 10; ++i) {
        const QColor c = shot.pixelColor(static_cast<int>(r.left() + r.width() * i / 10), static_cast<int>(r.center().y()));
        if (c.red() + c.green() + c.blue() > 30) ++lit;
    }
    return lit;
}

}  // namespace apptest
