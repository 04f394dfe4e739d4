#include "app/ui/session/host_platform_texts.h"

namespace quenlaris::app {

bool isMacHost(const QString& hostOS) {
    const QString os = hostOS.toLower();
    return os.startsWith(QStringLiteral("mac")) || os.startsWith(QStringLiteral("darwin"));
}

QString noImageReasons(const QString& hostOS) {
    if (isMacHost(hostOS)) {
        return QStringLiteral("Lo habitual es que allí falte el permiso de grabación de pantalla (Ajustes del sistema › "
                              "Privacidad y seguridad › Grabación de pantalla), o que tenga una versión de Quenlaris "
                              "distinta a la de este equipo.");
    }
    // A Linux host shares the screen of an X11 session and reads nothing under Wayland.
    return QStringLiteral("Lo habitual es que allí no se pueda leer la pantalla: Quenlaris la comparte en una sesión "
                          "X11 (Xorg), no en Wayland. También puede ser que tenga una versión de Quenlaris distinta a "
                          "la de este equipo.");
}

QString inputBlockRefused(const QString& hostOS) {
    if (isMacHost(hostOS)) {
        return QStringLiteral("No se pudo bloquear la entrada: al otro equipo le falta el permiso de accesibilidad.");
    }
    // On X11 the block is a grab of every physical device, which fails while another program
    // holds one (a screen locker, an open menu) or without an X11 session.
    return QStringLiteral("No se pudo bloquear la entrada: el otro equipo no dejó tomar su teclado y ratón (otro "
                          "programa los tiene tomados, o no es una sesión X11).");
}

}  // namespace quenlaris::app
