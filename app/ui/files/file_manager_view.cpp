#include "app/ui/files/file_manager_view.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QProgressBar>
#include <QShowEvent>
#include <QVBoxLayout>
#include <xcb/xcb.h>

#include "app/models/viewer_session.h"
#include "app/ui/files/file_pane.h"
#include "app/ui/files/file_symbols.h"

namespace quenlaris::app::files {

namespace {

QFrame* divider(QFrame::Shape shape, QWidget* parent) {
    auto* l = new QFrame(parent);
    l->setFrameShape(shape);
    l->setFrameShadow(QFrame::Sunken);
    return l;
}

QToolButton* arrowButton(const QString& symbol, const QString& help, QWidget* parent) {
    auto* b = symbolButton(symbol, help, parent);
    b->setFixedSize(40, 40);
    b->setIconSize(QSize(22, 22));
    return b;
}

// Reports every X window destroyed on this connection. Another client may destroy a window of
// ours outright (what `xdotool windowclose` does); Qt never learns of it: a dialog whose window
// went that way stays shown and modal as far as Qt knows, and every window it blocks ignores the
// mouse for good. A window Qt destroys itself belongs by then to a widget deleted or given a new
// id, so a shown dialog still holding the reported id lost it to someone else.
class DestroyedWindows : public QObject, public QAbstractNativeEventFilter {
public:
    DestroyedWindows(QObject* parent, std::function<void(WId)> destroyed)
        : QObject(parent), destroyed_(std::move(destroyed)) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY) return false;
        destroyed_(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
        return false;  // Qt handles it as before
    }

private:
    std::function<void(WId)> destroyed_;
};

QString remoteTitle(const ViewerSession* session) {
    if (session != nullptr && !session->hostName().isEmpty()) return session->hostName();
    return QStringLiteral("Equipo remoto");
}

}  // namespace

QString trimmedName(const QString& text) { return text.trimmed(); }

NameDialog::NameDialog(const QString& title, const QString& placeholder, const QString& action, const QString& text,
                       QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(title, this);
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    field_ = new QLineEdit(text, this);
    field_->setPlaceholderText(placeholder);
    field_->setMinimumWidth(260);
    auto* buttons = new QDialogButtonBox(this);
    action_ = buttons->addButton(action, QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancelar"), QDialogButtonBox::RejectRole);
    action_->setDefault(true);
    layout->addWidget(heading);
    layout->addWidget(field_);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    field_->selectAll();
}

FileManagerView::FileManagerView(ViewerSession* session, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), session_(session), dismiss_(std::move(dismiss)), local_(new LocalFileBrowser(std::nullopt, this)) {
    setMinimumSize(820, 480);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    localPane_ = new FilePane(QStringLiteral("Este equipo"), QStringLiteral("laptopcomputer"), this);
    remotePane_ = new FilePane(remoteTitle(session), QStringLiteral("display"), this);
    auto* column = new QWidget(this);
    column->setFixedWidth(64);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(8, 0, 8, 0);
    columnLayout->setSpacing(18);
    upload_ = arrowButton(QStringLiteral("arrow.right"), QStringLiteral("Enviar al equipo remoto"), column);
    download_ = arrowButton(QStringLiteral("arrow.left"), QStringLiteral("Traer a este equipo"), column);
    columnLayout->addStretch(1);
    columnLayout->addWidget(upload_);
    columnLayout->addWidget(download_);
    columnLayout->addStretch(1);
    row->addWidget(localPane_, 1);
    row->addWidget(divider(QFrame::VLine, this));
    row->addWidget(column);
    row->addWidget(divider(QFrame::VLine, this));
    row->addWidget(remotePane_, 1);
    outer->addLayout(row, 1);
    outer->addWidget(divider(QFrame::HLine, this));

    footer_ = new QWidget(this);
    footer_->setAutoFillBackground(true);
    footer_->setBackgroundRole(QPalette::Window);
    auto* footerLayout = new QHBoxLayout(footer_);
    footerLayout->setContentsMargins(14, 8, 14, 8);
    footerLayout->setSpacing(12);
    hint_ = new QLabel(QStringLiteral("Selecciona archivos y usa las flechas para pasarlos de un equipo a otro."), footer_);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setForegroundRole(QPalette::PlaceholderText);
    footerRows_ = new QWidget(footer_);
    auto* rowsLayout = new QHBoxLayout(footerRows_);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(12);
    close_ = new QPushButton(QStringLiteral("Cerrar"), footer_);
    close_->setShortcut(QKeySequence::Cancel);
    footerLayout->addWidget(hint_);
    footerLayout->addWidget(footerRows_);
    footerLayout->addStretch(1);
    footerLayout->addWidget(close_);
    outer->addWidget(footer_);

    connect(close_, &QPushButton::clicked, this, [this] { if (dismiss_) dismiss_(); });
    new DestroyedWindows(this, [this](WId window) { windowDestroyed(window); });
    connect(upload_, &QToolButton::clicked, this, &FileManagerView::upload);
    connect(download_, &QToolButton::clicked, this, &FileManagerView::download);

    bindLocal();
    bindRemote();
    if (session_ != nullptr) {
        seenCompletions_ = session_->transferCompletions();
        connect(&session_->transfers(), &TransferList::changed, this, &FileManagerView::refreshFooter);
        connect(session_, &ViewerSession::transferCompletionsChanged, this, [this] {
            if (session_ == nullptr || session_->transferCompletions() == seenCompletions_) return;
            seenCompletions_ = session_->transferCompletions();
            // A finished upload shows on the right, a download on the left: both reload, local first.
            local_->reload();
            session_->remoteFiles().reload();
        });
        connect(session_, &ViewerSession::titleChanged, this,
                [this] { remotePane_->setTitle(remoteTitle(session_)); });
    }
    refreshFooter();
    refreshArrows();
}

FileManagerView::~FileManagerView() {
    if (dialog_ != nullptr) dialog_->deleteLater();
}

void FileManagerView::bindLocal() {
    auto apply = [this] {
        localPane_->setPath(local_->url());
        localPane_->setItems(local_->items());
        localPane_->setCanGoUp(local_->canGoUp());
        localPane_->setError(local_->error());
        localPane_->setSelection(local_->selection());
        refreshArrows();
    };
    connect(local_, &LocalFileBrowser::changed, this, apply);
    connect(local_, &LocalFileBrowser::selectionChanged, this, [this] {
        localPane_->setSelection(local_->selection());
        refreshArrows();
    });
    connect(localPane_, &FilePane::selectionEdited, this, [this](const QSet<QString>& ids) {
        local_->setSelection(ids);
        refreshArrows();
    });
    FilePane::Actions actions;
    actions.up = [this] {
        if (auto up = local_->parent()) local_->load(*up);
    };
    actions.open = [this](const PaneItem& item) {
        if (item.isDir) local_->load(item.id);
    };
    actions.refresh = [this] { local_->reload(); };
    actions.newFolder = [this] { startNewFolder(Side::Local); };
    actions.rename = [this] { startRename(Side::Local); };
    actions.remove = [this] { startDelete(Side::Local); };
    localPane_->setActions(std::move(actions));
    localPane_->setLoading(false);
    apply();
}

void FileManagerView::bindRemote() {
    if (session_ == nullptr) return;
    RemoteFileBrowser* remote = &session_->remoteFiles();
    auto apply = [this, remote] {
        remotePane_->setPath(remote->path());
        remotePane_->setItems(remote->items());
        remotePane_->setCanGoUp(remote->parent().has_value());
        remotePane_->setLoading(remote->isLoading());
        remotePane_->setError(remote->error());
        remotePane_->setSelection(remote->selection());
        refreshArrows();
    };
    connect(remote, &RemoteFileBrowser::changed, this, apply);
    connect(remote, &RemoteFileBrowser::selectionChanged, this, [this, remote] {
        remotePane_->setSelection(remote->selection());
        refreshArrows();
    });
    connect(remotePane_, &FilePane::selectionEdited, this, [this, remote](const QSet<QString>& ids) {
        remote->setSelection(ids);
        refreshArrows();
    });
    FilePane::Actions actions;
    actions.up = [remote] {
        if (remote->parent()) remote->load(*remote->parent());
    };
    actions.open = [remote](const PaneItem& item) {
        if (item.isDir) remote->load(remote->joined(item.name));
    };
    actions.refresh = [remote] { remote->reload(); };
    actions.newFolder = [this] { startNewFolder(Side::Remote); };
    actions.rename = [this] { startRename(Side::Remote); };
    actions.remove = [this] { startDelete(Side::Remote); };
    remotePane_->setActions(std::move(actions));
    apply();
}

void FileManagerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (session_ != nullptr) session_->remoteFiles().start();
}

void FileManagerView::refreshArrows() {
    upload_->setEnabled(!localPane_->selectedFiles().empty());
    download_->setEnabled(!remotePane_->selectedFiles().empty());
}

void FileManagerView::refreshFooter() {
    auto* layout = static_cast<QHBoxLayout*>(footerRows_->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (item->widget() != nullptr) item->widget()->deleteLater();
        delete item;
    }
    const std::vector<Transfer> empty;
    const auto& transfers = session_ != nullptr ? session_->transfers().items() : empty;
    hint_->setVisible(transfers.empty());
    footerRows_->setVisible(!transfers.empty());
    int shown = 0;
    for (const Transfer& t : transfers) {
        if (shown == 3) break;
        ++shown;
        auto* entry = new QWidget(footerRows_);
        entry->setObjectName(QStringLiteral("footerTransfer"));
        auto* l = new QHBoxLayout(entry);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(6);
        auto* icon = new QLabel(entry);
        icon->setPixmap(directionPixmap(t.sending, t.running() ? QColor(0x1e, 0x6f, 0xd9)
                                                               : palette().color(QPalette::PlaceholderText), 14));
        icon->setProperty("symbol", t.sending ? QStringLiteral("arrow.up.circle") : QStringLiteral("arrow.down.circle"));
        auto* name = new QLabel(entry);
        name->setTextFormat(Qt::PlainText);
        name->setText(visibleName(t.name));
        l->addWidget(icon);
        l->addWidget(name);
        if (t.running()) {
            auto* bar = new QProgressBar(entry);
            bar->setFixedWidth(60);
            bar->setMaximumHeight(10);
            bar->setTextVisible(false);
            bar->setRange(0, 1000);
            bar->setValue(static_cast<int>(t.fraction() * 1000));
            l->addWidget(bar);
        }
        layout->addWidget(entry);
    }
}

int FileManagerView::footerRows() const { return footerRows_->layout()->count(); }

void FileManagerView::upload() {
    if (session_ == nullptr) return;
    const QString remoteDir = session_->remoteFiles().path();
    for (const PaneItem& item : localPane_->selectedFiles()) session_->fsUpload(item.id, remoteDir);
}

void FileManagerView::download() {
    if (session_ == nullptr) return;
    const QString localDir = local_->url();
    RemoteFileBrowser& remote = session_->remoteFiles();
    for (const PaneItem& item : remotePane_->selectedFiles()) {
        session_->fsDownload(remote.joined(item.name), item.name, item.size, localDir);
    }
}

void FileManagerView::present(QDialog* dialog) {
    if (dialog_ != nullptr) dialog_->deleteLater();
    dialog_ = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
}

void FileManagerView::windowDestroyed(WId window) {
    // Ended after the event, the way the person would: the dialog open in the view as by
    // "Cancelar", the sheet the view sits in as by "Cerrar".
    if (dialog_ != nullptr && dialog_->isVisible() && dialog_->internalWinId() == window) {
        QMetaObject::invokeMethod(dialog_, &QDialog::reject, Qt::QueuedConnection);
    }
    auto* sheet = qobject_cast<QDialog*>(this->window());
    if (sheet != nullptr && sheet->isVisible() && sheet->internalWinId() == window) {
        QMetaObject::invokeMethod(this, [this] { if (dismiss_) dismiss_(); }, Qt::QueuedConnection);
    }
}

void FileManagerView::startNewFolder(Side side) {
    auto* dialog = new NameDialog(QStringLiteral("Nueva carpeta"), QStringLiteral("Nombre"), QStringLiteral("Crear"),
                                  QString(), this);
    connect(dialog, &QDialog::accepted, this, [this, dialog, side] {
        const QString name = trimmedName(dialog->field()->text());
        if (name.isEmpty()) return;
        if (side == Side::Local) local_->makeDir(name);
        else if (session_ != nullptr) session_->remoteFiles().makeDir(name);
    });
    present(dialog);
}

void FileManagerView::startRename(Side side) {
    // The item is taken now: a listing arriving while the dialog is open must not change it.
    const QSet<QString> selection = side == Side::Local ? local_->selection()
                                    : session_ != nullptr ? session_->remoteFiles().selection()
                                                          : QSet<QString>();
    if (selection.isEmpty()) return;
    FilePane* pane = side == Side::Local ? localPane_ : remotePane_;
    const QString id = *selection.begin();
    const PaneItem* item = pane->item(id);
    if (item == nullptr) return;
    const QString oldName = item->name;
    auto* dialog = new NameDialog(QStringLiteral("Renombrar «%1»").arg(oldName), QStringLiteral("Nuevo nombre"),
                                  QStringLiteral("Renombrar"), oldName, this);
    connect(dialog, &QDialog::accepted, this, [this, dialog, side, id, oldName] {
        const QString name = trimmedName(dialog->field()->text());
        if (name.isEmpty() || name == oldName) return;
        if (side == Side::Local) local_->rename(id, name);
        else if (session_ != nullptr) session_->remoteFiles().rename(id, name);
    });
    present(dialog);
}

void FileManagerView::startDelete(Side side) {
    const QSet<QString> selection = side == Side::Local ? local_->selection()
                                    : session_ != nullptr ? session_->remoteFiles().selection()
                                                          : QSet<QString>();
    // In display order, taken now.
    FilePane* pane = side == Side::Local ? localPane_ : remotePane_;
    QStringList ids;
    for (const PaneItem& item : pane->items()) {
        if (selection.contains(item.id)) ids.append(item.id);
    }
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("¿Eliminar los elementos seleccionados?"),
                                QStringLiteral("¿Eliminar los elementos seleccionados?"), QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(side == Side::Local ? QStringLiteral("En este equipo irán a la papelera.")
                                                : QStringLiteral("En el equipo remoto se eliminarán de forma permanente."));
    auto* remove = box->addButton(QStringLiteral("Eliminar"), QMessageBox::DestructiveRole);
    box->addButton(QStringLiteral("Cancelar"), QMessageBox::RejectRole);
    connect(box, &QMessageBox::buttonClicked, this, [this, remove, side, ids](QAbstractButton* clicked) {
        if (clicked != remove) return;
        if (side == Side::Local) local_->remove(ids);
        else if (session_ != nullptr) session_->remoteFiles().remove(ids);
    });
    present(box);
}

}  // namespace quenlaris::app::files
