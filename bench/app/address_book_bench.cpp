// The address book with a large store, offscreen and without network (the fake C library):
// the time from creating the view to the end of its first paint, with 5,000 saved machines and
// with none in the same run, and the time from each key of a typed search to the end of the
// next paint, in the list and in the grid.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QFile>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <vector>

#include "app/models/app_model.h"
#include "app/ui/address_book/address_book_view.h"
#include "app/ui/address_book/canvas.h"
#include "fake_ql/fake_ql.h"

using namespace quenlaris::app;

namespace {

const char* kSignedIn =
    R"({"ok":true,"logged_in":true,"email":"ana@ejemplo.es","name":"Ana","must_change_password":false,"server":"s","other_server":null})";

std::vector<SavedConnection> bigBook() {
    const QStringList words{"Oficina", "Portátil", "Almacén", "Recepción", "Dirección", "Estación", "Cámara", "Señal",
                            "Café", "Jardín", "Sótano", "Ático", "Taller", "Camión", "Máquina", "Pequeño"};
    const QStringList places{"Málaga", "Cádiz", "León", "Ávila", "Logroño", "Córdoba", "Jaén", "Gijón"};
    std::vector<SavedConnection> out;
    for (int i = 0; i < 5000; ++i) {
        SavedConnection s;
        s.id = QUuid::createUuid();
        s.alias = words[i % words.size()] + QStringLiteral(" de ") + places[(i / 16) % places.size()] + QStringLiteral(" ") +
                  QString::number(i);
        if (i % 10 == 0) {
            s.target = ConnectionTarget::direct(QStringLiteral("10.%1.%2.%3:7777").arg(i / 65536).arg((i / 256) % 256).arg(i % 256), "");
        } else {
            s.target = ConnectionTarget::byID(100000000u + static_cast<uint32_t>(i) * 179u);
        }
        s.group = QStringLiteral("Grupo %1 ñ").arg(i % 40);
        s.hasPassword = i % 3 == 0;
        out.push_back(s);
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Runs the event loop until the view has painted once after `since`.
void untilPainted(book::BookCanvas* canvas, bool& painted) {
    while (!painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The poller's first answer comes after the measurement: the fake C library records every call,
// and reading 4,500 answers through it is bookkeeping of the fake, not work of the view.
ViewContext contextFor(AppModel* model) {
    ViewContext context;
    context.model = model;
    context.timing.presenceAnswer = std::chrono::hours(1);
    return context;
}

std::unique_ptr<AppModel> modelWith(const QString& file, const std::vector<SavedConnection>& saved) {
    {
        QSettings s(file, QSettings::IniFormat);
        s.clear();
        s.setValue(ConnectionsStore::kSavedKey, records::encode(saved));
        std::vector<RecentConnection> recents;
        for (int i = 0; i < 10; ++i)
            recents.push_back({QUuid::createUuid(), QStringLiteral("Reciente %1").arg(i), ConnectionTarget::byID(200000000u + i),
                               QDateTime::currentDateTime().addSecs(-600 * i)});
        s.setValue(ConnectionsStore::kRecentsKey, records::encode(recents));
        s.sync();
    }
    AppModelOptions o;
    o.settings = std::make_shared<QSettings>(file, QSettings::IniFormat);
    o.secrets = std::make_shared<MemorySecretStore>();
    o.interfaces = [] { return std::vector<LocalAddress::InterfaceAddress>{}; };
    o.accountTimings.debounceMs = 3600000;
    o.accountTimings.periodMs = 3600000;
    return std::make_unique<AppModel>(o);
}

double openOnce(AppModel* model) {
    const ViewContext context = contextFor(model);
    QElapsedTimer t;
    t.start();
    auto view = std::make_unique<book::AddressBookView>(context);
    bool painted = false;
    QObject::connect(view->canvas(), &book::BookCanvas::painted, [&] { painted = true; });
    view->resize(720, 640);
    view->show();
    untilPainted(view->canvas(), painted);
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

std::vector<double> typing(AppModel* model, bool grid) {
    model->connections()->settings().setValue(book::AddressBookView::kVistaKey, grid ? "cuadricula" : "lista");
    const ViewContext context = contextFor(model);
    book::AddressBookView view(context);
    view.resize(720, 640);
    view.show();
    bool painted = false;
    QObject::connect(view.canvas(), &book::BookCanvas::painted, [&] { painted = true; });
    untilPainted(view.canvas(), painted);
    const QString query = QStringLiteral("oficina de m");  // 12 characters
    std::vector<double> samples;
    QElapsedTimer t;
    auto key = [&](auto send) {
        painted = false;
        t.start();
        send();
        untilPainted(view.canvas(), painted);
        samples.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    };
    for (int round = 0; round < 10; ++round) {
        for (QChar c : query) key([&] { QTest::keyClick(view.searchField(), c.toLatin1()); });
        for (int i = 0; i < query.size(); ++i) key([&] { QTest::keyClick(view.searchField(), Qt::Key_Backspace); });
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    for (const char* sub : {"home", "config", "data", "run", "state"}) QDir().mkpath(home.path() + "/" + sub);
    qputenv("HOME", (home.path() + "/home").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("LANG", "es_ES.UTF-8");
    QFile::setPermissions(home.path() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");  // figures with a decimal point whatever the locale
    fake::reset();
    fake::setDefault("ql_account_status", fake::Answer::ofText(kSignedIn));

    const auto book = bigBook();
    auto big = modelWith(home.path() + "/config/grande.conf", book);
    auto empty = modelWith(home.path() + "/config/vacia.conf", {});
    std::vector<double> open, openEmpty;
    for (int i = 0; i < 5; ++i) {
        open.push_back(openOnce(big.get()));
        openEmpty.push_back(openOnce(empty.get()));
    }
    std::printf("book_open_ms=%.2f\n", median(open));
    std::printf("book_open_empty_ms=%.2f\n", median(openEmpty));
    const auto list = typing(big.get(), false);
    std::printf("book_filter_ms_p50=%.2f\n", percentile(list, 0.5));
    std::printf("book_filter_ms_p95=%.2f\n", percentile(list, 0.95));
    const auto grid = typing(big.get(), true);
    std::printf("book_filter_grid_ms_p95=%.2f\n", percentile(grid, 0.95));
    return 0;
}
