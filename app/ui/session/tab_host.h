#pragma once
// The app's own window tabs (X11 has no native tabbing): a top-level TabHostWindow holds pages,
// each a QMainWindow used as a widget with its own toolbar and status bar. A page's PageHook says
// whether it joins tabs and where its visibility goes.
#include <QMainWindow>
#include <QPointer>
#include <QSettings>
#include <QTabWidget>
#include <QWindow>
#include <functional>
#include <optional>

namespace quenlaris::app {

// The identifier of pages that share tab hosts (main, session and tabbed display pages).
inline constexpr const char* kSessionTabsIdentifier = "quenlaris.sesiones";

namespace SessionTabs {
// "sesiones.pestanas", read from the settings file at each call; absent or not a boolean: true.
bool enabled(QSettings& settings);
}  // namespace SessionTabs

// What a page tells its host. Lives as a child of the page, found with PageHook::of.
class PageHook : public QObject {
    Q_OBJECT
public:
    PageHook(QMainWindow* page, bool joinsTabs, std::function<void(bool)> onVisible);
    static PageHook* of(const QWidget* page);

    bool joinsTabs() const { return joinsTabs_; }
    // A kept page (the main page) outlives its closing: its host lets it go, hidden and whole,
    // so opening it again shows it as it was.
    bool keptOnClose() const { return kept_; }
    void setKeptOnClose(bool kept) { kept_ = kept; }
    // Edge-triggered: the first report, then one per change.
    void report(bool visible);
    std::optional<bool> lastReport() const { return last_; }

private:
    bool joinsTabs_;
    bool kept_ = false;
    std::function<void(bool)> onVisible_;
    std::optional<bool> last_;
};

class TabHostWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit TabHostWindow(QWidget* parent = nullptr);
    ~TabHostWindow() override;

    QTabWidget* tabs() const { return tabs_; }
    QList<QMainWindow*> pages() const;
    QMainWindow* currentPage() const;
    bool holdsJoiningPage() const;
    // Inserts at `index` (-1: at the end) and makes the page current.
    void addPage(QMainWindow* page, int index = -1);
    void setCurrentPage(QMainWindow* page);
    // Runs the page's own closing rules; when it accepts, reports it hidden, removes it (deleted,
    // or a hidden window of its own when its hook keeps it), and closes the host once it holds
    // nothing. Returns whether the page closed. A page's own close() comes here too.
    bool closePage(QMainWindow* page);
    // A page counts as visible while the host is shown, not minimized, exposed, not covered
    // (WindowCover: obscured, hidden by the window manager, on another desktop), and it is the
    // current tab.
    bool pageVisible(const QMainWindow* page) const;
    // Whether the window itself is closing (each of its pages is being asked).
    bool closing() const { return closing_; }
    // Re-evaluates every page's visibility (edge-triggered reports).
    void refreshVisibility();

    // ---- moving pages between hosts ----
    // Takes a page out without closing it (no report: its next host reports it); an emptied
    // host closes.
    void takePage(QMainWindow* page);
    // Where a dragged tab may be dropped, in global coordinates: the strip from the window's top
    // to the bottom of its tab bar (of where the bar would be while it hides with one page).
    QRect dropZone() const;
    // The tab index a page dropped at this global point takes.
    int dropIndex(const QPoint& global) const;

    // The host of a page, if it sits in one.
    static TabHostWindow* hostOf(const QWidget* page);

signals:
    void pagesChanged();
    // A tab was dragged off the bar and let go at `global`.
    void pageDraggedOut(QMainWindow* page, const QPoint& global);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // After a page agreed to close: reported hidden, out of the tabs, deleted or kept.
    void release(QMainWindow* page);
    void followCurrent();
    // Follows the native window's exposure and cover; Qt makes a new one when the first GL view
    // comes into the window, and that one is followed from then on.
    void watchWindow();
    QTabWidget* tabs_;
    QPointer<QWindow> watched_;
    bool watchingCover_ = false;
    bool shownOnce_ = false;
    bool closing_ = false;
    QList<QObject*> closingPages_;  // pages whose close() runs their own rules now
};

// Closes a page: through its host when it sits in one, else as a window.
void closePage(QMainWindow* page);

}  // namespace quenlaris::app
