#include "app/ui/session/tab_host.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QCoreApplication>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QWindow>

#include "app/models/connections_store.h"
#include "app/ui/session/window_cover.h"

namespace quenlaris::app {

namespace {
// A title holds a host's name: an ampersand in it is a character, not a mnemonic.
QString tabText(QString title) { return title.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The bar of a host: besides moving tabs along it, a tab pulled well off it and let go is
// reported, so the window manager can give it a window or another host.
class PageTabBar : public QTabBar {
public:
    explicit PageTabBar(TabHostWindow* host) : QTabBar(host), host_(host) { setObjectName(QStringLiteral("barraPestanas")); }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        pressed_ = -1;
        pressedPage_ = nullptr;
        out_ = false;
        if (event->button() == Qt::LeftButton) {
            pressed_ = tabAt(event->position().toPoint());
            pressAt_ = event->position().toPoint();
            // The tab may slide along the bar before it is pulled off: its index changes, its page does not.
            if (pressed_ >= 0) pressedPage_ = host_->tabs()->widget(pressed_);
        }
        QTabBar::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (pressed_ >= 0 && (event->buttons() & Qt::LeftButton)) {
            const QPoint at = event->position().toPoint();
            const int margin = std::max(height(), 24);
            const bool off = at.y() < -margin || at.y() > height() + margin || at.x() < -margin || at.x() > width() + margin;
            if (off && !out_) {
                out_ = true;
                // The bar's own move ends here, and the tab goes back to its place while it is dragged.
                QMouseEvent release(QEvent::MouseButtonRelease, pressAt_, mapToGlobal(pressAt_), Qt::LeftButton,
                                    Qt::NoButton, event->modifiers());
                QTabBar::mouseReleaseEvent(&release);
                setCursor(Qt::DragMoveCursor);
            }
            if (out_) return;
        }
        QTabBar::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        const bool dragged = out_ && event->button() == Qt::LeftButton;
        const QPointer<QWidget> pressedPage = pressedPage_;
        if (event->button() == Qt::LeftButton) {
            pressed_ = -1;
            pressedPage_ = nullptr;
            out_ = false;
            unsetCursor();
        }
        if (!dragged) {
            QTabBar::mouseReleaseEvent(event);
            return;
        }
        auto* page = qobject_cast<QMainWindow*>(pressedPage.data());
        if (page != nullptr && host_->tabs()->indexOf(page) >= 0) {
            emit host_->pageDraggedOut(page, event->globalPosition().toPoint());
        }
    }

private:
    TabHostWindow* host_;
    int pressed_ = -1;
    QPointer<QWidget> pressedPage_;
    QPoint pressAt_;
    bool out_ = false;
};

// In document mode the pages fill the tab widget edge to edge, yet the style pads its minimum as
// if it had a frame: the host's minimum is its pages' own, plus the bar when it shows.
class PageTabs : public QTabWidget {
public:
    PageTabs(TabHostWindow* host) : QTabWidget(host) { setTabBar(new PageTabBar(host)); }
    QSize minimumSizeHint() const override {
        const auto* stack = findChild<QStackedWidget*>(QString(), Qt::FindDirectChildrenOnly);
        if (stack == nullptr) return QTabWidget::minimumSizeHint();
        QSize size = stack->minimumSizeHint();
        if (tabBar()->isVisibleTo(this)) {
            const QSize bar = tabBar()->minimumSizeHint();
            size = QSize(std::max(size.width(), bar.width()), size.height() + bar.height());
        }
        return size;
    }
};
}  // namespace

bool SessionTabs::enabled(QSettings& settings) {
    // Another window of this process may have just written it: read the file again.
    settings.sync();
    return settingsBool(settings, QStringLiteral("sesiones.pestanas")).value_or(true);
}

PageHook::PageHook(QMainWindow* page, bool joinsTabs, std::function<void(bool)> onVisible)
    : QObject(page), joinsTabs_(joinsTabs), onVisible_(std::move(onVisible)) {
    setObjectName(QStringLiteral("pageHook"));
}

PageHook* PageHook::of(const QWidget* page) {
    return page == nullptr ? nullptr : page->findChild<PageHook*>(QStringLiteral("pageHook"), Qt::FindDirectChildrenOnly);
}

void PageHook::report(bool visible) {
    if (last_ == visible) return;
    last_ = visible;
    if (onVisible_) onVisible_(visible);
}

TabHostWindow::TabHostWindow(QWidget* parent) : QMainWindow(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("tabHost"));
    tabs_ = new PageTabs(this);
    tabs_->setDocumentMode(true);
    tabs_->setMovable(true);
    tabs_->setTabsClosable(true);
    tabs_->setTabBarAutoHide(true);  // no bar while it holds one page
    setCentralWidget(tabs_);
    connect(tabs_, &QTabWidget::currentChanged, this, [this] {
        followCurrent();
        refreshVisibility();
    });
    connect(tabs_, &QTabWidget::tabCloseRequested, this, [this](int index) {
        if (auto* page = qobject_cast<QMainWindow*>(tabs_->widget(index))) closePage(page);
    });
    installEventFilter(this);
}

TabHostWindow::~TabHostWindow() {
    for (QMainWindow* page : pages()) {
        if (PageHook* hook = PageHook::of(page)) hook->report(false);
    }
}

QList<QMainWindow*> TabHostWindow::pages() const {
    QList<QMainWindow*> out;
    for (int i = 0; i < tabs_->count(); ++i) {
        if (auto* page = qobject_cast<QMainWindow*>(tabs_->widget(i))) out.append(page);
    }
    return out;
}

QMainWindow* TabHostWindow::currentPage() const { return qobject_cast<QMainWindow*>(tabs_->currentWidget()); }

bool TabHostWindow::holdsJoiningPage() const {
    for (QMainWindow* page : pages()) {
        if (PageHook* hook = PageHook::of(page); hook != nullptr && hook->joinsTabs()) return true;
    }
    return false;
}

TabHostWindow* TabHostWindow::hostOf(const QWidget* page) {
    if (page == nullptr || page->isWindow()) return nullptr;
    return qobject_cast<TabHostWindow*>(page->window());
}

void TabHostWindow::addPage(QMainWindow* page, int index) {
    page->setWindowFlags(Qt::Widget);
    const int at = tabs_->insertTab(index, page, page->windowIcon(), tabText(page->windowTitle()));
    tabs_->setTabToolTip(at, page->windowTitle());
    page->installEventFilter(this);
    connect(page, &QObject::destroyed, this, [this] {
        // The tab widget drops a deleted page by itself; an empty host has nothing to show.
        QTimer::singleShot(0, this, [this] {
            if (tabs_->count() == 0 && !closing_) close();
            emit pagesChanged();
        });
    });
    setCurrentPage(page);
    emit pagesChanged();
}

void TabHostWindow::setCurrentPage(QMainWindow* page) {
    if (tabs_->indexOf(page) < 0) return;
    tabs_->setCurrentWidget(page);
    followCurrent();
    refreshVisibility();
}

bool TabHostWindow::closePage(QMainWindow* page) {
    const int index = tabs_->indexOf(page);
    if (index < 0) return false;
    closingPages_.append(page);
    const bool closed = page->close();
    closingPages_.removeOne(page);
    if (!closed) return false;
    release(page);
    return true;
}

void TabHostWindow::release(QMainWindow* page) {
    PageHook* hook = PageHook::of(page);
    if (hook != nullptr) hook->report(false);
    page->removeEventFilter(this);
    disconnect(page, &QObject::destroyed, this, nullptr);
    tabs_->removeTab(tabs_->indexOf(page));
    if (hook != nullptr && hook->keptOnClose()) {
        // Out of the host it is a hidden window of the host's size, ready to be attached again.
        const QSize size = this->size();
        page->setParent(nullptr);
        page->resize(size);
    } else {
        page->deleteLater();
    }
    emit pagesChanged();
    if (tabs_->count() == 0 && !closing_) close();
}

void TabHostWindow::takePage(QMainWindow* page) {
    const int index = tabs_->indexOf(page);
    if (index < 0) return;
    page->removeEventFilter(this);
    disconnect(page, &QObject::destroyed, this, nullptr);
    tabs_->removeTab(index);
    page->setParent(nullptr);
    emit pagesChanged();
    if (tabs_->count() == 0 && !closing_) close();
}

QRect TabHostWindow::dropZone() const {
    const QTabBar* bar = tabs_->tabBar();
    const QPoint top = mapToGlobal(QPoint(0, 0));
    int bottom = tabs_->mapToGlobal(QPoint(0, 0)).y() + bar->sizeHint().height();
    if (bar->isVisible()) bottom = bar->mapToGlobal(QPoint(0, bar->height())).y();
    return QRect(top, QPoint(top.x() + width() - 1, bottom - 1));
}

int TabHostWindow::dropIndex(const QPoint& global) const {
    const QTabBar* bar = tabs_->tabBar();
    if (!bar->isVisible()) return tabs_->count();
    const QPoint local = bar->mapFromGlobal(QPoint(global.x(), bar->mapToGlobal(QPoint(0, bar->height() / 2)).y()));
    const int at = bar->tabAt(local);
    if (at < 0) return local.x() < 0 ? 0 : tabs_->count();
    // The right half of a tab puts the page after it.
    return bar->tabRect(at).center().x() < local.x() ? at + 1 : at;
}

void TabHostWindow::closeEvent(QCloseEvent* event) {
    closing_ = true;
    for (QMainWindow* page : pages()) {
        if (!closePage(page)) {
            closing_ = false;
            event->ignore();
            return;
        }
    }
    event->accept();
}

bool TabHostWindow::pageVisible(const QMainWindow* page) const {
    const QWindow* handle = windowHandle();
    const WindowCover* cover = WindowCover::instance();
    return isVisible() && !(windowState() & Qt::WindowMinimized) && handle != nullptr && handle->isExposed() &&
           !(cover != nullptr && cover->covered(this)) && tabs_->currentWidget() == page;
}

void TabHostWindow::refreshVisibility() {
    // The first report comes with the first showing, not while pages are being put in.
    if (!shownOnce_) return;
    const QWindow* handle = windowHandle();
    // Before the first exposure nothing is known yet: a host that is still mapping would
    // otherwise report its pages hidden and then visible.
    if (isVisible() && (handle == nullptr || !handle->isExposed()) && !(windowState() & Qt::WindowMinimized)) {
        bool anyReport = false;
        for (QMainWindow* page : pages()) {
            if (PageHook* hook = PageHook::of(page); hook && hook->lastReport()) anyReport = true;
        }
        if (!anyReport) return;
    }
    for (QMainWindow* page : pages()) {
        if (PageHook* hook = PageHook::of(page)) hook->report(pageVisible(page));
    }
}

void TabHostWindow::followCurrent() {
    QMainWindow* page = currentPage();
    if (page == nullptr) return;
    setWindowTitle(page->windowTitle());
    setWindowIcon(page->windowIcon());
}

void TabHostWindow::watchWindow() {
    QWindow* handle = windowHandle();
    if (handle == nullptr) return;
    if (handle != watched_) {
        handle->installEventFilter(this);
        watched_ = handle;
    }
    WindowCover* cover = WindowCover::instance();
    if (cover == nullptr) return;
    if (!watchingCover_) {
        watchingCover_ = true;
        connect(cover, &WindowCover::changed, this, [this](QWidget* window) {
            if (window == nullptr || window == this) refreshVisibility();
        });
    }
    cover->track(this);
}

bool TabHostWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == this) {
        switch (event->type()) {
            case QEvent::Show:
                shownOnce_ = true;
                [[fallthrough]];
            case QEvent::WinIdChange:
                if (shownOnce_) watchWindow();
                [[fallthrough]];
            case QEvent::Hide:
            case QEvent::WindowStateChange:
                QTimer::singleShot(0, this, &TabHostWindow::refreshVisibility);
                break;
            default: break;
        }
    } else if (watched == windowHandle()) {
        if (event->type() == QEvent::Expose) QTimer::singleShot(0, this, &TabHostWindow::refreshVisibility);
    } else if (auto* page = qobject_cast<QMainWindow*>(watched)) {
        if (event->type() == QEvent::Close && !closingPages_.contains(page) && tabs_->indexOf(page) >= 0) {
            // A page's own close() closes its tab rather than hiding it inside the host: its own
            // rules run here (the close under way cannot start another), and if they agree the
            // tab goes before that close ends.
            QCloseEvent asked;
            closingPages_.append(page);
            QCoreApplication::sendEvent(page, &asked);
            closingPages_.removeOne(page);
            if (!asked.isAccepted()) {
                event->ignore();
                return true;
            }
            release(page);
            return true;
        }
        if (event->type() == QEvent::WindowTitleChange || event->type() == QEvent::WindowIconChange) {
            const int index = tabs_->indexOf(page);
            if (index >= 0) {
                tabs_->setTabText(index, tabText(page->windowTitle()));
                tabs_->setTabToolTip(index, page->windowTitle());
                tabs_->setTabIcon(index, page->windowIcon());
            }
            if (page == currentPage()) followCurrent();
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void closePage(QMainWindow* page) {
    if (page == nullptr) return;
    if (TabHostWindow* host = TabHostWindow::hostOf(page)) {
        host->closePage(page);
    } else {
        page->close();
    }
}

}  // namespace quenlaris::app
