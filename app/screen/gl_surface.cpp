#include "app/screen/gl_surface.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QVector2D>
#include <QVector3D>

namespace quenlaris::app {
namespace {

constexpr const char* kVertex = R"(
attribute vec2 position;
attribute vec2 texel;
varying vec2 uv;
void main() {
    uv = texel;
    gl_Position = vec4(position, 0.0, 1.0);
}
)";

// Y'CbCr to R'G'B': offsets and scales undo the range, the two columns are the matrix's Cb and Cr.
constexpr const char* kFragment = R"(
#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
uniform float nv12;
uniform vec2 offset;
uniform vec2 scale;
uniform vec3 fromCb;
uniform vec3 fromCr;
varying vec2 uv;
void main() {
    float y = (texture2D(planeY, uv).r - offset.x) * scale.x;
    vec4 u = texture2D(planeU, uv);
    vec2 c = mix(vec2(u.r, texture2D(planeV, uv).r), u.rg, nv12);
    c = (c - offset.y) * scale.y;
    gl_FragColor = vec4(clamp(vec3(y) + c.x * fromCb + c.y * fromCr, 0.0, 1.0), 1.0);
}
)";

// Set once a shader failed to build: the driver will not do better for the next view.
bool glBroken = false;

}  // namespace

bool GlPictureSurface::available() {
    if (glBroken) return false;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return false;
    const QByteArray asked = qgetenv("QUENLARIS_RENDER");
    if (asked == "painter") return false;
    enum class Gl { None, Software, Hardware };
    static const Gl gl = [] {
        QOpenGLContext context;
        if (!context.create()) return Gl::None;
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        if (!surface.isValid() || !context.makeCurrent(&surface)) return Gl::None;
        const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
        const QByteArray renderer = QByteArray(name != nullptr ? name : "").toLower();
        context.doneCurrent();
        // A rasteriser on the processor draws a 1080p picture several times slower than the
        // painter's one conversion (and takes the processor from the decoder).
        const bool software = renderer.contains("llvmpipe") || renderer.contains("softpipe") ||
                              renderer.contains("software") || renderer.contains("swrast");
        return software ? Gl::Software : Gl::Hardware;
    }();
    return gl == Gl::Hardware || (gl == Gl::Software && asked == "gl");
}

GlPictureSurface::GlPictureSurface(SampleRenderer* renderer, std::function<QRectF()> pictureRect, QWidget* parent)
    : QOpenGLWidget(parent), renderer_(renderer), pictureRect_(std::move(pictureRect)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

GlPictureSurface::~GlPictureSurface() {
    // The base class destroys the context after this body: its aboutToBeDestroyed must not reach
    // a member of an object that is no longer a GlPictureSurface.
    if (QOpenGLContext* gl = context()) disconnect(gl, nullptr, this, nullptr);
    release();
}

void GlPictureSurface::release() {
    if (!ready_ || context() == nullptr) return;
    makeCurrent();
    glDeleteTextures(3, textures_);
    doneCurrent();
    ready_ = false;
}

void GlPictureSurface::initializeGL() {
    initializeOpenGLFunctions();
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &GlPictureSurface::release, Qt::DirectConnection);
    program_.removeAllShaders();
    // The test hook's shader compiles and cannot link: it calls a function nobody defines.
    const bool built = program_.addShaderFromSourceCode(QOpenGLShader::Vertex, kVertex) &&
                       program_.addShaderFromSourceCode(
                           QOpenGLShader::Fragment,
                           breakShaderForTests ? "vec4 nowhere(); void main() { gl_FragColor = nowhere(); }" : kFragment);
    program_.bindAttributeLocation("position", 0);
    program_.bindAttributeLocation("texel", 1);
    if (!built || !program_.link()) {
        qWarning("quenlaris: el sombreador de la imagen no se pudo enlazar; se dibuja sin GL: %s",
                 qPrintable(program_.log()));
        glBroken = true;
        QMetaObject::invokeMethod(this, &GlPictureSurface::failed, Qt::QueuedConnection);
        return;
    }
    glGenTextures(3, textures_);
    for (GLuint t : textures_) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    uploaded_ = 0;
    ready_ = true;
}

void GlPictureSurface::upload(const SampleRenderer::Planes& p) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
    auto plane = [&](int i, GLint internal, GLenum format, int w, int h) {
        glBindTexture(GL_TEXTURE_2D, textures_[i]);
        glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, GL_UNSIGNED_BYTE, p.plane[i].data());
    };
    plane(0, GL_R8, GL_RED, p.width, p.height);
    if (p.nv12) {
        plane(1, GL_RG8, GL_RG, cw, ch);
    } else {
        plane(1, GL_R8, GL_RED, cw, ch);
        plane(2, GL_R8, GL_RED, cw, ch);
    }
    nv12_ = p.nv12;
    bt601_ = p.bt601;
    fullRange_ = p.fullRange;
}

void GlPictureSurface::paintGL() {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    const SampleRenderer::Shown shown = renderer_ != nullptr ? renderer_->picture() : SampleRenderer::Shown{};
    drawnSequence_ = shown.planes ? shown.sequence : 0;
    drawnSinkUs_ = shown.sinkUs;
    if (!ready_ || drawnSequence_ == 0) return;
    if (shown.sequence != uploaded_) {
        upload(*shown.planes);
        uploaded_ = shown.sequence;
    }
    // The rectangle the input mapping uses, in normalised device coordinates (y up).
    const QRectF r = pictureRect_();
    const double w = width(), h = height();
    if (w <= 0 || h <= 0 || r.isEmpty()) return;
    const auto x0 = static_cast<GLfloat>(2 * r.left() / w - 1), x1 = static_cast<GLfloat>(2 * (r.left() + r.width()) / w - 1);
    const auto y0 = static_cast<GLfloat>(1 - 2 * r.top() / h), y1 = static_cast<GLfloat>(1 - 2 * (r.top() + r.height()) / h);
    const GLfloat position[] = {x0, y0, x1, y0, x0, y1, x1, y1};
    const GLfloat texel[] = {0, 0, 1, 0, 0, 1, 1, 1};

    program_.bind();
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
        glBindTexture(GL_TEXTURE_2D, textures_[nv12_ && i == 2 ? 1 : i]);
    }
    glActiveTexture(GL_TEXTURE0);
    program_.setUniformValue("planeY", 0);
    program_.setUniformValue("planeU", 1);
    program_.setUniformValue("planeV", 2);
    program_.setUniformValue("nv12", nv12_ ? 1.0f : 0.0f);
    if (fullRange_) {
        program_.setUniformValue("offset", QVector2D(0.0f, 128.0f / 255));
        program_.setUniformValue("scale", QVector2D(1.0f, 1.0f));
    } else {
        program_.setUniformValue("offset", QVector2D(16.0f / 255, 128.0f / 255));
        program_.setUniformValue("scale", QVector2D(255.0f / 219, 255.0f / 224));
    }
    if (bt601_) {
        program_.setUniformValue("fromCb", QVector3D(0.0f, -0.344136f, 1.772f));
        program_.setUniformValue("fromCr", QVector3D(1.402f, -0.714136f, 0.0f));
    } else {
        program_.setUniformValue("fromCb", QVector3D(0.0f, -0.187324f, 1.8556f));
        program_.setUniformValue("fromCr", QVector3D(1.5748f, -0.468124f, 0.0f));
    }
    program_.enableAttributeArray(0);
    program_.enableAttributeArray(1);
    program_.setAttributeArray(0, GL_FLOAT, position, 2);
    program_.setAttributeArray(1, GL_FLOAT, texel, 2);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    program_.disableAttributeArray(0);
    program_.disableAttributeArray(1);
    program_.release();
}

}  // namespace quenlaris::app
