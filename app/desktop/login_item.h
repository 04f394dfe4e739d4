#pragma once
// Starting at login through the XDG autostart folder, and recognising such a start.
#include <QString>
#include <QStringList>
#include <functional>

namespace quenlaris::app::LoginItem {

// $XDG_CONFIG_HOME/autostart/quenlaris.desktop
QString entryPath();
// Writes (atomically) or removes the entry for `program` (absent: this program). Returns whether
// the entry is now there and enabled; a failure goes to the system log.
bool set(bool enable, const QString& program = QString());
// The entry exists and neither Hidden=true nor X-GNOME-Autostart-enabled=false.
bool enabled();
// --autostart among the arguments, or a system up for less than 180 s.
bool launchedAtLogin(const QStringList& arguments, const std::function<long()>& uptimeSeconds = {});
long systemUptime();

}  // namespace quenlaris::app::LoginItem

namespace quenlaris::app::DesktopEntry {

// The Exec value of one program path, quoted and escaped as desktop entries require.
QString execValue(const QString& program, const QString& arguments);
// Reads "key=value" of the [Desktop Entry] group.
QString value(const QString& path, const QString& key);
// The app's own handler entry for the quenlaris: scheme, for a program that is not installed:
// $XDG_DATA_HOME/applications/quenlaris.desktop, written when missing or naming another program;
// then registered with xdg-mime when no handler is set yet. Runs xdg-mime without waiting.
void ensureSchemeHandler(const QString& program = QString());
QString schemeEntryPath();
QString schemeEntryText(const QString& program);

}  // namespace quenlaris::app::DesktopEntry
