// The keyring against a real Secret Service (gnome-keyring on a private session bus), and
// without any session bus, where every operation must fail and nothing is written in the clear.
#include <QDirIterator>
#include <QTest>

#include "app/models/secret_store.h"
#include "support.h"
#include "test_registry.h"

using namespace quenlaris::app;

namespace {

// Every file under the folders the app and its libraries may write to.
QStringList filesHolding(const QByteArray& needle) {
    QStringList found;
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"}) {
        const QString root = qEnvironmentVariable(variable);
        if (root.isEmpty()) continue;
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) found << f.fileName();
        }
    }
    return found;
}

}  // namespace

class KeyringTest : public QObject {
    Q_OBJECT
    bool withBus_ = !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");

private slots:
    void initTestCase() { apptest::privateHome(); }

    void realSecretService() {
        if (!withBus_) QSKIP("sin bus de sesión: lo cubre el otro caso");
        Keychain keychain;
        const QString account = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
        auto none = keychain.read(account);
        QVERIFY2(none.has_value(), none ? "" : qPrintable(none.error().message));
        QVERIFY(!none->has_value());
        QVERIFY(keychain.remove(account).has_value());  // nothing there: harmless

        QVERIFY(keychain.setPassword(QStringLiteral("primera"), account).has_value());
        QCOMPARE(keychain.read(account).value(), std::optional<QString>("primera"));
        QVERIFY(keychain.setPassword(QStringLiteral("contraseña ñandú €"), account).has_value());
        QCOMPARE(keychain.read(account).value(), std::optional<QString>("contraseña ñandú €"));
        QCOMPARE(keychain.password(account), std::optional<QString>("contraseña ñandú €"));
        // Another account is another item.
        const QString other = QStringLiteral("1F8FAD5B-D9CB-469F-A165-70867728950E");
        QVERIFY(keychain.setPassword(QStringLiteral("otra"), other).has_value());
        QCOMPARE(keychain.read(account).value(), std::optional<QString>("contraseña ñandú €"));
        // The empty password deletes.
        QVERIFY(keychain.setPassword(QString(), account).has_value());
        QVERIFY(!keychain.read(account).value().has_value());
        QVERIFY(keychain.remove(other).has_value());
        QVERIFY(!keychain.read(other).value().has_value());
        // The keyring's own files are encrypted: the text appears in none of them.
        QVERIFY(filesHolding("contraseña ñandú").isEmpty());
    }

    void withoutASessionBus() {
        if (withBus_) QSKIP("con bus de sesión: lo cubre el otro caso");
        Keychain keychain;
        const QString account = QStringLiteral("2F8FAD5B-D9CB-469F-A165-70867728950E");
        auto stored = keychain.setPassword(QStringLiteral("no-debe-quedar-en-claro"), account);
        QVERIFY(!stored.has_value());
        QVERIFY(!stored.error().message.isEmpty());
        QVERIFY(!keychain.read(account).has_value());
        QVERIFY(!keychain.remove(account).has_value());
        QVERIFY(!keychain.password(account).has_value());
        QCOMPARE(filesHolding("no-debe-quedar-en-claro"), QStringList());
    }
};

APP_TEST(KeyringTest)
#include "test_keyring.moc"
