// The address book without windows: the search and grouping rules, the one-click connect
// operations and the presence poller, over the fake C library.
#include <QTest>

#include "app/ui/address_book/connector.h"
#include "app/ui/address_book/presenter.h"
#include "app/ui/address_book/texts.h"
#include "book_fixture.h"
#include "test_registry.h"

using namespace quenlaris::app;
using namespace quenlaris::app::book;

namespace {

QStringList aliasesShown(const AddressBookPresenter& p) {
    QStringList out;
    for (const auto& g : p.groupedSaved()) {
        for (size_t i : g.items) out.append(p.store()->saved()[i].alias);
    }
    out.sort();
    return out;
}

QStringList groupTitles(const AddressBookPresenter& p) {
    QStringList out;
    for (const auto& g : p.groupedSaved()) out.append(g.name.value_or(QStringLiteral("Sin grupo")));
    return out;
}

}  // namespace

class AddressBookPresenterTest : public QObject {
    Q_OBJECT
    apptest::BookFixture f;

    void fill() {
        f.byID("Oficina", 123456789, QStringLiteral("Clientes"));
        f.byID("portátil", 987654321, QStringLiteral("clientes"));
        f.add("Café", ConnectionTarget::direct("10.0.0.5", "clave"), QString());
        f.byID("Servidor", 111222333);
        f.byID("almacén", 222333444, QStringLiteral("Clientes"));
    }

private slots:
    void init() { f.start(); }

    void search_data() {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("expected");
        const QStringList byID{"Oficina", "Servidor", "almacén", "portátil"};
        QTest::newRow("grupos de cifras") << "123 456" << QStringList{"Oficina"};
        QTest::newRow("nueve cifras seguidas") << "123456789" << QStringList{};
        QTest::newRow("un blanco") << " " << byID;
        QTest::newRow("blanco al final cuenta") << "oficina " << QStringList{};
        QTest::newRow("blanco al principio cuenta") << " ofi" << QStringList{};
        QTest::newRow("mayúsculas") << "OFICINA" << QStringList{"Oficina"};
        QTest::newRow("sin acento no encuentra acento") << "cafe" << QStringList{};
        QTest::newRow("NFD encuentra NFC") << QString::fromUtf8("cafe\xcc\x81") << QStringList{"Café"};
        QTest::newRow("acento") << QString::fromUtf8("almacé") << QStringList{"almacén"};
        QTest::newRow("grupo") << "clientes" << QStringList{"Oficina", "almacén", "portátil"};
        QTest::newRow("dirección") << "10.0.0" << QStringList{"Café"};
        QTest::newRow("fuera del BMP") << QString::fromUtf8("\xf0\x9f\x98\x80") << QStringList{};
    }
    void search() {
        QFETCH(QString, search);
        QFETCH(QStringList, expected);
        fill();
        AddressBookPresenter p(&f.store(), f.model->account());
        p.setSearch(search);
        QCOMPARE(aliasesShown(p), expected);
    }

    void searchIsCutAt256() {
        AddressBookPresenter p(&f.store(), f.model->account());
        p.setSearch(QString(300, QChar(u'x')));
        QCOMPARE(p.search().size(), 256);
    }

    void groupsKeepCaseAndUngroupedComesLast() {
        fill();
        AddressBookPresenter p(&f.store(), f.model->account());
        const QStringList titles = groupTitles(p);
        QCOMPARE(titles.size(), 3);
        QVERIFY(titles.contains("Clientes") && titles.contains("clientes"));
        QCOMPARE(titles.last(), QStringLiteral("Sin grupo"));
        // "Café" has the empty group text: it is in the bucket without a name, sorted by alias.
        const SavedGroup& none = p.groupedSaved().back();
        QVERIFY(!none.name);
        QCOMPARE(f.store().saved()[none.items[0]].alias, QStringLiteral("Café"));
        QCOMPARE(f.store().saved()[none.items[1]].alias, QStringLiteral("Servidor"));
        // Items by alias ignoring case: "almacén" before "Oficina".
        for (const auto& g : p.groupedSaved()) {
            if (g.name == QStringLiteral("Clientes")) {
                QCOMPARE(f.store().saved()[g.items[0]].alias, QStringLiteral("almacén"));
                QCOMPARE(g.items.size(), size_t(2));
            }
        }
        QCOMPARE(p.savedPart(), SavedPart::Groups);
    }

    void extraGroupsOnlyWhileNotSearching() {
        fill();
        f.store().createGroup(QStringLiteral("Bodega"));
        AddressBookPresenter p(&f.store(), f.model->account());
        QCOMPARE(groupTitles(p).first(), QStringLiteral("Bodega"));
        QVERIFY(p.groupedSaved().front().items.empty());
        p.setSearch(QStringLiteral("o"));
        QVERIFY(!groupTitles(p).contains("Bodega"));
        // Counts are the items shown: "o" is in Oficina, Servidor, portátil, and in "Clientes"? no.
        size_t shown = 0;
        for (const auto& g : p.groupedSaved()) shown += g.items.size();
        QCOMPARE(shown, size_t(3));
        p.setSearch(QStringLiteral("zzz"));
        QCOMPARE(p.savedPart(), SavedPart::NoResults);
        QVERIFY(!p.showsClearRecents());
    }

    void emptyBookHintAndOneEmptyGroup() {
        AddressBookPresenter p(&f.store(), f.model->account());
        QCOMPARE(p.savedPart(), SavedPart::AddHint);
        f.store().createGroup(QStringLiteral("Clientes"));
        QCOMPARE(p.savedPart(), SavedPart::Groups);
        QCOMPARE(groupTitles(p), QStringList{"Clientes"});
    }

    void presenceValues() {
        fill();
        AddressBookPresenter p(&f.store(), f.model->account());
        const SavedConnection oficina = f.store().saved()[0];
        const SavedConnection cafe = f.store().saved()[2];
        QCOMPARE(p.presence(oficina), std::optional<bool>());
        f.store().setOnlineIDs({123456789});
        QCOMPARE(p.presence(oficina), std::optional<bool>());  // still unknown
        f.store().setPresenceKnown(true);
        QCOMPARE(p.presence(oficina), std::optional<bool>(true));
        QCOMPARE(p.presence(f.store().saved()[1]), std::optional<bool>(false));
        QCOMPARE(p.presence(cafe), std::optional<bool>());
    }

    void savingNeedsAUsableLogin_data() {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("can");
        QTest::newRow("dentro") << QByteArray(apptest::kSignedIn) << true;
        QTest::newRow("cambio de contraseña pendiente") << QByteArray(apptest::kMustChange) << false;
        QTest::newRow("fuera")
            << QByteArray(R"({"ok":true,"logged_in":false,"email":"","name":"","must_change_password":false,"server":"s"})")
            << false;
    }
    void savingNeedsAUsableLogin() {
        QFETCH(QByteArray, status);
        QFETCH(bool, can);
        f.start(status.constData());
        f.store().recordRecent(ConnectionTarget::byID(555666777), "555 666 777");
        AddressBookPresenter p(&f.store(), f.model->account());
        QCOMPARE(p.puedeGuardar(), can);
        QCOMPARE(p.savedPart() == SavedPart::Invitation, !can);
        QCOMPARE(p.canSave(f.store().recents()[0]), can);
        QCOMPARE(p.filteredRecents().size(), size_t(1));
    }

    void recentsFilterAndAlreadySaved() {
        f.byID("Oficina", 123456789);
        f.store().recordRecent(ConnectionTarget::byID(123456789), "123 456 789");
        f.store().recordRecent(ConnectionTarget::direct("10.1.1.1:7777", "k"), "10.1.1.1:7777");
        AddressBookPresenter p(&f.store(), f.model->account());
        QCOMPARE(p.filteredRecents().size(), size_t(2));
        QCOMPARE(f.store().recents()[p.filteredRecents()[0]].label, QStringLiteral("10.1.1.1:7777"));
        QVERIFY(!p.canSave(f.store().recents()[1]));
        QVERIFY(p.canSave(f.store().recents()[0]));
        p.setSearch(QStringLiteral("456 7"));
        QCOMPARE(p.filteredRecents().size(), size_t(1));
    }

    void textsForTheScreen() {
        QCOMPARE(shownText(QString::fromUtf8("a\nb\tc\x7f")), QString::fromUtf8("a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd"));
        const QDateTime now = QDateTime::currentDateTime();
        const QLocale es(QLocale::Spanish, QLocale::Spain);
        QCOMPARE(relativeDate(now.addDays(-1), now, es), QStringLiteral("ayer"));
        QCOMPARE(relativeDate(now.addSecs(-3 * 3600), now, es), QStringLiteral("hace 3 horas"));
        QCOMPARE(relativeDate(now.addDays(-8), now, es), QStringLiteral("la semana pasada"));
        QCOMPARE(relativeDate(now.addSecs(-5 * 60), now, es), QStringLiteral("hace 5 minutos"));
    }
};
APP_TEST(AddressBookPresenterTest)

class AddressBookConnectTest : public QObject {
    Q_OBJECT
    apptest::BookFixture f;

    static std::vector<std::string> lastConnect() {
        auto calls = fake::callsOf("ql_session_connect_by_id");
        return calls.empty() ? std::vector<std::string>{} : calls.back().args;
    }

private slots:
    void init() { f.start(); }

    void storedPasswordConnectsAtOnce_data() {
        QTest::addColumn<bool>("filesOnly");
        QTest::newRow("control") << false;
        QTest::newRow("sólo archivos") << true;
    }
    void storedPasswordConnectsAtOnce() {
        QFETCH(bool, filesOnly);
        const SavedConnection s = f.byID("Oficina", 123456789, std::nullopt, QStringLiteral("secreto"));
        QVERIFY(s.hasPassword);
        Connector c(f.model.get());
        std::vector<QUuid> opened;
        c.openWindow = [&](const QUuid& id) { opened.push_back(id); };
        c.connectSaved(s, filesOnly);
        QVERIFY(!c.pending());
        QCOMPARE(lastConnect(), (std::vector<std::string>{"123456789", "<texto>", filesOnly ? "2" : "0"}));
        QCOMPARE(opened.size(), size_t(1));
        QCOMPARE(opened[0], f.model->sessions().back()->id());
    }

    void missingPasswordAsks_data() {
        QTest::addColumn<int>("how");  // 0 none stored, 1 empty, 2 unreadable
        QTest::newRow("sin contraseña") << 0;
        QTest::newRow("vacía en el llavero") << 1;
        QTest::newRow("llavero ilegible") << 2;
    }
    void missingPasswordAsks() {
        QFETCH(int, how);
        SavedConnection s = f.byID("Oficina", 123456789, std::nullopt, how == 0 ? std::nullopt : std::optional<QString>("x"));
        if (how == 1) f.secrets->items[records::uuidText(s.id)] = QString();
        if (how == 2) f.secrets->readFails = true;
        Connector c(f.model.get());
        c.connectSaved(s, true);
        QVERIFY(c.pending());
        QCOMPARE(c.pending()->title, QStringLiteral("Oficina"));
        QVERIFY(c.pending()->filesOnly);
        QCOMPARE(fake::count("ql_session_connect_by_id"), 0);
    }

    void promptConnectsOrCancels() {
        const SavedConnection s = f.byID("Oficina", 123456789);
        Connector c(f.model.get());
        int windows = 0;
        c.openWindow = [&](const QUuid&) { ++windows; };
        c.connectSaved(s, false);
        c.cancelPending();
        QVERIFY(!c.pending());
        QCOMPARE(f.model->sessions().size(), size_t(0));
        QVERIFY(f.store().recents().empty());

        c.connectSaved(s, false);
        c.confirmPending(std::nullopt, false);
        QVERIFY(!c.pending());
        QCOMPARE(lastConnect(), (std::vector<std::string>{"123456789", "<null>", "1"}));
        QCOMPARE(windows, 1);
        // A recent connection once the session is reached.
        QVERIFY(f.store().recents().empty());
        fake::fireViewer(fake::sessions().back().handle, QL_VIEWER_STARTED, 0, nullptr);
        QTRY_COMPARE(f.store().recents().size(), size_t(1));
    }

    void recentOfSavedMachineUsesItsPassword() {
        f.byID("Oficina", 123456789, std::nullopt, QStringLiteral("secreto"));
        f.store().recordRecent(ConnectionTarget::byID(123456789), "Oficina reciente");
        f.store().recordRecent(ConnectionTarget::byID(444555666), "444 555 666");
        Connector c(f.model.get());
        c.connectRecent(f.store().recents()[1]);
        QCOMPARE(lastConnect(), (std::vector<std::string>{"123456789", "<texto>", "0"}));
        fake::fireViewer(fake::sessions().back().handle, QL_VIEWER_STARTED, 0, nullptr);
        QTRY_COMPARE(f.store().recents()[0].label, QStringLiteral("123 456 789"));
        c.connectRecent(f.store().recents()[1]);  // reached, the first one went to the top
        QVERIFY(c.pending());
        QCOMPARE(c.pending()->title, QStringLiteral("444 555 666"));
        QVERIFY(!c.pending()->filesOnly);
    }

    // Work that waits for the keyring while queued work replaces the list it came from (an account
    // sync, a session reaching a host): nothing taken from the list is read after the wait. The
    // keyring stand-in answers once the replacement happened; ASan sees any stale read.
    void keyringWaitOutlivesTheListItCameFrom() {
        const auto reply = [](const char* entries) {
            return fake::Answer::ofText(std::string(R"({"ok":true,"entries":[)") + entries + R"(],"changed":true,"version":2})");
        };
        const char* casa = R"({"destino":"id:222333444","alias":"Casa","grupo":null,"clave_publica":null})";
        const char* oficina = R"({"destino":"id:123456789","alias":"Oficina","grupo":null,"clave_publica":null})";
        const std::string both = std::string(casa) + "," + oficina;
        struct Case {
            const char* name;
            std::string synced;  // the server's list; empty: no sync, a session is reached instead
            std::function<void(Connector&)> act;
            std::function<void()> check;
        };
        const std::vector<Case> cases{
            {"conectar un guardado", both,
             [&](Connector& c) { c.connectSaved(f.store().saved()[0], false); },
             [&] {
                 QCOMPARE(lastConnect(), (std::vector<std::string>{"123456789", "<texto>", "0"}));
                 QCOMPARE(f.store().saved()[0].alias, QStringLiteral("Casa"));
             }},
            {"conectar un reciente", "",
             [&](Connector& c) { c.connectRecent(f.store().recents()[0]); },
             [&] {
                 QCOMPARE(lastConnect(), (std::vector<std::string>{"123456789", "<texto>", "0"}));
                 QCOMPARE(f.store().recents()[0].label, QStringLiteral("555 666 777"));
             }},
            {"eliminar", casa,
             [&](Connector&) { f.store().remove(f.store().saved()[0]); },
             [&] {
                 QCOMPARE(f.store().saved().size(), size_t(1));
                 QCOMPARE(f.store().saved()[0].alias, QStringLiteral("Casa"));
                 QCOMPARE(f.secrets->items.keys(), QStringList{records::uuidText(f.store().saved()[0].id)});
             }},
            {"vaciar al cerrar sesión", both,
             [&](Connector&) { f.store().clearSavedAfterLogout(); },
             [&] { QCOMPARE(f.secrets->items.size(), 0); }},
        };
        for (const auto& c : cases) {
            qInfo("%s", c.name);
            f.start();
            QTRY_COMPARE(fake::count("ql_account_sync"), 1);  // the model's first sync
            QTRY_VERIFY(!f.model->account()->syncing());
            f.byID("Oficina", 123456789, std::nullopt, QStringLiteral("secreto"));
            f.byID("Casa", 222333444, std::nullopt, QStringLiteral("casa"));
            f.store().recordRecent(ConnectionTarget::byID(123456789), "Oficina reciente");
            QObject context;
            if (!c.synced.empty()) {
                fake::script("ql_account_sync", reply(c.synced.c_str()));
                QObject::connect(f.model->account(), &AccountModel::synced, &context, [&] { f.secrets->answer(); });
                f.model->account()->syncNow();
            } else {
                // A session reached meanwhile goes to the top of the recent list.
                ViewerSession* other = f.model->openSessionByID(555666777, std::nullopt, ViewerSession::Mode::Control);
                QObject::connect(&f.store(), &ConnectionsStore::recentsChanged, &context, [&] { f.secrets->answer(); });
                fake::fireViewer(fake::sessions().back().handle, QL_VIEWER_STARTED, 0, nullptr);
                QVERIFY(other);
            }
            f.secrets->nextLate = true;
            f.secrets->lateCalls = 0;
            Connector connector(f.model.get());
            c.act(connector);
            QCOMPARE(f.secrets->lateCalls, 1);
            c.check();
        }
    }

    void takenIDs() {
        const SavedConnection a = f.byID("A", 123456789);
        const SavedConnection b = f.byID("B", 123456789);
        const SavedConnection c = f.byID("C", 987654321);
        f.add("D", ConnectionTarget::direct("10.0.0.1", ""));
        Connector conn(f.model.get());
        QCOMPARE(conn.takenIDs(), (QSet<uint32_t>{123456789, 987654321}));
        QCOMPARE(conn.takenIDs(c.id), (QSet<uint32_t>{123456789}));
        QCOMPARE(conn.takenIDs(a.id), (QSet<uint32_t>{123456789, 987654321}));  // b shares it
    }
};
APP_TEST(AddressBookConnectTest)

class PresencePollerTest : public QObject {
    Q_OBJECT
    apptest::BookFixture f;
    static Timing shortWaits(int answerMs = 70) {
        Timing t;
        t.presenceIdle = std::chrono::milliseconds(50);
        t.presenceAnswer = std::chrono::milliseconds(answerMs);
        t.presenceKnown = std::chrono::milliseconds(400);
        t.presenceRetry = std::chrono::milliseconds(60);
        return t;
    }

private slots:
    void init() { f.start(); }

    void noQueryWithoutMachinesByID() {
        f.add("Directo", ConnectionTarget::direct("10.0.0.1", ""));
        PresencePoller p(f.model.get(), shortWaits());
        p.start();
        QTest::qWait(300);
        QCOMPARE(fake::count("ql_rendezvous_query_presence"), 0);
        QCOMPARE(p.state(), PresencePoller::State::Idle);
        // The first machine by ID is picked up at the next idle wake.
        f.byID("Oficina", 123456789);
        QTRY_VERIFY_WITH_TIMEOUT(fake::count("ql_rendezvous_query_presence") >= 1, 5000);
        QCOMPARE(fake::callsOf("ql_rendezvous_query_presence")[0].args.size() >= 1, true);
    }

    void unknownRepeatsAndKnownReplaces() {
        f.byID("Oficina", 123456789);
        f.byID("Casa", 987654321);
        f.add("Directo", ConnectionTarget::direct("10.0.0.1", ""));
        PresencePoller p(f.model.get(), shortWaits());
        p.start();
        // Unknown answers: the query repeats, nothing changes on the store.
        QTRY_VERIFY_WITH_TIMEOUT(fake::count("ql_rendezvous_query_presence") >= 3, 5000);
        QVERIFY(!f.store().presenceKnown());
        for (const auto& call : fake::callsOf("ql_rendezvous_is_online")) {
            QVERIFY(call.args[0] == "123456789" || call.args[0] == "987654321");
        }
        fake::setDefault("ql_rendezvous_is_online", fake::Answer::ofNumber(0));
        fake::script("ql_rendezvous_is_online", fake::Answer::ofNumber(1));
        QTRY_VERIFY_WITH_TIMEOUT(f.store().presenceKnown(), 5000);
        QCOMPARE(f.store().onlineIDs(), (QSet<uint32_t>{123456789}));
        // After a known answer the poller waits the long wait before asking again.
        const int queries = fake::count("ql_rendezvous_query_presence");
        QCOMPARE(p.state(), PresencePoller::State::Known);
        QTest::qWait(150);
        QCOMPARE(fake::count("ql_rendezvous_query_presence"), queries);
        fake::setDefault("ql_rendezvous_is_online", fake::Answer::ofNumber(0));
        QTRY_VERIFY_WITH_TIMEOUT(f.store().onlineIDs().isEmpty(), 5000);
        QVERIFY(f.store().presenceKnown());
    }

    void stopDuringAnswerWaitStoresOnce() {
        f.byID("Oficina", 123456789);
        PresencePoller p(f.model.get(), shortWaits(60000));
        p.start();
        QCOMPARE(p.state(), PresencePoller::State::AwaitAnswer);
        fake::setDefault("ql_rendezvous_is_online", fake::Answer::ofNumber(1));
        const int reads = fake::count("ql_rendezvous_is_online");
        p.stop();
        QCOMPARE(fake::count("ql_rendezvous_is_online"), reads + 1);
        QCOMPARE(f.store().onlineIDs(), (QSet<uint32_t>{123456789}));
        QCOMPARE(p.state(), PresencePoller::State::Stopped);
        QTest::qWait(150);
        QCOMPARE(fake::count("ql_rendezvous_query_presence"), 1);
    }
};
APP_TEST(PresencePollerTest)

#include "test_address_book.moc"
