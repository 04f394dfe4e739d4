#pragma once
// Showing a file to the person with the desktop's own tools, never waiting on the main thread:
// revealing asks the desktop's file manager over D-Bus (org.freedesktop.FileManager1.ShowItems)
// and, when that fails or gets no answer in time, opens the file's folder with xdg-open; opening
// a file runs xdg-open on it and reports whether that worked.
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

namespace quenlaris::app::desktop {

struct DesktopFilesOptions {
    std::chrono::milliseconds answerLimit{2000};
    QString opener = QStringLiteral("xdg-open");  // looked up on PATH
};

// Shows `path` selected in the desktop's file manager.
void revealFile(const QString& path, const DesktopFilesOptions& options = {});
// Opens `path` with its default application; `done(false)` when the opener could not be started
// or exited with an error. `done` runs on the caller's thread, later.
void openFile(const QString& path, std::function<void(bool)> done, const DesktopFilesOptions& options = {});

}  // namespace quenlaris::app::desktop
