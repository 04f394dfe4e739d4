#pragma once
// Advice about the host machine depends on what that machine runs: the viewer knows it from the
// host's greeting ("linux", "macos", …) and words each hint for it.
#include <QString>

namespace quenlaris::app {

bool isMacHost(const QString& hostOS);
// The second paragraph of "Conectado, pero no llega imagen": the usual reasons.
QString noImageReasons(const QString& hostOS);
// The privacy menu's row when the host could not block its keyboard and mouse.
QString inputBlockRefused(const QString& hostOS);

}  // namespace quenlaris::app
