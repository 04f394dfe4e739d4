#include "app/ui/session/session_window.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/screen/remote_screen.h"
#include "app/screen/zoom_status.h"
#include "app/ui/session/file_manager_hooks.h"
#include "app/ui/session/host_identity.h"
#include "app/ui/session/host_platform_texts.h"
#include "app/ui/session/password_retry.h"
#include "app/ui/session/session_overlays.h"
#include "app/ui/symbols.h"
#include "app/ui/session/session_toolbar.h"
#include "app/ui/session/tab_host.h"

namespace quenlaris::app {

QString describeReason(uint32_t reason) {
    switch (reason) {
        case QL_DISCONNECT_USER_CLOSED: return QStringLiteral("La cerraste tú.");
        case QL_DISCONNECT_HOST_REVOKED: return QStringLiteral("El otro equipo cerró la sesión.");
        case QL_DISCONNECT_VERSION_MISMATCH:
            return QStringLiteral(
                "El otro equipo tiene una versión de Quenlaris que no admite esto. Actualízalo e inténtalo de nuevo.");
        case QL_DISCONNECT_AUTH_FAILED: return QStringLiteral("No se aceptaron las credenciales.");
        case QL_DISCONNECT_BUSY: return QStringLiteral("El otro equipo ya tenía una sesión abierta.");
        case QL_DISCONNECT_IDLE_TIMEOUT: return QStringLiteral("Se perdió la conexión con el otro equipo.");
        case QL_DISCONNECT_NO_DISPLAY:
            return QStringLiteral(
                "El otro equipo no puede compartir su pantalla: no tiene ninguna encendida (¿monitor apagado o "
                "desconectado?) o no está en una sesión gráfica. Enciéndela o ábrela allí e inténtalo de nuevo; para "
                "pasar archivos, usa «Sólo transferir archivos», que no necesita pantalla.");
        default: return QStringLiteral("Se cerró por un error interno.");
    }
}

QString endTitle(uint32_t reason) {
    switch (reason) {
        case QL_DISCONNECT_HOST_REVOKED: return QStringLiteral("El otro equipo cerró la sesión");
        case QL_DISCONNECT_VERSION_MISMATCH: return QStringLiteral("Versiones incompatibles");
        case QL_DISCONNECT_AUTH_FAILED: return QStringLiteral("No se aceptaron las credenciales");
        case QL_DISCONNECT_BUSY: return QStringLiteral("El otro equipo está ocupado");
        case QL_DISCONNECT_INTERNAL: return QStringLiteral("La sesión terminó por un error");
        case QL_DISCONNECT_NO_DISPLAY: return QStringLiteral("No hay ninguna pantalla que mostrar");
        default: return QStringLiteral("Se perdió la conexión");
    }
}

// The core's texts for a changed host key are its own and fixed, so matching them is reliable.
bool isKeyChanged(const QString& message) {
    const QString lower = message.toLower();
    return lower.contains(QStringLiteral("identidad de ese equipo no coincide")) ||
           lower.contains(QStringLiteral("la clave del equipo cambió"));
}

namespace {

QProgressBar* spinner(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QStringLiteral("spinner"));
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(160);
    return bar;
}

QFont scaled(QFont font, double factor, QFont::Weight weight = QFont::Normal) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

QLabel* secondary(QLabel* label) {
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QWidget* centredColumn(QWidget* parent, int spacing, QVBoxLayout** column, bool margins) {
    auto* page = new QWidget(parent);
    auto* outer = new QVBoxLayout(page);
    if (!margins) outer->setContentsMargins(0, 0, 0, 0);
    outer->addStretch();
    *column = new QVBoxLayout();
    (*column)->setSpacing(spacing);
    (*column)->setAlignment(Qt::AlignHCenter);
    outer->addLayout(*column);
    outer->addStretch();
    return page;
}

}  // namespace

EmptyState::EmptyState(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("emptyState"));
    auto* outer = new QVBoxLayout(this);
    outer->addStretch();
    auto* column = new QVBoxLayout();
    column->setSpacing(10);
    symbol_ = new QLabel(this);
    symbol_->setAlignment(Qt::AlignCenter);
    title_ = plainLabel(QStringLiteral("emptyTitle"), this);
    title_->setAlignment(Qt::AlignCenter);
    title_->setFont(scaled(title_->font(), 1.6, QFont::DemiBold));
    description_ = secondary(plainLabel(QStringLiteral("emptyDescription"), this));
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    description_->setFixedWidth(520);  // a wrapped label needs its width to find its height
    column->addWidget(symbol_, 0, Qt::AlignHCenter);
    column->addWidget(title_, 0, Qt::AlignHCenter);
    column->addWidget(description_, 0, Qt::AlignHCenter);
    outer->addLayout(column);
    outer->addStretch();
}

void EmptyState::set(const QString& symbol, const QString& title, const QString& description, const QColor& tint) {
    symbols::apply(symbol_, symbol, 48, tint);
    title_->setText(title);
    QPalette p = title_->palette();
    p.setColor(QPalette::WindowText, tint.isValid() ? tint : palette().color(QPalette::WindowText));
    title_->setPalette(p);
    setWrappedText(description_, description);
}

MissingSessionView::MissingSessionView(QWidget* parent) : EmptyState(parent) {
    setObjectName(QStringLiteral("missingSession"));
    set(QStringLiteral("display.trianglebadge.exclamationmark"), QStringLiteral("Esa sesión ya no está abierta"),
        QStringLiteral("Conecta de nuevo desde la ventana principal."));
}

SessionWindow::SessionWindow(AppModel* model, ViewerSession* session, OpenDisplay openDisplay, QWidget* parent)
    : QMainWindow(parent), model_(model), session_(session), id_(session->id()), openDisplay_(std::move(openDisplay)) {
    setObjectName(QStringLiteral("sessionPage"));
    setWindowIcon(symbols::icon(QStringLiteral("display")));
    resize(1280, 800);
    QPointer<ViewerSession> weak(session);
    new PageHook(this, true, [weak](bool visible) {
        if (weak) weak->setWindowVisible(QStringLiteral("principal"), visible);
    });

    toolbar_ = new SessionToolbar(session,
                                  {[this] { showFiles(); },
                                   [this](const DisplayWindowRef& ref) {
                                       if (openDisplay_) openDisplay_(ref);
                                   },
                                   [this] { disconnectSession(); }},
                                  this);
    addToolBar(toolbar_);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Above the content, so that neither the remote screen nor a change of screen hides it.
    notice_ = new NoticeBar(central);
    notice_->setNotice(session->notice());
    layout->addWidget(notice_);
    QPointer<ViewerSession> noticed(session);
    connect(notice_, &NoticeBar::dismissed, this, [noticed] {
        if (noticed) noticed->setNotice(std::nullopt);
    });
    connect(session, &ViewerSession::noticeChanged, notice_, [this, noticed] {
        if (noticed) notice_->setNotice(noticed->notice());
    });
    content_ = new QWidget(central);
    content_->setObjectName(QStringLiteral("sessionContent"));
    auto* contentLayout = new QVBoxLayout(content_);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(content_);
    contentLayout->addWidget(stack_);
    layout->addWidget(content_, 1);
    if (session->mode() != ViewerSession::Mode::Files) {
        auto* line = new QFrame(central);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        line->setForegroundRole(QPalette::Mid);
        layout->addWidget(line);
        status_ = new StatusBar(session, central);
        status_->setObjectName(QStringLiteral("sessionStatus"));
        layout->addWidget(status_);
    }
    setCentralWidget(central);
    buildScreens();

    banner_ = new Capsule(content_);
    banner_->setObjectName(QStringLiteral("alreadyOpenBanner"));
    banner_->setContent(QStringLiteral("info.circle"), QStringLiteral("Ya tenías una sesión abierta con este equipo: es esta"));
    dropHint_ = new Capsule(content_);
    dropHint_->setObjectName(QStringLiteral("dropHint"));
    noImage_ = new NoticePanel(content_);
    noImage_->setObjectName(QStringLiteral("noImageNotice"));
    symbols::apply(noImage_->symbol(), QStringLiteral("rectangle.slash"), 40, QColor(0xff, 0x95, 0x00));
    noImage_->title()->setText(QStringLiteral("Conectado, pero no llega imagen"));
    content_->installEventFilter(this);

    noImageTimer_.setSingleShot(true);
    connect(&noImageTimer_, &QTimer::timeout, this, [this] {
        llevaSinImagen_ = true;
        refreshOverlays();
    });

    connect(session, &ViewerSession::phaseChanged, this, &SessionWindow::refresh);
    connect(session, &ViewerSession::titleChanged, this, &SessionWindow::refresh);
    connect(session, &ViewerSession::asksPasswordChanged, this, &SessionWindow::refresh);
    connect(session, &ViewerSession::displaysChanged, this, &SessionWindow::refreshComposition);
    connect(session, &ViewerSession::alreadyOpenNoticeChanged, this, &SessionWindow::refreshOverlays);
    connect(session, &ViewerSession::dropChanged, this, &SessionWindow::refreshOverlays);
    connect(session, &ViewerSession::statsChanged, this, &SessionWindow::refreshOverlays);
    connect(session, &QObject::destroyed, this, &SessionWindow::sessionGone);
    refresh();
}

SessionWindow::~SessionWindow() = default;

void SessionWindow::buildScreens() {
    QVBoxLayout* column = nullptr;
    // Progress: connecting, reconnecting, authenticating.
    QWidget* progress = centredColumn(stack_, 12, &column, false);
    progress->setObjectName(QStringLiteral("progressScreen"));
    column->addWidget(spinner(progress), 0, Qt::AlignHCenter);
    progressTitle_ = plainLabel(QStringLiteral("progressTitle"), progress);
    progressTitle_->setFont(scaled(progressTitle_->font(), 1.25));
    progressDetail_ = secondary(plainLabel(QStringLiteral("progressDetail"), progress));
    progressDetail_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    progressDetail_->setAlignment(Qt::AlignCenter);
    column->addWidget(progressTitle_, 0, Qt::AlignHCenter);
    column->addWidget(progressDetail_, 0, Qt::AlignHCenter);
    stack_->addWidget(progress);

    // Waiting for the remote person's approval, with the password as the other way in.
    QWidget* approval = centredColumn(stack_, 12, &column, true);
    approval->setObjectName(QStringLiteral("approvalScreen"));
    column->addWidget(spinner(approval), 0, Qt::AlignHCenter);
    approvalTitle_ = plainLabel(QStringLiteral("approvalTitle"), approval);
    approvalTitle_->setFont(scaled(approvalTitle_->font(), 1.25));
    approvalTitle_->setText(QStringLiteral("Esperando a que acepten en el otro equipo…"));
    approvalText_ = secondary(plainLabel(QStringLiteral("approvalText"), approval));
    approvalText_->setWordWrap(true);
    approvalText_->setAlignment(Qt::AlignCenter);
    approvalText_->setFixedWidth(420);
    approvalForm_ = new PasswordRetry(session_, approval);
    approvalFirstContact_ = new FirstContactNote(approval);
    column->addWidget(approvalTitle_, 0, Qt::AlignHCenter);
    column->addWidget(approvalText_, 0, Qt::AlignHCenter);
    column->addWidget(approvalFirstContact_, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(approvalForm_, 0, Qt::AlignHCenter);
    stack_->addWidget(approval);

    // Running: the composition or, for files only, the file manager.
    running_ = new QWidget(stack_);
    running_->setObjectName(QStringLiteral("runningScreen"));
    auto* runningLayout = new QVBoxLayout(running_);
    runningLayout->setContentsMargins(0, 0, 0, 0);
    stack_->addWidget(running_);

    identity_ = new IdentityChangedView(stack_);
    stack_->addWidget(identity_);
    newHost_ = new NewHostView(stack_);

    QWidget* password = centredColumn(stack_, 16, &column, true);
    password->setObjectName(QStringLiteral("passwordScreen"));
    auto* lock = new QLabel(password);
    symbols::apply(lock, QStringLiteral("lock.fill"), 36);
    passwordTitle_ = plainLabel(QStringLiteral("passwordTitle"), password);
    passwordTitle_->setFont(scaled(passwordTitle_->font(), 1.25));
    passwordMessage_ = secondary(plainLabel(QStringLiteral("passwordMessage"), password));
    passwordMessage_->setWordWrap(true);
    passwordMessage_->setAlignment(Qt::AlignCenter);
    passwordMessage_->setFixedWidth(380);
    passwordForm_ = new PasswordRetry(session_, password);
    passwordFirstContact_ = new FirstContactNote(password);
    column->addWidget(lock, 0, Qt::AlignHCenter);
    column->addWidget(passwordTitle_, 0, Qt::AlignHCenter);
    column->addWidget(passwordMessage_, 0, Qt::AlignHCenter);
    column->addWidget(passwordFirstContact_, 0, Qt::AlignHCenter);
    column->addWidget(passwordForm_, 0, Qt::AlignHCenter);
    stack_->addWidget(password);

    empty_ = new EmptyState(stack_);
    stack_->addWidget(empty_);

    QWidget* lost = centredColumn(stack_, 16, &column, true);
    lost->setObjectName(QStringLiteral("lostScreen"));
    lostIcon_ = new QLabel(lost);
    lostIcon_->setObjectName(QStringLiteral("lostIcon"));
    symbols::apply(lostIcon_, QStringLiteral("wifi.exclamationmark"), 44, QColor(0xff, 0x95, 0x00));
    lostTitle_ = plainLabel(QStringLiteral("lostTitle"), lost);
    lostTitle_->setFont(scaled(lostTitle_->font(), 1.5, QFont::DemiBold));
    lostDetail_ = secondary(plainLabel(QStringLiteral("lostDetail"), lost));
    lostDetail_->setAlignment(Qt::AlignCenter);
    lostDetail_->setWordWrap(true);
    lostDetail_->setFixedWidth(520);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    reconnect_ = new QPushButton(QStringLiteral("Reconectar"), lost);
    reconnect_->setObjectName(QStringLiteral("reconnectButton"));
    symbols::apply(reconnect_, QStringLiteral("arrow.clockwise"));
    close_ = new QPushButton(QStringLiteral("Cerrar"), lost);
    close_->setObjectName(QStringLiteral("closeButton"));
    // No default button: Return is one shortcut of this screen, live only while it shows.
    for (QPushButton* b : {reconnect_, close_}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    QFont prominent = reconnect_->font();
    prominent.setWeight(QFont::DemiBold);
    reconnect_->setFont(prominent);
    buttons->addWidget(reconnect_);
    buttons->addWidget(close_);
    column->addWidget(lostIcon_, 0, Qt::AlignHCenter);
    column->addWidget(lostTitle_, 0, Qt::AlignHCenter);
    column->addWidget(lostDetail_, 0, Qt::AlignHCenter);
    column->addLayout(buttons);
    column->setAlignment(buttons, Qt::AlignHCenter);
    stack_->addWidget(lost);
    auto reconnectOnce = [this] {
        if (screen_ == Screen::Lost && session_) session_->reconnect();
    };
    connect(reconnect_, &QPushButton::clicked, this, reconnectOnce);
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), lost);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, reconnectOnce);
    }
    connect(close_, &QPushButton::clicked, this, &SessionWindow::disconnectSession);
    // Last, as the screens' order follows Screen.
    stack_->addWidget(newHost_);
}

QLabel* SessionWindow::screenTitle() const {
    switch (screen_) {
        case Screen::Progress: return progressTitle_;
        case Screen::Approval: return approvalTitle_;
        case Screen::Identity: return identity_->title();
        case Screen::Password: return passwordTitle_;
        case Screen::Empty: return empty_->title();
        case Screen::Lost: return lostTitle_;
        case Screen::NewHost: return newHost_->title();
        case Screen::Running: break;
    }
    return nullptr;
}

QLabel* SessionWindow::screenDetail() const {
    switch (screen_) {
        case Screen::Progress: return progressDetail_;
        case Screen::Approval: return approvalText_;
        case Screen::Identity: return identity_->description();
        case Screen::Password: return passwordMessage_;
        case Screen::Empty: return empty_->description();
        case Screen::Lost: return lostDetail_;
        case Screen::NewHost: return newHost_->description();
        case Screen::Running: break;
    }
    return nullptr;
}

void SessionWindow::setScreen(Screen screen) {
    const bool changed = screen != screen_;
    screen_ = screen;
    // A form that comes on screen starts empty.
    if (changed && screen == Screen::Approval) approvalForm_->clear();
    if (changed && screen == Screen::Password) passwordForm_->clear();
    stack_->setCurrentIndex(static_cast<int>(screen));
}

void SessionWindow::refresh() {
    if (!session_) return;
    ViewerSession* s = session_;
    const QString shownName = s->hostName().isEmpty() ? s->target() : s->hostName();
    const bool files = s->mode() == ViewerSession::Mode::Files;
    std::visit(
        [&](const auto& phase) {
            using P = std::decay_t<decltype(phase)>;
            if constexpr (std::is_same_v<P, ViewerSession::Connecting>) {
                if (s->reconnectAttempt() < 1) {
                    progressTitle_->setText(QStringLiteral("Conectando…"));
                    progressDetail_->setText(s->target());
                } else {
                    progressTitle_->setText(QStringLiteral("Reconectando…"));
                    progressDetail_->setText(QStringLiteral("Se perdió la conexión con %1. Intento %2 de %3.")
                                                 .arg(s->title(), QString::number(s->reconnectAttempt()),
                                                      QString::number(6)));
                }
                setScreen(Screen::Progress);
            } else if constexpr (std::is_same_v<P, ViewerSession::Authenticating>) {
                progressTitle_->setText(QStringLiteral("Autenticando…"));
                progressDetail_->setText(shownName);
                setScreen(Screen::Progress);
            } else if constexpr (std::is_same_v<P, ViewerSession::WaitingApproval>) {
                setWrappedText(approvalText_, QStringLiteral("Has conectado sin contraseña, así que %1 está pidiendo permiso en su "
                                                      "pantalla. Si no hay nadie delante, escribe su contraseña:")
                                           .arg(shownName));
                approvalFirstContact_->showFor(s);
                setScreen(Screen::Approval);
            } else if constexpr (std::is_same_v<P, ViewerSession::Running>) {
                setScreen(Screen::Running);
            } else if constexpr (std::is_same_v<P, ViewerSession::ConfirmingHost>) {
                newHost_->present(s);
                setScreen(Screen::NewHost);
                newHost_->cancelButton()->setFocus();
            } else if constexpr (std::is_same_v<P, ViewerSession::Failed>) {
                if (isKeyChanged(phase.message)) {
                    identity_->present(s, phase.message);
                    setScreen(Screen::Identity);
                } else if (s->asksPassword()) {
                    passwordTitle_->setText(QStringLiteral("Contraseña de ") + s->title());
                    setWrappedText(passwordMessage_, phase.message);
                    passwordFirstContact_->showFor(s);
                    setScreen(Screen::Password);
                } else {
                    empty_->set(QStringLiteral("exclamationmark.triangle"), QStringLiteral("No se pudo conectar"),
                                phase.message);
                    setScreen(Screen::Empty);
                }
            } else if constexpr (std::is_same_v<P, ViewerSession::Closed>) {
                QString text = describeReason(phase.reason);
                if (!phase.message.isEmpty()) text += QLatin1Char('\n') + phase.message;
                empty_->set(QStringLiteral("checkmark.circle"), QStringLiteral("Sesión terminada"), text);
                setScreen(Screen::Empty);
            } else if constexpr (std::is_same_v<P, ViewerSession::ConnectionLost>) {
                // The reason and, below it, what the core said about the link's end.
                QString text = describeReason(phase.reason);
                if (!phase.message.isEmpty()) text += QLatin1Char('\n') + phase.message;
                // The title says what ended it: a host that closed on purpose is no lost link.
                const bool linkLost = phase.reason == QL_DISCONNECT_IDLE_TIMEOUT ||
                                      phase.reason == QL_DISCONNECT_CONNECT_FAILED;
                lostTitle_->setText(endTitle(phase.reason));
                if (s->questionExpired()) {
                    // Nothing was lost: the host stopped waiting while the person was asked.
                    lostTitle_->setText(QStringLiteral("Se acabó el tiempo para responder"));
                    text = QStringLiteral("El otro equipo dejó de esperar la respuesta. Pulsa «Reconectar» y se te "
                                          "volverá a preguntar si es el equipo al que quieres conectar.");
                    symbols::apply(lostIcon_, QStringLiteral("info.circle"), 44);
                } else if (linkLost) {
                    symbols::apply(lostIcon_, QStringLiteral("wifi.exclamationmark"), 44, QColor(0xff, 0x95, 0x00));
                } else {
                    symbols::apply(lostIcon_, QStringLiteral("info.circle"), 44);
                }
                setWrappedText(lostDetail_, text);
                setScreen(Screen::Lost);
            }
        },
        s->phase());
    const bool running = screen_ == Screen::Running;
    if (running && files && filesView_ == nullptr) {
        filesView_ = file_manager_hooks::makeView(s, running_);
        running_->layout()->addWidget(filesView_);
    }
    refreshComposition();
    compositionShown(running && !files);
    refreshTitle();
    refreshOverlays();
}

void SessionWindow::refreshTitle() {
    if (!session_) return;
    const QString title = session_->mode() == ViewerSession::Mode::Files ? QStringLiteral("Archivos de ") + session_->title()
                                                                          : session_->title();
    setWindowTitle(title);
}

void SessionWindow::refreshComposition() {
    if (!session_) return;
    ViewerSession* s = session_;
    const bool show = screen_ == Screen::Running && s->mode() != ViewerSession::Mode::Files;
    if (!show) {
        if (composition_ != nullptr) {
            delete composition_;  // its screens clear their sinks and let go of what they held
            composition_ = nullptr;
            screens_.clear();
            builtDisplays_.clear();
        }
        return;
    }
    const bool row = s->showsAllDisplays() && s->displayCount() >= 2;
    const std::vector<uint8_t> displays = row ? s->activeDisplays() : std::vector<uint8_t>{s->currentDisplay()};
    if (composition_ != nullptr && !row && !builtRow_ && screens_.size() == 1) {
        if (screens_.front()->display() != displays.front()) screens_.front()->setDisplay(displays.front());
        builtDisplays_ = displays;
    } else if (composition_ == nullptr || row != builtRow_ || displays != builtDisplays_) {
        delete composition_;
        screens_.clear();
        composition_ = new QWidget(running_);
        composition_->setObjectName(QStringLiteral("composition"));
        composition_->setAutoFillBackground(true);
        QPalette black = composition_->palette();
        black.setColor(QPalette::Window, Qt::black);
        composition_->setPalette(black);
        auto* rowLayout = new QHBoxLayout(composition_);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(2);
        bool first = true;
        for (uint8_t d : displays) {
            auto* screen = new RemoteScreen(s, d, QStringLiteral("principal"), first, composition_);
            screen->setObjectName(QStringLiteral("remoteScreen%1").arg(d));
            first = false;
            if (row) new AccentBorder(screen);
            rowLayout->addWidget(screen, 1);
            screens_.append(screen);
        }
        running_->layout()->addWidget(composition_);
        builtRow_ = row;
        builtDisplays_ = displays;
        if (!screens_.isEmpty() && isVisible()) screens_.front()->view()->setFocus(Qt::OtherFocusReason);
    }
    for (RemoteScreen* screen : screens_) {
        if (auto* border = screen->findChild<AccentBorder*>(QString(), Qt::FindDirectChildrenOnly)) {
            border->setVisible(screen->display() == s->inputTarget());
        }
    }
}

QList<RemoteScreen*> SessionWindow::remoteScreens() const { return screens_; }

void SessionWindow::compositionShown(bool shown) {
    if (shown == compositionOnScreen_) return;
    compositionOnScreen_ = shown;
    if (shown) {
        if (!llevaSinImagen_) noImageTimer_.start(noImageDelay);
    } else if (noImageTimer_.isActive()) {
        // Left before the wait was over: the next running view may show the notice at once.
        noImageTimer_.stop();
        llevaSinImagen_ = true;
    }
}

void SessionWindow::refreshOverlays() {
    if (!session_) return;
    ViewerSession* s = session_;
    const bool running = screen_ == Screen::Running;
    banner_->setShown(s->alreadyOpenNotice());
    if (running && s->dropTargeted()) {
        dropHint_->setContent(QStringLiteral("arrow.down.doc"),
                              s->mode() == ViewerSession::Mode::Control
                                  ? QStringLiteral("Suéltalos donde quieras pegarlos en el otro equipo")
                                  : QStringLiteral("Suéltalos para enviarlos a Descargas del otro equipo"));
        dropHint_->setShown(true);
    } else if (running && s->dropNotice()) {
        dropHint_->setContent(QStringLiteral("doc.on.clipboard"), *s->dropNotice());
        dropHint_->setShown(true);
    } else {
        dropHint_->setShown(false);
    }
    const bool noImage = running && s->mode() != ViewerSession::Mode::Files && llevaSinImagen_ &&
                         s->stats().framesReceived == 0;
    if (noImage) {
        const QString name = s->hostName().isEmpty() ? s->target() : s->hostName();
        noImage_->text()->setText(QStringLiteral("La sesión está establecida y cifrada con ") + name +
                                  QStringLiteral(", pero ese equipo no está enviando su pantalla.\n\n") +
                                  noImageReasons(s->hostOS()));
        noImage_->adjustSize();
    }
    noImage_->setShown(noImage);
    placeOverlays();
}

void SessionWindow::placeOverlays() {
    const QRect area = content_->rect();
    banner_->adjustSize();
    banner_->move(area.center().x() - banner_->width() / 2, 16);
    dropHint_->adjustSize();
    dropHint_->move(area.center().x() - dropHint_->width() / 2, area.bottom() - 24 - dropHint_->height());
    noImage_->move(area.center().x() - noImage_->width() / 2, area.center().y() - noImage_->height() / 2);
}

bool SessionWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && event->type() == QEvent::Resize) placeOverlays();
    return QMainWindow::eventFilter(watched, event);
}

void SessionWindow::showFiles() {
    if (!session_) return;
    if (sheet_) {
        sheet_->raise();
        return;
    }
    auto* sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("filesSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(QStringLiteral("Archivos de ") + session_->title());
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(file_manager_hooks::makeView(session_, sheet));
    sheet->resize(960, 620);
    sheet_ = sheet;
    sheet->open();
}

void SessionWindow::disconnectSession() {
    if (model_) model_->closeSession(id_);
    closePage(this);
}

void SessionWindow::closeEvent(QCloseEvent* event) {
    compositionShown(false);
    if (sheet_) sheet_->close();
    if (!closed_) {
        closed_ = true;
        // Safe to call twice: a session already closed is not found again.
        if (model_) model_->closeSession(id_);
    }
    event->accept();
}

void SessionWindow::sessionGone() {
    if (closed_) return;
    // Closed elsewhere: the page stays until the person closes it, and says so.
    noImageTimer_.stop();
    screens_.clear();
    composition_ = nullptr;
    toolbar_->hide();
    auto* missing = new MissingSessionView(this);
    setCentralWidget(missing);
    content_ = nullptr;
}

QMainWindow* makeSessionPage(AppModel* model, const QUuid& id, SessionWindow::OpenDisplay openDisplay) {
    if (ViewerSession* session = model != nullptr ? model->session(id) : nullptr) {
        return new SessionWindow(model, session, std::move(openDisplay));
    }
    auto* page = new QMainWindow();
    page->setObjectName(QStringLiteral("sessionPage"));
    page->setWindowTitle(QStringLiteral("Quenlaris"));
    page->resize(1280, 800);
    new PageHook(page, true, nullptr);
    page->setCentralWidget(new MissingSessionView(page));
    return page;
}

}  // namespace quenlaris::app
