#include "app/ui/session/session_toolbar.h"

#include <algorithm>

#include "app/screen/zoom_status.h"
#include "app/ui/session/file_manager_hooks.h"
#include "app/ui/session/session_menus.h"
#include "app/ui/symbols.h"

namespace quenlaris::app {

QString displayTitle(bool all, uint8_t display) {
    return all ? QStringLiteral("Todas") : QStringLiteral("Pantalla %1").arg(static_cast<int>(display) + 1);
}

bool isAndroidHost(const QString& hostOS) { return hostOS.toLower().startsWith(QStringLiteral("android")); }

namespace {

QAction* makeAction(QObject* parent, const QString& text, const QString& symbol, const QString& tip) {
    auto* action = new QAction(text, parent);
    symbols::apply(action, symbol);
    if (!tip.isEmpty()) action->setToolTip(tip);
    return action;
}

}  // namespace

SessionToolbar::SessionToolbar(ViewerSession* session, Hooks hooks, QWidget* parent)
    : QToolBar(parent), session_(session), hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("sessionToolbar"));
    setMovable(false);
    setFloatable(false);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    // The Android keys: a press and a release at the picture's centre.
    struct AndroidKey {
        const char* text;
        const char* symbol;
        const char* tip;
        uint8_t button;
    };
    for (const AndroidKey& k : {AndroidKey{"Atrás", "arrowtriangle.backward", "Atrás (Android)", 3},
                                AndroidKey{"Inicio", "circle", "Inicio (Android)", 2},
                                AndroidKey{"Recientes", "square", "Aplicaciones recientes (Android)", 4}}) {
        QAction* action = makeAction(this, QString::fromUtf8(k.text), QString::fromLatin1(k.symbol), QString::fromUtf8(k.tip));
        const uint8_t button = k.button;
        connect(action, &QAction::triggered, this, [this, button] {
            if (!session_) return;
            session_->sendCenterButton(button, true);
            session_->sendCenterButton(button, false);
        });
        addAction(action);
        android_.append(action);
    }

    displayButton_ = new QToolButton(this);
    displayButton_->setObjectName(QStringLiteral("displayButton"));
    displayButton_->setPopupMode(QToolButton::InstantPopup);
    displayButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    displayButton_->setToolTip(QStringLiteral("Elige qué pantalla del equipo remoto ves, o velas todas a la vez"));
    displayMenu_ = new QMenu(displayButton_);
    displayMenu_->setObjectName(QStringLiteral("displayMenu"));
    displayButton_->setMenu(displayMenu_);
    displayGroup_ << addSeparator() << addWidget(displayButton_);

    filesOnlyGroup_ << addSeparator() << addWidget(file_manager_hooks::makeTransfersButton(session, this));

    files_ = makeAction(this, QStringLiteral("Archivos"), QStringLiteral("folder"),
                        QStringLiteral("Explora y transfiere archivos entre los dos equipos"));
    connect(files_, &QAction::triggered, this, [this] {
        if (hooks_.openFiles) hooks_.openFiles();
    });
    input_ = new QAction(this);
    input_->setObjectName(QStringLiteral("inputSwitch"));
    input_->setCheckable(true);
    input_->setToolTip(QStringLiteral("Deja de enviar teclado y ratón sin cerrar la sesión"));
    connect(input_, &QAction::triggered, this, [this](bool on) {
        if (session_) session_->setSendsInput(on);
        refresh();
    });
    auto* zoom = new ZoomControl(session, QStringLiteral("principal"), this);
    zoom->setObjectName(QStringLiteral("zoomControl"));
    runningGroup_ << addSeparator();
    addAction(files_);
    runningGroup_ << files_ << addWidget(file_manager_hooks::makeTransfersButton(session, this))
                  << addWidget(zoom)
                  << addWidget(new QualityMenu(session, this)) << addWidget(new PrivacyMenu(session, this));
    addAction(input_);
    runningGroup_ << input_;

    auto* spacer = new QWidget(this);
    spacer->setObjectName(QStringLiteral("spacer"));
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    addWidget(spacer);
    disconnect_ = makeAction(this, QStringLiteral("Desconectar"), QStringLiteral("xmark.circle"), QString());
    connect(disconnect_, &QAction::triggered, this, [this] {
        if (hooks_.disconnect) hooks_.disconnect();
    });
    addAction(disconnect_);

    if (session_) {
        connect(session_, &ViewerSession::phaseChanged, this, &SessionToolbar::refresh);
        connect(session_, &ViewerSession::titleChanged, this, &SessionToolbar::refresh);
        connect(session_, &ViewerSession::displaysChanged, this, &SessionToolbar::refresh);
        connect(session_, &ViewerSession::sendsInputChanged, this, &SessionToolbar::refresh);
    }
    refresh();
}

void SessionToolbar::setGroupVisible(const QList<QAction*>& group, bool visible) {
    for (QAction* a : group) a->setVisible(visible);
}

void SessionToolbar::refresh() {
    const bool running = session_ && std::holds_alternative<ViewerSession::Running>(session_->phase());
    const bool files = session_ && session_->mode() == ViewerSession::Mode::Files;
    setGroupVisible(android_, running && !files && isAndroidHost(session_->hostOS()));
    setGroupVisible(displayGroup_, running && !files && session_->displayCount() >= 2);
    setGroupVisible(filesOnlyGroup_, running && files);
    setGroupVisible(runningGroup_, running && !files);
    if (session_) {
        const bool on = session_->sendsInput();
        input_->setChecked(on);
        input_->setText(on ? QStringLiteral("Controlando") : QStringLiteral("Sólo mirando"));
        symbols::apply(input_, on ? QStringLiteral("cursorarrow.click") : QStringLiteral("eye"));
        const bool all = session_->showsAllDisplays();
        displayButton_->setText(displayTitle(all, session_->currentDisplay()));
        symbols::apply(displayButton_, all ? QStringLiteral("rectangle.split.2x1") : QStringLiteral("display"));
        if (session_->displayCount() != builtFor_) rebuildDisplayMenu();
        refreshDisplayMenu();
    }
}

// Built again only when the count changes: the entries' states change in place, so an entry's
// own handler never deletes it.
void SessionToolbar::rebuildDisplayMenu() {
    displayMenu_->clear();
    delete displayChoice_;
    displayEntries_.clear();
    openEntries_.clear();
    // The bridge keeps at most 255 displays; a host claiming more gets no more entries.
    const uint32_t count = std::min<uint32_t>(session_->displayCount(), kMaxDisplays);
    builtFor_ = session_->displayCount();
    QAction* heading = displayMenu_->addAction(QStringLiteral("Pantalla"));
    heading->setEnabled(false);
    displayChoice_ = new QActionGroup(this);
    displayChoice_->setExclusive(true);
    for (uint32_t d = 0; d < count; ++d) {
        QAction* entry = displayMenu_->addAction(displayTitle(false, static_cast<uint8_t>(d)));
        symbols::apply(entry, QStringLiteral("display"));
        entry->setCheckable(true);
        displayChoice_->addAction(entry);
        connect(entry, &QAction::triggered, this, [this, d] {
            if (session_) session_->selectDisplay(static_cast<uint8_t>(d));
        });
        displayEntries_.append(entry);
    }
    displayMenu_->addSeparator();
    QAction* all = displayMenu_->addAction(QStringLiteral("Ver todas a la vez"));
    symbols::apply(all, QStringLiteral("rectangle.split.2x1"));
    all->setCheckable(true);
    displayChoice_->addAction(all);
    connect(all, &QAction::triggered, this, [this] {
        if (session_) session_->setShowsAllDisplays(true);
    });
    displayEntries_.append(all);
    displayMenu_->addSeparator();
    for (uint32_t d = 0; d < count; ++d) {
        for (bool inTab : {true, false}) {
            const QString text = inTab ? QStringLiteral("Abrir la pantalla %1 en una pestaña nueva").arg(d + 1)
                                       : QStringLiteral("Abrir la pantalla %1 en otra ventana").arg(d + 1);
            QAction* open = displayMenu_->addAction(text);
            symbols::apply(open, inTab ? QStringLiteral("plus.square.on.square") : QStringLiteral("macwindow.badge.plus"));
            const auto display = static_cast<uint8_t>(d);
            connect(open, &QAction::triggered, this, [this, display, inTab] {
                if (!session_ || !session_->canOpenDisplayWindow(display)) return;
                session_->openDisplayWindow(display);
                if (hooks_.openDisplay) hooks_.openDisplay(DisplayWindowRef{session_->id(), display, inTab});
            });
            openEntries_.append(open);
        }
    }
}

void SessionToolbar::refreshDisplayMenu() {
    if (displayEntries_.isEmpty()) return;
    const bool all = session_->showsAllDisplays();
    for (int i = 0; i + 1 < displayEntries_.size(); ++i) {
        displayEntries_[i]->setChecked(!all && i == session_->currentDisplay());
    }
    displayEntries_.back()->setChecked(all);
    for (int i = 0; i < openEntries_.size(); ++i) {
        openEntries_[i]->setEnabled(session_->canOpenDisplayWindow(static_cast<uint8_t>(i / 2)));
    }
}

QStringList SessionToolbar::visibleTexts() const {
    QStringList out;
    for (QAction* a : actions()) {
        if (!a->isVisible()) continue;
        if (a->isSeparator()) {
            out << QStringLiteral("---");
        } else if (auto* w = widgetForAction(a)) {
            if (w->objectName() == QLatin1String("spacer")) continue;
            if (auto* b = qobject_cast<QToolButton*>(w)) {
                out << (b->text().isEmpty() ? b->objectName() : b->text());
            } else {
                out << w->objectName();
            }
        } else {
            out << a->text();
        }
    }
    return out;
}

}  // namespace quenlaris::app
