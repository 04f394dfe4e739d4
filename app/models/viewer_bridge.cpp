#include "app/models/viewer_bridge.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "app/ql/text.h"

namespace quenlaris::app {
namespace {

QString copyText(const char* text) { return text == nullptr ? QString() : QString::fromUtf8(text); }

}  // namespace

std::optional<ViewerEvent> decodeViewerEvent(const QlViewerEvent& e) {
    namespace ve = viewer_event;
    const QString text = copyText(e.text);
    switch (e.kind) {
        case QL_VIEWER_CONNECTED: {
            // Split once at a line feed, skipping empty pieces: the first non-empty piece is the
            // name, everything after the line feed that ends it the system.
            QString rest = text;
            while (rest.startsWith(QLatin1Char('\n'))) rest.remove(0, 1);
            const qsizetype cut = rest.indexOf(QLatin1Char('\n'));
            const QString name = cut < 0 ? rest : rest.left(cut);
            const QString os = cut < 0 ? QString() : rest.mid(cut + 1);
            return ve::Connected{name, os, std::min(e.code, kMaxDisplays)};
        }
        case QL_VIEWER_AUTH: return ve::Auth{e.code, e.arg};
        case QL_VIEWER_STARTED: return ve::Started{};
        case QL_VIEWER_CONFIRM_HOST: return ve::ConfirmHost{text};
        case QL_VIEWER_VIDEO_SIZE: return ve::VideoSize{static_cast<uint8_t>(e.code & 0xFF), e.arg, e.height};
        case QL_VIEWER_STATS: {
            SessionStats s;
            s.fps = e.fps;
            s.loss = e.loss;
            s.kbps = e.kbps;
            s.rttMilliseconds = e.rtt_us / 1000.0;
            if (e.has_latency & 1) s.latencyMilliseconds = e.latency_ms;
            s.framesReceived = e.frames_received;
            s.slicesRecovered = e.slices_recovered;
            s.retransmits = e.retransmits;
            s.quietMilliseconds = e.arg;
            return ve::Stats{s};
        }
        case QL_VIEWER_HOST_PRIVACY: return ve::HostPrivacy{(e.code & 1) != 0, (e.code & 2) != 0};
        case QL_VIEWER_FILE_INCOMING:
            return ve::FileIncoming{e.code, e.text ? text : QStringLiteral("archivo"), e.total};
        case QL_VIEWER_FILE_OUTGOING:
            return ve::FileOutgoing{e.code, e.text ? text : QStringLiteral("archivos"), e.total};
        case QL_VIEWER_FILE_PROGRESS: return ve::FileProgress{e.code, e.done, e.total, e.arg != 0};
        case QL_VIEWER_FILE_COMPLETE:
            return ve::FileComplete{e.code, text.isEmpty() ? std::nullopt : std::optional(text)};
        case QL_VIEWER_FILE_FAILED: return ve::FileFailed{e.code, e.text ? text : QStringLiteral("error")};
        case QL_VIEWER_DISCONNECTED: return ve::Disconnected{e.code, text};
        case QL_VIEWER_FS_LISTING: return ve::FsListing{e.code, e.arg != 0, text};
        case QL_VIEWER_FS_DONE: return ve::FsDone{e.code, e.arg != 0, text};
        default: return std::nullopt;
    }
}

namespace {
void releaseAll(std::vector<QlVideoSample*>& samples) {
    for (QlVideoSample* s : samples) ql_sample_release(s);
    samples.clear();
}
}  // namespace

ViewerBridge::~ViewerBridge() {
    for (auto& [display, samples] : held_) releaseAll(samples);
}

void ViewerBridge::setSampleSink(uint8_t display, const void* owner, SampleSink sink) {
    auto shared = std::make_shared<const SampleSink>(std::move(sink));
    std::lock_guard lock(mutex_);
    sinks_[display] = Entry{owner, shared};
    // Replayed under the lock, so that a frame delivered meanwhile comes after them.
    auto it = held_.find(display);
    if (it == held_.end()) return;
    std::vector<QlVideoSample*> samples = std::move(it->second);
    held_.erase(it);
    for (QlVideoSample* s : samples) {
        if (*shared) {
            delivered_.fetch_add(1, std::memory_order_relaxed);
            (*shared)(display, s);
        }
    }
    releaseAll(samples);
}

void ViewerBridge::clearSampleSink(uint8_t display, const void* owner) {
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(display);
    if (it != sinks_.end() && it->second.owner == owner) sinks_.erase(it);
}

void ViewerBridge::deliver(uint8_t display, QlVideoSample* sample) {
    std::shared_ptr<const SampleSink> sink;
    {
        std::lock_guard lock(mutex_);
        auto it = sinks_.find(display);
        if (it != sinks_.end()) {
            sink = it->second.sink;
        } else {
            std::vector<QlVideoSample*>& held = held_[display];
            if (ql_sample_is_key(sample)) {
                releaseAll(held);
                held.push_back(ql_sample_retain(sample));
            } else if (!held.empty() && held.size() < kHeldBound) {
                held.push_back(ql_sample_retain(sample));
            } else {
                releaseAll(held);  // too far from its key frame: the screen asks for a new one
            }
        }
    }
    if (!sink || !*sink) return;
    delivered_.fetch_add(1, std::memory_order_relaxed);
    (*sink)(display, sample);
}

void ViewerBridge::post(const std::shared_ptr<ViewerBridge>& bridge, ViewerEvent event, int64_t generation) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(
        app,
        [bridge, event = std::move(event), generation] {
            if (bridge->handler_) bridge->handler_(event, generation);
        },
        Qt::QueuedConnection);
}

extern "C" void viewerCallback(void* userData, QlViewerEvent event) {
    if (userData == nullptr) return;
    const auto* context = static_cast<const ViewerConnectionContext*>(userData);
    const std::shared_ptr<ViewerBridge> bridge = context->bridge;
    if (event.kind == QL_VIEWER_FRAME) {
        // The core keeps its reference for the call and releases it afterwards.
        if (event.sample != nullptr) bridge->deliver(static_cast<uint8_t>(event.code & 0xFF), event.sample);
        return;
    }
    std::optional<ViewerEvent> decoded = decodeViewerEvent(event);
    if (!decoded) return;
    ViewerBridge::post(bridge, std::move(*decoded), context->generation);
}

}  // namespace quenlaris::app
