#pragma once
// Starting at login through the XDG autostart folder, and recognising such a start.
#include <QString>
#include <QStringList>
#include <functional>

#include "app/desktop/software_updater.h"

namespace quenlaris::app::LoginItem {

// $XDG_CONFIG_HOME/autostart/quenlaris.desktop
QString entryPath();
// Writes (atomically) or removes the entry for `program` (absent: this program), naming the app's
// icon (a copy not listed in `packageFiles` puts it in the user's icons, as for its menu entry).
// Returns whether the entry is now there and enabled; a failure goes to the system log.
bool set(bool enable, const QString& program = QString(), const QString& packageFiles = packageFileList());
// Rewrites an entry an earlier version wrote for `program`, with the generic icon, in today's form.
void renew(const QString& program = QString(), const QString& packageFiles = packageFileList());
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
enum class SchemeHandler { Own, Package };
// The menu entry and handler of quenlaris: links. The package's program (`program`, absent: this
// one, listed in the package's file list `packageFiles`, as the updater decides) relies on the
// package's entry and icon: it writes none, and removes the user's quenlaris.desktop when this app
// wrote it (now or in an earlier version) with the handler registration that names it, and the
// user's icon this app wrote. Any other copy (run from a build folder) gets
// $XDG_DATA_HOME/applications/quenlaris.desktop naming itself, written when missing or naming
// another program, then registered with xdg-mime when no handler is set (xdg-mime runs without
// being waited for), and the app's icon in the user's icon theme folder (userIconPath) for its
// Icon=quenlaris.
SchemeHandler ensureSchemeHandler(const QString& program = QString(), const QString& packageFiles = packageFileList());
QString schemeEntryPath();
QString schemeEntryText(const QString& program);
// $XDG_DATA_HOME/icons/hicolor/scalable/apps/quenlaris.svg, where the package's own icon would be
// for the user alone.
QString userIconPath();
// Writes the app's icon there, marked as this app's, unless the person put one of theirs there.
bool ensureUserIcon();

}  // namespace quenlaris::app::DesktopEntry
