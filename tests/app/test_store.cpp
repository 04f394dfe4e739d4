// The saved computers and recents on a real settings file, with an in-memory keyring.
#include <QFileInfo>
#include <QTest>
#include <sys/stat.h>

#include "app/models/connections_store.h"
#include "support.h"
#include "test_registry.h"

using namespace quenlaris::app;

namespace {

SavedConnection entry(const char* alias, ConnectionTarget target, std::optional<QString> group = std::nullopt) {
    SavedConnection s;
    s.id = QUuid::createUuid();
    s.alias = QString::fromUtf8(alias);
    s.target = std::move(target);
    s.group = std::move(group);
    return s;
}

}  // namespace

class StoreTest : public QObject {
    Q_OBJECT
    QString path_;
    std::shared_ptr<MemorySecretStore> secrets_;

    std::unique_ptr<ConnectionsStore> fresh() {
        auto settings = std::make_shared<QSettings>(path_, QSettings::IniFormat);
        return std::make_unique<ConnectionsStore>(settings, secrets_);
    }

private slots:
    void init() {
        apptest::privateHome();
        const QString folder = qEnvironmentVariable("XDG_CONFIG_HOME") + "/quenlaris";
        QFile::remove(folder + "/quenlaris.conf");
        path_ = openAppSettings()->fileName();
        secrets_ = std::make_shared<MemorySecretStore>();
    }

    void persistsAcrossStoresPrivately() {
        auto store = fresh();
        int notified = 0;
        store->onSavedChanged = [&] { ++notified; };
        const auto office = entry("Oficina", ConnectionTarget::byID(123456789), QStringLiteral("Trabajo"));
        QVERIFY(store->upsert(office, QStringLiteral("contraseña-ñ")).has_value());
        store->recordRecent(ConnectionTarget::byID(123456789), "123 456 789");
        store->createGroup(QStringLiteral("  Casa  "));
        QCOMPARE(notified, 2);  // the upsert, and the recent touching the saved entry

        auto again = fresh();
        QCOMPARE(again->saved().size(), size_t(1));
        QCOMPARE(again->saved()[0].alias, QStringLiteral("Oficina"));
        QVERIFY(again->saved()[0].hasPassword);
        QVERIFY(again->saved()[0].lastConnected.has_value());
        QCOMPARE(again->recents().size(), size_t(1));
        QCOMPARE(again->groupNames(), (QStringList{"Casa", "Trabajo"}));
        QCOMPARE(secrets_->items.value(records::uuidText(office.id)), QStringLiteral("contraseña-ñ"));

        struct stat st{};
        QCOMPARE(::stat(QFile::encodeName(path_).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        QCOMPARE(::stat(QFile::encodeName(QFileInfo(path_).absolutePath()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0700u);
        QSettings raw(path_, QSettings::IniFormat);
        QCOMPARE(raw.value(ConnectionsStore::kSavedKey).typeId(), int(QMetaType::QByteArray));
    }

    void unreadableListIsKeptOnce_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("un elemento malo") << QVariant(QByteArray(R"([{"alias":"sin id"}])"));
        QTest::newRow("no es JSON") << QVariant(QByteArray("{{{"));
        QTest::newRow("no son bytes") << QVariant(QStringLiteral("texto"));
    }
    void unreadableListIsKeptOnce() {
        QFETCH(QVariant, stored);
        {
            QSettings raw(path_, QSettings::IniFormat);
            raw.setValue(ConnectionsStore::kSavedKey, stored);
        }
        auto store = fresh();
        QVERIFY(store->saved().empty());
        QSettings before(path_, QSettings::IniFormat);
        QCOMPARE(before.value(ConnectionsStore::kSavedKey), stored);  // untouched until an edit
        store->upsert(entry("Nuevo", ConnectionTarget::byID(111111111)), std::nullopt);
        store->upsert(entry("Otro", ConnectionTarget::byID(222222222)), std::nullopt);
        QSettings after(path_, QSettings::IniFormat);
        QCOMPARE(after.value(ConnectionsStore::kSavedKey + ".unreadable"), stored);
        QCOMPARE(fresh()->saved().size(), size_t(2));
    }

    void recents() {
        auto store = fresh();
        const auto saved = entry("Directo", ConnectionTarget::direct("10.0.0.7:7777", "K1"));
        store->upsert(saved, std::nullopt);
        store->recordRecent(ConnectionTarget::direct("10.0.0.7:7777", "K2"), "primero");
        const QUuid firstId = store->recents()[0].id;
        store->recordRecent(ConnectionTarget::direct("10.0.0.7:7777", "K3"), "segundo");
        QCOMPARE(store->recents().size(), size_t(1));
        QCOMPARE(store->recents()[0].label, QStringLiteral("segundo"));
        QVERIFY(store->recents()[0].id != firstId);
        QCOMPARE(store->recents()[0].target.asDirect()->key, QStringLiteral("K3"));
        QVERIFY(store->saved()[0].lastConnected.has_value());  // a different key is the same peer
        for (uint32_t i = 0; i < 11; ++i) store->recordRecent(ConnectionTarget::byID(100000000 + i), "id");
        QCOMPARE(store->recents().size(), size_t(10));
        QCOMPARE(store->recents()[0].target.asByID()->id, 100000010u);
        store->recordPeerIP("203.0.113.9", ConnectionTarget::direct("10.0.0.7:7777", ""));
        QCOMPARE(store->saved()[0].lastIP, std::optional<QString>("203.0.113.9"));
        store->clearRecents();
        QVERIFY(fresh()->recents().empty());
    }

    void passwordFollowsTheKeyring() {
        auto store = fresh();
        auto e = entry("Con clave", ConnectionTarget::byID(123123123));
        QVERIFY(store->upsert(e, QStringLiteral("uno")).has_value());
        QVERIFY(store->saved()[0].hasPassword);
        // No password given: keyring and flag untouched.
        e = store->saved()[0];
        e.alias = "Renombrado";
        store->upsert(e, std::nullopt);
        QVERIFY(store->saved()[0].hasPassword);
        QCOMPARE(secrets_->items.size(), 1);
        // A keyring that fails: the error comes back and the flag says what the keyring holds.
        secrets_->failing = true;
        auto failed = store->upsert(e, QStringLiteral("dos"));
        QVERIFY(!failed.has_value());
        QVERIFY(!store->saved()[0].hasPassword);
        secrets_->failing = false;
        // The empty password deletes.
        QVERIFY(store->upsert(e, QString()).has_value());
        QVERIFY(!store->saved()[0].hasPassword);
        QVERIFY(secrets_->items.isEmpty());
    }

    void adoption() {
        auto store = fresh();
        int notified = 0;
        const auto pinned = entry("Fijado", ConnectionTarget::direct("10.0.0.1:7777", "CLAVELOCAL"));
        const auto open = entry("Abierto", ConnectionTarget::direct("10.0.0.2:7777", ""));
        const auto byId = entry("Por ID", ConnectionTarget::byID(123456789));
        const auto gone = entry("Se va", ConnectionTarget::byID(987654321));
        for (const auto& e : {pinned, open, byId, gone}) store->upsert(e, QStringLiteral("clave"));
        store->onSavedChanged = [&] { ++notified; };
        std::vector<BookEntry> server{
            {"ip:10.0.0.1:7777", "Fijado nuevo", std::nullopt, QStringLiteral("OTRACLAVE")},
            {"ip:10.0.0.2:7777", "Abierto", QStringLiteral("Casa"), QStringLiteral("CLAVESERVIDOR")},
            {"id:123456789", "Por ID", std::nullopt, std::nullopt},
            {"id:123456789", "Por ID repetido", std::nullopt, std::nullopt},
            {"tel:1", "ignorado", std::nullopt, std::nullopt},
            {"id:555555555", "Nuevo", QStringLiteral("Casa"), std::nullopt},
        };
        store->adoptSynced(server);
        QCOMPARE(notified, 0);
        const auto& s = store->saved();
        QCOMPARE(s.size(), size_t(5));
        QCOMPARE(s[0].id, pinned.id);
        QCOMPARE(s[0].alias, QStringLiteral("Fijado nuevo"));
        QCOMPARE(s[0].target.asDirect()->key, QStringLiteral("CLAVELOCAL"));  // the pin holds
        QCOMPARE(s[1].target.asDirect()->key, QStringLiteral("CLAVESERVIDOR"));
        QCOMPARE(s[1].group, std::optional<QString>("Casa"));
        QCOMPARE(s[2].id, byId.id);
        QVERIFY(s[2].hasPassword);
        QVERIFY(s[3].id != byId.id);  // the second entry of one peer gets its own identity
        QVERIFY(!s[3].hasPassword);
        QCOMPARE(s[4].alias, QStringLiteral("Nuevo"));
        QVERIFY(!secrets_->items.contains(records::uuidText(gone.id)));
        QVERIFY(secrets_->items.contains(records::uuidText(byId.id)));
        QCOMPARE(fresh()->saved().size(), size_t(5));

        store->createGroup("Vacío");
        store->clearSavedAfterLogout();
        QCOMPARE(notified, 0);
        QVERIFY(store->saved().empty());
        QVERIFY(store->extraGroups().empty());
        QVERIFY(secrets_->items.isEmpty());
        QVERIFY(fresh()->saved().empty());
    }

    void groups() {
        auto store = fresh();
        int notified = 0;
        store->onSavedChanged = [&] { ++notified; };
        store->createGroup("  Oficina ");
        store->createGroup("OFICINA");
        store->createGroup("   ");
        QCOMPARE(store->extraGroups(), (std::vector<QString>{"Oficina"}));
        store->upsert(entry("a", ConnectionTarget::byID(111111111), QStringLiteral("oficina")), std::nullopt);
        store->upsert(entry("b", ConnectionTarget::byID(222222222), QStringLiteral("")), std::nullopt);
        store->upsert(entry("c", ConnectionTarget::byID(333333333), QStringLiteral("Álamo")), std::nullopt);
        QCOMPARE(store->groupNames().size(), 3);
        QVERIFY(!store->groupNames().contains(""));
        QCOMPARE(store->groupNames().last().compare("oficina", Qt::CaseInsensitive), 0);
        notified = 0;
        store->deleteGroup("OFICINA");
        QCOMPARE(notified, 1);
        QVERIFY(store->extraGroups().empty());
        QVERIFY(!store->saved()[0].group.has_value());
        store->deleteGroup("nada");
        QCOMPARE(notified, 1);
        QVERIFY(!store->savedWithDeviceID(111111111, store->saved()[0].id).has_value());
        QVERIFY(store->savedWithDeviceID(111111111).has_value());
        QCOMPARE(store->savedDeviceIDs(), (std::vector<uint32_t>{111111111, 222222222, 333333333}));
    }

    void viewPreferences_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<bool>("tabs");
        QTest::newRow("ausente") << QVariant() << false << true;
        QTest::newRow("booleano") << QVariant(true) << true << true;
        QTest::newRow("texto true") << QVariant("true") << true << true;
        QTest::newRow("texto false") << QVariant("false") << false << false;
        QTest::newRow("otro texto") << QVariant("sí") << false << true;
        QTest::newRow("número") << QVariant(1) << false << true;
    }
    void viewPreferences() {
        QFETCH(QVariant, stored);
        QFETCH(bool, minimized);
        QFETCH(bool, tabs);
        {
            QSettings raw(path_, QSettings::IniFormat);
            for (const char* key : {"inicio.minimizado", "sesiones.pestanas"}) {
                if (stored.isValid()) {
                    raw.setValue(key, stored);
                } else {
                    raw.remove(key);
                }
            }
        }
        auto store = fresh();
        QCOMPARE(store->startMinimized(), minimized);
        QCOMPARE(store->sessionTabs(), tabs);
    }
};

APP_TEST(StoreTest)
#include "test_store.moc"
