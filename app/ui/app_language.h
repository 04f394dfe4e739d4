#pragma once
// The app speaks Spanish whatever the system's locale: its texts are written in it, so what Qt
// and ICU word for it (relative dates such as "hace 3 minutos", month names) is Spanish too.
#include <QLocale>

namespace quenlaris::app {

inline QLocale appLocale() { return QLocale(QLocale::Spanish, QLocale::Spain); }
// Makes it the default locale of the process; call once, after the application object exists.
inline void useAppLanguage() { QLocale::setDefault(appLocale()); }

}  // namespace quenlaris::app
