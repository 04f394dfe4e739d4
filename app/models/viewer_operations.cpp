// The operations the views call during a session: displays, window visibility, zoom, quality,
// privacy, text, dropped files and the remote file system.
#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/models/viewer_session.h"
#include "app/ql/text.h"

namespace quenlaris::app {

std::vector<uint8_t> ViewerSession::activeDisplays() const {
    if (!showsAllDisplays_) return {currentDisplay_};
    std::vector<uint8_t> all;
    const uint32_t count = std::clamp<uint32_t>(displayCount_, 1, kMaxDisplays);
    for (uint32_t d = 0; d < count; ++d) all.push_back(static_cast<uint8_t>(d));
    return all;
}

std::vector<uint8_t> ViewerSession::streamedDisplays() const {
    std::set<uint8_t> all(extraDisplays_);
    for (uint8_t d : activeDisplays()) all.insert(d);
    return {all.begin(), all.end()};
}

QSizeF ViewerSession::videoSize() const {
    const uint8_t shown = showsAllDisplays_ ? inputTarget_ : currentDisplay_;
    if (auto it = videoSizes_.find(shown); it != videoSizes_.end()) return it->second;
    if (!videoSizes_.empty()) return videoSizes_.begin()->second;
    return QSizeF(0, 0);
}

double ViewerSession::zoom(const QString& key) const {
    auto it = zooms_.find(key);
    return it == zooms_.end() ? 1.0 : it->second;
}

void ViewerSession::aplicarPantallas() {
    if (handle_ == nullptr) return;
    const std::vector<uint8_t> streamed = streamedDisplays();
    if (streamed.size() == 1) {
        ql_session_select_display(handle_, streamed.front());
    } else {
        ql_session_set_displays(handle_, streamed.data(), streamed.size());
    }
    if (std::find(streamed.begin(), streamed.end(), inputTarget_) == streamed.end()) inputTarget_ = streamed.front();
    ql_session_set_input_target(handle_, inputTarget_);
}

void ViewerSession::selectDisplay(uint8_t display) {
    if (handle_ == nullptr) return;
    showsAllDisplays_ = false;
    currentDisplay_ = display;
    inputTarget_ = display;
    extraDisplays_.erase(display);
    aplicarPantallas();
    emit displaysChanged();
}

void ViewerSession::setShowsAllDisplays(bool all) {
    if (handle_ == nullptr || displayCount_ <= 1) return;
    showsAllDisplays_ = all;
    if (all) extraDisplays_.clear();
    inputTarget_ = currentDisplay_;
    aplicarPantallas();
    emit displaysChanged();
}

void ViewerSession::setInputTarget(uint8_t display) {
    if (handle_ == nullptr || display == inputTarget_) return;
    inputTarget_ = display;
    ql_session_set_input_target(handle_, display);
    emit displaysChanged();
}

bool ViewerSession::canOpenDisplayWindow(uint8_t display) const {
    return !showsAllDisplays_ && display != currentDisplay_ && !extraDisplays_.contains(display);
}

void ViewerSession::openDisplayWindow(uint8_t display) {
    const auto active = activeDisplays();
    if (displayCount_ < 2 || std::find(active.begin(), active.end(), display) != active.end()) return;
    extraDisplays_.insert(display);
    aplicarPantallas();
    emit displaysChanged();
}

void ViewerSession::closeDisplayWindow(uint8_t display) {
    if (extraDisplays_.erase(display) == 0) return;
    aplicarPantallas();
    emit displaysChanged();
}

void ViewerSession::setWindowVisible(const QString& key, bool visible) {
    const bool wasPaused = ventanasVisibles_.empty();
    if (visible) {
        ventanasVisibles_.insert(key);
    } else {
        ventanasVisibles_.erase(key);
    }
    // A paused video has no reports: the wait for the host starts again when it resumes.
    if (wasPaused && !ventanasVisibles_.empty()) heardNow();
    checkStall();
    if (handle_ != nullptr && mode_ != Mode::Files) {
        ql_session_set_video_paused(handle_, ventanasVisibles_.empty());
    }
}

double ViewerSession::fitScale(const QString& key) const {
    auto it = fitScales_.find(key);
    return it == fitScales_.end() ? 0.0 : it->second;
}

void ViewerSession::setFitScale(const QString& key, double scale) {
    if (!(scale > 0) || !std::isfinite(scale)) scale = 0;
    auto [it, added] = fitScales_.try_emplace(key, scale);
    if (!added && std::abs(it->second - scale) < 1e-9) return;
    it->second = scale;
    emit fitScaleChanged(key);
}

void ViewerSession::setZoom(const QString& key, double factor) {
    const double z = std::isnan(factor) ? 1.0 : std::clamp(factor, 1.0, 4.0);
    auto it = zooms_.find(key);
    if (it != zooms_.end() && it->second == z) return;
    zooms_[key] = z;
    emit zoomChanged(key);
}

void ViewerSession::setQuality(QualityPreset preset) {
    if (handle_ == nullptr || preset == quality_) return;
    quality_ = preset;
    ql_session_set_quality(handle_, static_cast<uint32_t>(preset));
    emit qualityChanged();
}

void ViewerSession::setHostPrivacy(bool blankScreen, bool blockInput) {
    if (handle_ == nullptr) return;
    wantsScreenBlank_ = blankScreen;
    wantsInputBlock_ = blockInput;
    ql_session_set_host_privacy(handle_, blankScreen, blockInput);
    emit privacyChanged();
}

void ViewerSession::text(const QString& text) {
    if (!inputOpen() || text.isEmpty()) return;
    ql_session_text(handle_, text.toUtf8().constData());
}

bool ViewerSession::dropFiles(const QList<QUrl>& urls, double x, double y) {
    if (handle_ == nullptr || urls.isEmpty()) return false;
    QStringList paths;
    for (const QUrl& url : urls) {
        // Only local files; a path with a line break would become two wrong paths in the list.
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (path.isEmpty() || path.contains(QLatin1Char('\n')) || path.contains(QLatin1Char('\r'))) continue;
        paths.push_back(path);
    }
    if (paths.isEmpty()) return false;
    if (mode_ != Mode::Control) {
        bool sent = false;
        for (const QString& path : paths) {
            if (QFileInfo(path).isDir()) continue;
            sendFile(path);
            sent = true;
        }
        return sent;
    }
    if (!ql_session_drop_files(handle_, paths.join(QLatin1Char('\n')).toUtf8().constData(), static_cast<float>(x),
                               static_cast<float>(y))) {
        return false;
    }
    const QString name = hostName_.isEmpty() ? target_ : hostName_;
    dropNotice_ = paths.size() == 1
                      ? QStringLiteral("Pegando «%1» en %2…").arg(QFileInfo(paths.front()).fileName(), name)
                      : QStringLiteral("Pegando %1 elementos en %2…").arg(paths.size()).arg(name);
    emit dropChanged();
    QTimer::singleShot(noticeDuration, this, [this] {
        if (!dropNotice_) return;
        dropNotice_.reset();
        emit dropChanged();
    });
    return true;
}

void ViewerSession::sendFile(const QString& path) {
    if (handle_ == nullptr) return;
    const QFileInfo info(path);
    const uint64_t size = info.exists() ? static_cast<uint64_t>(std::max<qint64>(0, info.size())) : 0;
    const uint32_t id = ql_session_send_file(handle_, path.toUtf8().constData());
    if (id != 0) transfers_->startSending(id, info.fileName(), size);
    else transfers_->addRefused(info.fileName(), true, refusalText());
}

// Why the core did not start a transfer, read right after its call.
QString ViewerSession::refusalText() {
    const char* text = ql_last_error();
    return text != nullptr && *text != '\0' ? QString::fromUtf8(text) : QStringLiteral("error");
}

// A request without a handle would never be answered and leave the remote pane waiting: it is
// answered at once with a failure, so that the browser shows its own text.
void ViewerSession::fsList(uint32_t requestId, const QString& path) {
    if (handle_ == nullptr ||
        !ql_session_fs_list(handle_, requestId, path.isEmpty() ? nullptr : path.toUtf8().constData())) {
        remoteFiles_->handleListing(requestId, false, QString());
    }
}

void ViewerSession::fsMakeDir(uint32_t requestId, const QString& path, const QString& name) {
    if (handle_ == nullptr ||
        !ql_session_fs_mkdir(handle_, requestId, path.isEmpty() ? nullptr : path.toUtf8().constData(),
                             name.toUtf8().constData())) {
        remoteFiles_->handleDone(requestId, false, QString());
    }
}

void ViewerSession::fsDelete(uint32_t requestId, const QString& path) {
    if (handle_ == nullptr ||
        !ql_session_fs_delete(handle_, requestId, path.toUtf8().constData())) {
        remoteFiles_->handleDone(requestId, false, QString());
    }
}

void ViewerSession::fsRename(uint32_t requestId, const QString& path, const QString& newName) {
    if (handle_ == nullptr ||
        !ql_session_fs_rename(handle_, requestId, path.toUtf8().constData(), newName.toUtf8().constData())) {
        remoteFiles_->handleDone(requestId, false, QString());
    }
}

void ViewerSession::fsDownload(const QString& remotePath, const QString& name, uint64_t size, const QString& localDir) {
    if (handle_ == nullptr) return;
    const uint32_t id =
        ql_session_fs_download(handle_, remotePath.toUtf8().constData(), localDir.toUtf8().constData());
    if (id != 0) transfers_->startReceiving(id, name, size);
    else transfers_->addRefused(name, false, refusalText());
}

void ViewerSession::fsUpload(const QString& localPath, const QString& remoteDir) {
    if (handle_ == nullptr) return;
    const QFileInfo info(localPath);
    const uint64_t size = info.exists() ? static_cast<uint64_t>(std::max<qint64>(0, info.size())) : 0;
    const uint32_t id = ql_session_fs_upload(handle_, localPath.toUtf8().constData(), remoteDir.toUtf8().constData());
    if (id != 0) transfers_->startSending(id, info.fileName(), size);
    else transfers_->addRefused(info.fileName(), true, refusalText());
}

}  // namespace quenlaris::app
