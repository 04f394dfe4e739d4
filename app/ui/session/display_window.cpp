#include "app/ui/session/display_window.h"

#include <QCloseEvent>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/screen/remote_screen.h"
#include "app/screen/zoom_status.h"
#include "app/ui/symbols.h"
#include "app/ui/session/tab_host.h"

namespace quenlaris::app {

DisplayWindow::DisplayWindow(AppModel* model, DisplayWindowRef ref, QWidget* parent)
    : QMainWindow(parent), model_(model), ref_(ref) {
    setObjectName(QStringLiteral("displayPage"));
    setWindowIcon(symbols::icon(QStringLiteral("display")));
    setMinimumSize(480, 300);
    resize(1100, 700);
    session_ = model != nullptr ? model->session(ref.session) : nullptr;
    QPointer<ViewerSession> weak(session_);
    const QString key = zoomKey();
    new PageHook(this, ref.inTab, [weak, key](bool visible) {
        if (weak) weak->setWindowVisible(key, visible);
    });
    auto* central = new QWidget(this);
    central->setAutoFillBackground(true);
    QPalette black = central->palette();
    black.setColor(QPalette::Window, Qt::black);
    central->setPalette(black);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    setCentralWidget(central);
    if (!session_) return;
    setWindowTitle(QStringLiteral("%1 — Pantalla %2").arg(session_->title(), QString::number(ref.display + 1)));
    screen_ = new RemoteScreen(session_, ref.display, key, true, central);
    layout->addWidget(screen_);
    auto* bar = new QToolBar(this);
    bar->setObjectName(QStringLiteral("displayToolbar"));
    bar->setMovable(false);
    auto* zoom = new ZoomControl(session_, key, bar);
    zoom->setObjectName(QStringLiteral("zoomControl"));
    // Alone in its bar it would be stretched across the whole width, its parts far apart.
    zoom->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    bar->addWidget(zoom);
    addToolBar(bar);
    connect(session_, &ViewerSession::titleChanged, this, [this] {
        if (session_) {
            setWindowTitle(QStringLiteral("%1 — Pantalla %2").arg(session_->title(), QString::number(ref_.display + 1)));
        }
    });
    connect(session_, &ViewerSession::phaseChanged, this, &DisplayWindow::check);
    connect(session_, &ViewerSession::displaysChanged, this, &DisplayWindow::check);
    connect(session_, &QObject::destroyed, this, &DisplayWindow::check);
    if (model_) connect(model_, &AppModel::sessionsChanged, this, &DisplayWindow::check);
}

QString DisplayWindow::zoomKey() const { return QStringLiteral("pantalla-%1").arg(ref_.display); }

bool DisplayWindow::vigente() const {
    if (!model_ || !session_ || model_->session(ref_.session) != session_) return false;
    if (!session_->extraDisplays().contains(ref_.display)) return false;
    const auto& phase = session_->phase();
    return !std::holds_alternative<ViewerSession::Failed>(phase) && !std::holds_alternative<ViewerSession::Closed>(phase) &&
           !std::holds_alternative<ViewerSession::ConnectionLost>(phase);
}

void DisplayWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    check();
}

void DisplayWindow::check() {
    if (leaving_ || vigente()) return;
    // Not from inside the signal that told us: the session may be in the middle of a change.
    QTimer::singleShot(0, this, [this] {
        if (!leaving_ && !vigente()) closePage(this);
    });
}

void DisplayWindow::closeEvent(QCloseEvent* event) {
    if (!leaving_) {
        leaving_ = true;
        if (session_ && model_ && model_->session(ref_.session) == session_) {
            if (PageHook* hook = PageHook::of(this)) hook->report(false);
            session_->closeDisplayWindow(ref_.display);
        }
    }
    event->accept();
}

QMainWindow* makeDisplayPage(AppModel* model, const DisplayWindowRef& ref) {
    auto* page = new DisplayWindow(model, ref);
    return page;
}

}  // namespace quenlaris::app
