#pragma once
// Decodes one display's compressed samples off the main thread and keeps only the newest
// picture. The core's thread only queues (a reference taken, never a wait); one decode thread
// works through a short queue; the paint takes whatever picture is newest, so pictures never
// queue behind each other and latency cannot grow without bound.
#include <QImage>
#include <QObject>
#include <QSize>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <quenlaris.h>

namespace quenlaris::app {

// Microseconds of the monotonic clock, the one every presentation time is taken on.
uint64_t monotonicUs();

class SampleRenderer : public QObject {
    Q_OBJECT
public:
    // Samples waiting at most; a full queue without a key frame is dropped whole.
    static constexpr size_t kQueueBound = 8;
    // While waiting for a key frame, at most one request this often.
    static constexpr uint64_t kKeyAskIntervalUs = 1000000;

    explicit SampleRenderer(QObject* parent = nullptr);
    ~SampleRenderer() override;

    // Any thread: keeps its own reference to the sample and wakes the decode thread.
    void enqueue(QlVideoSample* sample);
    // Main thread: drops what waits, forgets the decoder's references and the shown picture, and
    // shows nothing until the next key frame (display switches).
    void flush();
    // Main thread: the size in device pixels pictures are converted to (the picture rectangle).
    void setTargetSize(QSize size);

    // What the decode thread makes of a picture: an RGB image at the target size (painter), or
    // the picture's own planes for a GL surface to convert and scale.
    enum class Output { Image, Planes };
    // Main thread, before the first sample.
    void setOutput(Output output);

    // A decoded picture's planes, tightly packed: Y, then interleaved CbCr (NV12) or Cb and Cr.
    struct Planes {
        bool nv12 = false;
        int width = 0, height = 0;
        std::vector<uint8_t> plane[3];
        int lineBytes[3] = {0, 0, 0};
        int lines[3] = {0, 0, 0};
        bool bt601 = false;
        bool fullRange = false;
    };

    struct Shown {
        QImage image;
        std::shared_ptr<const Planes> planes;
        uint64_t sinkUs = 0;      // when the sink took the sample (monotonic clock)
        uint64_t sequence = 0;    // 0: nothing to show
    };
    Shown picture() const;

    // Called on the main thread whenever the stream needs a key frame.
    std::function<void()> onKeyframeNeeded;
    int keyframeRequests() const { return keyframeRequests_.load(); }
    int decodedPictures() const { return decoded_.load(); }

signals:
    // A new picture is ready; never more than one pending.
    void pictureReady();

private:
    void run();
    void needKeyframe();
    void dropQueueLocked();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    struct Pending {
        QlVideoSample* sample;
        uint64_t sinkUs;
    };
    std::deque<Pending> queue_;
    bool stop_ = false;
    // A stream is taken from a key frame on: a screen that joins one midway (its first key
    // frame went by before the sink was set) would otherwise wait for the host's next one.
    bool waitingForKey_ = true;
    uint64_t keyAskedUs_ = 0;  // the last request while waiting (monotonic clock)
    bool flushDecoder_ = false;
    uint64_t epoch_ = 0;
    QSize target_;
    Output output_ = Output::Image;
    Shown shown_;
    std::atomic<bool> updatePending_{false};
    std::atomic<int> keyframeRequests_{0};
    std::atomic<int> decoded_{0};
    std::thread thread_;
};

}  // namespace quenlaris::app
