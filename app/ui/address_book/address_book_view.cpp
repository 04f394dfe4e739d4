#include "app/ui/address_book/address_book_view.h"

#include <QAction>
#include <algorithm>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/models/app_model.h"
#include "app/ui/symbols.h"
#include "app/ui/window_manager.h"

namespace quenlaris::app::book {

const QString AddressBookView::kVistaKey = QStringLiteral("libreta.vista");

Layout AddressBookView::storedLayout(const QSettings& settings) {
    return settings.value(kVistaKey).toString() == QStringLiteral("cuadricula") ? Layout::Grid : Layout::List;
}

AddressBookView::AddressBookView(const ViewContext& context, QWidget* parent)
    : QWidget(parent), context_(context), store_(context.model->connections()) {
    setObjectName(QStringLiteral("libreta"));
    presenter_ = new AddressBookPresenter(store_, context.model->account(), this);
    connector_ = new Connector(context.model, this);
    poller_ = new PresencePoller(context.model, context.timing, this);
    QPointer<WindowManager> windows(context.windows);
    connector_->openWindow = [windows](const QUuid& id) {
        if (windows) windows->present(windows->find(QStringLiteral("session:") + id.toString(QUuid::WithoutBraces)));
    };
    openSettings = [windows] {
        if (windows && windows->settingsFactory)
            windows->present(windows->findOrCreate(QStringLiteral("settings"), windows->settingsFactory));
    };

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 12, 12, 12);
    bar->setSpacing(8);

    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("buscar"));
    search_->setPlaceholderText(QStringLiteral("Buscar"));
    search_->setMaxLength(AddressBookPresenter::kMaxSearch);
    search_->setClearButtonEnabled(true);
    auto* glass = new QAction(search_);
    symbols::apply(glass, QStringLiteral("magnifyingglass"));
    search_->addAction(glass, QLineEdit::LeadingPosition);
    bar->addWidget(search_, 1);

    auto* picker = new QWidget(this);
    picker->setObjectName(QStringLiteral("vista"));
    picker->setToolTip(QStringLiteral("Ver la libreta en lista o en cuadrícula"));
    auto* pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(0);
    vista_ = new QButtonGroup(this);
    auto segment = [&](const QString& name, const QString& symbol, const QString& help) {
        auto* b = new QToolButton(picker);
        b->setObjectName(name);
        b->setCheckable(true);
        b->setToolTip(help);
        symbols::apply(b, symbol);
        pickerRow->addWidget(b);
        vista_->addButton(b);
        return b;
    };
    listButton_ = segment(QStringLiteral("vistaLista"), QStringLiteral("list.bullet"), QStringLiteral("Lista"));
    gridButton_ = segment(QStringLiteral("vistaCuadricula"), QStringLiteral("square.grid.2x2"), QStringLiteral("Cuadrícula"));
    bar->addWidget(picker);

    newGroup_ = new QToolButton(this);
    newGroup_->setObjectName(QStringLiteral("nuevoGrupo"));
    symbols::apply(newGroup_, QStringLiteral("folder.badge.plus"));
    bar->addWidget(newGroup_);
    add_ = new QToolButton(this);
    add_->setObjectName(QStringLiteral("anadir"));
    symbols::apply(add_, QStringLiteral("plus"));
    bar->addWidget(add_);
    column->addLayout(bar);

    canvas_ = new BookCanvas(presenter_, this);
    // Down in the search field goes on to the machines found.
    search_->installEventFilter(this);
    column->addWidget(canvas_, 1);

    const Layout stored = storedLayout(store_->settings());
    (stored == Layout::Grid ? gridButton_ : listButton_)->setChecked(true);
    canvas_->setLayoutKind(stored);

    connect(search_, &QLineEdit::textChanged, presenter_, &AddressBookPresenter::setSearch);
    connect(presenter_, &AddressBookPresenter::changed, this, [this] {
        canvas_->rebuild();
        refreshToolbar();
    });
    connect(presenter_, &AddressBookPresenter::presenceChanged, canvas_->viewport(), qOverload<>(&QWidget::update));
    connect(listButton_, &QToolButton::clicked, this, [this] { setLayoutKind(Layout::List); });
    connect(gridButton_, &QToolButton::clicked, this, [this] { setLayoutKind(Layout::Grid); });
    connect(newGroup_, &QToolButton::clicked, this, &AddressBookView::openNewGroup);
    connect(add_, &QToolButton::clicked, this, &AddressBookView::openAdd);
    connect(connector_, &Connector::pendingChanged, this, &AddressBookView::showPrompt);

    connect(canvas_, &BookCanvas::connectSaved, this, [this](const QUuid& id, bool files) {
        if (const SavedConnection* s = savedWithID(id)) connector_->connectSaved(*s, files);
    });
    connect(canvas_, &BookCanvas::editSaved, this, [this](const QUuid& id) {
        if (const SavedConnection* s = savedWithID(id)) openEdit(*s);
    });
    connect(canvas_, &BookCanvas::removeSaved, this, [this](const QUuid& id) {
        if (const SavedConnection* s = savedWithID(id)) askRemove(*s);
    });
    connect(canvas_, &BookCanvas::connectRecent, this, [this](const QUuid& id) {
        if (const RecentConnection* r = recentWithID(id)) connector_->connectRecent(*r);
    });
    connect(canvas_, &BookCanvas::saveRecent, this, [this](const QUuid& id) {
        const RecentConnection* r = recentWithID(id);
        if (r == nullptr || !presenter_->puedeGuardar()) return;
        SavedConnection fresh;
        fresh.id = QUuid::createUuid();
        fresh.alias = targetText(r->target);
        fresh.target = r->target;
        openEdit(fresh);
    });
    connect(canvas_, &BookCanvas::removeRecent, this, [this](const QUuid& id) {
        if (const RecentConnection* r = recentWithID(id)) store_->removeRecent(*r);
    });
    connect(canvas_, &BookCanvas::clearRecents, store_, &ConnectionsStore::clearRecents);
    connect(canvas_, &BookCanvas::deleteGroup, store_, &ConnectionsStore::deleteGroup);
    connect(canvas_, &BookCanvas::openSettings, this, [this] {
        if (openSettings) openSettings();
    });
    refreshToolbar();
}

AddressBookView::~AddressBookView() { poller_->stop(); }

bool AddressBookView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == search_ && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down) {
        canvas_->setFocus(Qt::TabFocusReason);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

const SavedConnection* AddressBookView::savedWithID(const QUuid& id) const {
    const auto& saved = store_->saved();
    auto it = std::find_if(saved.begin(), saved.end(), [&](const SavedConnection& s) { return s.id == id; });
    return it == saved.end() ? nullptr : &*it;
}

const RecentConnection* AddressBookView::recentWithID(const QUuid& id) const {
    const auto& recents = store_->recents();
    auto it = std::find_if(recents.begin(), recents.end(), [&](const RecentConnection& r) { return r.id == id; });
    return it == recents.end() ? nullptr : &*it;
}

void AddressBookView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    poller_->start();
}

void AddressBookView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    poller_->stop();
}

void AddressBookView::refreshToolbar() {
    const bool can = presenter_->puedeGuardar();
    newGroup_->setEnabled(can);
    add_->setEnabled(can);
    newGroup_->setToolTip(can ? QStringLiteral("Crear un grupo (podrás meterle equipos después)")
                              : QStringLiteral("Inicia sesión con tu cuenta para organizar la libreta"));
    add_->setToolTip(can ? QStringLiteral("Añadir un equipo a la libreta")
                         : QStringLiteral("Inicia sesión con tu cuenta para guardar equipos"));
}

void AddressBookView::setLayoutKind(Layout layout) {
    store_->settings().setValue(kVistaKey, layout == Layout::Grid ? QStringLiteral("cuadricula") : QStringLiteral("lista"));
    store_->settings().sync();
    canvas_->setLayoutKind(layout);
}

void AddressBookView::openEditor(std::optional<SavedConnection> existing) {
    if (!presenter_->puedeGuardar() || editor_) return;
    const auto excluding = existing ? std::optional<QUuid>(existing->id) : std::nullopt;
    editor_ = new SavedEditor(std::move(existing), store_->groupNames(), connector_->takenIDs(excluding), &store_->secrets(), this);
    editor_->setAttribute(Qt::WA_DeleteOnClose);
    editor_->onSave = [this](const SavedConnection& record, const std::optional<QString>& password) -> std::optional<QString> {
        return store_->save(record, password);
    };
    editor_->preload();
    editor_->open();
}

void AddressBookView::openAdd() { openEditor(std::nullopt); }
void AddressBookView::openEdit(const SavedConnection& entry) { openEditor(entry); }

void AddressBookView::openNewGroup() {
    if (!presenter_->puedeGuardar() || newGroupDialog_) return;
    newGroupDialog_ = new NewGroupDialog(this);
    newGroupDialog_->setAttribute(Qt::WA_DeleteOnClose);
    newGroupDialog_->onCreate = [this](const QString& name) { store_->createGroup(name); };
    newGroupDialog_->open();
}

void AddressBookView::askRemove(const SavedConnection& entry) {
    if (deleteQuestion_) return;
    deleteQuestion_ = makeDeleteQuestion(entry.alias, this);
    deleteQuestion_->setAttribute(Qt::WA_DeleteOnClose);
    const QUuid id = entry.id;
    connect(deleteQuestion_, &QMessageBox::buttonClicked, this, [this, id](QAbstractButton* button) {
        if (!deleteQuestion_ || deleteQuestion_->buttonRole(button) != QMessageBox::DestructiveRole) return;
        for (const auto& s : store_->saved()) {
            if (s.id == id) {
                store_->remove(s);
                break;
            }
        }
    });
    deleteQuestion_->open();
}

void AddressBookView::showPrompt() {
    const auto& pending = connector_->pending();
    if (!pending) {
        if (prompt_) prompt_->accept();
        return;
    }
    if (prompt_) prompt_->close();
    prompt_ = new PasswordPrompt(pending->title, targetText(pending->target), pending->filesOnly, this);
    prompt_->setAttribute(Qt::WA_DeleteOnClose);
    const QUuid request = pending->id;
    prompt_->onConnect = [this](const std::optional<QString>& password, bool control) {
        connector_->confirmPending(password, control);
    };
    connect(prompt_, &QDialog::rejected, this, [this, request] {
        if (connector_->pending() && connector_->pending()->id == request) connector_->cancelPending();
    });
    prompt_->open();
}

}  // namespace quenlaris::app::book
