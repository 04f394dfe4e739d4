// Device IDs, result envelopes, the stored JSON forms, the book-entry conversions and the
// address rankings.
#include <QJsonDocument>
#include <QTest>

#include "app/desktop/activation.h"
#include "app/models/address_book.h"
#include "app/models/core.h"
#include "app/models/local_address.h"
#include "app/models/records.h"
#include "test_registry.h"

using namespace quenlaris::app;

class RecordsTest : public QObject {
    Q_OBJECT
private slots:
    void deviceIdParse_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qlonglong>("id");  // -1: nothing
        QTest::newRow("blancos") << "999 999 999" << 999999999LL;
        QTest::newRow("guiones") << "999-999-999" << 999999999LL;
        QTest::newRow("etiqueta") << "ID: 999999999" << 999999999LL;
        QTest::newRow("cero inicial") << "099 999 999" << -1LL;
        QTest::newRow("ocho cifras") << "12345678" << -1LL;
        QTest::newRow("diez cifras") << "1234567890" << -1LL;
        QTest::newRow("arábigo-índicas") << QString::fromUtf8("١٢٣٤٥٦٧٨٩") << -1LL;
        QTest::newRow("vacío") << "" << -1LL;
        QTest::newRow("mínimo") << "100000000" << 100000000LL;
    }
    void deviceIdParse() {
        QFETCH(QString, text);
        QFETCH(qlonglong, id);
        const auto parsed = DeviceID::parse(text);
        if (id < 0) {
            QVERIFY(!parsed.has_value());
        } else {
            QVERIFY(parsed.has_value());
            QCOMPARE(static_cast<qlonglong>(*parsed), id);
        }
    }

    void deviceIdFormat() {
        QCOMPARE(DeviceID::format(100000000), QStringLiteral("100 000 000"));
        QCOMPARE(DeviceID::format(999999999), QStringLiteral("999 999 999"));
        QCOMPARE(DeviceID::format(5), QStringLiteral("000 000 005"));
        QCOMPARE(DeviceID::parse(DeviceID::format(123456789)), std::optional<uint32_t>(123456789));
    }

    void envelope_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("message");  // "-": success
        QTest::newRow("ok con mensaje") << R"({"ok":true,"mensaje":"x"})" << "-";
        QTest::newRow("fallo sin mensaje") << R"({"ok":false})" << "Error desconocido.";
        QTest::newRow("fallo mensaje nulo") << R"({"ok":false,"mensaje":null})" << "Error desconocido.";
        QTest::newRow("fallo con mensaje") << R"({"ok":false,"error":"red","mensaje":"sin red"})" << "sin red";
        QTest::newRow("sin ok") << R"({"mensaje":"x"})" << "Respuesta inesperada del núcleo.";
        QTest::newRow("ok texto") << R"({"ok":"true"})" << "Respuesta inesperada del núcleo.";
        QTest::newRow("lista") << "[]" << "Respuesta inesperada del núcleo.";
        QTest::newRow("vacío") << "" << "Respuesta inesperada del núcleo.";
        QTest::newRow("mensaje número") << R"({"ok":false,"mensaje":3})" << "Respuesta inesperada del núcleo.";
    }
    void envelope() {
        QFETCH(QString, json);
        QFETCH(QString, message);
        const auto got = Core::errorMessage(json);
        if (message == QLatin1String("-")) {
            QVERIFY(!got.has_value());
        } else {
            QCOMPARE(got.value_or(QStringLiteral("<nada>")), message);
        }
    }

    void savedJsonForms() {
        SavedConnection minimal;
        minimal.id = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
        minimal.alias = QStringLiteral("Oficina");
        minimal.target = ConnectionTarget::byID(123456789);
        const QJsonObject o = records::toJson(minimal);
        QCOMPARE(o.keys(), (QStringList{"alias", "hasPassword", "id", "target"}));
        QCOMPARE(o.value("id").toString(), QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
        QCOMPARE(QJsonDocument(o.value("target").toObject()).toJson(QJsonDocument::Compact),
                 QByteArray(R"({"byID":{"_0":123456789}})"));

        SavedConnection full = minimal;
        full.target = ConnectionTarget::direct(QStringLiteral("192.168.1.5:7777"), QString());
        full.lastConnected = QDateTime(QDate(2001, 1, 1), QTime(0, 0, 10), Qt::UTC);
        full.group = QStringLiteral("Casa");
        full.lastIP = QStringLiteral("203.0.113.4");
        full.lastIPSeen = QDateTime::fromSecsSinceEpoch(978307200 + 86400, Qt::UTC);
        const QJsonObject f = records::toJson(full);
        QCOMPARE(f.value("lastConnected").toDouble(), 10.0);
        QCOMPARE(f.value("lastIPSeen").toDouble(), 86400.0);
        QCOMPARE(QJsonDocument(f.value("target").toObject()).toJson(QJsonDocument::Compact),
                 QByteArray(R"({"direct":{"address":"192.168.1.5:7777","key":""}})"));
        // Round trip of a whole list, compact.
        const QByteArray bytes = records::encode(std::vector<SavedConnection>{minimal, full});
        QVERIFY(!bytes.contains('\n'));
        const auto back = records::decodeSaved(bytes);
        QVERIFY(back.has_value());
        QCOMPARE(back->size(), size_t(2));
        QVERIFY((*back)[0] == minimal);
        QVERIFY((*back)[1] == full);
    }

    void savedArraysFailWhole_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("readable");
        const QByteArray good = R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","alias":"a","target":{"byID":{"_0":1}},"hasPassword":false})";
        QTest::newRow("bueno y clave extra") << "[" + good.left(good.size() - 1) + R"(,"nueva":1}])" << true;
        QTest::newRow("sin hasPassword") << "[" + good + R"(,{"id":"0F8FAD5B-D9CB-469F-A165-70867728950F","alias":"b","target":{"byID":{"_0":2}}}])" << false;
        QTest::newRow("uuid malo") << QByteArray(R"([{"id":"no-es-uuid","alias":"a","target":{"byID":{"_0":1}},"hasPassword":false}])") << false;
        QTest::newRow("dos destinos") << QByteArray(R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","alias":"a","target":{"byID":{"_0":1},"direct":{"address":"x","key":""}},"hasPassword":false}])") << false;
        QTest::newRow("id negativo") << QByteArray(R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","alias":"a","target":{"byID":{"_0":-1}},"hasPassword":false}])") << false;
        QTest::newRow("id enorme") << QByteArray(R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","alias":"a","target":{"byID":{"_0":4294967296}},"hasPassword":false}])") << false;
        QTest::newRow("grupo nulo") << QByteArray(R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","alias":"a","target":{"byID":{"_0":1}},"hasPassword":true,"group":null}])") << true;
        QTest::newRow("objeto") << QByteArray("{}") << false;
    }
    void savedArraysFailWhole() {
        QFETCH(QByteArray, json);
        QFETCH(bool, readable);
        QCOMPARE(records::decodeSaved(json).has_value(), readable);
    }

    void targetKeysMessage() {
        const auto r = records::targetFromJson(QJsonObject{});
        QVERIFY(!r.has_value());
        QCOMPARE(r.error(), QStringLiteral("Invalid number of keys found, expected one."));
    }

    void destino_data() {
        QTest::addColumn<QString>("destino");
        QTest::addColumn<QString>("clave");  // "<null>": absent
        QTest::addColumn<QString>("target"); // "id:n", "ip:address|key" or "-"
        QTest::newRow("id nueve") << "id:123456789" << "<null>" << "id:123456789";
        QTest::newRow("id sin ceros") << "id:42" << "<null>" << "id:42";
        QTest::newRow("id con ceros") << "id:000000042" << "<null>" << "id:42";
        QTest::newRow("id con más") << "id:+42" << "<null>" << "id:42";
        QTest::newRow("id vacío") << "id:" << "<null>" << "-";
        QTest::newRow("id letras") << "id:abc" << "<null>" << "-";
        QTest::newRow("id enorme") << "id:4294967296" << "<null>" << "-";
        QTest::newRow("id máximo") << "id:4294967295" << "<null>" << "id:4294967295";
        QTest::newRow("id con blanco") << "id: 42" << "<null>" << "-";
        QTest::newRow("ip vacía") << "ip:" << "<null>" << "ip:|";
        QTest::newRow("ip con clave") << "ip:10.0.0.2:7777" << "CLAVE" << "ip:10.0.0.2:7777|CLAVE";
        QTest::newRow("mayúsculas") << "ID:42" << "<null>" << "-";
        QTest::newRow("otro") << "tel:42" << "<null>" << "-";
    }
    void destino() {
        QFETCH(QString, destino);
        QFETCH(QString, clave);
        QFETCH(QString, target);
        const auto t = records::targetOf(destino, clave == "<null>" ? std::nullopt : std::optional<QString>(clave));
        if (target == "-") {
            QVERIFY(!t.has_value());
            return;
        }
        QVERIFY(t.has_value());
        if (target.startsWith("id:")) {
            QVERIFY(t->asByID() != nullptr);
            QCOMPARE(QString::number(t->asByID()->id), target.mid(3));
        } else {
            QVERIFY(t->asDirect() != nullptr);
            QCOMPARE(t->asDirect()->address + "|" + t->asDirect()->key, target.mid(3));
        }
    }

    void destinoWritten() {
        QCOMPARE(records::destino(ConnectionTarget::byID(42)), QStringLiteral("id:000000042"));
        SavedConnection s;
        s.id = QUuid::createUuid();
        s.alias = "x";
        s.target = ConnectionTarget::direct("host.lan", "");
        const BookEntry b = records::bookEntry(s);
        QCOMPARE(b.destino, QStringLiteral("ip:host.lan"));
        QCOMPARE(b.clave_publica, std::optional<QString>(QString()));
        QVERIFY(records::toJson(b).contains("clave_publica"));
        s.target = ConnectionTarget::byID(123456789);
        QVERIFY(!records::bookEntry(s).clave_publica.has_value());
    }

    void samePeer() {
        const auto a = ConnectionTarget::direct("10.0.0.1", "K1");
        const auto b = ConnectionTarget::direct("10.0.0.1", "");
        QVERIFY(a.samePeer(b));
        QVERIFY(!(a == b));
        QVERIFY(!ConnectionTarget::direct("Host", "").samePeer(ConnectionTarget::direct("host", "")));
        QVERIFY(!ConnectionTarget::byID(123456789).samePeer(ConnectionTarget::direct("123456789", "")));
        QVERIFY(ConnectionTarget::byID(7).samePeer(ConnectionTarget::byID(7)));
    }

    void rankings() {
        using LocalAddress::InterfaceAddress;
        auto up = [](const char* name, const char* addr) { return InterfaceAddress{name, true, false, true, addr}; };
        const std::vector<InterfaceAddress> mac{up("en0", "10.0.0.1"), up("bridge0", "10.0.0.2"), up("en5", "10.0.0.3"),
                                                up("awdl0", "10.0.0.4"), up("en10", "10.0.0.5"), up("en0", "10.0.0.6")};
        QStringList order;
        for (const auto& c : LocalAddress::candidates(mac, LocalAddress::enRank())) order << c.interface + "=" + c.address;
        QCOMPARE(order, (QStringList{"en0=10.0.0.1", "en0=10.0.0.6", "en10=10.0.0.5", "en5=10.0.0.3", "awdl0=10.0.0.4",
                                      "bridge0=10.0.0.2"}));

        const std::vector<InterfaceAddress> linux{up("docker0", "172.17.0.1"), up("wlp2s0", "192.168.1.20"),
                                                  up("tun0", "10.8.0.2"), up("enp3s0", "192.168.1.10"),
                                                  up("virbr0", "192.168.122.1"), up("eth0", "10.0.0.9"),
                                                  InterfaceAddress{"lo", true, true, true, "127.0.0.1"},
                                                  InterfaceAddress{"eth1", false, false, true, "10.1.0.1"},
                                                  InterfaceAddress{"eth2", true, false, false, "fe80::1"},
                                                  InterfaceAddress{"eth3", true, false, true, ""}};
        order.clear();
        for (const auto& c : LocalAddress::candidates(linux, LocalAddress::linuxRank("wlp2s0"))) order << c.interface;
        QCOMPARE(order, (QStringList{"wlp2s0", "enp3s0", "eth0", "tun0", "docker0", "virbr0"}));
        QVERIFY(LocalAddress::candidates({}, LocalAddress::linuxRank("")).empty());
    }

    void contacts() {
        QCOMPARE(AddressBook::decode("[]").value().size(), size_t(0));
        const auto two = AddressBook::decode(
            R"([{"alias":"Ana","device_id":null,"public_key":"K1"},{"alias":"Luis","device_id":123456789,"public_key":"K1","last_address":"10.0.0.2:7777","notes":"despacho"}])");
        QVERIFY(two.has_value());
        QVERIFY(!(*two)[0].deviceID.has_value());
        QVERIFY(!(*two)[0].notes.has_value());
        QCOMPARE((*two)[1].deviceID, std::optional<uint32_t>(123456789));
        QCOMPARE((*two)[0].id(), (*two)[1].id());
        QVERIFY(!AddressBook::decode(R"([{"alias":"Ana","public_key":"K1"},{"alias":"sin clave"}])").has_value());
        QVERIFY(!AddressBook::decode(R"([{"alias":"Ana","public_key":"K1","device_id":"123"}])").has_value());
        QVERIFY(!AddressBook::decode("").has_value());
    }

    void startupTimes() {
        QCOMPARE(Activation::startupTime("quenlaris-123-host-_TIME98765"), 98765u);
        QCOMPARE(Activation::startupTime("sin-tiempo"), 0u);
        QCOMPARE(Activation::startupTime("x_TIME99999999999"), 0u);
    }

    void defaultRoute() {
        const QString table =
            "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
            "eth0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
            "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
            "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
        QCOMPARE(LocalAddress::defaultRouteInterface(table), QStringLiteral("wlan0"));
        QCOMPARE(LocalAddress::defaultRouteInterface(QString()), QString());
    }
};

APP_TEST(RecordsTest)
#include "test_records.moc"
