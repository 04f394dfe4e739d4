#pragma once
// The GL picture surface: the decoded planes as textures (R8 Y and RG8 CbCr for NV12, three R8
// planes for 4:2:0), converted by a shader with the picture's matrix and range and scaled by the
// GPU into the picture rectangle, on black. The view it lies in takes all of its input.
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <functional>

#include "app/screen/sample_renderer.h"

namespace quenlaris::app {

class GlPictureSurface : public QOpenGLWidget, protected QOpenGLFunctions {
    Q_OBJECT
public:
    GlPictureSurface(SampleRenderer* renderer, std::function<QRectF()> pictureRect, QWidget* parent);
    ~GlPictureSurface() override;

    // Whether this process draws with GL: never on the offscreen platform (where making a GL
    // widget crashes) or when QUENLARIS_RENDER=painter asks for the painter; else when a context
    // can be made and the GPU draws it (a rasteriser on the processor, such as Mesa's llvmpipe,
    // only when QUENLARIS_RENDER=gl asks for it).
    static bool available();
    // Makes the shader fail to link, as a broken driver would (tests only).
    static inline bool breakShaderForTests = false;

signals:
    // The shader did not build: nothing can be drawn here. Queued, after the GL set-up is over;
    // from then on this process draws with the painter.
    void failed();

public:

    // The picture the last paint drew (0: none), and when the sink took its sample.
    uint64_t drawnSequence() const { return drawnSequence_; }
    uint64_t drawnSinkUs() const { return drawnSinkUs_; }

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    void upload(const SampleRenderer::Planes& planes);
    void release();

    SampleRenderer* renderer_;
    std::function<QRectF()> pictureRect_;
    QOpenGLShaderProgram program_;
    bool ready_ = false;
    GLuint textures_[3] = {0, 0, 0};
    uint64_t uploaded_ = 0;
    bool nv12_ = false, bt601_ = false, fullRange_ = false;
    uint64_t drawnSequence_ = 0;
    uint64_t drawnSinkUs_ = 0;
};

}  // namespace quenlaris::app
