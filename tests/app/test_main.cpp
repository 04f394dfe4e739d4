// Runs every test class of one app suite under one application object, in Spanish, with
// private folders.
#include <QApplication>
#include <QTest>
#include <clocale>
#if defined(__SANITIZE_ADDRESS__)
#include <QDir>
#include <QFileInfo>
#include <dlfcn.h>
#include <set>
#include <sys/stat.h>
#include <utility>
#endif

#include "support.h"
#include "test_registry.h"

// Mesa's GL driver keeps a few allocations past its unloading, which the leak checker can then
// neither attribute nor suppress. Qt's xcb GL integration loads it whenever something asks about
// GL (a view's capability check, the picture surface's probe), rendering or not, and unloads it
// when the X connection closes. Kept loaded for the whole run, what it holds stays reachable,
// while a leak of ours is still reported with its own stack.
static void keepGlDriversLoaded() {
#if defined(__SANITIZE_ADDRESS__)
    // Beside the libraries Qt itself came from ("dri" in the multiarch folder), and wherever
    // Mesa is told to look.
    QStringList folders = qEnvironmentVariable("LIBGL_DRIVERS_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    Dl_info qt{};
    if (dladdr(reinterpret_cast<const void*>(&qVersion), &qt) != 0 && qt.dli_fname != nullptr) {
        folders << QFileInfo(QString::fromLocal8Bit(qt.dli_fname)).absolutePath() + QStringLiteral("/dri");
    }
    // The drivers are usually hard links of one file: each file once.
    std::set<std::pair<dev_t, ino_t>> files;
    for (const QString& folder : folders) {
        for (const QFileInfo& driver : QDir(folder).entryInfoList({QStringLiteral("*_dri.so")}, QDir::Files)) {
            const QByteArray path = QFile::encodeName(driver.absoluteFilePath());
            struct stat st {};
            if (::stat(path.constData(), &st) != 0 || !files.insert({st.st_dev, st.st_ino}).second) continue;
            dlopen(path.constData(), RTLD_LAZY | RTLD_NODELETE);
        }
    }
    // The GLX vendor library that loads them.
    dlopen("libGLX_mesa.so.0", RTLD_LAZY | RTLD_NODELETE);
#endif
}

int main(int argc, char** argv) {
    keepGlDriversLoaded();
    apptest::privateHome();
    qputenv("LANG", "es_ES.UTF-8");
    std::setlocale(LC_ALL, "");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    int failed = 0;
    for (auto& make : apptest::registry()) {
        std::unique_ptr<QObject> test = make();
        failed += QTest::qExec(test.get(), argc, argv);
    }
    return failed == 0 ? 0 : 1;
}
