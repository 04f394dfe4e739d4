// The address book on real cores, on loopback: the rendezvous server program, machine A
// registered under its ID, machine B signed in at the account test server. On B a person adds A
// by ID with A's session password and a group, finds it, sees its dot turn green, connects with
// one click, then without a stored password through the prompt, empties the recents, and sees
// the dot turn red when A goes away. The passwords live in the Secret Service of a private
// session bus, or, with QL_BOOK_E2E_MEMORY set, in memory without any bus.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/models/app_model.h"
#include "app/ql/text.h"
#include "app/ui/address_book/address_book_view.h"
#include "rendezvous_server.h"
#include "screens.h"
#include "support.h"
#include "support/account/account_server.h"
#include "test_registry.h"

using namespace quenlaris::app;
using namespace quenlaris::app::book;
namespace server = quenlaris::testsupport::account;

namespace {

bool running(const ViewerSession* s) { return std::holds_alternative<ViewerSession::Running>(s->phase()); }

// Where a session stands, for a failed wait's message.
QByteArray phaseText(const ViewerSession* s) {
    const auto& p = s->phase();
    QString text = QStringLiteral("phase %1").arg(p.index());
    if (const auto* f = std::get_if<ViewerSession::Failed>(&p)) text += ": " + f->message;
    if (const auto* c = std::get_if<ViewerSession::Closed>(&p)) text += QStringLiteral(": %1 %2").arg(c->reason).arg(c->message);
    if (const auto* l = std::get_if<ViewerSession::ConnectionLost>(&p)) text += QStringLiteral(": %1 %2").arg(l->reason).arg(l->message);
    return text.toUtf8();
}

}  // namespace

class AddressBookEndToEndTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    apptest::RendezvousServer rendezvous_;
    std::unique_ptr<server::AccountServer> accounts_;
    std::unique_ptr<AppModel> a_, b_;
    std::shared_ptr<SecretStore> secrets_;
    bool memory_ = !qEnvironmentVariableIsEmpty("QL_BOOK_E2E_MEMORY");

    std::unique_ptr<AppModel> makeModel(const QString& name, std::shared_ptr<SecretStore> secrets) {
        AppModelOptions o;
        o.directPort = 0;
        o.configDirectory = dir_.filePath(name);
        o.settings = std::make_shared<QSettings>(dir_.filePath(name + ".conf"), QSettings::IniFormat);
        o.secrets = std::move(secrets);
        o.systemEvents = std::make_shared<apptest::FakeSystemEvents>();
        o.alerts = std::make_shared<apptest::RecordingAlerts>();
        o.approvals = std::make_shared<apptest::ScriptedApprovals>();
        return std::make_unique<AppModel>(std::move(o));
    }

private slots:
    void initTestCase() {
        apptest::privateHome();
        qputenv("QUENLARIS_CAPTURE", "synthetic");
        QVERIFY2(rendezvous_.start(), "the rendezvous server did not start");
        qputenv("QUENLARIS_RENDEZVOUS", rendezvous_.address.toUtf8());
        accounts_ = server::AccountServer::start(dir_.filePath("ca.pem").toStdString());
        QVERIFY(accounts_);
        accounts_->add_account({"ana@example.com", "clave-ana-1", "Ana", false, false});
        qputenv("QUENLARIS_ACCOUNTS_URL", QByteArray::fromStdString(accounts_->base_url()));
        qputenv("QUENLARIS_ACCOUNTS_CA", dir_.filePath("ca.pem").toUtf8());
        qputenv("NO_PROXY", "127.0.0.1,localhost");
        if (memory_) {
            secrets_ = std::make_shared<MemorySecretStore>();
        } else {
            QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs the private session bus");
            secrets_ = std::make_shared<Keychain>();
        }
        a_ = makeModel("a", std::make_shared<MemorySecretStore>());
        QVERIFY2(a_->core(), qPrintable(a_->startupError().value_or("")));
        b_ = makeModel("b", secrets_);
        QVERIFY2(b_->core(), qPrintable(b_->startupError().value_or("")));
    }
    void cleanupTestCase() {
        if (b_) b_->shutdown();
        if (a_) a_->shutdown();
        b_.reset();
        a_.reset();
        accounts_.reset();
    }

    void theWholeWay() {
        using HC = HostController;
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<HC::Registered>(a_->host()->rendezvous()), 30000);
        const uint32_t idA = std::get<HC::Registered>(a_->host()->rendezvous()).id;
        const QString passwordA = a_->host()->sessionPassword();
        QVERIFY(!passwordA.isEmpty());

        bool signedIn = false;
        b_->account()->login("ana@example.com", "clave-ana-1", [&](std::optional<QString> error) {
            QVERIFY2(!error, qPrintable(error.value_or("")));
            signedIn = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(signedIn && b_->account()->status().loggedIn, 30000);

        ViewContext context;
        context.model = b_.get();
        context.timing.presenceIdle = std::chrono::milliseconds(100);
        context.timing.presenceAnswer = std::chrono::milliseconds(300);
        context.timing.presenceKnown = std::chrono::milliseconds(1000);
        context.timing.presenceRetry = std::chrono::milliseconds(200);
        auto view = std::make_unique<AddressBookView>(context);
        view->resize(680, 520);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        ConnectionsStore& store = *b_->connections();

        // Add A by ID, with its password and a group.
        QVERIFY(view->addButton()->isEnabled());
        QTest::mouseClick(view->addButton(), Qt::LeftButton);
        SavedEditor* editor = view->editor();
        QVERIFY(editor);
        QTest::keyClicks(editor->aliasField(), "Equipo A");
        QTest::keyClicks(editor->idField(), DeviceID::format(idA));
        QTest::keyClicks(editor->passwordField(), passwordA);
        QTest::keyClicks(editor->groupField(), "Clientes");
        QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(!view->editor());
        QCOMPARE(store.saved().size(), size_t(1));
        const SavedConnection saved = store.saved()[0];
        QVERIFY(saved.hasPassword);
        // The password is in the keyring under the machine's identity, read by a new client, and
        // nowhere in the settings file.
        if (memory_) {
            QCOMPARE(secrets_->password(records::uuidText(saved.id)), std::optional<QString>(passwordA));
        } else {
            Keychain fresh;
            QCOMPARE(fresh.password(records::uuidText(saved.id)), std::optional<QString>(passwordA));
        }
        store.settings().sync();
        QFile file(store.settings().fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains(passwordA.toUtf8()));

        // The sync 1.5 s later carries the machine and never the password.
        const QString destino = QStringLiteral("id:%1").arg(idA, 9, 10, QChar('0'));
        auto synced = [&] {
            for (const auto& request : accounts_->requests()) {
                if (request.method != "POST" || request.path != "/api/v1/libreta") continue;
                const QJsonArray entries =
                    QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object()["entradas"].toArray();
                for (const auto& e : entries) {
                    const QJsonObject o = e.toObject();
                    if (o["alias"].toString() == "Equipo A" && o["grupo"].toString() == "Clientes" &&
                        o["destino"].toString() == destino)
                        return true;
                }
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(synced(), 20000);
        for (const auto& request : accounts_->requests()) QVERIFY(request.body.find(passwordA.toStdString()) == std::string::npos);

        // Found by searching, under its group; the layout choice is kept.
        QTest::keyClicks(view->searchField(), "clien");
        QCOMPARE(view->presenter()->groupedSaved().size(), size_t(1));
        QCOMPARE(*view->presenter()->groupedSaved()[0].name, QStringLiteral("Clientes"));
        QTest::mouseClick(view->gridButton(), Qt::LeftButton);
        QTest::mouseClick(view->listButton(), Qt::LeftButton);
        QCOMPARE(QSettings(store.settings().fileName(), QSettings::IniFormat).value("libreta.vista").toString(), QStringLiteral("lista"));
        view->searchField()->clear();

        // A is registered: its dot turns green.
        QTRY_COMPARE_WITH_TIMEOUT(view->canvas()->dotShown(saved.id), std::optional<bool>(true), 30000);
        apptest::screenshot(view.get(), "libreta_e2e_en_linea");

        // One click connects with the stored password, no prompt.
        const auto row = view->canvas()->locateSaved(saved.id);
        QTest::mouseClick(view->canvas()->viewport(), Qt::LeftButton, {},
                          view->canvas()->partRect(row->first, BookCanvas::Part::Connect)->center());
        QVERIFY(!view->prompt());
        QCOMPARE(b_->sessions().size(), size_t(1));
        ViewerSession* first = b_->sessions()[0];
        // The first contact with A: its fingerprint is shown and nothing goes on before the person
        // trusts it; after that A is known and nobody is asked again.
        QTRY_VERIFY2_WITH_TIMEOUT(std::holds_alternative<ViewerSession::ConfirmingHost>(first->phase()),
                                  phaseText(first).constData(), 60000);
        QCOMPARE(first->firstContactFingerprint(), a_->core()->fingerprint());
        first->confirmHost(true);
        QTRY_VERIFY2_WITH_TIMEOUT(running(first), phaseText(first).constData(), 60000);
        b_->closeSession(first->id());

        // Without a stored password the prompt asks; cancelling leaves nothing behind.
        view->openEdit(store.saved()[0]);
        QVERIFY(view->editor());
        view->editor()->passwordField()->clear();
        QTest::mouseClick(view->editor()->saveButton(), Qt::LeftButton);
        QTRY_VERIFY(!view->editor());
        QVERIFY(!store.saved()[0].hasPassword);
        const size_t recents = store.recents().size();
        QTest::mouseClick(view->canvas()->viewport(), Qt::LeftButton, {},
                          view->canvas()->partRect(view->canvas()->locateSaved(saved.id)->first, BookCanvas::Part::Connect)->center());
        QVERIFY(view->prompt());
        QCOMPARE(view->prompt()->windowTitle(), QStringLiteral("Conectar con Equipo A"));
        apptest::screenshot(view->prompt(), "libreta_e2e_pedir_contrasena");
        QTest::mouseClick(view->prompt()->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!view->prompt());
        QVERIFY(b_->sessions().empty());
        QCOMPARE(store.recents().size(), recents);
        QTest::mouseClick(view->canvas()->viewport(), Qt::LeftButton, {},
                          view->canvas()->partRect(view->canvas()->locateSaved(saved.id)->first, BookCanvas::Part::Connect)->center());
        QTest::keyClicks(view->prompt()->passwordField(), passwordA);
        QTest::keyClick(view->prompt()->passwordField(), Qt::Key_Return);
        QTRY_VERIFY(!view->prompt());
        QCOMPARE(b_->sessions().size(), size_t(1));
        QTRY_VERIFY2_WITH_TIMEOUT(running(b_->sessions()[0]), phaseText(b_->sessions()[0]).constData(), 60000);
        b_->closeSession(b_->sessions()[0]->id());

        // The recents: A's formatted ID on top, kept in the file, emptied by "Vaciar".
        QCOMPARE(store.recents()[0].label, DeviceID::format(idA));
        {
            ConnectionsStore again(std::make_shared<QSettings>(store.settings().fileName(), QSettings::IniFormat),
                                   std::make_shared<MemorySecretStore>());
            QCOMPARE(again.recents()[0].label, DeviceID::format(idA));
        }
        const int header = 0;
        QCOMPARE(view->canvas()->rows()[header].kind, BookRow::Kind::RecentsHeader);
        QTest::mouseClick(view->canvas()->viewport(), Qt::LeftButton, {},
                          view->canvas()->partRect(header, BookCanvas::Part::Clear)->center());
        QVERIFY(store.recents().empty());
        {
            ConnectionsStore again(std::make_shared<QSettings>(store.settings().fileName(), QSettings::IniFormat),
                                   std::make_shared<MemorySecretStore>());
            QVERIFY(again.recents().empty());
        }

        // A goes away: its dot turns red.
        a_->shutdown();
        QTRY_COMPARE_WITH_TIMEOUT(view->canvas()->dotShown(saved.id), std::optional<bool>(false), 60000);
        apptest::screenshot(view.get(), "libreta_e2e_fuera_de_linea");
    }
};
APP_TEST(AddressBookEndToEndTest)

#include "test_address_book_e2e.moc"
