#pragma once
// The zoom row of a session view and the status bar with the link's live figures.
#include <QLabel>
#include <QPointer>
#include <QSlider>
#include <QToolButton>
#include <QWidget>

#include "app/models/viewer_session.h"

namespace quenlaris::app {

// "150 %": the factor in percent, halves rounded away from zero; with the picture's scale at
// zoom 1 (fitted to the view; 0 when unknown), the real scale: "41 %" for a large screen fitted
// into a small window.
QString zoomPercentText(double zoom, double fitScale = 0);

class ZoomControl : public QWidget {
    Q_OBJECT
public:
    ZoomControl(ViewerSession* session, QString key, QWidget* parent = nullptr);
    QToolButton* minusButton() const { return minus_; }
    QToolButton* plusButton() const { return plus_; }
    QSlider* slider() const { return slider_; }
    QLabel* percent() const { return percent_; }

private:
    void refresh();
    QPointer<ViewerSession> session_;
    QString key_;
    QToolButton* minus_;
    QToolButton* plus_;
    QSlider* slider_;
    QLabel* percent_;
};

class StatusBar : public QWidget {
    Q_OBJECT
public:
    // The colours the figures take.
    enum class Tone { Secondary, Green, Yellow, Orange };
    static Tone latencyTone(std::optional<uint32_t> ms);
    static Tone lossTone(double loss);
    static QColor color(Tone tone);

    explicit StatusBar(ViewerSession* session, QWidget* parent = nullptr);
    QLabel* latency() const { return latency_; }
    QLabel* fps() const { return fps_; }
    QLabel* kbps() const { return kbps_; }
    QLabel* rtt() const { return rtt_; }
    QLabel* loss() const { return loss_; }
    QLabel* size() const { return size_; }
    // "sin señal", shown while the link is stalled.
    QLabel* noSignal() const { return noSignal_; }

private:
    void refresh();
    static void paint(QLabel* label, Tone tone);
    QPointer<ViewerSession> session_;
    QLabel *latency_, *fps_, *kbps_, *rtt_, *loss_, *lossCaption_, *size_, *noSignal_;
};

}  // namespace quenlaris::app
