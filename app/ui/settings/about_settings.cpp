#include "app/ui/settings/about_settings.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "app/desktop/desktop_files.h"
#include "app/desktop/login_item.h"
#include "app/ql/text.h"

namespace quenlaris::app {

using panekit::Tone;

namespace {

const QString kSessionTabsKey = QStringLiteral("sesiones.pestanas");
const QString kStartHiddenKey = QStringLiteral("inicio.minimizado");

// A stored boolean, or the texts "true"/"false" (an INI file stores text); anything else: absent.
std::optional<bool> storedBool(QSettings* settings, const QString& key) {
    const QVariant v = settings->value(key);
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    if (v.typeId() == QMetaType::QString) {
        if (v.toString() == QLatin1String("true")) return true;
        if (v.toString() == QLatin1String("false")) return false;
    }
    return std::nullopt;
}

QString kQualityNames[] = {QStringLiteral("Velocidad"), QStringLiteral("Equilibrado"), QStringLiteral("Calidad")};

// One line, shortened in the middle when it does not fit; the whole text stays in the tooltip.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString& full, QWidget* parent) : QLabel(parent), full_(full) {
        setTextFormat(Qt::PlainText);
        setToolTip(full);
        setText(full);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
    }

private:
    QString full_;
};

}  // namespace

AboutSettings::AboutSettings(std::shared_ptr<Core> core, QSettings* settings, Options options, QWidget* parent)
    : QWidget(parent), core_(std::move(core)), settings_(settings), options_(std::move(options)) {
    if (!options_.setLoginItem) options_.setLoginItem = [](bool on) { return LoginItem::set(on); };
    if (!options_.loginItemEnabled) options_.loginItemEnabled = [] { return LoginItem::enabled(); };
    if (!options_.openFile) {
        options_.openFile = [](const QString& path, std::function<void(bool)> done) {
            desktop::openFile(path, std::move(done));
        };
    }
    if (!options_.revealFile) options_.revealFile = [](const QString& path) { desktop::revealFile(path); };
    setObjectName(QStringLiteral("panelAcercaDe"));
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    // Start.
    auto start = panekit::section(
        QStringLiteral("Inicio"), this, QStringLiteral("inicio"),
        QStringLiteral("Abre Quenlaris automáticamente al entrar en tu cuenta. Minimizado, no abre la ventana: se queda en "
                       "la bandeja del sistema, conectado y alcanzable por su ID. El escritorio también lo muestra entre "
                       "sus aplicaciones de inicio automático."));
    launchAtLogin_ = new QCheckBox(QStringLiteral("Iniciar Quenlaris al iniciar sesión"), start.box);
    launchAtLogin_->setObjectName(QStringLiteral("iniciarAlEntrar"));
    launchAtLogin_->setChecked(options_.loginItemEnabled());
    startHidden_ = new QCheckBox(QStringLiteral("Iniciar minimizado"), start.box);
    startHidden_->setObjectName(QStringLiteral("iniciarMinimizado"));
    startHidden_->setChecked(storedBool(settings_, kStartHiddenKey).value_or(false));
    startHidden_->setEnabled(launchAtLogin_->isChecked());
    start.form->addRow(launchAtLogin_);
    start.form->addRow(startHidden_);
    layout->addWidget(start.box);

    // Sessions.
    auto sessions = panekit::section(
        QStringLiteral("Sesiones"), this, QStringLiteral("sesiones"),
        QStringLiteral("Arrastra una pestaña fuera de la ventana principal para tenerla en su propia ventana; "
                       "arrastrándola de vuelta a la barra de pestañas se junta otra vez con las demás. Las pestañas que "
                       "no se ven pausan su vídeo para ahorrar procesador y red. La calidad al conectar es con la que "
                       "empieza cada sesión nueva; dentro de la sesión se puede cambiar sin cortarla. Adaptar los atajos: "
                       "con un equipo Mac, Ctrl hace de Cmd (Ctrl+C copia allí) y la tecla Windows hace de Ctrl; vale "
                       "para las conexiones nuevas."));
    sessionTabs_ = new QCheckBox(QStringLiteral("Sesiones en pestañas de la ventana principal"), sessions.box);
    sessionTabs_->setObjectName(QStringLiteral("sesionesEnPestanas"));
    sessionTabs_->setChecked(storedBool(settings_, kSessionTabsKey).value_or(true));
    sessions.form->addRow(sessionTabs_);
    if (core_) {
        quality_ = new QComboBox(sessions.box);
        quality_->setObjectName(QStringLiteral("calidad"));
        for (const QString& name : kQualityNames) quality_->addItem(name);
        sessions.form->addRow(QStringLiteral("Calidad al conectar"), quality_);
        adaptShortcuts_ = new QCheckBox(QStringLiteral("Adaptar los atajos al otro sistema"), sessions.box);
        adaptShortcuts_->setObjectName(QStringLiteral("adaptarAtajos"));
        sessions.form->addRow(adaptShortcuts_);
        sessionsError_ = new ResultRow(sessions.box, QStringLiteral("errorSesiones"));
        sessions.form->addRow(sessionsError_);
    }
    layout->addWidget(sessions.box);

    // This machine.
    auto machine = panekit::section(QStringLiteral("Este equipo"), this, QStringLiteral("esteEquipo"));
    const QString none = QStringLiteral("—");
    auto identity = [&](const QString& label, const QString& value, const QString& name) {
        QLabel* l = panekit::text(core_ ? value : none, machine.box, name);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        machine.form->addRow(label, l);
    };
    identity(QStringLiteral("Nombre"), core_ ? core_->deviceName() : QString(), QStringLiteral("nombre"));
    identity(QStringLiteral("Sistema"), core_ ? core_->osVersion() : QString(), QStringLiteral("sistema"));
    identity(QStringLiteral("Huella"), core_ ? core_->fingerprint() : QString(), QStringLiteral("huella"));
    // The program's own version is known without a core.
    QLabel* version = panekit::text(QStringLiteral(QL_APP_VERSION), machine.box, QStringLiteral("version"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    machine.form->addRow(QStringLiteral("Versión"), version);
    layout->addWidget(machine.box);

    // The public key.
    auto key = panekit::section(QStringLiteral("Clave pública"), this, QStringLiteral("clavePublica"),
                                QStringLiteral("Es lo que identifica a este equipo de verdad. Ningún servidor puede "
                                               "suplantarlo sin ella, y por eso la sesión sigue siendo privada aunque "
                                               "pase por un relay ajeno."));
    QLabel* keyText = panekit::text(core_ ? core_->publicKey() : QString(), key.box, QStringLiteral("clave"));
    QFont small = mono;
    small.setPointSizeF(mono.pointSizeF() * 0.85);
    keyText->setFont(small);
    keyText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    keyText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    keyText->setWordWrap(true);
    key.form->addRow(keyText);
    layout->addWidget(key.box);

    // The diagnostics log.
    auto log = panekit::section(QStringLiteral("Registro de diagnóstico"), this, QStringLiteral("registro"),
                                QStringLiteral("Anota cada conexión con el servidor, cada equipo de la libreta que aparece "
                                               "o desaparece y cada sesión que empieza o termina, con el motivo. Es lo que "
                                               "hay que mirar —o enviar— cuando un equipo se pone en rojo sin razón o una "
                                               "sesión se corta."));
    auto* row = new QHBoxLayout();
    const std::optional<QString> path = core_ ? core_->logPath() : std::nullopt;
    auto* pathText = new ElidedLabel(path.value_or(none), log.box);
    pathText->setObjectName(QStringLiteral("rutaRegistro"));
    pathText->setFont(small);
    pathText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pathText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    showLog_ = new QPushButton(QStringLiteral("Ver registro"), log.box);
    showLog_->setObjectName(QStringLiteral("verRegistro"));
    showLog_->setAutoDefault(false);
    showLog_->setEnabled(path.has_value());
    copy_ = new QPushButton(QStringLiteral("Copiar diagnóstico"), log.box);
    copy_->setObjectName(QStringLiteral("copiarDiagnostico"));
    copy_->setAutoDefault(false);
    copy_->setEnabled(core_ != nullptr);
    copy_->setToolTip(QStringLiteral("Copia versión, estado de la conexión y las últimas líneas del registro, para enviarlos"));
    row->addWidget(pathText, 1);
    row->addWidget(showLog_);
    row->addWidget(copy_);
    log.form->addRow(row);
    layout->addWidget(log.box);
    layout->addStretch();

    // Switches answer to the person's click only, never to a value set by the pane itself.
    connect(launchAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
        const bool now = options_.setLoginItem(on);
        launchAtLogin_->setChecked(now);
        startHidden_->setEnabled(now);
    });
    connect(startHidden_, &QCheckBox::clicked, this, [this](bool on) { settings_->setValue(kStartHiddenKey, on); });
    connect(sessionTabs_, &QCheckBox::clicked, this, [this](bool on) { settings_->setValue(kSessionTabsKey, on); });
    if (quality_ != nullptr) {
        connect(quality_, &QComboBox::activated, this, [this](int index) {
            const bool ok = ql_viewer_set_default_quality(core_->raw(), uint32_t(index));
            setPreferenceError(ok ? std::nullopt : std::optional<QString>(ql::lastError()));
            renderCore();
        });
        connect(adaptShortcuts_, &QCheckBox::clicked, this, [this](bool on) {
            const bool ok = ql_viewer_set_adapt_shortcuts(core_->raw(), on);
            setPreferenceError(ok ? std::nullopt : std::optional<QString>(ql::lastError()));
            renderCore();
        });
    }
    connect(showLog_, &QPushButton::clicked, this, &AboutSettings::showLog);
    connect(copy_, &QPushButton::clicked, this, &AboutSettings::copyDiagnostics);
    copied_ = new CopyNotice(std::chrono::milliseconds(options_.noticeMs), this);
    connect(copied_, &CopyNotice::changed, this, [this](bool active) {
        copy_->setText(active ? QStringLiteral("Copiado") : QStringLiteral("Copiar diagnóstico"));
    });
    renderCore();
}

void AboutSettings::renderCore() {
    if (!core_ || quality_ == nullptr) return;
    // What the core holds, so a failed save shows the value really in force.
    const uint32_t q = ql_viewer_default_quality(core_->raw());
    quality_->setCurrentIndex(q == 0 ? 0 : q == 2 ? 2 : 1);
    adaptShortcuts_->setChecked(ql_viewer_adapt_shortcuts(core_->raw()));
}

void AboutSettings::setPreferenceError(const std::optional<QString>& error) {
    if (sessionsError_ == nullptr) return;
    if (error) {
        sessionsError_->report(*error, true);
    } else {
        sessionsError_->clear();
    }
}

void AboutSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The tabs switch follows the stored value whenever the pane is drawn again.
    sessionTabs_->setChecked(storedBool(settings_, kSessionTabsKey).value_or(true));
    renderCore();
}

void AboutSettings::showLog() {
    if (!core_ || !core_->logPath()) return;
    const QString path = *core_->logPath();
    auto reveal = options_.revealFile;
    options_.openFile(path, [reveal, path](bool opened) {
        if (!opened) reveal(path);
    });
}

void AboutSettings::copyDiagnostics() {
    if (!core_) return;
    const QString report = ql::take(ql_diagnostics_report(core_->raw()));
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(report);
    // The first press's wait ends the face; a second press copies again without pushing it back.
    copied_->trigger();
}

}  // namespace quenlaris::app
